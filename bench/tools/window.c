// SPDX-License-Identifier: GPL-2.0-or-later
/* Watches a cgroup's frozen window while a command runs: the time from
 * "frozen 1" to "frozen 0" in its cgroup.events, as a process outside the
 * cgroup sees it.
 *
 * Usage: window [-n RUNS] [-w WARMUP] CGROUP CMD ARGS... [:: CGROUP CMD ARGS...]...
 *
 * Each command comes with the cgroup directory whose cgroup.events is
 * watched during its runs; the rounds are interleaved (A B C, B C A, ...) so
 * that drift in the machine's speed touches every command alike. The cgroup
 * must show "frozen 0" before each run and after it: a run that left it
 * frozen is a failure. The window is from the first "frozen 1" of a run to
 * its last "frozen 0": the cgroup was seen to show "frozen 0" for a moment
 * in a few runs while it was still frozen (cgroup.freeze 1) and its members
 * were being sent to; the window spans these flickers, which are counted.
 *
 * While the command runs, the file is read again on every turn of a loop
 * that polls it (POLLPRI) and the command's process descriptor without
 * blocking; each change is stamped on CLOCK_MONOTONIC when a read first shows
 * it. The kernel holds back a cgroup.events notification that comes within
 * 10 ms of the one before (cgroup_file_notify), so a poller that only woke on
 * POLLPRI would see a short window late or not at all; the window as such a
 * waiter would have seen it (woken by each POLLPRI, reading the state then)
 * is noted beside it, its thaw waited for at most 100 ms after the command
 * has ended. The loop takes a processor of its own while a command runs.
 *
 * A run in which no read showed "frozen 1" (a window shorter than one turn of
 * the loop) is a miss, and is run again; at most RUNS misses a command.
 *
 * Output, one line per command, medians over the runs in microseconds:
 *   window window_min notified unnotified freeze wall flickers misses status
 * window: frozen 1 to frozen 0 as read; notified: the same as the POLLPRI
 * waiter saw it, over the runs in which it saw both (unnotified: the runs in
 * which it did not, -1 for the median when none); freeze: from the command's
 * start to frozen 1 as read; wall: the command's start to its end;
 * flickers: the times the reads saw "frozen 0" inside the window; misses;
 * status: its exit status.
 * Every wait is bounded (a run 30 s). Exit status 0 when every run behaved,
 * 1 when something broke. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common.h"

enum { max_commands = 8, max_args = 64 };
static const double run_limit_us = 30e6;
static const int notified_limit_ms = 100;

struct command {
  const char *cgroup;
  char *argv[max_args + 1];
  int argc;
  double *window_us, *window_notified_us, *freeze_us, *wall_us, *flickers;
  int notified, misses;
  int status;
};

/* The frozen value of the open cgroup.events: 0 or 1, -1 when unreadable. */
static int read_frozen(int events) {
  char text[256];
  const ssize_t got = pread(events, text, sizeof text - 1, 0);
  if (got <= 0) {
    return -1;
  }
  text[got] = '\0';
  const char *line = strstr(text, "frozen ");
  return line == NULL ? -1 : line[7] == '1';
}

/* What one run saw. */
struct seen {
  double start, end;
  double frozen_read, thawed_read;         /* first 1, last 0; 0: not seen */
  double frozen_notified, thawed_notified; /* the same for the waiter */
  int thaws;                               /* changes to 0 seen by the reads */
  int status;
};

/* Runs the command once, watching its cgroup; 0, or -1 when the run broke
 * (the reason printed). The file is open twice: the reads of the loop take
 * in every notification of the one they read (the kernel notes, per open
 * file, the last notification a read has seen), so the waiter on POLLPRI
 * has an open file of its own, read only after a POLLPRI on it. */
