// SPDX-License-Identifier: GPL-2.0-or-later
/* The least a listing of a cgroup's members must do: read cgroup.procs of
 * the directory and of every directory below it, and print each number, one
 * a line, as read (0, a member this PID namespace cannot see, left out).
 * Nothing is opened or checked per member.
 * Usage: members CGROUP */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "common.h"

static void print_member(pid_t pid) { printf("%d\n", (int)pid); }

/* Prints the members of the directory open as fd, then those of the
 * directories below it. Takes fd. */
static int walk(int fd, const char *name, void *data) {
  (void)name;
  if (read_procs(fd, print_member) != 0) {
    close(fd);
    return -1;
  }
  return walk_below(fd, walk, data);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: members CGROUP\n", stderr);
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || walk(fd, NULL, NULL) != 0) {
    fprintf(stderr, "members: cannot read the members of %s\n", argv[1]);
    return 1;
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
