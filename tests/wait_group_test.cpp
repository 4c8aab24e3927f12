// SPDX-License-Identifier: GPL-2.0-or-later
// A process group with --wait: its members are the processes of the group at
// each step, each step goes to the group itself, and the run waits for the
// group to end. Every test runs in a PID namespace of its own, where the
// group is the body's child and its own; a kernel without the group flag of
// pidfd_send_signal is stood in for by a filter that refuses the flag, so
// that the way by number is tried here as well.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/harness.h"

namespace {

using namespace sigpost_test;

constexpr int k_bound_ms = 10000;

#if defined(__x86_64__)
constexpr unsigned k_audit_arch = 0xC000003E;  // AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
constexpr unsigned k_audit_arch = 0xC00000B7;  // AUDIT_ARCH_AARCH64
#else
constexpr unsigned k_audit_arch = 0;
#endif

// For run_options::in_child: pidfd_send_signal refuses the group flag with
// EINVAL, as a kernel before 6.9 does; other sends go through.
void refuse_the_group_flag() {
  constexpr unsigned k_group_flag = 1U << 2;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k_audit_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(SYS_pidfd_send_signal), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, k_group_flag, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(125);
  }
}

// A process that blocks every signal but KILL and STOP and reports each one
// it takes on report; it ends when killed or after a minute.
[[noreturn]] void blocking_member(int report) {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  alarm(60);
  sigset_t wanted = all;
  sigdelset(&wanted, SIGALRM);
  for (;;) {
    const timespec second{1, 0};
    const int signo = sigtimedwait(&wanted, nullptr, &second);
    if (signo > 0) {
      const unsigned char byte = static_cast<unsigned char>(signo);
      (void)!write(report, &byte, 1);
    }
  }
}

// A blocking_member that leads a group of its own, reporting on report. The
// group stands once this returns, whichever of parent and child runs first.
pid_t start_leader(int report) {
  const pid_t leader = fork();
  if (leader == 0) {
    setpgid(0, 0);
    blocking_member(report);
  }
  setpgid(leader, leader);
  return leader;
}

// A group of the body's own: its leader and two members that block TERM, and
// a forker that keeps starting members that block it too, all reporting
// what they take on one pipe.
struct group {
  pid_t leader = -1;
  pipe_fds reports = make_pipe();
};

group start_group() {
  group made;
  pipe_fds ready = make_pipe();
  made.leader = fork();
  if (made.leader > 0) {
    setpgid(made.leader, made.leader);
  }
  if (made.leader == 0) {
    setpgid(0, 0);
    for (int i = 0; i < 2; ++i) {
      if (fork() == 0) {
        blocking_member(made.reports.write.get());
      }
    }
    if (fork() == 0) {
      // The forker: a new member every few milliseconds, up to a bound.
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      sigprocmask(SIG_BLOCK, &term, nullptr);
      for (int i = 0; i < 2000; ++i) {
        if (fork() == 0) {
          blocking_member(made.reports.write.get());
        }
        const timespec pause{0, 3'000'000};
        nanosleep(&pause, nullptr);
      }
      _exit(0);
    }
    (void)!write(ready.write.get(), "r", 1);
    blocking_member(made.reports.write.get());
  }
  ready.write.reset();
  char byte = 0;
  pollfd readable{ready.read.get(), POLLIN, 0};
  if (poll(&readable, 1, k_bound_ms) != 1 || read(ready.read.get(), &byte, 1) != 1) {
    made.leader = -1;
  }
  made.reports.write.reset();
  return made;
}

// The live members of process group pgid, zombies aside, as /proc shows them.
std::vector<pid_t> members_of(pid_t pgid) {
  std::vector<pid_t> found;
  for (pid_t pid = 2; pid < 32768; ++pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
      continue;
    }
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) {
      continue;
    }
    char state = 0;
    long ppid = 0, group = 0;
    if (sscanf(text.c_str() + name_end + 1, " %c %ld %ld", &state, &ppid, &group) == 3 && group == pgid &&
        state != 'Z') {
      found.push_back(pid);
    }
  }
  return found;
}

// Every child of the body reaped, so that /proc shows the ended as gone.
void reap_all() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

struct way {
  const char* label;
  bool flag;  // the kernel's group flag, or the way by number
};

void PrintTo(const way& w, std::ostream* out) {
  *out << w.label;
}

class wait_group : public testing::TestWithParam<way> {};

