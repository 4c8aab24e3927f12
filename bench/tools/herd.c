// SPDX-License-Identifier: GPL-2.0-or-later
/* Times commands that stop, or wait for, many processes, and notes when each
 * process ends. Meant to run as the first process of a fresh PID namespace
 * (unshare --pid --fork --mount-proc herd ...), so that the processes named
 * NAME are all its own children.
 *
 * Usage: herd [-n ROUNDS] [-w WARMUP] [-c CGROUP [-f]] [-g] [-e] MODE COUNT[,COUNT...] NAME LIFETIME CMD ARGS... [:: CMD ARGS...]...
 *
 * With several counts, each round runs every count, taking turns going first,
 * so that drift in the machine's speed touches every count alike.
 *
 * stop     Each round starts COUNT children named NAME that ignore SIGTERM
 *          and block in pause(). The commands run in turn against them: every
 *          command but the last must leave them all running, the last must
 *          end them all, each by SIGKILL.
 * release  Each command of a round gets COUNT fresh children named NAME,
 *          blocked on a futex, and the commands take turns going first. Once
 *          the command holds a process descriptor for every child and sleeps
 *          in a wait call (seen in /proc/PID/fd and /proc/PID/syscall), herd
 *          wakes the futex and the children exit with status 0 by themselves:
 *          no signal is sent, and every waiter sees the same end.
 *
 * -c CGROUP  Each child writes its number to CGROUP/cgroup.procs before it
 *            reports ready (a directory that the caller made for it). In stop
 *            mode, CGROUP/cgroup.events must show "populated 0" as soon as
 *            the last command has ended.
 * -f         With -c, in stop mode: the first child is a forker, which forks
 *            a new child every 5 ms (ignoring SIGTERM, blocked in pause(),
 *            in CGROUP by birth), so that only a stop of the whole cgroup
 *            leaves it empty. Its children are not timed; herd, as the first
 *            process of the namespace, reaps them once they are orphaned.
 * -g         The children of each set form one new process group, led by the
 *            first of them (herd puts each in it right after its fork); in
 *            the commands' arguments @GROUP@ stands for its number.
 * -e         In stop mode: each command gets a set of fresh children (with
 *            -g, a group of its own), the commands taking turns going first,
 *            and each must end them all, every one by SIGKILL.
 *
 * Every end, of a child or of the command, is noted in one epoll loop over
 * process descriptors: the moment epoll_wait returned with it, so that both
 * carry the same delay of this observer. The command's CPU time (user plus
 * system) comes from wait4. The command runs with the open-file limit that
 * herd was started with, its output goes to /dev/null.
 *
 * Output, one line per count and command (count by count), medians over the
 * rounds in microseconds:   count wall cpu after queued status
 * wall: from the command's start to its end; cpu: its user + system time;
 * after: from the end of the last child to the command's end (0 for the
 * commands that must leave the children running, and when both ends came in
 * one epoll_wait); queued: the time it was ready to run but waited for a
 * processor (from /proc/PID/schedstat, -1 when the kernel does not keep it),
 * which is what a loaded machine adds to the wall time; status: its exit
 * status.
 * Children and commands end after LIFETIME seconds at most; every wait is
 * bounded. Exit status 0 when every run behaved as its mode demands, else 1. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common.h"

enum { max_commands = 8, max_counts = 4, max_args = 64, max_rounds = 1000, max_forks = 20000 };
static const long fork_interval_ns = 5000000;
enum mode { mode_stop, mode_release };

struct command {
  char *argv[max_args + 1];
  int argc;
};

struct figures {
  double wall_us[max_rounds], cpu_us[max_rounds], after_us[max_rounds], queued_us[max_rounds];
  int status;
};

static struct command commands[max_commands];
static int command_count;
static struct figures figures[max_counts][max_commands];
static enum mode mode;
static long count;
static const char *name;
static unsigned lifetime;
static struct rlimit original_limit;
static int epoll_fd = -1;
static pid_t *children;
static int *child_fds;
static char *ended;
static long alive;
static _Atomic int *release_word;
static const char *cgroup_dir;
static int forker;
static int grouped, each;
static pid_t group_leader; /* of the set of children of the moment, with -g */

