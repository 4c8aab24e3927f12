// SPDX-License-Identifier: GPL-2.0-or-later
/* What several floors do alike, written once. Each floor is still one
 * program compiled on its own (bench/run builds *.c only); everything here is
 * static inline, so a floor carries only what it calls. */
#ifndef BENCH_FLOORS_COMMON_H
#define BENCH_FLOORS_COMMON_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

/* The first layout of the ioctl's record (PIDFD_GET_INFO, Linux 6.13), which
 * later kernels still take: its size travels in the request number. Not from
 * <linux/pidfd.h>, which older systems lack and which clashes with <fcntl.h>
 * on some. */
struct pidfd_info_v1 {
  uint64_t mask;
  uint64_t cgroupid;
  uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  uint32_t spare0;
};
#define GET_INFO _IOWR(0xFF, 11, struct pidfd_info_v1)
#define INFO_PID (1ULL << 0)
#define INFO_CGROUPID (1ULL << 2)

static inline long long now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* One read of the file path into text, zero-terminated; what read gave (0 or
 * less: nothing to go on). */
static inline ssize_t read_text(const char *path, char *text, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd >= 0 ? read(fd, text, size - 1) : -1;
  if (fd >= 0) {
    close(fd);
  }
  if (got > 0) {
    text[got] = '\0';
  }
  return got;
}

/* Hands each number of cgroup.procs of the directory open as fd to member,
 * as read (0, a member this PID namespace cannot see, left out). 0, or -1
 * when the file could not be read. Leaves fd open. */
static inline int read_procs(int fd, void (*member)(pid_t pid)) {
  const int procs = openat(fd, "cgroup.procs", O_RDONLY | O_CLOEXEC);
  if (procs < 0) {
    return -1;
  }
  char buffer[65536];
  long number = 0;
  ssize_t got;
  while ((got = read(procs, buffer, sizeof buffer)) > 0) {
    for (ssize_t k = 0; k < got; ++k) {
      if (buffer[k] != '\n') {
        number = number * 10 + (buffer[k] - '0');
        continue;
      }
      if (number > 0) {
        member((pid_t)number);
      }
      number = 0;
    }
  }
  const int read_error = got < 0 ? errno : 0;
  close(procs);
  return read_error != 0 && read_error != ENOTSUP ? -1 : 0; /* ENOTSUP: a threaded child */
}

/* Calls visit for every directory below the one open as fd, with a
 * descriptor of its own that visit takes, its name and data; 0, or -1 when
 * fd could not be listed or a visit failed. Takes fd. */
static inline int walk_below(int fd, int (*visit)(int child, const char *name, void *data), void *data) {
  DIR *listing = fdopendir(fd);
  if (listing == NULL) {
    close(fd);
    return -1;
  }
  int result = 0;
  struct dirent *entry;
  while ((entry = readdir(listing)) != NULL) {
    if (entry->d_type != DT_DIR || strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    const int child = openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0 && visit(child, entry->d_name, data) != 0) {
      result = -1;
    }
  }
  closedir(listing);
  return result;
}

#endif
