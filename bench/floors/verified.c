// SPDX-License-Identifier: GPL-2.0-or-later
/* The least a race-free send by command name must do: the scan of scan.c
 * (one pass over /proc, an owner check, one open, read and close of
 * "<pid>/stat" an entry), then for each match a process descriptor, a second
 * read of the stat file to see that the descriptor's process has the command
 * name and start time the scan saw, the send through the descriptor, and its
 * close. A number may pass to another process between the scan and the send;
 * a descriptor cannot.
 * Usage: verified [-p] SIGNAL NAME   (-p prints the process numbers signalled) */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <unistd.h>

/* The first line of "<name>/stat", zero-terminated; its length, or 0. */
static ssize_t read_stat(int directory_fd, const char *name, char *line, size_t size) {
  char path[300];
  snprintf(path, sizeof path, "%s/stat", name);
  const int fd = openat(directory_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  const ssize_t got = read(fd, line, size - 1);
  close(fd);
  if (got <= 0) {
    return 0;
  }
  line[got] = '\0';
  return got;
}

static int has_name(const char *line, const char *target, size_t target_length) {
  const char *open = strchr(line, '(');
  const char *close_paren = open != NULL ? strchr(open + 1, ')') : NULL;
  return close_paren != NULL && (size_t)(close_paren - open - 1) == target_length &&
         memcmp(open + 1, target, target_length) == 0;
}

/* Field 22, the start time, counted after the last ")": the command name may
 * hold spaces and ")", the fields after it cannot. Its length, or 0. */
static size_t start_time(const char *line, const char **start) {
  const char *p = strrchr(line, ')');
  for (int field = 3; field <= 22 && p != NULL; ++field) {
    p = strchr(p + 1, ' ');
  }
  if (p == NULL) {
    return 0;
  }
  *start = p + 1;
  return strcspn(p + 1, " \n");
}

int main(int argc, char **argv) {
  int print = 0, failed = 0, i = 1;
  if (i < argc && strcmp(argv[i], "-p") == 0) {
    print = 1;
    ++i;
  }
  if (i + 2 != argc) {
    fputs("usage: verified [-p] SIGNAL NAME\n", stderr);
    return 2;
  }
  const int signal_number = atoi(argv[i]);
  const char *target = argv[i + 1];
  const size_t target_length = strlen(target);
  DIR *directory = opendir("/proc");
  if (directory == NULL) {
    perror("/proc");
    return 1;
  }
  const int directory_fd = dirfd(directory);
  const uid_t uid = getuid();
  int found = 0;
  struct dirent *entry;
  while ((entry = readdir(directory)) != NULL) {
    const char *name = entry->d_name;
    if (name[0] < '0' || name[0] > '9' || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
      continue;
    }
    struct stat status;
    if (fstatat(directory_fd, name, &status, 0) != 0 || status.st_uid != uid) {
      continue;
    }
    char line[1024];
    if (read_stat(directory_fd, name, line, sizeof line) == 0 || !has_name(line, target, target_length)) {
      continue;
    }
    found = 1;
    const char *start = NULL;
    const size_t start_length = start_time(line, &start);
    const int pidfd = pidfd_open((pid_t)strtol(name, NULL, 10), 0);
    if (pidfd < 0) {
      perror("verified: pidfd_open");
      failed = 1;
      continue;
    }
    char again[1024];
    const char *start_again = NULL;
    if (read_stat(directory_fd, name, again, sizeof again) == 0 || !has_name(again, target, target_length) ||
        start_time(again, &start_again) != start_length ||
        (start_length != 0 && memcmp(start, start_again, start_length) != 0)) {
      fprintf(stderr, "verified: process %s changed since the scan\n", name);
      failed = 1;
    } else if (pidfd_send_signal(pidfd, signal_number, NULL, 0) != 0) {
      perror("verified: pidfd_send_signal");
      failed = 1;
    } else if (print) {
      printf("%s\n", name);
    }
    close(pidfd);
  }
  closedir(directory);
  if (failed) {
    return 1;
  }
  if (!found) {
    fprintf(stderr, "verified: cannot find process \"%s\"\n", target);
    return 1;
  }
  return 0;
}
