// SPDX-License-Identifier: GPL-2.0-or-later
// --timeout: the signal goes through a process descriptor, then each
// follow-up whose timeout runs out while the process lives. Receivers record
// what they get; the waits are asserted only as lower bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace {

using namespace sigpost_test;
using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

milliseconds between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration_cast<milliseconds>(to - from);
}

TEST(follow_up, escalates_after_each_timeout_while_the_process_lives) {
  receiver r = start_receiver({.name = unique_name("fusurv")});
  const std::string pid = std::to_string(r.pid());
  const auto started = clock_type::now();
  const traced_run run =
      run_traced({"-s", "TERM", "--timeout", "200", "USR1", "--timeout", "300", "KILL", pid});
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.err, "");

  const std::vector<received_signal> got = r.wait_for(2, 5000);
  ASSERT_EQ(signals_of(got), (std::vector<int>{SIGTERM, SIGUSR1}));
  EXPECT_TRUE(killed_by(r.wait_exit(5000), SIGKILL));
  // Only bounds that hold however late a process gets the processor: a
  // signal is taken after it was sent, USR1 is sent once 200 ms have passed
  // since the first signal, and KILL 300 ms after USR1, so that the run
  // lasts at least the sum. (The time between two receipts says nothing: the
  // first may be taken late and the second at once.)
  EXPECT_GE(between(started, got[1].at), milliseconds(200));
  EXPECT_GE(run.took, milliseconds(450));
}

TEST(follow_up, a_process_that_ends_gets_no_follow_up_and_is_not_waited_for) {
  receiver r = start_receiver({.name = unique_name("fuends"), .exit_on_first = true});
  // A wait of ten minutes, far beyond the run's bound: a run that waited
  // would be stopped and marked as timed out.
  const traced_run run = run_traced({"--timeout", "600000", "KILL", std::to_string(r.pid())});
  EXPECT_FALSE(run.result.timed_out);
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.result.err, "");
  const std::optional<int> status = r.wait_exit(5000);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  EXPECT_EQ(signals_of(r.received_so_far()), std::vector<int>{SIGTERM});
}

struct datum_case {
  const char* label;
  std::vector<std::string> options;
  std::vector<std::pair<int, int>> expected;  // signal and datum, by signal number
};

void PrintTo(const datum_case& c, std::ostream* out) {
  *out << testing::PrintToString(c.options);
}

class follow_up_datum_test : public testing::TestWithParam<datum_case> {};

// Every signal is a queued one from the program itself, carrying the queue
// value, or else the first signal's number.
TEST_P(follow_up_datum_test, every_signal_carries_the_datum_and_the_sender) {
  const datum_case& c = GetParam();
  receiver r = start_receiver({.name = unique_name("fudatum")});
  std::vector<std::string> args = c.options;
  args.push_back(std::to_string(r.pid()));
  const traced_run run = run_traced(args);
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.result.err, "");

  r.wait_for(c.expected.size(), 5000);
  // A zero timeout sends at once, so pending signals may be taken lowest first.
  std::vector<received_signal> got = r.received_so_far();
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.signo < b.signo; });
  std::vector<std::pair<int, int>> seen;
  for (const received_signal& s : got) {
    seen.emplace_back(s.signo, s.value);
    EXPECT_EQ(s.code, SI_QUEUE) << "signal " << s.signo;
    EXPECT_EQ(s.sender, run.pid) << "signal " << s.signo;
  }
  EXPECT_EQ(seen, c.expected);
}