static void fail(const char *what) {
  fprintf(stderr, "herd: %s\n", what);
  exit(1); /* the namespace ends with this process, and every child in it */
}

static int pidfd_open(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }

static void watch(int fd, uint64_t tag) {
  struct epoll_event event = {.events = EPOLLIN, .data.u64 = tag};
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
    fail("epoll_ctl failed");
  }
}

/* Moves this process into CGROUP. */
static int join_cgroup(void) {
  char path[4096], number[32];
  snprintf(path, sizeof path, "%s/cgroup.procs", cgroup_dir);
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  const int length = snprintf(number, sizeof number, "%d\n", (int)getpid());
  const int written = write(fd, number, (size_t)length) == length;
  close(fd);
  return written ? 0 : -1;
}

/* Forks a child every few milliseconds, each a member of the forker's cgroup
 * from birth; it ends when its cgroup is stopped, or after LIFETIME. */
static void fork_forever(void) {
  const struct timespec interval = {0, fork_interval_ns};
  for (long made = 0; made < max_forks; ++made) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(lifetime);
      for (;;) {
        pause();
      }
    }
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
    nanosleep(&interval, NULL);
  }
  for (;;) {
    pause();
  }
}

static void child_main(int ready_fd, pid_t parent, int first) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) {
    _exit(0);
  }
  if (cgroup_dir != NULL && join_cgroup() != 0) {
    _exit(1);
  }
  /* Not the descriptors of the children before it: each would close them
   * all at its end, which would make the ends that are timed slower. */
  if (dup2(ready_fd, 3) != 3) {
    _exit(1);
  }
  ready_fd = 3;
  if (syscall(SYS_close_range, 4, ~0U, 0) != 0) {
    _exit(1);
  }
  prctl(PR_SET_NAME, name);
  if (mode == mode_stop) {
    signal(SIGTERM, SIG_IGN);
    alarm(lifetime);
  }
  if (write(ready_fd, "r", 1) != 1) {
    _exit(1);
  }
  close(ready_fd);
  if (first && forker) {
    fork_forever();
  }
  if (mode == mode_stop) {
    for (;;) {
      pause();
    }
  }
  const struct timespec limit = {(time_t)lifetime, 0};
  while (*release_word == 0) {
    /* Shared, not private: the word lives in a mapping shared with herd. */
    if (syscall(SYS_futex, release_word, FUTEX_WAIT, 0, &limit, NULL, 0) != 0 && errno == ETIMEDOUT) {
      _exit(3);
    }
  }
  _exit(0);
}

/* Starts the children and waits (bounded) until each has its name. */
static void start_children(void) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    fail("pipe failed");
  }
  *release_word = 0;
  const pid_t self = getpid();
  for (long i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid < 0) {
      fail("fork failed");
    }
    if (pid == 0) {
      child_main(ready[1], self, i == 0);
    }
    /* From the parent, before the next fork: the leader's group exists
     * before anyone joins it, and every child is in it once herd goes on. */
    if (grouped) {
      group_leader = i == 0 ? pid : group_leader;
      if (setpgid(pid, group_leader) != 0) {
        fail("setpgid failed for a child");
      }
    }
    children[i] = pid;
    child_fds[i] = pidfd_open(pid);
    if (child_fds[i] < 0) {
      fail("pidfd_open failed for a child");
    }
    ended[i] = 0;
    watch(child_fds[i], (uint64_t)i);
  }
  alive = count;
  close(ready[1]);
  for (long got = 0; got < count;) {
    struct pollfd entry = {ready[0], POLLIN, 0};
    char bytes[4096];
    const ssize_t n = poll(&entry, 1, 30000) == 1 ? read(ready[0], bytes, sizeof bytes) : -1;
    if (n <= 0) {
      fail("the children did not get ready");
    }
    got += n;
  }
  close(ready[0]);
}

/* Collects every child; each must have ended as the mode demands. The ones
 * still running (a command that did not end them) are ended here, by their
 * parent, and the run counts as broken. */
