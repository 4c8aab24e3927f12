// SPDX-License-Identifier: GPL-2.0-or-later
/* The least a checked send to every member of a cgroup must do, without
 * freezing it: read cgroup.procs of the directory and of every directory
 * below it, then for each member open a process descriptor, check through it
 * that the process is still in the subtree, send through it and close it. A
 * member's number may pass to a process outside between the read and the
 * send; the check through the descriptor catches that. The check is the
 * process's cgroup id (ioctl PIDFD_GET_INFO, Linux 6.13) among the inode
 * numbers of the subtree's directories (sorted, looked up by bisection: a
 * subtree may hold thousands); where the kernel lacks the call, the 0:: line
 * of /proc/PID/cgroup read while the descriptor is held, among the subtree's
 * paths, and the descriptor still showing the process alive after.
 * A member that ended before its send has done what a send asks.
 * With -f, the least a frozen step adds: write 1 to cgroup.freeze, wait at
 * most 100 ms for cgroup.events to show "frozen 1", and write 0 after the
 * sends (a cgroup that was not frozen before). The wait polls the file for
 * POLLPRI and reads it again at least every millisecond: the kernel holds
 * back a notification on cgroup.events that comes within 10 ms of the one
 * before, which the write itself has just made, so a wait for POLLPRI alone
 * would often sleep for most of 10 ms with the cgroup frozen already. A freeze that did not complete
 * in that time makes the exit status 3, after the sends and the thaw: the
 * step was not the frozen one that it stands for.
 * Usage: cgroup [-p] [-f] SIGNAL MOUNT PATH
 *   SIGNAL a number, or CONT; the cgroup MOUNT/PATH, PATH as /proc/PID/cgroup
 *   shows it below MOUNT's root; -p prints the members signalled */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common.h"

struct dir {
  ino_t inode;
  char *path; /* as /proc/PID/cgroup shows it, "/PATH/..." */
};

static struct dir *dirs;
static size_t dir_count, dir_room;
static ino_t *inodes; /* of dirs, sorted, for the check by cgroup id */
static pid_t *members;
static size_t member_count, member_room;

static void add_dir(ino_t inode, const char *path) {
  if (dir_count == dir_room) {
    dir_room = dir_room ? 2 * dir_room : 64;
    dirs = realloc(dirs, dir_room * sizeof *dirs);
    if (dirs == NULL) {
      perror("cgroup: realloc");
      exit(1);
    }
  }
  dirs[dir_count].inode = inode;
  dirs[dir_count++].path = strdup(path);
}

static int compare_inodes(const void *a, const void *b) {
  const ino_t x = *(const ino_t *)a, y = *(const ino_t *)b;
  return (x > y) - (x < y);
}

static void sort_inodes(void) {
  inodes = malloc((dir_count ? dir_count : 1) * sizeof *inodes);
  if (inodes == NULL) {
    perror("cgroup: malloc");
    exit(1);
  }
  for (size_t d = 0; d < dir_count; ++d) {
    inodes[d] = dirs[d].inode;
  }
  qsort(inodes, dir_count, sizeof *inodes, compare_inodes);
}

static void add_member(pid_t pid) {
  if (member_count == member_room) {
    member_room = member_room ? 2 * member_room : 1024;
    members = realloc(members, member_room * sizeof *members);
    if (members == NULL) {
      perror("cgroup: realloc");
      exit(1);
    }
  }
  members[member_count++] = pid;
}

static int walk(int fd, const char *path);

static int walk_child(int child, const char *name, void *parent_path) {
  char child_path[4096];
  snprintf(child_path, sizeof child_path, "%s/%s", (const char *)parent_path, name);
  return walk(child, child_path);
}

/* Reads cgroup.procs of the directory open as fd (its path in path), then
 * the directories below it. Takes fd. */
static int walk(int fd, const char *path) {
  struct stat status;
  if (fstat(fd, &status) != 0) {
    close(fd);
    return -1;
  }
  add_dir(status.st_ino, path);
  if (read_procs(fd, add_member) != 0) {
    close(fd);
    return -1;
  }
  return walk_below(fd, walk_child, (void *)path);
}

/* 1 when the process of pidfd is in the subtree, 0 when not, -1 when it has
 * ended (or the check failed). */
static int is_member(int pidfd, pid_t pid) {
  struct pidfd_info_v1 info = {.mask = INFO_CGROUPID};
  const int asked = ioctl(pidfd, GET_INFO, &info);
  if (asked == 0 && (info.mask & INFO_CGROUPID) != 0) {
    const ino_t id = (ino_t)info.cgroupid;
    return bsearch(&id, inodes, dir_count, sizeof *inodes, compare_inodes) != NULL;
  }
  if (asked != 0 && errno != ENOTTY && errno != EINVAL) {
    return -1; /* ESRCH: it has ended */
  }
  char name[64], text[4096];
  snprintf(name, sizeof name, "/proc/%d/cgroup", (int)pid);
  const ssize_t got = read_text(name, text, sizeof text);
  int found = 0;
  if (got > 0) {
    char *line = strstr(text, "0::");
    while (line != NULL && line != text && line[-1] != '\n') {
      line = strstr(line + 1, "0::");
    }
    if (line != NULL) {
      line += 3;
      line[strcspn(line, "\n")] = '\0';
      for (size_t d = 0; d < dir_count && !found; ++d) {
        found = strcmp(dirs[d].path, line) == 0;
      }
    }
  }
  /* The file read was that of pidfd's process only if it lives still. */
  struct pollfd ended = {pidfd, POLLIN, 0};
  if (got <= 0 || poll(&ended, 1, 0) != 0) {
    return -1;
  }
  return found;
}