INSTANTIATE_TEST_SUITE_P(invocations, follow_up_datum_test,
                         testing::Values(datum_case{"first_signal_number",
                                                    {"-s", "TERM", "--timeout", "0", "USR1"},
                                                    {{SIGUSR1, 15}, {SIGTERM, 15}}},
                                         datum_case{"another_first_signal",
                                                    {"-s", "USR2", "--timeout", "0", "USR1"},
                                                    {{SIGUSR1, 12}, {SIGUSR2, 12}}},
                                         datum_case{"two_follow_ups",
                                                    {"--timeout", "0", "USR1", "--timeout", "0", "USR2"},
                                                    {{SIGUSR1, 15}, {SIGUSR2, 15}, {SIGTERM, 15}}},
                                         datum_case{"queue_value",
                                                    {"-q", "7", "-s", "TERM", "--timeout", "0", "USR1"},
                                                    {{SIGUSR1, 7}, {SIGTERM, 7}}},
                                         datum_case{"queue_value_after_timeout",
                                                    {"--timeout", "0", "HUP", "--queue", "-3"},
                                                    {{SIGHUP, -3}, {SIGTERM, -3}}},
                                         datum_case{"queue_without_timeout", {"-q", "7"}, {{SIGTERM, 7}}}),
                         [](const testing::TestParamInfo<datum_case>& param_info) {
                           return std::string(param_info.param.label);
                         });

TEST(follow_up, verbose_announces_the_first_signal_and_each_follow_up) {
  receiver survivor = start_receiver({.name = unique_name("fuverb")});
  const std::string pid = std::to_string(survivor.pid());
  const traced_run run =
      run_traced({"--verbose", "-s", "TERM", "--timeout", "100", "USR1", "--timeout", "100", "USR2", pid});
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.result.out, "sending signal 15 to pid " + pid + "\ntimeout, sending signal 10 to pid " + pid +
                                "\ntimeout, sending signal 12 to pid " + pid + "\n");
  EXPECT_EQ(signals_of(survivor.wait_for(3, 5000)), (std::vector<int>{SIGTERM, SIGUSR1, SIGUSR2}));

  receiver quitter = start_receiver({.name = unique_name("fuverbq"), .exit_on_first = true});
  const std::string quitter_pid = std::to_string(quitter.pid());
  const traced_run quick = run_traced({"--verbose", "--timeout", "10000", "KILL", quitter_pid});
  EXPECT_EQ(quick.result.exit_code, 0);
  EXPECT_EQ(quick.result.out, "sending signal 15 to pid " + quitter_pid + "\n");
}

// Groups and missing processes cannot have a descriptor: the program stops at
// once. Run as PID 1 of a fresh namespace, where 0 and -1 reach nothing else
// and the number of a reaped child is not handed out again.
TEST(follow_up, stops_when_no_descriptor_can_be_opened) {
  SIGPOST_REQUIRE_NAMESPACES();
  const std::optional<std::string> report = in_pid_namespace([] {
    std::string mismatches;
    const auto open_error = [](pid_t pid) {
      const long fd = syscall(SYS_pidfd_open, pid, 0);
      if (fd >= 0) {
        close(static_cast<int>(fd));
        return 0;
      }
      return errno;
    };
    const int group_error = open_error(0);
    const int all_error = open_error(-1);
    if (group_error != EINVAL || all_error != EINVAL) {
      mismatches += "pidfd_open of 0 and -1 gave " + std::to_string(group_error) + " and " +
                    std::to_string(all_error) + ", not EINVAL\n";
    }

    const pid_t gone = fork();
    if (gone == 0) {
      _exit(0);
    }
    wait_child(gone, 5000);
    const std::string gone_pid = std::to_string(gone);
    receiver later = start_receiver({.name = unique_name("fulater")});

    struct invocation {
      std::vector<std::string> args;
      std::string out;
      std::string err;
    };
    const std::string prefix = "sigpost: pidfd_open() failed: ";
    const invocation invocations[] = {
        {{"--timeout", "0", "KILL", "0"}, "", prefix + "0: " + strerror(group_error) + "\n"},
        {{"--timeout", "0", "KILL", "--", "-1"}, "", prefix + "-1: " + strerror(all_error) + "\n"},
        {{"--verbose", "--timeout", "0", "KILL", "0"},
         "sending signal 15 to pid 0\n",
         prefix + "0: " + strerror(group_error) + "\n"},
        {{"--timeout", "0", "KILL", gone_pid, std::to_string(later.pid())},
         "",
         prefix + gone_pid + ": " + strerror(ESRCH) + "\n"},
    };
    for (const invocation& i : invocations) {
      const run_result run = run_sigpost(i.args);
      if (run.exit_code != 1 || run.out != i.out || run.err != i.err) {
        mismatches += testing::PrintToString(i.args) + ": status " + std::to_string(run.exit_code) +
                      ", out " + testing::PrintToString(run.out) + ", err " +
                      testing::PrintToString(run.err) + "; expected status 1, out " +
                      testing::PrintToString(i.out) + ", err " + testing::PrintToString(i.err) + "\n";
      }
    }
    if (!later.received_so_far().empty()) {
      mismatches += "the target after the failed one was signalled\n";
    }
    return mismatches;
  });
  ASSERT_TRUE(report) << "the namespace run failed";
  EXPECT_EQ(*report, "");
}