static int reap_children(void) {
  int good = 1;
  for (long i = 0; i < count; ++i) {
    if (!ended[i]) {
      syscall(SYS_pidfd_send_signal, child_fds[i], SIGKILL, NULL, 0);
      good = 0;
    }
    siginfo_t info;
    memset(&info, 0, sizeof info);
    while (waitid(P_PID, (id_t)children[i], &info, WEXITED) != 0 && errno == EINTR) {
    }
    if (mode == mode_stop ? info.si_code != CLD_KILLED || info.si_status != SIGKILL
                          : info.si_code != CLD_EXITED || info.si_status != 0) {
      good = 0;
    }
    close(child_fds[i]); /* which takes it out of the epoll set */
  }
  /* The forker's children, orphaned to this process; the ones still ending are
   * collected with the next round's. */
  while (waitpid(-1, NULL, WNOHANG) > 0) {
  }
  return good;
}

/* Whether CGROUP/cgroup.events shows "populated 0"; ends herd when it cannot
 * be read. */
static int cgroup_empty(void) {
  char path[4096], text[256];
  snprintf(path, sizeof path, "%s/cgroup.events", cgroup_dir);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) {
    close(fd);
  }
  if (got <= 0) {
    fail("cannot read cgroup.events of the cgroup");
  }
  text[got] = '\0';
  const char *line = strstr(text, "populated ");
  if (line == NULL || (line != text && line[-1] != '\n')) {
    fail("no populated line in cgroup.events");
  }
  return line[strlen("populated ")] == '0';
}

static pid_t spawn(char *const *argv) {
  const pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  setrlimit(RLIMIT_NOFILE, &original_limit);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0 || dup2(null_fd, STDERR_FILENO) < 0) {
    _exit(126);
  }
  alarm(lifetime);
  execv(argv[0], argv);
  _exit(127);
}

static int is_wait_call(long number) {
  static const long calls[] = {
#ifdef SYS_epoll_wait
      SYS_epoll_wait,
#endif
#ifdef SYS_poll
      SYS_poll,
#endif
#ifdef SYS_select
      SYS_select,
#endif
#ifdef SYS_epoll_pwait2
      SYS_epoll_pwait2,
#endif
      SYS_epoll_pwait,  SYS_ppoll, SYS_pselect6,
  };
  for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
    if (calls[i] == number) {
      return 1;
    }
  }
  return 0;
}

/* Whether the command sleeps in a wait call holding a process descriptor for
 * every child (and so can no longer miss an end). */
static int holds_every_child(pid_t pid) {
  char path[64], text[256];
  snprintf(path, sizeof path, "/proc/%d/syscall", (int)pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) {
    return 0;
  }
  text[got] = '\0';
  char *end = NULL;
  const long number = strtol(text, &end, 10);
  if (end == text || !is_wait_call(number)) {
    return 0;
  }
  snprintf(path, sizeof path, "/proc/%d/fd", (int)pid);
  DIR *directory = opendir(path);
  if (directory == NULL) {
    return 0;
  }
  long held = 0;
  struct dirent *entry;
  while ((entry = readdir(directory)) != NULL) {
    char link[64];
    const ssize_t length = readlinkat(dirfd(directory), entry->d_name, link, sizeof link - 1);
    if (length > 0) {
      link[length] = '\0';
      held += strstr(link, "pidfd") != NULL;
    }
  }
  closedir(directory);
  return held >= count;
}

/* How long the ended, not yet reaped command was ready to run but waited for
 * a processor (the second figure of /proc/PID/schedstat): what a loaded
 * machine adds to its wall time. -1 when the kernel does not tell. */
static double queued_us(pid_t pid) {
  char path[64], text[128];
  snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) {
    close(fd);
  }
  unsigned long long running_ns = 0, waiting_ns = 0;
  if (got <= 0) {
    return -1;
  }
  text[got] = '\0';
  return sscanf(text, "%llu %llu", &running_ns, &waiting_ns) == 2 ? (double)waiting_ns / 1e3 : -1;
}

