// SPDX-License-Identifier: GPL-2.0-or-later
/* Runs several commands in turn, many times, and prints for each its wall
 * time (median, mean, minimum, in microseconds), its median peak resident
 * memory (KiB, from wait4) and its exit status.
 *
 * Usage: timeit [-n RUNS] [-w WARMUP] [-r RECEIVER] CMD ARGS... [:: CMD ARGS...]...
 *
 * The rounds are interleaved (A B C, B C A, ...) so that drift in the
 * machine's speed touches every command alike. In a command's arguments
 * @TARGET@ stands for a receiver started once for the whole run, and
 * @RECEIVER@ for a fresh receiver started before each run of that command and
 * reaped after it; it must have exited with status 0 (it got its SIGTERM).
 * Both are children of this process and stay unreaped while in use, so their
 * numbers cannot pass to another process. Every wait is bounded.
 *
 * Output, one line per command: median mean min rss status
 * Exit status 0 when every run behaved alike, 1 when something broke. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common.h"

enum { max_commands = 16, max_args = 64 };
static const int run_limit_ms = 30000;
static const int receiver_limit_ms = 5000;

struct command {
  char *argv[max_args + 1];
  int argc;
  int uses_receiver;
  double *wall_us;
  long *rss_kb;
  int status;
};

static int broken;

static void complain(const char *what) {
  fprintf(stderr, "timeit: %s\n", what);
  broken = 1;
}

/* Waits for the child pid to end, at most limit_ms, then ends it with
 * SIGKILL; returns its wait status, or -1 when it had to be ended. */
static int reap(pid_t pid, int limit_ms, struct rusage *usage) {
  const int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  int ended_in_time = 1;
  if (pidfd >= 0) {
    struct pollfd entry = {pidfd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&entry, 1, limit_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      ended_in_time = 0;
      kill(pid, SIGKILL); /* our own child, still unreaped */
    }
    close(pidfd);
  }
  int status = 0;
  struct rusage scratch;
  while (wait4(pid, &status, 0, usage != NULL ? usage : &scratch) < 0 && errno == EINTR) {
  }
  return ended_in_time ? status : -1;
}

/* Starts a receiver and waits (bounded) for its readiness byte. */
static pid_t start_receiver(const char *path) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return -1;
  }
  char *argv[] = {(char *)path, "60", NULL};
  const pid_t pid = spawn_quiet(argv, pipe_fds[1]);
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return -1;
  }
  struct pollfd entry = {pipe_fds[0], POLLIN, 0};
  char byte = 0;
  const int ready = poll(&entry, 1, receiver_limit_ms) == 1 && read(pipe_fds[0], &byte, 1) == 1;
  close(pipe_fds[0]);
  if (!ready) {
    reap(pid, 0, NULL);
    return -1;
  }
  return pid;
}

