// SPDX-License-Identifier: GPL-2.0-or-later
// --wait: every process signalled is held through a process descriptor and
// waited for until it ends, and the --timeout steps run for all processes
// together, each step's signal going only to those still alive. Receivers
// record what they get; they end when killed, at the end of their lifetime,
// or on their first signal. Times are asserted only as bounds far from what
// the program does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/harness.h"

namespace {

using namespace sigpost_test;
using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

// True once the child has ended, collected or not; leaves it to its owner.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

std::vector<receiver> start_named(const receiver_options& options, int count) {
  std::vector<receiver> receivers;
  for (int i = 0; i < count; ++i) {
    receivers.push_back(start_receiver(options));
  }
  return receivers;
}

// One deadline for a whole test, so that a run that missed its processes fails quickly.
class deadline {
 public:
  explicit deadline(int ms) : at_(clock_type::now() + milliseconds(ms)) {}
  int left() const {
    const auto rest = std::chrono::duration_cast<milliseconds>(at_ - clock_type::now()).count();
    return static_cast<int>(std::max<long long>(0, rest));
  }

 private:
  clock_type::time_point at_;
};

// The sequential schedule would need 50 s here: one second per process.
TEST(wait, escalates_every_process_side_by_side) {
  SIGPOST_REQUIRE_NAMESPACES();
  const std::optional<std::string> report = in_pid_namespace(
      [] {
        constexpr int k_copies = 50;
        const std::string name = unique_name("wtstop");
        std::vector<receiver> copies = start_named({.name = name, .lifetime_ms = 120000}, k_copies);
        run_options options;
        options.timeout_ms = 60000;
        const auto started = clock_type::now();
        const run_result run = run_sigpost({"--timeout", "1000", "KILL", "--wait", name}, options);
        const auto took = std::chrono::duration_cast<milliseconds>(clock_type::now() - started);
        std::string faults;
        if (run.exit_code != 0 || !run.out.empty() || !run.err.empty()) {
          faults += describe(run) + "\n";
        }
        const deadline bound(10000);
        std::optional<clock_type::time_point> first_term, last_term;
        for (receiver& copy : copies) {
          const std::vector<received_signal> got = copy.wait_for(1, bound.left());
          if (signals_of(got) != std::vector<int>{SIGTERM}) {
            faults += "pid " + std::to_string(copy.pid()) + " received " + testing::PrintToString(signals_of(got)) +
                      "\n";
            continue;
          }
          first_term = std::min(first_term.value_or(got[0].at), got[0].at);
          last_term = std::max(last_term.value_or(got[0].at), got[0].at);
          if (!killed_by(copy.wait_exit(bound.left()), SIGKILL)) {
            faults += "pid " + std::to_string(copy.pid()) + " was not killed by SIGKILL\n";
          }
        }
        // Every first signal before the first step's time ran out: one clock for all.
        if (first_term && *last_term - *first_term >= milliseconds(1000)) {
          faults += "the first signals were spread over " +
                    std::to_string(std::chrono::duration_cast<milliseconds>(*last_term - *first_term).count()) +
                    " ms\n";
        }
        if (took < milliseconds(1000) || took > milliseconds(25000)) {
          faults += "the run took " + std::to_string(took.count()) + " ms\n";
        }
        return faults;
      },
      90000);
  ASSERT_TRUE(report) << "the namespace run failed";
  EXPECT_EQ(*report, "");
}

TEST(wait, processes_that_end_get_nothing_more_and_the_run_ends_with_them) {
  const std::string name = unique_name("wtends");
  std::vector<receiver> quitters = start_named({.name = name, .exit_on_first = true}, 5);
  const traced_run run = run_traced({"-w", "--timeout", "20000", "KILL", name});
  EXPECT_EQ(run.result.exit_code, 0) << describe(run.result);
  EXPECT_EQ(run.result.err, "");
  // Nowhere near the twenty seconds of the step.
  EXPECT_LT(run.took, milliseconds(10000));
  for (receiver& quitter : quitters) {
    EXPECT_TRUE(has_ended(quitter.pid())) << "pid " << quitter.pid() << " still ran when the run ended";
    const std::optional<int> status = quitter.wait_exit(5000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(signals_of(quitter.received_so_far(0)), std::vector<int>{SIGTERM});
  }
}

// Receivers that end by themselves, some time after the signal: the run
// returns only once they have ended (they are zombies then, which counts as
// ended), and soon after.
struct end_case {
  const char* label;
  std::vector<std::string> options;
  std::vector<int> received;
  bool prints_numbers;
};

void PrintTo(const end_case& c, std::ostream* out) {
  *out << c.label;
}

class wait_for_end : public testing::TestWithParam<end_case> {};

TEST_P(wait_for_end, returns_once_every_process_has_ended) {
  const end_case& c = GetParam();
  constexpr int k_lifetime_ms = 3000;
  const std::string name = unique_name("wtlife");
  receiver by_name = start_receiver({.name = name, .lifetime_ms = k_lifetime_ms});
  receiver by_number = start_receiver({.name = unique_name("wtlifen"), .lifetime_ms = k_lifetime_ms});
  std::vector<std::string> args = c.options;
  args.push_back(std::to_string(by_number.pid()));
  args.push_back(name);
  const traced_run run = run_traced(args);
  EXPECT_EQ(run.result.exit_code, 0) << describe(run.result);
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.result.out, c.prints_numbers ? std::to_string(by_number.pid()) + "\n" +
                                                   std::to_string(by_name.pid()) + "\n"
                                             : "");
  EXPECT_TRUE(has_ended(by_number.pid()) && has_ended(by_name.pid())) << "returned before the processes ended";
  EXPECT_LT(run.took, milliseconds(k_lifetime_ms + 8000));
  for (receiver* r : {&by_number, &by_name}) {
    r->wait_exit(5000);
    EXPECT_EQ(signals_of(r->received_so_far(0)), c.received) << "pid " << r->pid();
  }
}

INSTANTIATE_TEST_SUITE_P(
    wait, wait_for_end,
    testing::Values(end_case{"signalled", {"-s", "USR1", "--wait"}, {SIGUSR1}, false},
                    end_case{"escalated_before_the_end", {"-s", "USR1", "--timeout", "100", "USR2", "--wait"},
                             {SIGUSR1, SIGUSR2}, false},
                    end_case{"numbers_only", {"-p", "--wait"}, {}, true},
                    end_case{"numbers_only_with_steps", {"--timeout", "0", "KILL", "-p", "--wait"}, {}, true}),
    [](const testing::TestParamInfo<end_case>& param) { return std::string{param.param.label}; });

TEST(wait, a_limit_that_runs_out_gives_124_and_names_each_survivor) {
  receiver first = start_receiver({.name = unique_name("wtsurv")});
  receiver second = start_receiver({.name = unique_name("wtsurv")});
  const std::string first_pid = std::to_string(first.pid());
  const std::string second_pid = std::to_string(second.pid());
  const std::string warnings =
      "sigpost: pid " + first_pid + " still running\nsigpost: pid " + second_pid + " still running\n";
  struct invocation {
    std::vector<std::string> options;
    std::string out;
    std::vector<int> received;  // by each receiver, so far
  };
  const invocation invocations[] = {
      {{"-s", "USR1", "--wait=200"}, "", {SIGUSR1}},
      {{"--verbose", "-s", "USR1", "--timeout", "0", "USR2", "--wait=0"},
       "sending signal 10 to pid " + first_pid + "\nsending signal 10 to pid " + second_pid +
           "\ntimeout, sending signal 12 to pid " + first_pid + "\ntimeout, sending signal 12 to pid " +
           second_pid + "\n",
       {SIGUSR1, SIGUSR1, SIGUSR2}},
      {{"-p", "--wait=0"}, first_pid + "\n" + second_pid + "\n", {SIGUSR1, SIGUSR1, SIGUSR2}},
  };
  for (const invocation& i : invocations) {
    SCOPED_TRACE(testing::PrintToString(i.options));
    std::vector<std::string> args = i.options;
    args.push_back(first_pid);
    args.push_back(second_pid);
    const run_result run = run_sigpost(args);
    EXPECT_EQ(run.exit_code, 124) << describe(run);
    EXPECT_EQ(run.out, i.out);
    EXPECT_EQ(run.err, warnings);
    // Taken before the next run, so that two of one number are never pending at once.
    for (receiver* r : {&first, &second}) {
      EXPECT_EQ(signals_of(r->wait_for(i.received.size(), 5000)), i.received) << "pid " << r->pid();
      EXPECT_FALSE(has_ended(r->pid()));
    }
  }
}

TEST(wait, a_zombie_has_ended) {
  const pid_t zombie = fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) {
    _exit(0);
  }
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  const std::string pid = std::to_string(zombie);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-s", "0", "--wait=0", pid}, {"-p", "--wait=0", pid}, {"-s", "0", "--timeout", "0", "KILL", "--wait", pid}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const run_result run = run_sigpost(args);
    EXPECT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(wait_child(zombie, 5000));
}