/* The command's arguments, with @GROUP@ replaced by the group's number. */
static void fill_arguments(const struct command *c, char **args) {
  static char texts[max_args][128];
  for (int a = 0; a <= c->argc; ++a) {
    const char *mark = c->argv[a] != NULL && grouped ? strstr(c->argv[a], "@GROUP@") : NULL;
    args[a] = c->argv[a];
    if (mark != NULL) {
      const int length = snprintf(texts[a], sizeof texts[a], "%.*s%d%s", (int)(mark - c->argv[a]), c->argv[a],
                                  (int)group_leader, mark + strlen("@GROUP@"));
      if (length < 0 || (size_t)length >= sizeof texts[a]) {
        fail("an argument with @GROUP@ is too long");
      }
      args[a] = texts[a];
    }
  }
}

/* Runs one command against the children and notes its figures. */
static void run(const struct command *c, struct figures *f, int round, int last) {
  char *args[max_args + 1];
  fill_arguments(c, args);
  const double start = now_us();
  const pid_t pid = spawn(args);
  if (pid < 0) {
    fail("fork failed");
  }
  const int fd = pidfd_open(pid);
  if (fd < 0) {
    fail("pidfd_open failed for the command");
  }
  watch(fd, (uint64_t)count);
  const double give_up = start + 1e6 * lifetime;
  int released = mode != mode_release;
  double command_end = -1, last_child_end = -1;
  while (command_end < 0 || (last && alive > 0)) {
    struct epoll_event events[256];
    const double left_ms = (give_up - now_us()) / 1e3;
    if (left_ms <= 0) {
      fail(command_end < 0 ? "a command took too long" : "children still ran after the last command");
    }
    /* Before the release, a short wait is the pause between looks at the command. */
    const int ready = epoll_wait(epoll_fd, events, 256, released ? (int)left_ms + 1 : 1);
    const double seen = now_us();
    if (ready < 0 && errno != EINTR) {
      fail("epoll_wait failed");
    }
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == (uint64_t)count) {
        command_end = seen;
        continue;
      }
      const long child = (long)events[i].data.u64;
      if (!ended[child]) {
        ended[child] = 1;
        --alive;
        last_child_end = seen;
        /* The descriptor stays readable; herd keeps it for the reaping. */
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, child_fds[child], NULL);
      }
    }
    if (!last && alive < count) {
      fail("a child ended during a command that must leave them running");
    }
    if (!released && command_end >= 0) {
      fail("a waiter ended before it held every child");
    }
    if (!released && command_end < 0 && holds_every_child(pid)) {
      *release_word = 1;
      syscall(SYS_futex, release_word, FUTEX_WAKE, INT32_MAX, NULL, NULL, 0);
      released = 1;
    }
  }
  close(fd);
  if (last && cgroup_dir != NULL && mode == mode_stop && !cgroup_empty()) {
    fail("the cgroup was not empty after the last command");
  }
  const double queued = queued_us(pid);
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) {
    fail("a command did not end by itself");
  }
  if (f->status == -1) {
    f->status = WEXITSTATUS(status);
  } else if (f->status != WEXITSTATUS(status)) {
    fail("a command changed its exit status");
  }
  if (round >= 0) {
    f->wall_us[round] = command_end - start;
    f->cpu_us[round] = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                       (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    f->after_us[round] = last ? command_end - last_child_end : 0;
    f->queued_us[round] = queued;
  }
}

