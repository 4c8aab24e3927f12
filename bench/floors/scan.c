// SPDX-License-Identifier: GPL-2.0-or-later
/* The least a scan of /proc by command name must do: one pass over the
 * directory, and for each numeric entry an owner check (unless -a), one open
 * of "<pid>/stat" relative to the directory, one read, one close. With -k it
 * also sends each match the signal with kill(), as a send by number would.
 * Usage: scan [-a] [-p] [-k SIGNAL] NAME   (-p prints the matching process numbers) */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv) {
  int all = 0, print = 0, send = 0, signal_number = 0, failed = 0, i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    if (strcmp(argv[i], "-a") == 0) {
      all = 1;
    } else if (strcmp(argv[i], "-p") == 0) {
      print = 1;
    } else if (strcmp(argv[i], "-k") == 0 && i + 1 < argc) {
      send = 1;
      signal_number = atoi(argv[++i]);
    } else {
      break;
    }
  }
  if (i + 1 != argc) {
    fputs("usage: scan [-a] [-p] [-k SIGNAL] NAME\n", stderr);
    return 2;
  }
  const char *target = argv[i];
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
    if (!all && (fstatat(directory_fd, name, &status, 0) != 0 || status.st_uid != uid)) {
      continue;
    }
    char path[300];
    snprintf(path, sizeof path, "%s/stat", name);
    const int fd = openat(directory_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    char line[1024];
    const ssize_t got = read(fd, line, sizeof line - 1);
    close(fd);
    if (got <= 0) {
      continue;
    }
    line[got] = '\0';
    const char *open = strchr(line, '(');
    const char *close_paren = open != NULL ? strchr(open + 1, ')') : NULL;
    if (close_paren == NULL || (size_t)(close_paren - open - 1) != target_length ||
        memcmp(open + 1, target, target_length) != 0) {
      continue;
    }
    found = 1;
    if (print) {
      printf("%s\n", name);
    }
    if (send && kill((pid_t)strtol(name, NULL, 10), signal_number) != 0) {
      perror("scan: kill");
      failed = 1;
    }
  }
  closedir(directory);
  if (failed) {
    return 1;
  }
  if (!found) {
    fprintf(stderr, "scan: cannot find process \"%s\"\n", target);
    return 1;
  }
  return 0;
}
