// SPDX-License-Identifier: GPL-2.0-or-later
/* Grows process trees for the benchmark's --tree rows. A tree of COUNT
 * processes, each blocked in pause() and ignoring SIGTERM, laid out as a heap
 * of FANOUT: process i (the root is 0) forks processes FANOUT*i+1 to
 * FANOUT*i+FANOUT. Every one is named NAME and reports ready before the tree
 * is used. This program is a subreaper, so that what the commands orphan
 * comes back to it.
 *
 *   grove list COUNT FANOUT NAME CMD ARGS...
 *     grows one tree, runs the command with TREE_ROOT set to the root's
 *     number, ends the tree and exits with the command's status.
 *   grove stop -n ROUNDS COUNT FANOUT NAME CMD ARGS... [:: CMD ARGS...]...
 *     for each round and command (in turns: A B, B A, ...), grows a fresh
 *     tree and runs the command with @ROOT@ replaced by the root's number and
 *     @ROUND@ by the round's; prints "INDEX WALL_US STATUS ENDED" a run, where
 *     ENDED is 1 when every member of the tree had ended once the command
 *     returned. Every wait is bounded; members left are ended before the next
 *     run. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { max_commands = 8, max_args = 64, bound_ms = 60000 };

static int ready_w = -1;

static void die(const char *what) {
  fprintf(stderr, "grove: %s: %s\n", what, strerror(errno));
  exit(2);
}

static long long now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static _Noreturn void member(long index, long count, long fanout, const char *name) {
  prctl(PR_SET_NAME, name);
  prctl(PR_SET_PDEATHSIG, 0);
  signal(SIGTERM, SIG_IGN);
  long child = fanout * index + 1;
  while (child <= fanout * index + fanout && child < count) {
    pid_t pid = fork();
    if (pid < 0) {
      _exit(3);
    }
    if (pid == 0) {
      /* The child goes on as member child, forking its own. */
      index = child;
      child = fanout * index + 1;
      continue;
    }
    ++child;
  }
  pid_t self = getpid();
  if (write(ready_w, &self, sizeof self) != sizeof self) {
    _exit(3);
  }
  close(ready_w);
  for (;;) {
    pause();
  }
}

struct tree {
  pid_t root;
  long count;
  int *fds; /* a process descriptor for each member */
};

static struct tree grow(long count, long fanout, const char *name) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    die("pipe");
  }
  ready_w = ready[1];
  struct tree t = {0, count, calloc((size_t)count, sizeof(int))};
  if (t.fds == NULL) {
    die("calloc");
  }
  t.root = fork();
  if (t.root < 0) {
    die("fork");
  }
  if (t.root == 0) {
    close(ready[0]);
    member(0, count, fanout, name);
  }
  close(ready[1]);
  const long long until = now_us() + bound_ms * 1000LL;
  for (long got = 0; got < count;) {
    struct pollfd p = {ready[0], POLLIN, 0};
    pid_t pid;
    if (now_us() >= until || poll(&p, 1, (int)((until - now_us()) / 1000) + 1) <= 0 ||
        read(ready[0], &pid, sizeof pid) != sizeof pid) {
      fprintf(stderr, "grove: the tree did not report ready\n");
      exit(2);
    }
    t.fds[got++] = (int)syscall(SYS_pidfd_open, pid, 0);
  }
  close(ready[0]);
  return t;
}

static int ended(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return fd < 0 || poll(&p, 1, 0) == 1;
}

/* 1 when every member had ended; ends the rest, collects what came here. */
static int clear(struct tree *t) {
  int all = 1;
  for (long i = 0; i < t->count; ++i) {
    if (!ended(t->fds[i])) {
      all = 0;
      syscall(SYS_pidfd_send_signal, t->fds[i], SIGKILL, NULL, 0);
    }
  }
  for (long i = 0; i < t->count; ++i) {
    struct pollfd p = {t->fds[i], POLLIN, 0};
    if (t->fds[i] >= 0) {
      poll(&p, 1, bound_ms);
      close(t->fds[i]);
    }
  }
  free(t->fds);
  while (waitpid(-1, NULL, WNOHANG) > 0) {
  }
  return all;
}

/* Runs argv; its exit status, or 128 + signal, or -1 when it overran. */
static int run(char **argv) {
  pid_t pid = fork();
  if (pid < 0) {
    die("fork");
  }
  if (pid == 0) {
    execvp(argv[0], argv);
    _exit(127);
  }
  int fd = (int)syscall(SYS_pidfd_open, pid, 0);
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, bound_ms) != 1) {
    syscall(SYS_pidfd_send_signal, fd, SIGKILL, NULL, 0);
  }
  close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static char *filled(const char *arg, pid_t root, int round) {
  char *text = malloc(strlen(arg) + 64), *out = text;
  if (text == NULL) {
    die("malloc");
  }
  for (const char *p = arg; *p != '\0';) {
    if (strncmp(p, "@ROOT@", 6) == 0) {
      out += sprintf(out, "%d", (int)root);
      p += 6;
    } else if (strncmp(p, "@ROUND@", 7) == 0) {
      out += sprintf(out, "%d", round);
      p += 7;
    } else {
      *out++ = *p++;
    }
  }
  *out = '\0';
  return text;
}

int main(int argc, char **argv) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    die("PR_SET_CHILD_SUBREAPER");
  }
  if (argc >= 6 && strcmp(argv[1], "list") == 0) {
    struct tree t = grow(atol(argv[2]), atol(argv[3]), argv[4]);
    char root[16];
    snprintf(root, sizeof root, "%d", (int)t.root);
    setenv("TREE_ROOT", root, 1);
    const int status = run(argv + 5);
    clear(&t);
    return status < 0 ? 1 : status;
  }
  if (argc < 9 || strcmp(argv[1], "stop") != 0 || strcmp(argv[2], "-n") != 0) {
    fputs("usage: grove list COUNT FANOUT NAME CMD ARGS...\n"
          "       grove stop -n ROUNDS COUNT FANOUT NAME CMD ARGS... [:: CMD ARGS...]...\n",
          stderr);
    return 2;
  }
  const int rounds = atoi(argv[3]);
  const long count = atol(argv[4]), fanout = atol(argv[5]);
  const char *name = argv[6];
  char **commands[max_commands];
  int command_count = 0;
  for (int i = 7; i < argc && command_count < max_commands;) {
    commands[command_count++] = argv + i;
    while (i < argc && strcmp(argv[i], "::") != 0) {
      ++i;
    }
    if (i < argc) {
      argv[i++] = NULL;
    }
  }
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < command_count; ++k) {
      const int index = (k + round) % command_count;
      struct tree t = grow(count, fanout, name);
      char *args[max_args + 1];
      int n = 0;
      for (char **a = commands[index]; *a != NULL && n < max_args; ++a) {
        args[n++] = filled(*a, t.root, round);
      }
      args[n] = NULL;
      const long long start = now_us();
      const int status = run(args);
      const long long wall = now_us() - start;
      const int all_ended = clear(&t);
      printf("%d %lld %d %d\n", index, wall, status, all_ended);
      fflush(stdout);
      for (int i = 0; i < n; ++i) {
        free(args[i]);
      }
    }
  }
  return 0;
}
