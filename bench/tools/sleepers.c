// SPDX-License-Identifier: GPL-2.0-or-later
/* Fills a PID namespace with cheap processes, then runs a command among them.
 * Meant to run as the namespace's first process (unshare --pid --fork
 * --mount-proc sleepers ...): it starts COUNT children blocked in pause(),
 * plus one more named NAME, waits until all of them are in place, runs the
 * command, reaps whatever is orphaned to it meanwhile, and exits with the
 * command's status. The children die with it (parent-death signal) and after
 * LIFETIME seconds at most; the command is ended after LIFETIME seconds too.
 * With -m, MANY more children are named MANY_NAME. Every child has a handler
 * for SIGUSR1 that does nothing, so that a send with --require-handler
 * reaches it and it goes on waiting. With -c, the MANY children write their
 * numbers to CGROUP/cgroup.procs before they report ready (a directory that
 * the caller made for them).
 *
 * Usage: sleepers [-m MANY MANY_NAME [-c CGROUP]] COUNT NAME LIFETIME CMD ARGS... */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static volatile sig_atomic_t expired;

static void on_alarm(int signo) {
  (void)signo;
  expired = 1;
}

static void on_usr1(int signo) {
  (void)signo;
}

/* Moves this process into the cgroup directory. */
static int join_cgroup(const char *cgroup) {
  char path[4096], number[32];
  snprintf(path, sizeof path, "%s/cgroup.procs", cgroup);
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  const int length = snprintf(number, sizeof number, "%d\n", (int)getpid());
  const int written = write(fd, number, (size_t)length) == length;
  close(fd);
  return written ? 0 : -1;
}

static void sleep_forever(int ready_fd, pid_t parent, const char *name, const char *cgroup, unsigned lifetime) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) {
    _exit(0);
  }
  if (cgroup != NULL && join_cgroup(cgroup) != 0) {
    _exit(1);
  }
  struct sigaction action = {0};
  action.sa_handler = on_usr1;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, NULL);
  if (name != NULL) {
    prctl(PR_SET_NAME, name);
  }
  alarm(lifetime);
  if (write(ready_fd, "r", 1) != 1) {
    _exit(1);
  }
  close(ready_fd);
  for (;;) {
    pause();
  }
}

int main(int argc, char **argv) {
  long many = 0;
  const char *many_name = NULL, *cgroup = NULL;
  if (argc > 3 && strcmp(argv[1], "-m") == 0) {
    many = strtol(argv[2], NULL, 10);
    many_name = argv[3];
    argc -= 3;
    argv += 3;
    if (argc > 2 && strcmp(argv[1], "-c") == 0) {
      cgroup = argv[2];
      argc -= 2;
      argv += 2;
    }
  }
  if (argc < 5) {
    fputs("usage: sleepers [-m MANY MANY_NAME [-c CGROUP]] COUNT NAME LIFETIME CMD ARGS...\n", stderr);
    return 2;
  }
  const long plain = strtol(argv[1], NULL, 10);
  const long count = plain + many;
  const unsigned lifetime = (unsigned)strtoul(argv[3], NULL, 10);
  int ready[2];
  if (plain < 0 || many < 0 || lifetime == 0 || pipe(ready) != 0) {
    fputs("sleepers: bad arguments\n", stderr);
    return 2;
  }
  const pid_t self = getpid();
  for (long i = 0; i <= count; ++i) {
    const pid_t pid = fork();
    if (pid < 0) {
      perror("sleepers: fork");
      return 1;
    }
    if (pid == 0) {
      close(ready[0]);
      const int one_of_many = i < count && i >= plain;
      sleep_forever(ready[1], self, i == count ? argv[2] : one_of_many ? many_name : NULL,
                    one_of_many ? cgroup : NULL, lifetime);
    }
  }
  close(ready[1]);
  for (long got = 0; got <= count;) {
    struct pollfd entry = {ready[0], POLLIN, 0};
    char bytes[4096];
    const int polled = poll(&entry, 1, 30000);
    const ssize_t n = polled == 1 ? read(ready[0], bytes, sizeof bytes) : -1;
    if (n <= 0) {
      fputs("sleepers: the children did not get ready\n", stderr);
      return 1;
    }
    got += n;
  }
  close(ready[0]);

  struct sigaction action = {0};
  action.sa_handler = on_alarm; /* no SA_RESTART: the alarm interrupts the wait */
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, NULL);
  alarm(lifetime);

  pid_t command = -1;
  const int error = posix_spawnp(&command, argv[4], NULL, NULL, argv + 4, environ);
  if (error != 0) {
    fprintf(stderr, "sleepers: cannot run %s\n", argv[4]);
    return 1;
  }
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid == command) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    if (pid < 0 && errno == EINTR && expired) {
      fprintf(stderr, "sleepers: %s took longer than %u s\n", argv[4], lifetime);
      kill(command, SIGKILL); /* our own child, still unreaped */
      waitpid(command, &status, 0);
      return 1;
    }
  }
}
