// SPDX-License-Identifier: GPL-2.0-or-later
/* The least a listing of a cgroup's members must do: read cgroup.procs of
 * the directory and of every directory below it, and print each number, one
 * a line, as read (0, a member this PID namespace cannot see, left out).
 * Nothing is opened or checked per member.
 * Usage: members CGROUP */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Prints the members of the directory open as fd, then those of the
 * directories below it. Takes fd. */
static int walk(int fd) {
  const int procs = openat(fd, "cgroup.procs", O_RDONLY | O_CLOEXEC);
  if (procs < 0) {
    close(fd);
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
        printf("%ld\n", number);
      }
      number = 0;
    }
  }
  const int read_error = got < 0 ? errno : 0;
  close(procs);
  if (read_error != 0 && read_error != ENOTSUP) { /* ENOTSUP: a threaded child */
    close(fd);
    return -1;
  }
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
    if (child >= 0 && walk(child) != 0) {
      result = -1;
    }
  }
  closedir(listing);
  return result;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: members CGROUP\n", stderr);
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || walk(fd) != 0) {
    fprintf(stderr, "members: cannot read the members of %s\n", argv[1]);
    return 1;
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
