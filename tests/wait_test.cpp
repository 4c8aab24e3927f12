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
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/request.h"
#include "process/process.h"
#include "process/schedule/schedule.h"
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
                    end_case{"numbers_only_with_steps", {"--timeout", "0", "USR2", "-p", "--wait"}, {}, true}),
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

// A wait that runs out gives 124 also when some deliveries failed: the
// survivor outweighs the failure, which alone would give 64.
TEST(wait, a_survivor_gives_124_over_a_failed_delivery) {
  receiver r = start_receiver({.name = unique_name("wtover")});
  const std::string pid = std::to_string(r.pid());
  const std::string missing = unique_name("wtnone");
  const std::string survivor = "sigpost: pid " + pid + " still running\n";
  struct invocation {
    std::vector<std::string> args;
    std::string out;
  };
  const invocation invocations[] = {
      {{"--wait=200", pid, missing}, ""},
      {{"--wait=200", missing, pid}, ""},
      {{"-p", "--wait=200", pid, missing}, pid + "\n"},
  };
  std::vector<int> sent;
  for (const invocation& i : invocations) {
    SCOPED_TRACE(testing::PrintToString(i.args));
    const run_result run = run_sigpost(i.args);
    EXPECT_EQ(run.exit_code, 124) << describe(run);
    EXPECT_EQ(run.out, i.out);
    EXPECT_EQ(run.err, not_found(missing) + survivor);
    if (i.out.empty()) {
      sent.push_back(SIGTERM);
    }
    // Taken before the next run, so that two of one number are never pending at once.
    EXPECT_EQ(signals_of(r.wait_for(sent.size(), 5000)), sent);
  }
  EXPECT_EQ(signals_of(r.received_so_far()), sent);
  EXPECT_FALSE(has_ended(r.pid()));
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
  // Reaped as they end, as a shell reaps its jobs: a process not held may
  // then be gone altogether when it is looked at again.
  options.while_running = [&quitters](pid_t, const run_result&) {
    for (receiver& r : quitters) {
      r.wait_exit(0);
    }
  };
  const run_result run = run_sigpost({"--timeout", "200", "KILL", "--wait", name}, options);
  EXPECT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.err, "");
  for (const receiver& r : stubborn) {
    EXPECT_TRUE(has_ended(r.pid())) << "pid " << r.pid() << " still ran when the run ended";
  }
  for (receiver& r : quitters) {
    EXPECT_TRUE(r.wait_exit(0) || has_ended(r.pid())) << "pid " << r.pid() << " still ran when the run ended";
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
        // A process group is waited for as a member of its own, but not with -H.
        {{"-H", "-s", "HUP", "--wait=100", pid, "-7"},
         "sigpost: --require-handler cannot be used with target -7: not a single process\n"},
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

// Each step's clock starts when the step before it was sent.
TEST(wait, each_step_counts_from_the_step_before) {
  receiver r = start_receiver({.name = unique_name("wtclock")});
  const traced_run run =
      run_traced({"--timeout", "300", "CONT", "--timeout", "300", "KILL", "--wait", std::to_string(r.pid())});
  EXPECT_EQ(run.result.exit_code, 0) << describe(run.result);
  EXPECT_EQ(run.result.err, "");
  EXPECT_GE(run.took, milliseconds(600));
  EXPECT_EQ(signals_of(r.wait_for(2, 5000)), (std::vector<int>{SIGTERM, SIGCONT}));
  EXPECT_TRUE(killed_by(r.wait_exit(5000), SIGKILL));
}

// Beside processes that end on the first signal, one that does not gets
// every step, and the run ends with it.
TEST(wait, processes_that_end_drop_out_of_later_steps) {
  const std::string name = unique_name("wtdrop");
  std::vector<receiver> quitters = start_named({.name = name, .exit_on_first = true}, 3);
  receiver stubborn = start_receiver({.name = name});
  run_options options;
  options.timeout_ms = 20000;
  const traced_run run = run_traced({"--timeout", "300", "CONT", "--timeout", "300", "KILL", "--wait", name}, options);
  EXPECT_FALSE(run.result.timed_out);
  EXPECT_EQ(run.result.exit_code, 0) << describe(run.result);
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(signals_of(stubborn.wait_for(2, 5000)), (std::vector<int>{SIGTERM, SIGCONT}));
  EXPECT_TRUE(killed_by(stubborn.wait_exit(5000), SIGKILL));
  for (receiver& quitter : quitters) {
    const std::optional<int> status = quitter.wait_exit(5000);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "pid " << quitter.pid();
    EXPECT_EQ(signals_of(quitter.received_so_far(0)), std::vector<int>{SIGTERM}) << "pid " << quitter.pid();
  }
}

// A process reached again, by its name or its number, is one member of the
// set: it is signalled, announced, listed and reported once. Without --wait
// every target is handled on its own.
TEST(wait, a_process_reached_through_several_targets_is_signalled_once) {
  const std::string name = unique_name("wtonce");
  receiver r = start_receiver({.name = name});
  const std::string pid = std::to_string(r.pid());

  const run_result listed = run_sigpost({"-p", "--wait=0", pid, name, pid});
  EXPECT_EQ(listed.exit_code, 124) << describe(listed);
  EXPECT_EQ(listed.out, pid + "\n");
  EXPECT_EQ(listed.err, "sigpost: pid " + pid + " still running\n");

  const run_result twice = run_sigpost({"-s", "RTMIN+0", name, pid});
  EXPECT_EQ(twice.exit_code, 0) << describe(twice);
  EXPECT_EQ(signals_of(r.wait_for(2, 5000)), (std::vector<int>{SIGRTMIN, SIGRTMIN}));

  const run_result stopped = run_sigpost({"--verbose", "--timeout", "300", "KILL", "--wait", name, name, pid});
  EXPECT_EQ(stopped.exit_code, 0) << describe(stopped);
  EXPECT_EQ(stopped.out, "sending signal 15 to pid " + pid + "\ntimeout, sending signal 9 to pid " + pid + "\n");
  EXPECT_EQ(stopped.err, "");
  EXPECT_TRUE(killed_by(r.wait_exit(5000), SIGKILL));
  EXPECT_EQ(signals_of(r.received_so_far(0)), (std::vector<int>{SIGRTMIN, SIGRTMIN, SIGTERM}));
}

// A child that has ended and is left unreaped, with a command name.
class zombie {
 public:
  explicit zombie(const std::string& name) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
      _exit(0);
    }
    const int pidfd = pid_ > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)) : -1;
    pollfd ended{pidfd, POLLIN, 0};
    ready_ = pidfd >= 0 && poll(&ended, 1, 10000) == 1;
    if (pidfd >= 0) {
      close(pidfd);
    }
  }
  zombie(const zombie&) = delete;
  zombie& operator=(const zombie&) = delete;
  ~zombie() {
    if (pid_ > 0) {
      wait_child(pid_, 5000);
    }
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A zombie is one member like a live process: reached again by its name or
// its number, it is listed, announced and signalled once, whether its
// descriptor is held or, with few descriptors, it is known by number and
// start time. In a fresh namespace, where its name reaches nothing else.
TEST(wait, a_zombie_reached_through_several_targets_is_one_member) {
  SIGPOST_REQUIRE_NAMESPACES();
  const std::optional<std::string> report = in_pid_namespace([] {
    const std::string name = unique_name("wtzomb");
    const zombie ended(name);
    if (!ended.ready()) {
      return std::string{"the zombie did not end"};
    }
    const std::string pid = std::to_string(ended.pid());
    struct invocation {
      std::vector<std::string> args;  // "NAME" stands for the zombie's name
      std::string out;
    };
    const std::string announced = "sending signal 15 to pid " + pid + "\n";
    const invocation invocations[] = {
        {{"-p", "--wait=200", "NAME", pid}, pid + "\n"},
        {{"-p", "--wait=200", pid, pid}, pid + "\n"},
        {{"-p", "--wait=200", pid, "NAME"}, pid + "\n"},
        {{"--verbose", "--wait=200", "NAME", pid}, announced},
        {{"--verbose", "--wait=200", pid, pid}, announced},
        {{"--verbose", "--wait=200", pid, "NAME", pid}, announced},
    };
    std::string faults;
    for (const bool few_descriptors : {false, true}) {
      run_options options;
      if (few_descriptors) {
        options.in_child = [] { limit_descriptors(10); };
      }
      for (const invocation& i : invocations) {
        std::vector<std::string> args = i.args;
        std::replace(args.begin(), args.end(), std::string{"NAME"}, name);
        const run_result run = run_sigpost(args, options);
        if (run.exit_code != 0 || run.out != i.out || !run.err.empty()) {
          faults += (few_descriptors ? "few descriptors, " : "") + testing::PrintToString(i.args) + ": " +
                    describe(run) + "\n";
        }
      }
    }
    return faults;
  });
  ASSERT_TRUE(report) << "the namespace run failed";
  EXPECT_EQ(*report, "");
}

// The next process made in this namespace gets the number pid, if it is free.
bool make_next_number(pid_t pid) {
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  last << pid - 1;
  last.flush();
  return static_cast<bool>(last);
}

// A member is known by its number and its start time: a process that takes
// the number once the member has ended and been reaped is a target of its
// own, by number or by name, and is signalled. The two targets are two
// deliveries into one set, as the command line makes them; the new process
// gets the number in a fresh namespace.
TEST(wait, a_process_that_takes_a_members_number_is_signalled) {
  SIGPOST_REQUIRE_NAMESPACES();
  for (const bool first_by_name : {false, true}) {
    for (const bool then_by_name : {false, true}) {
      SCOPED_TRACE(std::string{first_by_name ? "first by name" : "first by number"} +
                   (then_by_name ? ", then by name" : ", then by number"));
      const std::optional<std::string> report = in_pid_namespace([first_by_name, then_by_name] {
        const std::string name = unique_name("wtreuse");
        std::optional<receiver> member(start_receiver({.name = name}));
        const pid_t pid = member->pid();
        const std::string number = std::to_string(pid);
        sigpost::signal_request request;
        request.signal = SIGUSR1;
        request.wait = true;
        request.wait_limit_ms = -1;
        sigpost::process::schedule set;
        const auto deliver = [&request, &set, &name, &number, pid](bool by_name) {
          if (by_name) {
            request.target = name.c_str();
            return sigpost::process::find_processes_by_name(request, sigpost::process::k_proc_root, &set).attempts;
          }
          request.target = number.c_str();
          request.pid = pid;
          sigpost::report::stop stop;
          return sigpost::process::deliver_signal(request, &set, stop) == sigpost::process::send_result::sent ? 1 : 0;
        };
        if (deliver(first_by_name) != 1 || signals_of(member->wait_for(1, 5000)) != std::vector<int>{SIGUSR1}) {
          return std::string{"the first process was not signalled"};
        }
        member.reset();  // killed and reaped
        if (!make_next_number(pid)) {
          return std::string{"cannot choose the next process number: "} + strerror(errno);
        }
        receiver newcomer = start_receiver({.name = name});
        if (newcomer.pid() != pid) {
          return "the newcomer got " + std::to_string(newcomer.pid()) + ", not " + number;
        }
        std::string faults;
        if (deliver(then_by_name) != 1) {
          faults += "the newcomer was taken for the member\n";
        }
        if (signals_of(newcomer.wait_for(1, 5000)) != std::vector<int>{SIGUSR1}) {
          faults += "the newcomer got no signal\n";
        }
        kill(newcomer.pid(), SIGKILL);  // this body's child: the wait ends with it
        const sigpost::process::schedule_outcome outcome = sigpost::process::run_waited(request, set);
        if (outcome.failures != 0 || outcome.survivors != 0) {
          faults += "the wait gave " + std::to_string(outcome.failures) + " failures, " +
                    std::to_string(outcome.survivors) + " survivors\n";
        }
        return faults;
      });
      ASSERT_TRUE(report) << "the namespace run failed";
      EXPECT_EQ(*report, "");
    }
  }
}

// However few descriptors are left, inherited ones taking most of them or a
// low limit leaving none to hold, the schedule keeps its clock: no step
// before its time while a process lives, none to a process that has ended,
// and a wait without limit lasts until the end.
struct few_descriptors_case {
  const char* label;
  unsigned inherited;  // descriptors open when the program starts, beyond the three standard ones
  rlim_t limit;        // soft and hard
  bool unchecked;      // too few for the check of a send by name
};

void PrintTo(const few_descriptors_case& c, std::ostream* out) {
  *out << c.label;
}

class wait_with_few_descriptors : public testing::TestWithParam<few_descriptors_case> {};

TEST_P(wait_with_few_descriptors, keeps_the_schedule) {
  const few_descriptors_case& c = GetParam();
  const std::string name = unique_name("wtfew");
  std::vector<receiver> stubborn = start_named({.name = name}, 2);
  std::vector<receiver> quitters = start_named({.name = name, .exit_on_first = true}, 2);
  const zombie ended(name);
  ASSERT_TRUE(ended.ready());
  std::vector<receiver> enders = start_named({.name = unique_name("wtfewend"), .lifetime_ms = 500}, 2);
  run_options options;
  options.timeout_ms = 30000;
  options.in_child = [&c] {
    close_range(3, ~0U, 0);
    for (unsigned i = 0; i < c.inherited; ++i) {
      if (open("/dev/null", O_RDONLY) < 0) {
        _exit(125);
      }
    }
    const rlimit limit{c.limit, c.limit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      _exit(125);
    }
  };

  const traced_run run = run_traced({"--timeout", "300", "USR2", "--timeout", "300", "KILL", "--wait", name}, options);
  EXPECT_EQ(run.result.exit_code, 0) << describe(run.result);
  EXPECT_EQ(run.result.err,
            c.unchecked ? "sigpost: cannot check processes before sending: too few file descriptors\n" : "");
  EXPECT_GE(run.took, milliseconds(600));
  const deadline bound(10000);
  for (receiver& r : stubborn) {
    EXPECT_EQ(signals_of(r.wait_for(2, bound.left())), (std::vector<int>{SIGTERM, SIGUSR2})) << "pid " << r.pid();
    EXPECT_TRUE(killed_by(r.wait_exit(bound.left()), SIGKILL)) << "pid " << r.pid();
  }
  for (receiver& r : quitters) {
    const std::optional<int> status = r.wait_exit(bound.left());
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "pid " << r.pid();
    EXPECT_EQ(signals_of(r.received_so_far(0)), std::vector<int>{SIGTERM}) << "pid " << r.pid();
  }

  const std::string first = std::to_string(enders[0].pid());
  const std::string second = std::to_string(enders[1].pid());
  const traced_run listed = run_traced({"-p", "--wait", first, second}, options);
  EXPECT_EQ(listed.result.exit_code, 0) << describe(listed.result);
  EXPECT_EQ(listed.result.out, first + "\n" + second + "\n");
  EXPECT_EQ(listed.result.err, "");
  for (receiver& r : enders) {
    EXPECT_TRUE(has_ended(r.pid())) << "pid " << r.pid() << " still ran when the run ended";
  }
}

INSTANTIATE_TEST_SUITE_P(
    wait, wait_with_few_descriptors,
    testing::Values(few_descriptors_case{"limit_of_64", 0, 64, false},
                    few_descriptors_case{"limit_of_12", 0, 12, false},
                    few_descriptors_case{"limit_of_10", 0, 10, false},
                    few_descriptors_case{"limit_of_6", 0, 6, false},
                    few_descriptors_case{"limit_of_5", 0, 5, true},
                    few_descriptors_case{"limit_of_40_with_33_inherited", 33, 40, false},
                    few_descriptors_case{"limit_of_64_with_56_inherited", 56, 64, false}),
    [](const testing::TestParamInfo<few_descriptors_case>& param) { return std::string{param.param.label}; });

// True while the process is blocked in a wait for events or for time.
bool blocked_in_wait(pid_t pid) {
  const std::optional<long> call = blocked_system_call(pid);
#ifdef SYS_poll
  if (call == SYS_poll) {
    return true;
  }
#endif
#ifdef SYS_epoll_wait
  if (call == SYS_epoll_wait) {
    return true;
  }
#endif
  return call == SYS_ppoll || call == SYS_epoll_pwait || call == SYS_epoll_pwait2;
}

// The soft limit of open files of a running process, or -1.
long soft_open_files(pid_t pid) {
  FILE* file = fopen(("/proc/" + std::to_string(pid) + "/limits").c_str(), "r");
  if (file == nullptr) {
    return -1;
  }
  long soft = -1;
  char line[256];
  while (fgets(line, sizeof line, file) != nullptr) {
    if (strncmp(line, "Max open files", 14) == 0) {
      soft = strtol(line + 14, nullptr, 10);
    }
  }
  fclose(file);
  return soft;
}

// A soft limit below what the processes need is raised to the hard one, so
// that each is held and its end is an event, not something looked for.
TEST(wait, raises_a_low_soft_limit_of_descriptors) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 64) {
    GTEST_SKIP() << "the hard limit of open files is below 64";
  }
  const rlim_t hard = own.rlim_max == RLIM_INFINITY ? 4096 : own.rlim_max;
  const std::string name = unique_name("wtraise");
  std::vector<receiver> sleepers = start_named({.name = name}, 3);
  run_options options;
  options.in_child = [hard] {
    close_range(3, ~0U, 0);
    const rlimit limit{8, hard};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      _exit(125);
    }
  };
  long seen = 0;
  options.while_running = [&seen, &sleepers](pid_t child, const run_result&) {
    if (seen == 0 && blocked_in_wait(child)) {
      seen = soft_open_files(child);
      for (const receiver& r : sleepers) {
        kill(r.pid(), SIGKILL);  // this test's children, not yet reaped
      }
    }
  };
  const run_result run = run_sigpost({"-s", "USR1", "--wait", name}, options);
  EXPECT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(seen, static_cast<long>(hard));
}