// TERM-blocking members and a forker: the KILL step through the group ends
// them all, those forked after the first signal included, and the run ends
// with the group. Without --wait the line fails as a group target on the
// --timeout path does.
TEST_P(wait_group, a_stubborn_forking_group_is_emptied_and_waited_for) {
  SIGPOST_REQUIRE_NAMESPACES();
  if (!GetParam().flag && k_audit_arch == 0) {
    GTEST_SKIP() << "needs a known system call architecture for the filter";
  }
  const bool flag = GetParam().flag;
  const std::optional<std::string> report = in_pid_namespace([flag] {
    group g = start_group();
    if (g.leader < 0) {
      return std::string("the group did not start");
    }
    const std::string target = "-" + std::to_string(g.leader);
    run_options options;
    options.timeout_ms = 20000;
    if (!flag) {
      options.in_child = refuse_the_group_flag;
    }
    std::string faults;
    const run_result alone = run_sigpost({"--timeout", "300", "KILL", "--", target}, options);
    if (alone.exit_code != 1 ||
        alone.err != "sigpost: pidfd_open() failed: " + target + ": " + std::strerror(EINVAL) + "\n") {
      faults += "without --wait: " + describe(alone) + "\n";
    }
    const run_result waited = run_sigpost({"--timeout", "300", "KILL", "--wait=5000", "--", target}, options);
    if (waited.exit_code != 0 || !waited.err.empty() || !waited.out.empty()) {
      faults += "with --wait: " + describe(waited) + "\n";
    }
    reap_all();
    if (const std::vector<pid_t> left = members_of(g.leader); !left.empty()) {
      faults += std::to_string(left.size()) + " members left\n";
    }
    return faults;
  });
  ASSERT_TRUE(report) << "the namespace run failed";
  EXPECT_EQ(*report, "");
}

// The group empties after the first signal, and its number passes to a new
// group while the run is held (stopped) in its wait: the next step reaches
// nobody, the new group's member takes nothing, and the run ends with the
// group it was given.
TEST_P(wait_group, a_number_taken_by_a_new_group_gets_nothing) {
  SIGPOST_REQUIRE_NAMESPACES();
  if (!GetParam().flag && k_audit_arch == 0) {
    GTEST_SKIP() << "needs a known system call architecture for the filter";
  }
  const bool flag = GetParam().flag;
  const std::optional<std::string> report = in_pid_namespace([flag] {
    pipe_fds first_reports = make_pipe();
    const pid_t leader = start_leader(first_reports.write.get());
    first_reports.write.reset();
    const std::string target = "-" + std::to_string(leader);
    run_options options;
    options.timeout_ms = 20000;
    if (!flag) {
      options.in_child = refuse_the_group_flag;
    }
    std::string faults;
    bool held = false;
    pid_t newcomer = -1;
    pipe_fds new_reports = make_pipe();
    options.while_running = [&](pid_t run, const run_result&) {
      if (held) {
        return;
      }
      // The first signal taken: the run is in its wait for the next step.
      pollfd taken{first_reports.read.get(), POLLIN, 0};
      if (poll(&taken, 1, 0) != 1) {
        return;
      }
      held = true;
      kill(run, SIGSTOP);  // the body's own child
      kill(leader, SIGKILL);
      waitpid(leader, nullptr, 0);
      // The same number for a new group: the next process started is it.
      std::ofstream("/proc/sys/kernel/ns_last_pid") << (leader - 1) << std::flush;
      newcomer = start_leader(new_reports.write.get());
      kill(run, SIGCONT);
    };
    const run_result waited = run_sigpost({"--timeout", "1000", "KILL", "--wait=5000", "--", target}, options);
    new_reports.write.reset();
    if (!held) {
      faults += "the run was never held: " + describe(waited) + "\n";
    } else if (newcomer != leader) {
      faults += "the new group got " + std::to_string(newcomer) + ", not " + std::to_string(leader) + "\n";
    } else {
      if (waited.exit_code != 0 || !waited.err.empty()) {
        faults += "the run: " + describe(waited) + "\n";
      }
      pollfd taken{new_reports.read.get(), POLLIN, 0};
      if (poll(&taken, 1, 0) != 0 || waitpid(newcomer, nullptr, WNOHANG) != 0) {
        faults += "the new group was signalled\n";
      }
    }
    if (newcomer > 0) {
      kill(newcomer, SIGKILL);
      waitpid(newcomer, nullptr, 0);
    }
    return faults;
  });
  ASSERT_TRUE(report) << "the namespace run failed";
  EXPECT_EQ(*report, "");
}

