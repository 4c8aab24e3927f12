// SPDX-License-Identifier: GPL-2.0-or-later
/* The stress check of --tree, run inside a PID namespace of its own: the
 * harness (this program, a subreaper) keeps every core busy and, RUNS times
 * over, builds a tree and has sigpost empty it.
 *
 * The tree, below P (the root's parent) beside S (its sibling), both of which
 * block every signal but SIGCHLD: the root R, which ends on TERM, and below
 * it a child that calls setsid and ignores TERM, a chain three deep whose
 * last ignores TERM, a child that ignores TERM and forks a child every
 * millisecond, a child that ends on TERM with a grandchild that ignores it
 * (orphaned once its parent ends), and D, a child that ignores TERM.
 *
 * The program runs as `SIGPOST --tree --verbose --timeout TIMEOUT KILL
 * --wait=WAIT R`. Once the first step's lines are out, the harness holds it
 * (SIGSTOP to its own child), ends D itself, reaps it, and forks N with D's
 * freed number (ns_last_pid), then continues it: the program knew that
 * number as a member's. Each run must end with status 0, leave no process
 * of the tree running, and leave P, S and N running, not stopped, with
 * nothing pending.
 *
 * Usage: treestress RUNS SIGPOST TIMEOUT_MS WAIT_MS
 * Prints a line per run and a summary; status 0 when every run passed. */
#define _GNU_SOURCE
#include <dirent.h>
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

#define READY_REPORTS 11 /* S, R, setsid child, chain of 3, forker, 2 of the orphan pair, D, P */
#define BOUND_MS 20000

static int reports_w = -1;

static void die(const char *what) {
  fprintf(stderr, "treestress: %s: %s\n", what, strerror(errno));
  exit(2);
}

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* "<word> <pid>\n" in one write. */
static void report(char word) {
  char line[32];
  int n = snprintf(line, sizeof line, "%c %d\n", word, (int)getpid());
  if (write(reports_w, line, (size_t)n) < 0) {
    _exit(3);
  }
}

static void block_all_but_sigchld(void) {
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGCHLD);
  sigprocmask(SIG_SETMASK, &all, NULL);
}

static void unblock_all(void) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
}

static void ignore_term(void) {
  signal(SIGTERM, SIG_IGN);
}

static _Noreturn void wait_forever(void) {
  for (;;) {
    pause();
  }
}

/* Forks a child that runs body (if any), reports word and waits. */
static pid_t spawn(void (*body)(void), char word) {
  pid_t pid = fork();
  if (pid < 0) {
    die("fork");
  }
  if (pid == 0) {
    if (body != NULL) {
      body();
    }
    if (word != 0) {
      report(word);
    }
    wait_forever();
  }
  return pid;
}

static void chain_last(void) {
  ignore_term();
}
static void chain_second(void) {
  spawn(chain_last, 'c');
}
static void chain_first(void) {
  spawn(chain_second, 'c');
}

static void forker(void) {
  ignore_term();
  for (int first = 1;; first = 0) {
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGTERM, SIG_DFL);
      wait_forever();
    }
    if (first) {
      report('f');
    }
    struct timespec pause_for = {0, 1000000};
    nanosleep(&pause_for, NULL);
  }
}

static void setsid_child(void) {
  setsid();
  ignore_term();
}

static void orphan_parent(void) {
  spawn(ignore_term, 'g');
}

static void root(void) {
  unblock_all();
  spawn(ignore_term, 'D');
  spawn(setsid_child, 's');
  spawn(chain_first, 'c');
  spawn(forker, 0);
  spawn(orphan_parent, 'o');
}

static void parent(void) {
  block_all_but_sigchld();
  spawn(NULL, 'S');
  spawn(root, 'R');
}

static int pidfd_open(pid_t pid) {
  return (int)syscall(SYS_pidfd_open, pid, 0);
}

/* Waits at most ms for the process of fd to end. */
static int wait_fd(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

static char state_of(pid_t pid, unsigned long long *pending) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE *f = fopen(path, "r");
  char state = 0;
  unsigned long long bits = 0, value;
  if (f == NULL) {
    return 0;
  }
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "State:", 6) == 0) {
      sscanf(line + 6, " %c", &state);
    } else if ((strncmp(line, "SigPnd:", 7) == 0 || strncmp(line, "ShdPnd:", 7) == 0) &&
               sscanf(line + 7, "%llx", &value) == 1) {
      bits |= value;
    }
  }
  fclose(f);
  if (pending != NULL) {
    *pending = bits;
  }
  return state;
}

static int running(pid_t pid) {
  char state = state_of(pid, NULL);
  return state != 0 && state != 'Z' && state != 'X';
}

static int is_among(pid_t pid, const pid_t *list, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (list[i] == pid) {
      return 1;
    }
  }
  return 0;
}