// Each descriptor is closed when its process is done, so a name can match
// more processes than the program may hold descriptors open: the process
// descriptor of every send by name, and that of each --timeout run.
struct many_matches_case {
  const char* label;
  std::vector<std::string> options;
  int code;     // si_code of the signal each process takes
  int value;    // and its datum
  bool killed;  // the follow-up ends each process
};

void PrintTo(const many_matches_case& c, std::ostream* out) {
  *out << testing::PrintToString(c.options);
}

class more_processes_than_descriptors : public testing::TestWithParam<many_matches_case> {};

TEST_P(more_processes_than_descriptors, every_one_is_signalled) {
  const many_matches_case& c = GetParam();
  constexpr int k_receivers = 12;
  constexpr rlim_t k_limit = 8;
  const std::string name = unique_name("fulimit");
  std::vector<receiver> receivers;
  for (int i = 0; i < k_receivers; ++i) {
    receivers.push_back(start_receiver({.name = name}));
  }
  run_options options;
  options.in_child = [] {
    // Only the standard streams count against the limit, whatever the test inherited.
    close_range(3, ~0U, 0);
    const rlimit limit{k_limit, k_limit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      _exit(125);
    }
  };
  std::vector<std::string> args = c.options;
  args.push_back(name);
  const traced_run run = run_traced(args, options);
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.result.err, "");
  // One deadline for all, so that a run which missed them fails quickly.
  const auto deadline = clock_type::now() + milliseconds(5000);
  const auto left = [&deadline] {
    return static_cast<int>(std::max<long long>(0, between(clock_type::now(), deadline).count()));
  };
  for (receiver& r : receivers) {
    const std::vector<received_signal> got = c.killed ? r.wait_for(1, left()) : r.received_so_far();
    ASSERT_EQ(signals_of(got), std::vector<int>{SIGTERM}) << "pid " << r.pid();
    EXPECT_EQ(got[0].code, c.code) << "pid " << r.pid();
    EXPECT_EQ(got[0].value, c.value) << "pid " << r.pid();
    EXPECT_EQ(got[0].sender, run.pid) << "pid " << r.pid();
    if (c.killed) {
      EXPECT_TRUE(killed_by(r.wait_exit(left()), SIGKILL)) << "pid " << r.pid();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    sends_by_name, more_processes_than_descriptors,
    testing::Values(many_matches_case{"follow_up", {"--timeout", "50", "KILL"}, SI_QUEUE, SIGTERM, true},
                    many_matches_case{"plain", {}, SI_USER, 0, false},
                    many_matches_case{"queued", {"-q", "7"}, SI_QUEUE, 7, false}),
    [](const testing::TestParamInfo<many_matches_case>& param_info) {
      return std::string(param_info.param.label);
    });

}  // namespace