// Every signal is a queued one from the program with the first signal's
// number or the queue value as its datum when there are steps; without them
// the one send is what the plain or queueing call sends.
struct datum_case {
  const char* label;
  std::vector<std::string> options;
  std::vector<std::pair<int, int>> received;  // signal and code
  int value;                                  // the datum of every queued one
};

void PrintTo(const datum_case& c, std::ostream* out) {
  *out << c.label;
}

class wait_signal_information : public testing::TestWithParam<datum_case> {};

TEST_P(wait_signal_information, is_that_of_the_sequential_paths) {
  const datum_case& c = GetParam();
  receiver r = start_receiver({.name = unique_name("wtinfo"), .lifetime_ms = 3000});
  std::vector<std::string> args = c.options;
  args.push_back(std::to_string(r.pid()));
  const traced_run run = run_traced(args);
  EXPECT_EQ(run.result.exit_code, 0) << describe(run.result);
  EXPECT_EQ(run.result.err, "");
  r.wait_exit(5000);
  std::vector<std::pair<int, int>> seen;
  for (const received_signal& s : r.received_so_far(0)) {
    seen.emplace_back(s.signo, s.code);
    EXPECT_EQ(s.sender, run.pid) << "signal " << s.signo;
    if (s.code == SI_QUEUE) {
      EXPECT_EQ(s.value, c.value) << "signal " << s.signo;
    }
  }
  EXPECT_EQ(seen, c.received);
}

