// SPDX-License-Identifier: GPL-2.0-or-later
// A /proc that numbers the processes of another PID namespace is refused for
// names: its "self" must name the program's own number. Fake trees show the
// rule; PID namespaces whose /proc is the outer one, or that of a namespace
// the program is not in, show it on the program.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/process.h"
#include "support/fake_proc.h"
#include "support/harness.h"

namespace {

using namespace sigpost_test;
namespace process = sigpost::process;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

// ---------------------------------------------------------------------------
// The rule, on trees made by the test.

enum class self_entry { own_number, other_number, not_a_number, directory, none, no_tree };

struct view_case {
  const char* label;
  self_entry self;
  bool own;
};

void PrintTo(const view_case& c, std::ostream* out) {
  *out << c.label;
}

class proc_is_of_own_pid_namespace_test : public testing::TestWithParam<view_case> {};

TEST_P(proc_is_of_own_pid_namespace_test, reads_self) {
  const view_case& c = GetParam();
  fake_proc tree;
  tree.add_process("1", "1 (init) S\n");
  switch (c.self) {
    case self_entry::own_number:
      tree.add_symlink("self", std::to_string(getpid()));
      break;
    case self_entry::other_number:
      tree.add_symlink("self", std::to_string(getpid() + 1));
      break;
    case self_entry::not_a_number:
      tree.add_symlink("self", std::to_string(getpid()) + "x");
      break;
    case self_entry::directory:
      tree.add_process("self", "1 (init) S\n");
      break;
    case self_entry::none:
    case self_entry::no_tree:
      break;
  }
  const std::string root = c.self == self_entry::no_tree ? tree.root() + "/missing" : tree.root();
  EXPECT_EQ(process::proc_is_of_own_pid_namespace(root.c_str()), c.own);
}

INSTANTIATE_TEST_SUITE_P(
    trees, proc_is_of_own_pid_namespace_test,
    testing::Values(view_case{"self_names_this_process", self_entry::own_number, true},
                    view_case{"self_names_another_number", self_entry::other_number, false},
                    view_case{"self_names_no_number", self_entry::not_a_number, false},
                    view_case{"self_is_no_link", self_entry::directory, false},
                    // No process file system and no self: scanned as it is.
                    view_case{"no_self_outside_a_process_file_system", self_entry::none, true},
                    // Reported by the lookup, as before.
                    view_case{"no_directory", self_entry::no_tree, true}),
    [](const testing::TestParamInfo<view_case>& param) { return std::string(param.param.label); });

TEST(proc_is_of_own_pid_namespace, holds_for_this_processs_own_proc) {
  EXPECT_TRUE(process::proc_is_of_own_pid_namespace());
}

// ---------------------------------------------------------------------------
// The program in a PID namespace that sees another namespace's /proc.

const std::string k_refused = "sigpost: /proc shows another PID namespace; mount a /proc of this namespace\n";

std::string describe(const std::vector<std::string>& args, const run_result& run) {
  return testing::PrintToString(args) + ": status " + std::to_string(run.exit_code) + ", out " +
         testing::PrintToString(run.out) + ", err " + testing::PrintToString(run.err) + "\n";
}

// The number under which the /proc in view lists the process named name, or
// -1 when it lists none.
pid_t listed_number(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string number = entry.path().filename().string();
    if (number.empty() || number[0] < '0' || number[0] > '9') {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (std::getline(stat, line) && line.find(" (" + name + ") ") != std::string::npos) {
      return static_cast<pid_t>(std::stol(number));
    }
  }
  return -1;
}

// The next process made in this namespace gets the number pid, if it is free.
bool make_next_number(pid_t pid) {
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  last << pid - 1;
  last.flush();
  return static_cast<bool>(last);
}

// Inside, the receiver "victim" is found under its outer number; a second
// receiver is given that number inside, so that a send by that number would
// reach it. Neither may get anything by name, and numbers still work.
TEST(proc_of_another_namespace, refuses_names_and_still_signals_numbers) {
  SIGPOST_REQUIRE_NAMESPACES();
  const std::optional<std::string> report = in_pid_namespace(
      [] {
        std::string mismatches;
        const std::string name = unique_name("victim");
        receiver victim = start_receiver({.name = name, .catches = {SIGHUP}});
        const pid_t outer = listed_number(name);
        if (outer <= 0 || outer == victim.pid()) {
          return "the outer /proc lists the victim as " + std::to_string(outer);
        }
        if (!make_next_number(outer)) {
          return std::string{"cannot choose the next process number: "} + strerror(errno);
        }
        receiver bystander = start_receiver({.name = unique_name("bystander")});
        if (bystander.pid() != outer) {
          return "the bystander got " + std::to_string(bystander.pid()) + ", not " + std::to_string(outer);
        }
        const std::string inner = std::to_string(victim.pid());
        // The leak check of a sanitized build reads /proc/<its own number>,
        // which the outer /proc does not hold, or holds for another process.
        run_options options;
        options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
        const auto expect = [&mismatches, &options](const std::vector<std::string>& args, int status,
                                                    const std::string& out, const std::string& err) {
          const run_result run = run_sigpost(args, options);
          if (run.exit_code != status || run.out != out || run.err != err) {
            mismatches += describe(args, run);
          }
        };
        expect({"-p", name}, 1, "", k_refused);
        expect({"-s", "USR1", name}, 1, "", k_refused);
        expect({"-s", "USR1", "--timeout", "0", "USR2", name, name}, 1, "", k_refused + k_refused);
        // With -H a number's status file is read there too.
        expect({"-H", "-s", "HUP", inner}, 1, "", k_refused);
        expect({"-s", "USR1", inner, name}, 64, "", k_refused);
        if (!bystander.received_so_far().empty()) {
          mismatches += "the process with the victim's outer number was signalled\n";
        }
        const std::vector<received_signal> got = victim.wait_for(1, 5000);
        if (got.size() != 1 || got[0].signo != SIGUSR1) {
          mismatches += "the victim got " + std::to_string(got.size()) + " signals, expected USR1 by number\n";
        }
        return mismatches;
      },
      20000, proc_view::outer);
  ASSERT_TRUE(report) << "the namespace run failed";
  EXPECT_EQ(*report, "");
}

// A /proc of a namespace the program is not in at all has no "self" for it.
// A child namespace's init mounts its own /proc over the one of the namespace
// where the program runs.
TEST(proc_of_another_namespace, refuses_a_proc_that_does_not_show_the_program) {
  SIGPOST_REQUIRE_NAMESPACES();
  if (k_sanitized) {
    GTEST_SKIP() << "the sanitizer runtime of this build needs /proc/self";
  }
  const std::optional<std::string> report = in_pid_namespace([] {
    const std::string name = unique_name("hidden");
    receiver target = start_receiver({.name = name});
    pipe_fds ready = make_pipe();
    pipe_fds hold = make_pipe();
    const pid_t child = fork();
    if (child == 0) {
      ready.read.reset();
      hold.write.reset();
      if (unshare(CLONE_NEWPID) != 0) {
        _exit(1);
      }
      const pid_t init = fork();
      if (init == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
          _exit(1);
        }
        write_all(ready.write.get(), "r", 1);
        pollfd closed{hold.read.get(), POLLIN, 0};
        poll(&closed, 1, 15000);
        _exit(0);
      }
      int status = 0;
      waitpid(init, &status, 0);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    ready.write.reset();
    hold.read.reset();
    pollfd mounted{ready.read.get(), POLLIN, 0};
    char byte = 0;
    if (poll(&mounted, 1, 5000) != 1 || read(ready.read.get(), &byte, 1) != 1) {
      hold.write.reset();
      wait_child(child, 5000);
      return std::string{"the inner namespace did not mount its /proc"};
    }
    // Never under a wrapper: valgrind, for one, cannot start without /proc/self.
    const auto run_plain = [](const std::vector<std::string>& args) {
      std::vector<std::string> argv{"sigpost"};
      argv.insert(argv.end(), args.begin(), args.end());
      return run_program(sigpost_path(), argv);
    };
    std::string mismatches;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-p", name}, std::vector<std::string>{"-s", "USR1", name}}) {
      const run_result run = run_plain(args);
      if (run.exit_code != 1 || !run.out.empty() || run.err != k_refused) {
        mismatches += describe(args, run);
      }
    }
    const run_result by_number = run_plain({"-s", "USR1", std::to_string(target.pid())});
    if (by_number.exit_code != 0 || !by_number.err.empty()) {
      mismatches += describe({"-s", "USR1", "PID"}, by_number);
    }
    if (target.wait_for(1, 5000).size() != 1 || target.received_so_far().size() != 1) {
      mismatches += "the receiver did not get exactly the signal sent by number\n";
    }
    hold.write.reset();
    if (!wait_child(child, 5000)) {
      mismatches += "the inner namespace did not end\n";
    }
    return mismatches;
  });
  ASSERT_TRUE(report) << "the namespace run failed";
  EXPECT_EQ(*report, "");
}

}  // namespace