static int watch_run(struct command *c, struct seen *s) {
  memset(s, 0, sizeof *s);
  char path[4096];
  snprintf(path, sizeof path, "%s/cgroup.events", c->cgroup);
  const int events = open(path, O_RDONLY | O_CLOEXEC);
  const int waited = open(path, O_RDONLY | O_CLOEXEC);
  if (events < 0 || waited < 0) {
    fprintf(stderr, "window: cannot open %s\n", path);
    return -1;
  }
  int read_state = read_frozen(events), notified_state = read_frozen(waited);
  if (read_state != 0 || notified_state != 0) {
    fprintf(stderr, "window: %s is not \"frozen 0\" before a run\n", path);
    close(events);
    close(waited);
    return -1;
  }
  s->start = now_us();
  const pid_t pid = spawn_quiet(c->argv, -1);
  if (pid < 0) {
    perror(c->argv[0]);
    close(events);
    close(waited);
    return -1;
  }
  const int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  int broken = pidfd < 0;
  for (int ended = 0; !ended && !broken;) {
    struct pollfd fds[2] = {{waited, POLLPRI, 0}, {pidfd, POLLIN, 0}};
    if (poll(fds, 2, 0) < 0 && errno != EINTR) {
      broken = 1;
      break;
    }
    ended = (fds[1].revents & POLLIN) != 0;
    const int state = read_frozen(events);
    const double now = now_us();
    if (state < 0) {
      broken = 1;
      break;
    }
    if (state != read_state) {
      read_state = state;
      if (state == 1 && s->frozen_read == 0) {
        s->frozen_read = now;
      } else if (state == 0) {
        s->thawed_read = now;
        ++s->thaws;
      }
    }
    /* A notification: a waiter would have woken now, and read its file. */
    if ((fds[0].revents & POLLPRI) != 0) {
      const int seen = read_frozen(waited);
      if (seen >= 0 && seen != notified_state) {
        notified_state = seen;
        if (seen == 1 && s->frozen_notified == 0) {
          s->frozen_notified = now;
        } else if (seen == 0 && s->frozen_notified != 0) {
          s->thawed_notified = now;
        }
      }
    }
    if (!ended && now - s->start > run_limit_us) {
      fprintf(stderr, "window: %s did not end within %.0f s\n", c->argv[0], run_limit_us / 1e6);
      kill(pid, SIGKILL); /* our own child, still unreaped */
      broken = 1;
    }
  }
  s->end = now_us();
  if (!broken && read_state != 0) {
    fprintf(stderr, "window: %s left %s frozen\n", c->argv[0], c->cgroup);
    broken = 1;
  }
  /* The notification of the thaw may come later: held back by the kernel
   * for a while after the one before. */
  while (!broken && notified_state == 1) {
    struct pollfd change = {waited, POLLPRI, 0};
    const int ready = poll(&change, 1, notified_limit_ms);
    if (ready <= 0) {
      break; /* not seen */
    }
    if (read_frozen(waited) == 0) {
      notified_state = 0;
      s->thawed_notified = now_us();
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) {
    close(pidfd);
  }
  close(events);
  close(waited);
  if (broken) {
    return -1;
  }
  if (!WIFEXITED(status)) {
    fprintf(stderr, "window: %s did not end by itself\n", c->argv[0]);
    return -1;
  }
  s->status = WEXITSTATUS(status);
  return 0;
}

int main(int argc, char **argv) {
  int runs = 20, warmup = 2, i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (strcmp(argv[i], "-n") == 0) {
      runs = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "-w") == 0) {
      warmup = atoi(argv[i + 1]);
    } else {
      break;
    }
  }
  if (i + 1 >= argc || runs < 1 || warmup < 0) {
    fputs("usage: window [-n RUNS] [-w WARMUP] CGROUP CMD ARGS... [:: CGROUP CMD ARGS...]...\n", stderr);
    return 2;
  }
  static struct command commands[max_commands];
  int count = 0;
  for (int fresh = 1; i < argc; ++i) {
    if (strcmp(argv[i], "::") == 0) {
      fresh = 1;
      continue;
    }
    if (fresh) {
      if (count == max_commands) {
        fputs("window: too many commands\n", stderr);
        return 2;
      }
      commands[count++].cgroup = argv[i];
      fresh = 0;
      continue;
    }
    struct command *c = &commands[count - 1];
    if (c->argc == max_args) {
      fputs("window: too many arguments\n", stderr);
      return 2;
    }
    c->argv[c->argc++] = argv[i];
  }
  for (int k = 0; k < count; ++k) {
    struct command *c = &commands[k];
    c->window_us = calloc((size_t)runs, sizeof(double));
    c->window_notified_us = calloc((size_t)runs, sizeof(double));
    c->freeze_us = calloc((size_t)runs, sizeof(double));
    c->wall_us = calloc((size_t)runs, sizeof(double));
    c->flickers = calloc((size_t)runs, sizeof(double));
    c->status = -1;
    if (c->argc == 0 || c->window_us == NULL || c->window_notified_us == NULL || c->freeze_us == NULL ||
        c->wall_us == NULL || c->flickers == NULL) {
      fputs("window: a cgroup without a command, or no memory\n", stderr);
      return 2;
    }
  }

  for (int round = 0; round < warmup + runs; ++round) {
    for (int j = 0; j < count; ++j) {
      struct command *c = &commands[(round + j) % count];
      struct seen s;
      for (;;) {
        if (watch_run(c, &s) != 0) {
          return 1;
        }
        if (c->status == -1) {
          c->status = s.status;
        } else if (c->status != s.status) {
          fprintf(stderr, "window: %s changed its exit status\n", c->argv[0]);
          return 1;
        }
        if (s.frozen_read != 0 && s.thawed_read > s.frozen_read) {
          break;
        }
        if (++c->misses > runs) {
          fprintf(stderr, "window: %s: no frozen window seen in %d runs\n", c->argv[0], c->misses);
          return 1;
        }
      }
      if (round >= warmup) {
        const int r = round - warmup;
        c->window_us[r] = s.thawed_read - s.frozen_read;
        if (s.frozen_notified != 0 && s.thawed_notified != 0) {
          c->window_notified_us[c->notified++] = s.thawed_notified - s.frozen_notified;
        }
        c->freeze_us[r] = s.frozen_read - s.start;
        c->wall_us[r] = s.end - s.start;
        c->flickers[r] = s.thaws - 1;
      }
    }
  }
  for (int k = 0; k < count; ++k) {
    struct command *c = &commands[k];
    const double window = median(c->window_us, runs);
    const double notified = c->notified > 0 ? median(c->window_notified_us, c->notified) : -1;
    printf("%.1f %.1f %.1f %d %.1f %.1f %.0f %d %d\n", window, c->window_us[0], notified, runs - c->notified,
           median(c->freeze_us, runs), median(c->wall_us, runs), median(c->flickers, runs), c->misses, c->status);
  }
  return 0;
}