INSTANTIATE_TEST_SUITE_P(
    wait, wait_signal_information,
    testing::Values(datum_case{"plain", {"--wait"}, {{SIGTERM, SI_USER}}, 0},
                    datum_case{"queued", {"-q", "7", "-s", "USR1", "--wait"}, {{SIGUSR1, SI_QUEUE}}, 7},
                    datum_case{"steps", {"-s", "USR1", "--timeout", "100", "USR2", "--wait"},
                               {{SIGUSR1, SI_QUEUE}, {SIGUSR2, SI_QUEUE}}, SIGUSR1},
                    datum_case{"steps_queued", {"-q", "-4", "--timeout", "100", "HUP", "--wait"},
                               {{SIGTERM, SI_QUEUE}, {SIGHUP, SI_QUEUE}}, -4}),
    [](const testing::TestParamInfo<datum_case>& param) { return std::string{param.param.label}; });

// A failure belongs to its process: the others go on through the schedule.
// In a fresh namespace, where the number of a reaped child is not handed out
// again.
TEST(wait, a_process_that_is_gone_fails_alone) {
  SIGPOST_REQUIRE_NAMESPACES();
  const std::optional<std::string> report = in_pid_namespace([] {
    const pid_t gone = fork();
    if (gone == 0) {
      _exit(0);
    }
    wait_child(gone, 5000);
    const std::string name = unique_name("wtfail");
    std::vector<receiver> copies = start_named({.name = name}, 2);
    const std::string gone_pid = std::to_string(gone);
    const run_result run = run_sigpost({"--timeout", "100", "KILL", "--wait", gone_pid, name});
    std::string faults;
    const std::string expected_err = "sigpost: sending signal to " + gone_pid + " failed: " + strerror(ESRCH) + "\n";
    if (run.exit_code != 64 || run.err != expected_err) {
      faults += describe(run) + "\n";
    }
    for (receiver& copy : copies) {
      if (signals_of(copy.wait_for(1, 5000)) != std::vector<int>{SIGTERM} ||
          !killed_by(copy.wait_exit(5000), SIGKILL)) {
        faults += "pid " + std::to_string(copy.pid()) + " was not escalated\n";
      }
    }
    return faults;
  });
  ASSERT_TRUE(report) << "the namespace run failed";
  EXPECT_EQ(*report, "");
}