int main(int argc, char **argv) {
  int rounds = 5, warmup = 1, i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (strcmp(argv[i], "-n") == 0) {
      rounds = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "-w") == 0) {
      warmup = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "-c") == 0) {
      cgroup_dir = argv[i + 1];
    } else if (strcmp(argv[i], "-f") == 0) {
      forker = 1;
      --i; /* a flag, without a value */
    } else if (strcmp(argv[i], "-g") == 0) {
      grouped = 1;
      --i;
    } else if (strcmp(argv[i], "-e") == 0) {
      each = 1;
      --i;
    } else {
      break;
    }
  }
  if (argc - i < 5 || rounds < 1 || rounds > max_rounds || warmup < 0 || (forker && cgroup_dir == NULL)) {
    fputs(
        "usage: herd [-n ROUNDS] [-w WARMUP] [-c CGROUP [-f]] [-g] [-e] stop|release COUNT[,COUNT...] NAME LIFETIME "
        "CMD ARGS... [:: CMD ARGS...]...\n",
        stderr);
    return 2;
  }
  if (strcmp(argv[i], "stop") == 0) {
    mode = mode_stop;
  } else if (strcmp(argv[i], "release") == 0 && !forker && !each) {
    mode = mode_release;
  } else {
    fputs("herd: the mode is stop or release, and -f and -e take stop\n", stderr);
    return 2;
  }
  long counts[max_counts], most = 0;
  int count_count = 0;
  for (char *text = argv[i + 1], *end = text;; text = end + 1) {
    const long value = strtol(text, &end, 10);
    if (end == text || value < 1 || count_count == max_counts || (*end != ',' && *end != '\0')) {
      fputs("herd: bad counts\n", stderr);
      return 2;
    }
    counts[count_count++] = value;
    most = value > most ? value : most;
    if (*end == '\0') {
      break;
    }
  }
  name = argv[i + 2];
  lifetime = (unsigned)strtoul(argv[i + 3], NULL, 10);
  if (lifetime == 0) {
    fputs("herd: bad lifetime\n", stderr);
    return 2;
  }
  for (i += 4; i < argc; ++i) {
    if (command_count == 0 || strcmp(argv[i], "::") == 0) {
      if (command_count == max_commands) {
        fputs("herd: too many commands\n", stderr);
        return 2;
      }
      ++command_count;
      if (strcmp(argv[i], "::") == 0) {
        continue;
      }
    }
    struct command *c = &commands[command_count - 1];
    if (c->argc == max_args) {
      fputs("herd: too many arguments\n", stderr);
      return 2;
    }
    c->argv[c->argc++] = argv[i];
  }
  for (int c = 0; c < command_count; ++c) {
    if (commands[c].argc == 0) {
      fputs("herd: empty command\n", stderr);
      return 2;
    }
    for (int k = 0; k < count_count; ++k) {
      figures[k][c].status = -1;
    }
  }

  /* A descriptor for every child, beyond the limit the commands get. */
  if (getrlimit(RLIMIT_NOFILE, &original_limit) != 0) {
    fail("getrlimit failed");
  }
  struct rlimit raised = original_limit;
  raised.rlim_cur = raised.rlim_max;
  if ((rlim_t)most + 16 > raised.rlim_cur || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    fail("the open-file limit is too low for a descriptor per child");
  }
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  children = calloc((size_t)most, sizeof *children);
  child_fds = calloc((size_t)most, sizeof *child_fds);
  ended = calloc((size_t)most, 1);
  release_word = mmap(NULL, sizeof *release_word, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (epoll_fd < 0 || children == NULL || child_fds == NULL || ended == NULL || release_word == MAP_FAILED) {
    fail("no memory or no epoll set");
  }

  for (int round = 0; round < warmup + rounds; ++round) {
    const int noted = round - warmup;
    for (int j = 0; j < count_count; ++j) {
      const int k = (round + j) % count_count;
      count = counts[k];
      int good = 1;
      if (mode == mode_stop && !each) {
        start_children();
        for (int c = 0; c < command_count; ++c) {
          run(&commands[c], &figures[k][c], noted, c == command_count - 1);
        }
        good = reap_children();
      } else {
        for (int m = 0; m < command_count && good; ++m) {
          const int c = (round + m) % command_count;
          start_children();
          run(&commands[c], &figures[k][c], noted, 1);
          good = reap_children();
        }
      }
      if (!good) {
        fail("a child did not end as it should");
      }
    }
  }
  for (int k = 0; k < count_count; ++k) {
    for (int c = 0; c < command_count; ++c) {
      struct figures *f = &figures[k][c];
      printf("%ld %.1f %.1f %.1f %.1f %d\n", counts[k], median(f->wall_us, rounds), median(f->cpu_us, rounds),
             median(f->after_us, rounds), median(f->queued_us, rounds), f->status);
    }
  }
  return 0;
}
