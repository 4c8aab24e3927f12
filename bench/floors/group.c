// SPDX-License-Identifier: GPL-2.0-or-later
/* The least a stop of a process group must do when the stopper is not the
 * members' parent: find the members (one pass over /proc, the group from
 * each stat file, a process descriptor for each, the stat file read again to
 * see that the number still names the process that showed the group), send
 * SIGTERM to the group with kill(-N), wait at most TIMEOUT_MS for the
 * members to end, send SIGKILL with kill(-N) and wait for them to end; then
 * look at /proc once more, and wait for any member that joined meanwhile, so
 * that the group has ended, not just the members found first. A member that
 * has ended (a zombie) is a member no more.
 * Usage: group TIMEOUT_MS N   (status 0 once the group has ended, 1 if not
 * within 10 s of the SIGKILL) */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "common.h"

enum { max_members = 4096 };
static const long long kill_limit_ms = 10000;

static struct pollfd members[max_members];
static int member_count;

/* The group of the live process pid, with its start time; -1 when pid has
 * ended, is a zombie or cannot be read. */
static long group_of(const char *pid, unsigned long long *start) {
  char path[300], text[1024];
  snprintf(path, sizeof path, "/proc/%s/stat", pid);
  if (read_text(path, text, sizeof text) <= 0) {
    return -1;
  }
  const char *p = strrchr(text, ')');
  if (p == NULL || p[2] == 'Z') {
    return -1;
  }
  char *end = NULL;
  strtol(p + 4, &end, 10); /* the parent */
  const long group = strtol(end, &end, 10);
  for (int field = 6; field <= 22; ++field) {
    *start = strtoull(end, &end, 10);
  }
  return group;
}

/* Adds the live members of group, each with a descriptor; returns how many.
 * Called again only once every member held has ended, so none comes twice. */
static int find_members(long group) {
  DIR *directory = opendir("/proc");
  if (directory == NULL) {
    return 0;
  }
  int added = 0;
  struct dirent *entry;
  while ((entry = readdir(directory)) != NULL && member_count < max_members) {
    unsigned long long start = 0, again = 0;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || group_of(entry->d_name, &start) != group) {
      continue;
    }
    const int fd = (int)syscall(SYS_pidfd_open, atoi(entry->d_name), 0);
    if (fd < 0) {
      continue;
    }
    struct pollfd gone = {fd, POLLIN, 0};
    if (group_of(entry->d_name, &again) != group || again != start || poll(&gone, 1, 0) != 0) {
      close(fd);
      continue;
    }
    members[member_count++] = gone;
    ++added;
  }
  closedir(directory);
  return added;
}

/* Waits until every member held has ended, at most until the deadline;
 * 1 once they all have. */
static int wait_members(long long deadline) {
  for (;;) {
    int left = 0;
    for (int i = 0; i < member_count; ++i) {
      if (members[i].fd >= 0 && poll(&members[i], 1, 0) > 0) {
        close(members[i].fd);
        members[i].fd = -1; /* poll skips it from now on */
      }
      left += members[i].fd >= 0;
    }
    const long long wait = deadline - now_ms();
    if (left == 0 || wait <= 0) {
      return left == 0;
    }
    poll(members, (nfds_t)member_count, (int)wait);
  }
}

int main(int argc, char **argv) {
  if (argc != 3 || atol(argv[2]) <= 1) {
    fputs("usage: group TIMEOUT_MS N\n", stderr);
    return 2;
  }
  const long group = atol(argv[2]);
  find_members(group);
  if (kill((pid_t)-group, SIGTERM) != 0) {
    perror("group: kill");
    return 1;
  }
  if (wait_members(now_ms() + atoll(argv[1])) && find_members(group) == 0) {
    return 0;
  }
  if (kill((pid_t)-group, SIGKILL) != 0) {
    /* ESRCH: the last member was collected meanwhile. */
    return errno == ESRCH ? 0 : 1;
  }
  const long long deadline = now_ms() + kill_limit_ms;
  while (wait_members(deadline)) {
    if (find_members(group) == 0) {
      return 0;
    }
  }
  return 1;
}