TEST(wait, a_refused_send_fails_alone) {
  SIGPOST_REQUIRE_SECOND_USER();
  const std::string name = unique_name("wtrefuse");
  receiver roots = start_receiver({.name = name});
  std::vector<receiver> others = start_named({.name = name, .change_uid = true, .uid = k_other_uid}, 2);
  run_options options;
  options.in_child = become_other_user;
  options.as_another_user = true;
  const run_result run = run_sigpost({"--all", "--timeout", "100", "KILL", "--wait", name}, options);
  EXPECT_EQ(run.exit_code, 64) << describe(run);
  EXPECT_EQ(run.err, "sigpost: sending signal to " + name + " failed: " + strerror(EPERM) + "\n");
  for (receiver& other : others) {
    EXPECT_EQ(signals_of(other.wait_for(1, 5000)), std::vector<int>{SIGTERM});
    EXPECT_TRUE(killed_by(other.wait_exit(5000), SIGKILL)) << "pid " << other.pid();
  }
  EXPECT_TRUE(roots.received_so_far().empty());
}

// Far more processes than descriptors: those beyond what can be held are
// signalled, escalated and waited for all the same, and the scan keeps room
// to find them.
TEST(wait, reaches_more_processes_than_the_descriptor_limit) {
  constexpr int k_copies = 100;
  constexpr rlim_t k_limit = 32;
  const std::string name = unique_name("wtlimit");
  std::vector<receiver> stubborn = start_named({.name = name}, k_copies / 2);
  std::vector<receiver> quitters = start_named({.name = name, .exit_on_first = true}, k_copies / 2);
  run_options options;
  options.timeout_ms = 60000;
  options.in_child = [] {
    close_range(3, ~0U, 0);
    const rlimit limit{k_limit, k_limit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      _exit(125);
    }
  };
  const run_result run = run_sigpost({"--timeout", "200", "KILL", "--wait", name}, options);
  EXPECT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.err, "");
  for (const std::vector<receiver>* copies : {&stubborn, &quitters}) {
    for (const receiver& r : *copies) {
      EXPECT_TRUE(has_ended(r.pid())) << "pid " << r.pid() << " still ran when the run ended";
    }
  }
  const deadline bound(10000);
  for (receiver& r : stubborn) {
    EXPECT_EQ(signals_of(r.wait_for(1, bound.left())), std::vector<int>{SIGTERM}) << "pid " << r.pid();
    EXPECT_TRUE(killed_by(r.wait_exit(bound.left()), SIGKILL)) << "pid " << r.pid();
  }
  for (receiver& r : quitters) {
    const std::optional<int> status = r.wait_exit(bound.left());
    EXPECT_TRUE(status && WIFEXITED(*status)) << "pid " << r.pid();
    EXPECT_EQ(signals_of(r.received_so_far(0)), std::vector<int>{SIGTERM}) << "pid " << r.pid();
  }
}