INSTANTIATE_TEST_SUITE_P(ways, wait_group,
                         testing::Values(way{"through_the_leader", true}, way{"by_number", false}),
                         [](const testing::TestParamInfo<way>& param) { return std::string(param.param.label); });

// -p --wait prints the group's number and waits for its end, sending nothing.
TEST(wait_group_listing, prints_the_group_and_waits_for_it) {
  SIGPOST_REQUIRE_NAMESPACES();
  const std::optional<std::string> report = in_pid_namespace([] {
    pipe_fds reports = make_pipe();
    const pid_t leader = start_leader(reports.write.get());
    reports.write.reset();
    const std::string target = "-" + std::to_string(leader);
    std::string faults;
    const run_result run = run_sigpost({"-p", "--wait=200", "--", target});
    if (run.exit_code != 124 || run.out != target + "\n" ||
        run.err != "sigpost: pid " + std::to_string(leader) + " still running\n") {
      faults += describe(run) + "\n";
    }
    pollfd taken{reports.read.get(), POLLIN, 0};
    if (poll(&taken, 1, 0) != 0) {
      faults += "the group was signalled\n";
    }
    kill(leader, SIGKILL);
    waitpid(leader, nullptr, 0);
    return faults;
  });
  ASSERT_TRUE(report) << "the namespace run failed";
  EXPECT_EQ(*report, "");
}

// A process that is also a target of its own gets each step once, named
// before its group or after it: the group's send reaches it. Queued
// signals, so that a second send of one would be seen.
TEST(wait_group_member, a_member_named_beside_its_group_gets_each_step_once) {
  SIGPOST_REQUIRE_NAMESPACES();
  const std::optional<std::string> report = in_pid_namespace([] {
    pipe_fds reports = make_pipe();
    pipe_fds ready = make_pipe();
    const pid_t leader = fork();
    if (leader > 0) {
      setpgid(leader, leader);
    }
    if (leader == 0) {
      setpgid(0, 0);
      if (fork() == 0) {
        (void)!write(ready.write.get(), "r", 1);
        blocking_member(reports.write.get());
      }
      for (;;) {
        pause();
      }
    }
    reports.write.reset();
    ready.write.reset();
    char byte = 0;
    pollfd readable{ready.read.get(), POLLIN, 0};
    if (poll(&readable, 1, k_bound_ms) != 1 || read(ready.read.get(), &byte, 1) != 1) {
      return std::string("the member did not start");
    }
    const std::vector<pid_t> members = members_of(leader);
    pid_t member = -1;
    for (const pid_t pid : members) {
      member = pid != leader ? pid : member;
    }
    const std::string target = "-" + std::to_string(leader);
    const std::string number = std::to_string(member);
    const std::string first = std::to_string(SIGRTMIN + 1) + " ", later = std::to_string(SIGRTMIN + 2) + " ";
    std::string faults;
    for (const bool group_first : {true, false}) {
      std::vector<std::string> args{"-s", "RTMIN+1", "--timeout", "0", "RTMIN+2", "--wait=300", "--"};
      args.push_back(group_first ? target : number);
      args.push_back(group_first ? number : target);
      const run_result run = run_sigpost(args);
      if (run.exit_code != 124) {
        faults += describe(run) + "\n";
      }
      // Each signal once read from the member's reports, lowest first as it took them.
      std::string taken;
      for (;;) {
        pollfd more{reports.read.get(), POLLIN, 0};
        unsigned char signo = 0;
        if (poll(&more, 1, 1000) != 1 || read(reports.read.get(), &signo, 1) != 1) {
          break;
        }
        taken += std::to_string(signo) + " ";
        if (signo == SIGRTMIN + 2) {
          break;
        }
      }
      // A second of the last would have come right behind the first.
      pollfd more{reports.read.get(), POLLIN, 0};
      unsigned char extra = 0;
      if (poll(&more, 1, 200) == 1 && read(reports.read.get(), &extra, 1) == 1) {
        taken += std::to_string(extra) + " ";
      }
      if (taken != first + later) {
        faults += std::string(group_first ? "group first" : "member first") + ": the member took " + taken + "\n";
      }
    }
    kill(-leader, SIGKILL);  // the body's own group
    reap_all();
    return faults;
  });
  ASSERT_TRUE(report) << "the namespace run failed";
  EXPECT_EQ(*report, "");
}

}  // namespace
