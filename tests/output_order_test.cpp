// SPDX-License-Identifier: GPL-2.0-or-later
// What the program has printed on standard output reaches its reader before
// each follow-up wait and before each diagnostic: a verbose line is not held
// back for the whole wait, nor lost when the program is stopped during it, and
// on one shared pipe lines come in the order of events. A reader that went
// away still ends the program only at exit, after every signal was sent.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/harness.h"

namespace {

using namespace sigpost_test;

std::string sending(const std::string& pid) {
  return "sending signal 15 to pid " + pid + "\n";
}

std::string sending(pid_t pid) {
  return sending(std::to_string(pid));
}

bool killed_by(const std::optional<int>& status, int signo) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signo;
}

std::string describe(const run_result& run) {
  return "status " + std::to_string(run.exit_code) + ", signal " + std::to_string(run.term_signal) +
         ", out " + testing::PrintToString(run.out) + ", err " + testing::PrintToString(run.err);
}

// The receiver blocks SIGTERM, so the program waits the whole timeout after
// sending it. Times are taken from that signal, not from the start, so that a
// slow start (under valgrind) does not count.
TEST(output_order_follow_up, the_verbose_line_arrives_before_the_wait_ends) {
  receiver r = start_receiver({.name = unique_name("oowait")});
  const run_result run = run_sigpost({"--verbose", "--timeout", "2000", "KILL", std::to_string(r.pid())});
  EXPECT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.out, sending(r.pid()) + "timeout, sending signal 9 to pid " + std::to_string(r.pid()) + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(killed_by(r.wait_exit(5000), SIGKILL));
  const std::vector<received_signal> got = r.received_so_far(0);
  ASSERT_EQ(got.size(), 1U);
  ASSERT_TRUE(run.first_out_at);
  EXPECT_LT(*run.first_out_at - got[0].at, std::chrono::milliseconds(1000));
}

TEST(output_order_follow_up, the_verbose_line_survives_a_program_stopped_during_the_wait) {
  receiver r = start_receiver({.name = unique_name("oostop")});
  // The harness SIGKILLs the program after three seconds, well within its wait.
  const run_result run =
      run_sigpost({"--verbose", "--timeout", "60000", "KILL", std::to_string(r.pid())}, {.timeout_ms = 3000});
  EXPECT_TRUE(run.timed_out) << describe(run);
  EXPECT_EQ(run.out, sending(r.pid()));
  const std::vector<received_signal> got = r.wait_for(1, 1000);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].signo, SIGTERM);
}

struct invocation {
  std::vector<std::string> args;
  int status;
  std::string out;  // standard output and standard error, joined
};

// Runs each invocation with standard error joined to standard output, every
// one against a receiver of its own (a follow-up may end it), in a PID
// namespace of its own, where the number gone of a reaped child is not handed
// out again. Returns the mismatches.
std::string mismatches_on_a_shared_pipe(
    const std::function<std::vector<invocation>(const std::string& receiver, const std::string& gone)>&
        invocations_for) {
  const std::optional<std::string> report = in_pid_namespace([&invocations_for] {
    const pid_t gone = fork();
    if (gone == 0) {
      _exit(0);
    }
    wait_child(gone, 5000);
    std::string mismatches;
    const std::size_t count = invocations_for("", "").size();
    for (std::size_t index = 0; index < count; ++index) {
      receiver r = start_receiver({.name = unique_name("ooshared")});
      const invocation i = invocations_for(std::to_string(r.pid()), std::to_string(gone))[index];
      const run_result run = run_sigpost(i.args, {.join_stderr = true});
      if (run.exit_code != i.status || run.out != i.out) {
        mismatches += testing::PrintToString(i.args) + ": " + describe(run) + "; expected status " +
                      std::to_string(i.status) + ", out " + testing::PrintToString(i.out) + "\n";
      }
    }
    return mismatches;
  });
  return report ? *report : "the namespace run failed";
}

std::string failed_send(const std::string& target, int error) {
  return "sigpost: sending signal to " + target + " failed: " + strerror(error) + "\n";
}

std::string not_found(const std::string& name) {
  return "sigpost: cannot find process \"" + name + "\"\n";
}

// With standard error joined to standard output, each warning follows the
// lines printed before it.
TEST(output_order, a_warning_follows_the_lines_printed_before_it_on_a_shared_pipe) {
  SIGPOST_REQUIRE_NAMESPACES();
  const std::string missing = unique_name("oomissing");
  EXPECT_EQ(mismatches_on_a_shared_pipe([&missing](const std::string& r, const std::string& g) {
              return std::vector<invocation>{
                  {{"--verbose", r, g}, 64, sending(r) + sending(g) + failed_send(g, ESRCH)},
                  {{"--verbose", r, missing}, 64, sending(r) + not_found(missing)},
                  {{"-p", r, missing}, 64, r + "\n" + not_found(missing)},
              };
            }),
            "");
}

TEST(output_order_follow_up, an_error_follows_the_lines_printed_before_it_on_a_shared_pipe) {
  SIGPOST_REQUIRE_NAMESPACES();
  EXPECT_EQ(mismatches_on_a_shared_pipe([](const std::string& r, const std::string& g) {
              return std::vector<invocation>{
                  {{"--verbose", "--timeout", "0", "KILL", r, g},
                   1,
                   sending(r) + "timeout, sending signal 9 to pid " + r + "\n" + sending(g) +
                       "sigpost: pidfd_open() failed: " + g + ": " + strerror(ESRCH) + "\n"},
              };
            }),
            "");
}

// Without a reader the flushes fail, and SIGPIPE at its default would have
// ended the program at the first of them, before the next target or the
// follow-up; it ends the program at exit instead, as it did before the flushes.
TEST(output_order, a_reader_that_went_away_ends_the_program_only_at_exit) {
  receiver first = start_receiver({.name = unique_name("oonoread1")});
  receiver last = start_receiver({.name = unique_name("oonoread2")});
  const std::string missing = unique_name("oonoreadm");
  const run_result run =
      run_sigpost({"--verbose", std::to_string(first.pid()), missing, std::to_string(last.pid())},
                  {.out = stdout_mode::pipe_without_reader});
  EXPECT_EQ(run.term_signal, SIGPIPE) << describe(run);
  EXPECT_EQ(run.err, not_found(missing));
  for (receiver* r : {&first, &last}) {
    const std::vector<received_signal> got = r->wait_for(1, 5000);
    ASSERT_EQ(got.size(), 1U) << "pid " << r->pid();
    EXPECT_EQ(got[0].signo, SIGTERM);
  }
}

TEST(output_order_follow_up, a_reader_that_went_away_ends_the_program_only_at_exit) {
  receiver r = start_receiver({.name = unique_name("oonoreadw")});
  const run_result run = run_sigpost({"--verbose", "--timeout", "0", "KILL", std::to_string(r.pid())},
                                     {.out = stdout_mode::pipe_without_reader});
  EXPECT_EQ(run.term_signal, SIGPIPE) << describe(run);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(killed_by(r.wait_exit(5000), SIGKILL));
}

}  // namespace