// With --require-handler, only the processes that catch the signal are
// signalled, escalated and waited for; the others are passed over and left
// running.
TEST(wait, with_require_handler_only_the_processes_that_catch_the_signal) {
  const std::string name = unique_name("wthandler");
  std::vector<receiver> catching = start_named({.name = name, .catches = {SIGHUP}}, 2);
  receiver other = start_receiver({.name = name});
  // In the order /proc lists them: ascending.
  const std::string first = std::to_string(std::min(catching[0].pid(), catching[1].pid()));
  const std::string second = std::to_string(std::max(catching[0].pid(), catching[1].pid()));
  const std::string by_number = std::to_string(other.pid());

  // Listed, and given up on at once; --wait before -H lets -p name the signal too.
  const run_result listed = run_sigpost({"--wait=0", "-p", "-H", "-s", "HUP", name});
  EXPECT_EQ(listed.exit_code, 124) << describe(listed);
  EXPECT_EQ(listed.out, first + "\n" + second + "\n");
  EXPECT_EQ(listed.err, "sigpost: pid " + first + " still running\nsigpost: pid " + second + " still running\n");

  const run_result refused = run_sigpost({"-H", "-s", "HUP", "-w", by_number});
  EXPECT_EQ(refused.exit_code, 1) << describe(refused);
  EXPECT_EQ(refused.err, "sigpost: process " + by_number + " does not handle signal 1\n");

  const run_result stopped = run_sigpost({"--verbose", "-H", "-s", "HUP", "--timeout", "100", "KILL", "--wait", name});
  EXPECT_EQ(stopped.exit_code, 0) << describe(stopped);
  EXPECT_EQ(stopped.out, "sending signal 1 to pid " + first + "\nsending signal 1 to pid " + second +
                             "\ntimeout, sending signal 9 to pid " + first + "\ntimeout, sending signal 9 to pid " +
                             second + "\n");
  for (receiver& r : catching) {
    EXPECT_TRUE(has_ended(r.pid())) << "pid " << r.pid() << " still ran when the run ended";
    EXPECT_EQ(signals_of(r.wait_for(1, 5000)), std::vector<int>{SIGHUP});
    EXPECT_TRUE(killed_by(r.wait_exit(5000), SIGKILL)) << "pid " << r.pid();
  }
  EXPECT_TRUE(other.received_so_far().empty());
  EXPECT_FALSE(has_ended(other.pid()));
}

// Usage errors come before anything is sent. In a fresh namespace, so that a
// group or every process would reach nothing else if one were sent to.
TEST(wait, refuses_groups_and_bad_limits_before_sending) {
  SIGPOST_REQUIRE_NAMESPACES();
  const std::optional<std::string> report = in_pid_namespace([] {
    receiver r = start_receiver({.name = unique_name("wtrefused")});
    const std::string pid = std::to_string(r.pid());
    const auto group = [](const std::string& target) {
      return "sigpost: --wait cannot be used with target " + target + ": not a single process\n";
    };
    struct invocation {
      std::vector<std::string> args;
      std::string err;
    };
    const invocation invocations[] = {
        {{"--wait", pid, "0"}, group("0")},
        {{"-w", "--", pid, "-1"}, group("-1")},
        {{"-s", "HUP", "--wait=100", pid, "-7"}, group("-7")},
        {{"-p", "--wait", "--", "-1"}, group("-1")},
        {{"--wait=-1", pid}, "sigpost: argument error: '-1'\n"},
        {{"--wait=", pid}, "sigpost: argument error: ''\n"},
        {{"--wait=10ms", pid}, "sigpost: argument error: '10ms'\n"},
    };
    std::string faults;
    for (const invocation& i : invocations) {
      const run_result run = run_sigpost(i.args);
      if (run.exit_code != 1 || !run.out.empty() || run.err != i.err) {
        faults += testing::PrintToString(i.args) + ": " + describe(run) + "\n";
      }
    }
    if (!r.received_so_far().empty()) {
      faults += "the receiver was signalled\n";
    }
    return faults;
  });
  ASSERT_TRUE(report) << "the namespace run failed";
  EXPECT_EQ(*report, "");
}

}  // namespace