/* The processes of the namespace still running, but this one and except;
 * their numbers into out (at most room). */
static size_t running_but(const pid_t *except, size_t n, pid_t *out, size_t room) {
  size_t count = 0;
  DIR *proc = opendir("/proc");
  struct dirent *e;
  if (proc == NULL) {
    die("/proc");
  }
  while ((e = readdir(proc)) != NULL) {
    char *end;
    long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == getpid() || is_among((pid_t)pid, except, n) || !running((pid_t)pid)) {
      continue;
    }
    if (count < room) {
      out[count] = (pid_t)pid;
    }
    ++count;
  }
  closedir(proc);
  return count;
}

static int set_next_pid(pid_t pid) {
  int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  char text[16];
  int n = snprintf(text, sizeof text, "%d", (int)pid - 1);
  int ok = fd >= 0 && write(fd, text, (size_t)n) == n;
  if (fd >= 0) {
    close(fd);
  }
  return ok;
}

struct outcome {
  int status;       /* the program's exit status, -1 if it did not exit */
  size_t survivors; /* processes of the tree still running after it */
  int strangers_ok; /* P, S and N running, not stopped, nothing pending */
  int freed_taken;  /* N took D's number */
  long long took_ms;
};

static struct outcome one_run(const char *sigpost, const char *timeout_ms, const char *wait_ms, const pid_t *busy,
                              size_t busy_count) {
  struct outcome o = {-1, 0, 0, 0, 0};
  int reports[2];
  if (pipe2(reports, O_CLOEXEC) != 0) {
    die("pipe");
  }
  reports_w = reports[1];
  pid_t p = spawn(parent, 'P');
  close(reports[1]);
  pid_t s = 0, r = 0, d = 0;
  char buffer[4096];
  size_t have = 0;
  int got = 0;
  long long deadline = now_ms() + BOUND_MS;
  while (got < READY_REPORTS && now_ms() < deadline) {
    struct pollfd pf = {reports[0], POLLIN, 0};
    if (poll(&pf, 1, (int)(deadline - now_ms())) <= 0) {
      break;
    }
    ssize_t n = read(reports[0], buffer + have, sizeof buffer - have - 1);
    if (n <= 0) {
      break;
    }
    have += (size_t)n;
    buffer[have] = '\0';
    char *line;
    while ((line = memchr(buffer, '\n', have)) != NULL) {
      char word;
      int pid;
      if (sscanf(buffer, "%c %d", &word, &pid) == 2) {
        ++got;
        if (word == 'S') s = pid;
        if (word == 'R') r = pid;
        if (word == 'D') d = pid;
      }
      size_t used = (size_t)(line - buffer) + 1;
      memmove(buffer, line + 1, have - used);
      have -= used;
    }
  }
  close(reports[0]);
  if (got < READY_REPORTS || s == 0 || r == 0 || d == 0) {
    fprintf(stderr, "treestress: the tree did not report ready\n");
    exit(2);
  }

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    die("pipe");
  }
  char root_text[16];
  snprintf(root_text, sizeof root_text, "%d", (int)r);
  char wait_option[32];
  snprintf(wait_option, sizeof wait_option, "--wait=%s", wait_ms);
  int root_fd = pidfd_open(r);
  long long start = now_ms();
  pid_t program = fork();
  if (program == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    unblock_all();
    execl(sigpost, "sigpost", "--tree", "--verbose", "--timeout", timeout_ms, "KILL", wait_option, root_text,
          (char *)NULL);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  int program_fd = pidfd_open(program);
  pid_t n = 0;
  int held = 0, out_open = 1, err_open = 1;
  char errors[4096];
  size_t error_size = 0;
  deadline = now_ms() + BOUND_MS;
  while ((out_open || err_open) && now_ms() < deadline) {
    struct pollfd pf[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    if (poll(pf, 2, (int)(deadline - now_ms())) <= 0) {
      break;
    }
    if (pf[0].revents != 0) {
      ssize_t k = read(out[0], buffer, sizeof buffer);
      if (k <= 0) {
        out_open = 0;
      } else if (!held) {
        /* The first step is over: hold the program, free D's number, give it to N. */
        held = 1;
        siginfo_t info;
        kill(program, SIGSTOP);
        waitid(P_PID, (id_t)program, &info, WSTOPPED | WEXITED | WNOWAIT);
        kill(d, SIGKILL);
        if (wait_fd(root_fd, BOUND_MS) && waitpid(d, NULL, 0) == d && set_next_pid(d)) {
          n = fork();
          if (n == 0) {
            block_all_but_sigchld();
            wait_forever();
          }
          o.freed_taken = n == d;
        }
        kill(program, SIGCONT);
      }
    }
    if (pf[1].revents != 0) {
      ssize_t k = read(err[0], errors + error_size, sizeof errors - 1 - error_size);
      if (k <= 0) {
        err_open = 0;
      } else {
        error_size += (size_t)k;
      }
    }
  }
  int status = 0;
  if (!wait_fd(program_fd, BOUND_MS)) {
    kill(program, SIGKILL);
  }
  if (waitpid(program, &status, 0) == program && WIFEXITED(status)) {
    o.status = WEXITSTATUS(status);
  }
  o.took_ms = now_ms() - start;
  close(out[0]);
  close(err[0]);
  close(program_fd);
  close(root_fd);
  errors[error_size] = '\0';
  if (error_size > 0) {
    fprintf(stderr, "treestress: the program wrote: %s", errors);
  }

  /* What ended and came to this subreaper is collected first. */
  while (waitpid(-1, NULL, WNOHANG) > 0) {
  }
  pid_t except[64];
  size_t except_count = 0;
  except[except_count++] = p;
  except[except_count++] = s;
  if (n > 0) {
    except[except_count++] = n;
  }
  for (size_t i = 0; i < busy_count && except_count < 64; ++i) {
    except[except_count++] = busy[i];
  }
  pid_t left[4096];
  o.survivors = running_but(except, except_count, left, sizeof left / sizeof left[0]);
  o.strangers_ok = n > 0;
  pid_t strangers[3] = {p, s, n};
  for (int i = 0; i < 3; ++i) {
    unsigned long long pending = 0;
    char state = strangers[i] > 0 ? state_of(strangers[i], &pending) : 0;
    if (state == 0 || state == 'T' || state == 't' || state == 'Z' || pending != 0) {
      o.strangers_ok = 0;
    }
  }
  /* Clean up: the strangers, and any survivor, are this harness's own. */
  for (size_t i = 0; i < o.survivors && i < sizeof left / sizeof left[0]; ++i) {
    kill(left[i], SIGKILL);
  }
  for (int i = 0; i < 3; ++i) {
    if (strangers[i] > 0) {
      kill(strangers[i], SIGKILL);
    }
  }
  deadline = now_ms() + BOUND_MS;
  while (running_but(busy, busy_count, left, 1) > 0 && now_ms() < deadline) {
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
    struct timespec pause_for = {0, 1000000};
    nanosleep(&pause_for, NULL);
  }
  while (waitpid(-1, NULL, WNOHANG) > 0) {
  }
  return o;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: treestress RUNS SIGPOST TIMEOUT_MS WAIT_MS\n");
    return 2;
  }
  int runs = atoi(argv[1]);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    die("PR_SET_CHILD_SUBREAPER");
  }
  /* Every core busy, for the whole check. */
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  pid_t busy[256];
  size_t busy_count = 0;
  for (long i = 0; i < cores && i < 256; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      for (volatile unsigned long spin = 0;; ++spin) {
      }
    }
    busy[busy_count++] = pid;
  }
  int passed = 0, freed_taken = 0;
  size_t most_left = 0;
  long long slowest = 0, total = 0;
  int statuses[256] = {0};
  for (int i = 1; i <= runs; ++i) {
    struct outcome o = one_run(argv[2], argv[3], argv[4], busy, busy_count);
    int ok = o.status == 0 && o.survivors == 0 && o.strangers_ok;
    passed += ok;
    freed_taken += o.freed_taken;
    most_left = o.survivors > most_left ? o.survivors : most_left;
    slowest = o.took_ms > slowest ? o.took_ms : slowest;
    total += o.took_ms;
    ++statuses[o.status < 0 ? 255 : o.status & 255];
    printf("run %d: status %d, survivors %zu, parent/sibling/newcomer %s, newcomer %s the freed number, %lld ms%s\n",
           i, o.status, o.survivors, o.strangers_ok ? "alive" : "REACHED", o.freed_taken ? "took" : "did not take",
           o.took_ms, ok ? "" : "  FAILED");
    fflush(stdout);
  }
  for (size_t i = 0; i < busy_count; ++i) {
    kill(busy[i], SIGKILL);
    waitpid(busy[i], NULL, 0);
  }
  printf("tree-stress: %d of %d runs passed (each: status 0, no survivor, parent, sibling and newcomer alive); "
         "most survivors in a run %zu; statuses:",
         passed, runs, most_left);
  for (int i = 0; i < 256; ++i) {
    if (statuses[i] != 0) {
      printf(" %s%d x%d", i == 255 ? "none/" : "", i == 255 ? -1 : i, statuses[i]);
    }
  }
  printf("; newcomer took the freed number in %d runs; %ld busy loops; run time mean %lld ms, slowest %lld ms\n",
         freed_taken, cores, runs > 0 ? total / runs : 0, slowest);
  return passed == runs ? 0 : 1;
}
