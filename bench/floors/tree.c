// SPDX-License-Identifier: GPL-2.0-or-later
/* The least a stop of a whole process tree must do, held still while it is
 * signalled: stop the root with SIGSTOP through a process descriptor, read
 * the children files of each of its threads, open a descriptor for each
 * child, check through it that its parent is the member it was listed by
 * (ioctl PIDFD_GET_INFO, Linux 6.13; field 4 of its stat file read after the
 * open where the kernel lacks the call) while that member is alive, and that
 * it started no earlier, stop it and read its children in turn; then read
 * every member's children again until each member stopped shows stopped (all
 * its threads) and a whole pass finds none new. Then TERM to every member,
 * SIGCONT to every member stopped, and a wait of at most TIMEOUT_MS for all
 * to end; then the same walk from every member still alive, KILL to each,
 * and a wait for all to end. Every member keeps its descriptor.
 * Usage: tree TIMEOUT_MS ROOT   (status 0 once every member ended, 1 if not) */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "common.h"

struct member {
  pid_t pid;
  int fd;
  unsigned long long start;
  int held, settled, ended;
};

static struct member *members;
static size_t member_count, member_room;
static pid_t *slots; /* open addressing: pid to member index + 1 */
static size_t *places;
static size_t slot_room;
static int stat_parents; /* the kernel lacks PIDFD_GET_INFO */

static void *grown(void *old, size_t size) {
  void *p = realloc(old, size);
  if (p == NULL) {
    perror("tree: realloc");
    exit(1);
  }
  return p;
}

static size_t slot_of(pid_t pid) {
  return (size_t)(((uint64_t)pid * 0x9E3779B97F4A7C15ULL) >> 32) & (slot_room - 1);
}

/* The member last given pid, or -1. */
static long find(pid_t pid) {
  if (slot_room == 0) {
    return -1;
  }
  for (size_t i = slot_of(pid);; i = (i + 1) & (slot_room - 1)) {
    if (slots[i] == pid) {
      return (long)places[i];
    }
    if (slots[i] == 0) {
      return -1;
    }
  }
}

static void put(pid_t pid, size_t place) {
  size_t i = slot_of(pid);
  while (slots[i] != 0 && slots[i] != pid) {
    i = (i + 1) & (slot_room - 1);
  }
  slots[i] = pid;
  places[i] = place;
}

static void add(pid_t pid, int fd, unsigned long long start) {
  if (member_count == member_room) {
    member_room = member_room ? 2 * member_room : 1024;
    members = grown(members, member_room * sizeof *members);
  }
  if ((member_count + 1) * 2 > slot_room) {
    const size_t old_room = slot_room;
    pid_t *old_slots = slots;
    size_t *old_places = places;
    slot_room = slot_room ? 2 * slot_room : 4096;
    slots = calloc(slot_room, sizeof *slots);
    places = calloc(slot_room, sizeof *places);
    if (slots == NULL || places == NULL) {
      perror("tree: calloc");
      exit(1);
    }
    for (size_t i = 0; i < old_room; ++i) {
      if (old_slots[i] != 0) {
        put(old_slots[i], old_places[i]);
      }
    }
    free(old_slots);
    free(old_places);
  }
  members[member_count] = (struct member){pid, fd, start, 0, 0, 0};
  put(pid, member_count++);
}

static int ended(struct member *m) {
  struct pollfd entry = {m->fd, POLLIN, 0};
  if (!m->ended && poll(&entry, 1, 0) > 0) {
    m->ended = 1;
  }
  return m->ended;
}

/* State, parent and start time from a stat file; 0, or -1. */
static int read_stat(const char *path, char *state, pid_t *ppid, unsigned long long *start) {
  char text[1024];
  if (read_text(path, text, sizeof text) <= 0) {
    return -1;
  }
  const char *p = strrchr(text, ')');
  if (p == NULL) {
    return -1;
  }
  char *end = NULL;
  *state = p[2];
  *ppid = (pid_t)strtol(p + 4, &end, 10);
  for (int field = 5; field <= 22; ++field) {
    const unsigned long long value = strtoull(end, &end, 10);
    if (field == 22) {
      *start = value;
    }
  }
  return 0;
}

static int stopped_state(char state) {
  return state == 'T' || state == 't' || state == 'Z' || state == 'X';
}

/* Takes child, listed by member parent, once it is parent's own. */
static void take(size_t parent, pid_t child) {
  const long known = find(child);
  if (child == getpid() || (known >= 0 && !ended(&members[known]))) {
    return;
  }
  const int fd = (int)syscall(SYS_pidfd_open, child, 0);
  if (fd < 0) {
    return;
  }
  pid_t ppid = -1;
  if (!stat_parents) {
    struct pidfd_info_v1 info = {.mask = INFO_PID};
    if (ioctl(fd, GET_INFO, &info) == 0) {
      ppid = (pid_t)info.ppid;
    } else if (errno == ENOTTY || errno == EINVAL) {
      stat_parents = 1;
    }
  }
  char path[64], state = 0;
  pid_t stat_ppid = 0;
  unsigned long long start = 0;
  snprintf(path, sizeof path, "/proc/%d/stat", (int)child);
  struct pollfd gone = {fd, POLLIN, 0};
  if (read_stat(path, &state, &stat_ppid, &start) != 0 || poll(&gone, 1, 0) != 0) {
    close(fd);
    return;
  }
  if (stat_parents) {
    ppid = stat_ppid;
  }
  if (ppid != members[parent].pid || ended(&members[parent]) || start < members[parent].start) {
    close(fd);
    return;
  }
  add(child, fd, start);
  struct member *m = &members[member_count - 1];
  if (state != 'T' && syscall(SYS_pidfd_send_signal, fd, SIGSTOP, NULL, 0) == 0) {
    m->held = 1;
  }
}

