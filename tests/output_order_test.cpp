// SPDX-License-Identifier: GPL-2.0-or-later
// What the program has printed on standard output reaches its reader before
// each follow-up wait and before each diagnostic: a verbose line is not held
// back for the whole wait, nor lost when the program is stopped during it, and
// on one shared pipe lines come in the order of events. A reader that went
// away still ends the program only at exit, after every signal was sent.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <sys/syscall.h>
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

// The receiver blocks SIGTERM, so after sending it the program would wait the
// whole minute, longer than the run's bound. The test ends the receiver once
// it has taken SIGTERM and the verbose line has arrived, which ends the wait:
// a line held back until the wait is over would come only after the run had
// been stopped.
TEST(output_order_follow_up, the_verbose_line_arrives_before_the_wait_ends) {
  receiver r = start_receiver({.name = unique_name("oowait")});
  bool ended = false;
  run_options options;
  options.while_running = [&r, &ended](pid_t, const run_result& so_far) {
    if (!ended && so_far.out == sending(r.pid()) && !r.read_so_far().empty()) {
      ended = kill(r.pid(), SIGKILL) == 0;  // this test's child, not yet reaped
    }
  };
  const run_result run =
      run_sigpost({"--verbose", "--timeout", "60000", "KILL", std::to_string(r.pid())}, options);
  EXPECT_FALSE(run.timed_out) << describe(run);
  EXPECT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.out, sending(r.pid()));
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(killed_by(r.wait_exit(5000), SIGKILL));
  const std::vector<received_signal> got = r.received_so_far();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].signo, SIGTERM);
}

// True while the process is blocked in poll, as the follow-up wait is.
bool waiting_in_poll(pid_t pid) {
  const std::optional<long> call = blocked_system_call(pid);
#ifdef SYS_poll
  if (call == SYS_poll) {
    return true;
  }
#endif
  return call == SYS_ppoll;
}

// The program is SIGKILLed as soon as it is blocked in its wait: what it
// printed before must have reached the pipe by then.
TEST(output_order_follow_up, the_verbose_line_survives_a_program_stopped_during_the_wait) {
  receiver r = start_receiver({.name = unique_name("oostop")});
  run_options options;
  options.while_running = [](pid_t child, const run_result&) {
    if (waiting_in_poll(child)) {
      kill(child, SIGKILL);
    }
  };
  const run_result run =
      run_sigpost({"--verbose", "--timeout", "60000", "KILL", std::to_string(r.pid())}, options);
  EXPECT_FALSE(run.timed_out) << describe(run);
  EXPECT_EQ(run.term_signal, SIGKILL) << describe(run);
  EXPECT_EQ(run.out, sending(r.pid()));
  const std::vector<received_signal> got = r.wait_for(1, 5000);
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

// The last output comes before the warning for the missing name, so nothing
// is left to write at exit: the SIGPIPE that the warning's flush held back
// must be raised there.
TEST(output_order, a_reader_that_went_away_ends_the_program_at_exit_after_a_last_warning) {
  receiver r = start_receiver({.name = unique_name("oonoreadl")});
  const std::string missing = unique_name("oonoreadm");
  const run_result run = run_sigpost({"--verbose", "-s", "0", std::to_string(r.pid()), missing},
                                     {.out = stdout_mode::pipe_without_reader});
  EXPECT_EQ(run.term_signal, SIGPIPE) << describe(run);
  EXPECT_EQ(run.err, not_found(missing));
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