/* Writes text to the file name of the directory open as fd. */
static int put(int fd, const char *name, const char *text) {
  const int file = openat(fd, name, O_WRONLY | O_CLOEXEC);
  const ssize_t length = (ssize_t)strlen(text);
  const int written = file >= 0 && write(file, text, (size_t)length) == length;
  if (file >= 0) {
    close(file);
  }
  return written ? 0 : -1;
}

/* Freezes the cgroup open as fd; waits at most 100 ms for "frozen 1". 0
 * once it showed, 1 when it did not in time, -1 when the freeze failed. */
static int freeze(int fd) {
  if (put(fd, "cgroup.freeze", "1") != 0) {
    return -1;
  }
  const int events = openat(fd, "cgroup.events", O_RDONLY | O_CLOEXEC);
  if (events < 0) {
    return -1;
  }
  const long long give_up_ms = now_ms() + 100;
  int result = 1;
  for (;;) {
    /* Read again on every wake: the change stays reported until then, and a
     * wake may come without the change looked for. */
    char text[256];
    const ssize_t got = pread(events, text, sizeof text - 1, 0);
    if (got <= 0) {
      result = -1;
      break;
    }
    text[got] = '\0';
    const long long left_ms = give_up_ms - now_ms();
    if (strstr(text, "\nfrozen 1") != NULL) {
      result = 0;
      break;
    }
    if (left_ms <= 0) {
      break;
    }
    struct pollfd changed = {events, POLLPRI, 0};
    poll(&changed, 1, left_ms < 1 ? (int)left_ms : 1);
  }
  close(events);
  return result;
}

/* Reads the members of the cgroup open as fd and sends to each: 0, or 1
 * when something failed. Takes fd. */
static int send_to_members(int fd, const char *top, const char *shown, int signal_number, int print) {
  if (walk(fd, shown) != 0) {
    fprintf(stderr, "cgroup: cannot read the members of %s\n", top);
    return 1;
  }
  if (member_count == 0) {
    fprintf(stderr, "cgroup: no process in %s\n", top);
    return 1;
  }
  sort_inodes();
  int failed = 0;
  for (size_t m = 0; m < member_count; ++m) {
    const int pidfd = (int)syscall(SYS_pidfd_open, members[m], 0);
    if (pidfd < 0) {
      if (errno != ESRCH) {
        perror("cgroup: pidfd_open");
        failed = 1;
      }
      continue;
    }
    const int member = is_member(pidfd, members[m]);
    if (member > 0) {
      if (syscall(SYS_pidfd_send_signal, pidfd, signal_number, NULL, 0) == 0) {
        if (print) {
          printf("%d\n", (int)members[m]);
        }
      } else if (errno != ESRCH) {
        perror("cgroup: pidfd_send_signal");
        failed = 1;
      }
    }
    close(pidfd);
  }
  return failed;
}

int main(int argc, char **argv) {
  int print = 0, frozen = 0, i = 1;
  for (; i < argc && (strcmp(argv[i], "-p") == 0 || strcmp(argv[i], "-f") == 0); ++i) {
    print |= argv[i][1] == 'p';
    frozen |= argv[i][1] == 'f';
  }
  if (i + 3 != argc) {
    fputs("usage: cgroup [-p] [-f] SIGNAL MOUNT PATH\n", stderr);
    return 2;
  }
  const int signal_number = strcmp(argv[i], "CONT") == 0 ? SIGCONT : atoi(argv[i]);
  char top[4096], shown[4096];
  snprintf(top, sizeof top, "%s/%s", argv[i + 1], argv[i + 2]);
  snprintf(shown, sizeof shown, "/%s", argv[i + 2]);
  const int fd = open(top, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int kept = fd >= 0 ? dup(fd) : -1; /* send_to_members takes fd */
  if (fd < 0 || kept < 0) {
    fprintf(stderr, "cgroup: cannot open %s\n", top);
    return 1;
  }
  const int froze = frozen ? freeze(kept) : 0;
  int failed = froze < 0;
  failed |= send_to_members(fd, top, shown, signal_number, print);
  /* Thawed on every way out, a failed freeze included. */
  if (frozen && put(kept, "cgroup.freeze", "0") != 0) {
    fprintf(stderr, "cgroup: cannot thaw %s\n", top);
    failed = 1;
  }
  if (!failed && froze == 1) {
    fprintf(stderr, "cgroup: %s did not show \"frozen 1\" within 100 ms\n", top);
    return 3;
  }
  return failed;
}