/* Reads the children of member i, thread by thread; 1 when every thread
 * showed stopped before its children were read. */
static int read_children(size_t i) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", (int)members[i].pid);
  DIR *task = opendir(path);
  if (task == NULL) {
    return 1;
  }
  int all_stopped = 1;
  struct dirent *entry;
  while ((entry = readdir(task)) != NULL) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
      continue;
    }
    char file[sizeof path + sizeof entry->d_name + 16], state = 0;
    pid_t ppid;
    unsigned long long start;
    snprintf(file, sizeof file, "%s/%s/stat", path, entry->d_name);
    if (read_stat(file, &state, &ppid, &start) == 0 && !stopped_state(state)) {
      all_stopped = 0;
    }
    snprintf(file, sizeof file, "%s/%s/children", path, entry->d_name);
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    char buffer[4096];
    long number = 0;
    int digits = 0;
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
      for (ssize_t k = 0; k < got; ++k) {
        if (buffer[k] >= '0' && buffer[k] <= '9') {
          number = number * 10 + (buffer[k] - '0');
          digits = 1;
        } else if (digits) {
          take(i, (pid_t)number);
          number = digits = 0;
        }
      }
    }
    close(fd);
  }
  closedir(task);
  return all_stopped;
}

/* A member that never shows stopped (asleep in the kernel) cannot fork
 * meanwhile either: the sends go ahead after a second, as sigpost's do. */
static void hold(void) {
  const long long give_up = now_ms() + 1000;
  long pause_ns = 50000; /* between passes that found none new, as sigpost's */
  for (size_t i = 0; i < member_count; ++i) {
    char path[64], state = 0;
    pid_t ppid;
    unsigned long long start;
    members[i].held = members[i].settled = 0;
    snprintf(path, sizeof path, "/proc/%d/stat", (int)members[i].pid);
    if (!ended(&members[i]) && read_stat(path, &state, &ppid, &start) == 0 && state != 'T' &&
        syscall(SYS_pidfd_send_signal, members[i].fd, SIGSTOP, NULL, 0) == 0) {
      members[i].held = 1;
    }
  }
  for (;;) {
    const size_t before = member_count;
    int settled = 1;
    for (size_t i = 0; i < member_count; ++i) {
      if (ended(&members[i])) {
        continue;
      }
      const int check = members[i].held && !members[i].settled;
      const int all_stopped = read_children(i);
      if (check) {
        members[i].settled = all_stopped;
        settled &= all_stopped;
      }
    }
    if ((member_count == before && settled) || now_ms() >= give_up) {
      return;
    }
    if (member_count == before) {
      const struct timespec pause = {0, pause_ns};
      nanosleep(&pause, NULL);
      pause_ns = pause_ns * 2 < 2000000 ? pause_ns * 2 : 2000000;
    }
  }
}

static void step(int signal_number) {
  hold();
  for (size_t i = 0; i < member_count; ++i) {
    if (!members[i].ended) {
      syscall(SYS_pidfd_send_signal, members[i].fd, signal_number, NULL, 0);
    }
  }
  if (signal_number != SIGKILL) {
    for (size_t i = 0; i < member_count; ++i) {
      if (members[i].held) {
        syscall(SYS_pidfd_send_signal, members[i].fd, SIGCONT, NULL, 0);
      }
    }
  }
}

/* Waits at most timeout_ms (negative: without limit) for every member to end;
 * 1 once they all have. */
static int wait_all(long long timeout_ms) {
  const long long until = now_ms() + timeout_ms;
  struct pollfd *waiting = grown(NULL, (member_count + 1) * sizeof *waiting);
  int done = 0;
  for (;;) {
    nfds_t count = 0;
    for (size_t i = 0; i < member_count; ++i) {
      if (!ended(&members[i])) {
        waiting[count++] = (struct pollfd){members[i].fd, POLLIN, 0};
      }
    }
    const long long left = timeout_ms < 0 ? -1 : until - now_ms();
    if (count == 0 || (timeout_ms >= 0 && left <= 0)) {
      done = count == 0;
      break;
    }
    poll(waiting, count, (int)left);
  }
  free(waiting);
  return done;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fputs("usage: tree TIMEOUT_MS ROOT\n", stderr);
    return 2;
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const pid_t root = (pid_t)atoi(argv[2]);
  const int fd = (int)syscall(SYS_pidfd_open, root, 0);
  char path[64], state;
  pid_t ppid;
  unsigned long long start;
  snprintf(path, sizeof path, "/proc/%d/stat", (int)root);
  if (fd < 0 || read_stat(path, &state, &ppid, &start) != 0) {
    fprintf(stderr, "tree: no process %s\n", argv[2]);
    return 1;
  }
  add(root, fd, start);
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  step(SIGTERM);
  sigprocmask(SIG_SETMASK, &before, NULL);
  if (wait_all(atoll(argv[1]))) {
    return 0;
  }
  sigprocmask(SIG_BLOCK, &all, &before);
  step(SIGKILL);
  sigprocmask(SIG_SETMASK, &before, NULL);
  return wait_all(-1) ? 0 : 1;
}