static int compare_longs(const void *a, const void *b) {
  const long x = *(const long *)a, y = *(const long *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  int runs = 200, warmup = 10, i = 1;
  const char *receiver = NULL;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (strcmp(argv[i], "-n") == 0) {
      runs = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "-w") == 0) {
      warmup = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "-r") == 0) {
      receiver = argv[i + 1];
    } else {
      break;
    }
  }
  if (i >= argc || runs < 1 || warmup < 0) {
    fputs("usage: timeit [-n RUNS] [-w WARMUP] [-r RECEIVER] CMD ARGS... [:: CMD ARGS...]...\n", stderr);
    return 2;
  }

  static struct command commands[max_commands];
  int count = 0, uses_target = 0, uses_receiver = 0;
  for (; i < argc; ++i) {
    if (count == 0 || strcmp(argv[i], "::") == 0) {
      if (count == max_commands) {
        fputs("timeit: too many commands\n", stderr);
        return 2;
      }
      ++count;
      if (strcmp(argv[i], "::") == 0) {
        continue;
      }
    }
    struct command *c = &commands[count - 1];
    if (c->argc == max_args) {
      fputs("timeit: too many arguments\n", stderr);
      return 2;
    }
    c->uses_receiver |= strcmp(argv[i], "@RECEIVER@") == 0;
    uses_receiver |= c->uses_receiver;
    uses_target |= strcmp(argv[i], "@TARGET@") == 0;
    c->argv[c->argc++] = argv[i];
  }
  if ((uses_target || uses_receiver) && receiver == NULL) {
    fputs("timeit: @TARGET@ and @RECEIVER@ need -r RECEIVER\n", stderr);
    return 2;
  }

  pid_t target = -1;
  char target_text[16] = "";
  if (uses_target) {
    target = start_receiver(receiver);
    if (target < 0) {
      complain("cannot start the target receiver");
      return 1;
    }
    snprintf(target_text, sizeof target_text, "%d", (int)target);
  }

  for (int c = 0; c < count; ++c) {
    commands[c].wall_us = calloc((size_t)runs, sizeof(double));
    commands[c].rss_kb = calloc((size_t)runs, sizeof(long));
    commands[c].status = -2;
    if (commands[c].argc == 0 || commands[c].wall_us == NULL || commands[c].rss_kb == NULL) {
      fputs("timeit: empty command or no memory\n", stderr);
      return 2;
    }
  }

  for (int round = 0; round < warmup + runs && !broken; ++round) {
    for (int k = 0; k < count && !broken; ++k) {
      struct command *c = &commands[(round + k) % count];
      char *args[max_args + 1];
      char receiver_text[16] = "";
      pid_t fresh = -1;
      if (c->uses_receiver) {
        fresh = start_receiver(receiver);
        if (fresh < 0) {
          complain("cannot start a receiver");
          break;
        }
        snprintf(receiver_text, sizeof receiver_text, "%d", (int)fresh);
      }
      for (int a = 0; a <= c->argc; ++a) {
        args[a] = c->argv[a];
        if (args[a] != NULL && strcmp(args[a], "@TARGET@") == 0) {
          args[a] = target_text;
        } else if (args[a] != NULL && strcmp(args[a], "@RECEIVER@") == 0) {
          args[a] = receiver_text;
        }
      }

      struct rusage usage;
      const double start = now_us();
      const pid_t pid = spawn_quiet(args, -1);
      if (pid < 0) {
        perror(args[0]);
        broken = 1;
        break;
      }
      const int status = reap(pid, run_limit_ms, &usage);
      const double wall = now_us() - start;

      if (status == -1 || WIFSIGNALED(status)) {
        fprintf(stderr, "timeit: %s did not end by itself\n", args[0]);
        broken = 1;
      } else if (c->status == -2) {
        c->status = WEXITSTATUS(status);
      } else if (c->status != WEXITSTATUS(status)) {
        fprintf(stderr, "timeit: %s changed its exit status\n", args[0]);
        broken = 1;
      }
      if (fresh >= 0) {
        const int receiver_status = reap(fresh, receiver_limit_ms, NULL);
        if (receiver_status == -1 || !WIFEXITED(receiver_status) || WEXITSTATUS(receiver_status) != 0) {
          complain("a receiver did not end on its SIGTERM");
        }
      }
      if (round >= warmup) {
        c->wall_us[round - warmup] = wall;
        c->rss_kb[round - warmup] = usage.ru_maxrss;
      }
    }
  }

  if (target >= 0) {
    kill(target, SIGTERM); /* our own child, still unreaped */
    reap(target, receiver_limit_ms, NULL);
  }
  if (broken) {
    return 1;
  }
  for (int c = 0; c < count; ++c) {
    double sum = 0;
    for (int r = 0; r < runs; ++r) {
      sum += commands[c].wall_us[r];
    }
    qsort(commands[c].wall_us, (size_t)runs, sizeof(double), compare_doubles);
    qsort(commands[c].rss_kb, (size_t)runs, sizeof(long), compare_longs);
    printf("%.1f %.1f %.1f %ld %d\n", commands[c].wall_us[runs / 2], sum / runs, commands[c].wall_us[0],
           commands[c].rss_kb[runs / 2], commands[c].status);
  }
  return 0;
}