// Processes not held that end and are reaped at once, as a shell reaps its
// jobs, are gone when they are looked at again: that is their end, not a
// failure. The first processes found take the descriptors there are and
// outlive the others, so that those are looked at, not held.
TEST(wait, a_process_reaped_before_it_is_looked_at_again_has_ended) {
  const std::string name = unique_name("wtreaped");
  std::vector<receiver> holders = start_named({.name = name, .lifetime_ms = 60000}, 8);
  std::vector<receiver> sleepers = start_named({.name = name, .lifetime_ms = 1000}, 30);
  run_options options;
  options.in_child = [] { limit_descriptors(16); };
  bool released = false;
  options.while_running = [&sleepers, &holders, &released](pid_t, const run_result&) {
    bool all_reaped = true;
    for (receiver& r : sleepers) {
      all_reaped = r.wait_exit(0).has_value() && all_reaped;
    }
    if (all_reaped && !released) {
      released = true;
      for (const receiver& r : holders) {
        kill(r.pid(), SIGKILL);  // this test's children, not yet reaped
      }
    }
  };
  const run_result run = run_sigpost({"-s", "USR1", "--wait", name}, options);
  EXPECT_TRUE(released);
  EXPECT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.err, "");
}

// A process is the one signalled while its number and start time are, under
// whatever name it now has: one that renames itself or runs another program
// is still escalated and waited for, also beyond the descriptors held.
TEST(wait, a_process_that_renames_itself_or_execs_is_still_waited_for) {
  for (const bool by_number : {false, true}) {
    SCOPED_TRACE(by_number ? "by number" : "by name");
    const std::string name = unique_name("wtrename");
    std::vector<receiver> renamers = start_named({.name = name, .rename_on_first = unique_name("wtnew")}, 10);
    std::vector<receiver> execers = start_named({.name = name, .exec_on_first = true}, 10);
    std::vector<std::string> args{"--timeout", "300", "KILL", "--wait"};
    if (by_number) {
      for (const std::vector<receiver>* copies : {&renamers, &execers}) {
        for (const receiver& r : *copies) {
          args.push_back(std::to_string(r.pid()));
        }
      }
    } else {
      args.push_back(name);
    }
    run_options options;
    options.timeout_ms = 60000;
    options.in_child = [] { limit_descriptors(16); };
    const run_result run = run_sigpost(args, options);
    EXPECT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_EQ(run.err, "");
    for (const std::vector<receiver>* copies : {&renamers, &execers}) {
      for (const receiver& r : *copies) {
        EXPECT_TRUE(has_ended(r.pid())) << "pid " << r.pid() << " still ran when the run ended";
      }
    }
    const deadline bound(10000);
    for (receiver& r : renamers) {
      EXPECT_EQ(signals_of(r.wait_for(1, bound.left())), std::vector<int>{SIGTERM}) << "pid " << r.pid();
      EXPECT_TRUE(killed_by(r.wait_exit(bound.left()), SIGKILL)) << "pid " << r.pid();
    }
    for (receiver& r : execers) {
      EXPECT_TRUE(killed_by(r.wait_exit(bound.left()), SIGKILL)) << "pid " << r.pid();
    }
  }
}

}  // namespace
