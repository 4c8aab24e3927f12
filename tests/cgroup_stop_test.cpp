// SPDX-License-Identifier: GPL-2.0-or-later
// -C, the program stopping whole cgroups, end to end. Every run is confined
// (support/cgroup_run.h): it sees the test's own cgroup as the root of the
// only cgroup2 mount, and runs in that root itself, so the targets name
// child cgroups of the test, where the receivers were moved. The program is
// in the test's PID namespace: the numbers it prints are the receivers'.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/cgroup/events.h"
#include "process/cgroup/files.h"
#include "process/cgroup/freeze.h"
#include "process/cgroup/members.h"
#include "process/cgroup/mount.h"
#include "process/cgroup/path.h"
#include "support/cgroup_fixture.h"
#include "support/cgroup_messages.h"
#include "support/cgroup_forker.h"
#include "support/cgroup_run.h"
#include "support/child.h"
#include "support/harness.h"
#include "support/sleepers.h"

namespace {

using namespace sigpost_test;

constexpr int k_bound_ms = 10000;
// A run that should end by itself; the harness SIGKILLs it after this.
constexpr int k_run_ms = 20000;

// A receiver moved into a child cgroup of the test, with what it took so far.
struct member {
  receiver process;
  std::size_t seen = 0;

  pid_t pid() const { return process.pid(); }
  // The signals taken since the last call (received_so_far's marker: every
  // signal sent before it).
  std::vector<int> taken_since() {
    const std::vector<int> all = signals_of(process.received_so_far(k_bound_ms));
    const std::vector<int> since(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())),
                                 all.end());
    seen = all.size();
    return since;
  }
};

member start_member(test_cgroup& own, const std::string& sub, const receiver_options& options = {}) {
  member started{start_receiver(options)};
  own.move_in(started.pid(), sub);
  return started;
}

std::string pid_line(pid_t pid) {
  return std::to_string(pid) + "\n";
}

// The end of a bounded wait: a line for each member still there, in any
// order, then the cgroup's.
testing::AssertionResult names_survivors(const std::string& err, const std::vector<pid_t>& pids,
                                         const std::string& target) {
  const std::string last = warning("cgroup " + target + " still populated");
  if (err.size() < last.size() || err.compare(err.size() - last.size(), last.size(), last) != 0) {
    return testing::AssertionFailure() << "does not end with " << last << ": " << err;
  }
  std::vector<std::string> expected;
  for (const pid_t pid : pids) {
    expected.push_back(warning("pid " + std::to_string(pid) + " still running"));
  }
  if (sorted_lines(err.substr(0, err.size() - last.size())) != sorted(expected)) {
    return testing::AssertionFailure() << "does not name each member once: " << err;
  }
  return testing::AssertionSuccess();
}

// A forked child of the test with every signal's default action, or a
// handler for catches (0: none), that waits for a signal to end it, at most
// 30 s (SIGALRM).
class plain_child {
 public:
  explicit plain_child(int catches) {
    pipe_fds ready = make_pipe();
    pid_ = ::fork();
    if (pid_ == 0) {
      reset_signals_for_exec(false);
      if (catches != 0) {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        ::sigaction(catches, &action, nullptr);
      }
      ::alarm(30);
      write_all(ready.write.get(), "r", 1);
      for (;;) {
        ::pause();
      }
    }
    ready.write.reset();
    pollfd said{ready.read.get(), POLLIN, 0};
    char byte = 0;
    ready_ = pid_ > 0 && ::poll(&said, 1, k_bound_ms) == 1 && ::read(ready.read.get(), &byte, 1) == 1;
  }
  plain_child(const plain_child&) = delete;
  plain_child& operator=(const plain_child&) = delete;
  ~plain_child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);  // the test's own child, not yet reaped
      wait_child(pid_, k_bound_ms);
    }
  }

  pid_t pid() const { return pid_; }
  // True once it has its handler and waits.
  bool ready() const { return ready_; }
  // Its raw wait status, nullopt when it did not end within timeout_ms.
  std::optional<int> wait_exit(int timeout_ms) {
    if (!status_ && pid_ > 0)
      status_ = wait_child(pid_, timeout_ms);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::optional<int> status_;
};

bool frozen(const test_cgroup& own, const std::string& sub) {
  return own.read(sub, "cgroup.events").find("frozen 1\n") != std::string::npos;
}

// ---------------------------------------------------------------------------
// The confinement itself: what every other test relies on for its safety.

TEST(cgroup_stop, a_confined_run_sees_the_test_cgroup_as_its_root) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("busy");
  member outside = start_member(own, "busy");
  const std::string& point = own.mount_point();
  const auto cat = [&own](const std::string& file, const confinement& how) {
    return run_traced_by(
        [&file](const run_options& traced) {
          return run_program("/bin/cat", {"cat", file}, traced);
        },
        confined(own, {}, how));
  };
  const auto cgroup2_lines = [](const std::string& mountinfo) {
    std::vector<std::string> found;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t separator = line.find(" - ");
      if (separator != std::string::npos && line.compare(separator + 3, 8, "cgroup2 ") == 0) {
        std::istringstream fields(line);
        std::string id, parent, device, root, at;
        fields >> id >> parent >> device >> root >> at;
        found.push_back(root + " " + at);
      }
    }
    return found;
  };

  const traced_run own_cgroup = cat("/proc/self/cgroup", {});
  EXPECT_NE(("\n" + own_cgroup.result.out).find("\n0::/\n"), std::string::npos)
      << describe(own_cgroup.result);
  // The root holds the run alone; the receiver is below.
  const traced_run root = cat(point + "/cgroup.procs", {});
  EXPECT_EQ(root.result.out, pid_line(root.pid)) << describe(root.result);
  const traced_run mounts = cat("/proc/self/mountinfo", {});
  EXPECT_EQ(cgroup2_lines(mounts.result.out), std::vector<std::string>{"/ " + point})
      << describe(mounts.result);

  const traced_run below = cat("/proc/self/cgroup", {.inside = "busy"});
  EXPECT_NE(("\n" + below.result.out).find("\n0::/busy\n"), std::string::npos) << describe(below.result);
  const traced_run beside = cat(point + "/busy/cgroup.procs", {.inside = "busy"});
  EXPECT_EQ(sorted_lines(beside.result.out), sorted({pid_line(outside.pid()), pid_line(beside.pid)}))
      << describe(beside.result);

  const traced_run unmounted = cat("/proc/self/mountinfo", {.remount = false});
  EXPECT_EQ(unmounted.result.exit_code, 0) << describe(unmounted.result);
  EXPECT_EQ(cgroup2_lines(unmounted.result.out), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Targets.

// The three forms of a target, and the subtree each reaches.
TEST(cgroup_stop, each_form_of_a_target_reaches_its_whole_subtree_and_nothing_beside) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("outer");
  own.make("outer/inner");
  own.make("beside");
  member top = start_member(own, "outer");
  member nested = start_member(own, "outer/inner");
  member aside = start_member(own, "beside");
  const std::string& point = own.mount_point();
  struct form {
    std::string target;
    bool reaches_top;  // the nested member is reached every time
  };
  const form forms[] = {
      {"outer", true},        {"/outer", true},        {point + "/outer", true},        {"/outer/", true},
      {"outer/inner", false}, {"/outer/inner", false}, {point + "/outer/inner", false},
  };
  for (const form& f : forms) {
    SCOPED_TRACE(f.target);
    const run_result run = run_confined(own, {"-C", "-s", "USR1", f.target}, {.timeout_ms = k_run_ms});
    EXPECT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(top.taken_since(), f.reaches_top ? std::vector<int>{SIGUSR1} : std::vector<int>{});
    EXPECT_EQ(nested.taken_since(), std::vector<int>{SIGUSR1});
    EXPECT_EQ(aside.taken_since(), std::vector<int>{});
  }
}

// With -C a number is a cgroup's name: here the number of a receiver of the
// test, which gets nothing.
TEST(cgroup_stop, a_target_that_looks_like_a_number_is_a_cgroup) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("numbered");
  member by_number = start_member(own, "numbered");
  const std::string number = std::to_string(by_number.pid());
  own.make(number);
  member in_cgroup = start_member(own, number);
  const run_result run = run_confined(own, {"-C", "-s", "USR1", number}, {.timeout_ms = k_run_ms});
  EXPECT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(in_cgroup.taken_since(), std::vector<int>{SIGUSR1});
  EXPECT_EQ(by_number.taken_since(), std::vector<int>{});
}

// Each fails as a name that was not found: status 1 and its message, and
// nothing is sent, frozen or killed; next to a target that works, 64.
TEST(cgroup_stop, a_target_without_members_fails_and_nothing_is_sent) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("busy");
  own.make("empty");
  own.make("\x1b[31m");
  member busy = start_member(own, "busy");
  const std::string& point = own.mount_point();
  const auto no_cgroup = [&point](const std::string& target) {
    return warning("no cgroup " + target + " (under " + point + ")");
  };
  const auto root = [](const std::string& target) {
    return warning("cgroup " + target + " is the root of all processes: use -1 to signal every process");
  };
  struct failure {
    std::string target;
    std::string err;
    confinement how;
  };
  const failure failures[] = {
      {"/empty", warning("no process in cgroup /empty"), {}},
      {"empty", warning("no process in cgroup empty"), {}},
      {"/missing", no_cgroup("/missing"), {}},
      {point + "/missing", no_cgroup(point + "/missing"), {}},
      {"/", root("/"), {}},
      {point, root(point), {}},
      {"busy/..", root("busy/.."), {}},
      {"/tmp", warning("/tmp is not on a cgroup2 file system"), {}},
      {"/etc/passwd", warning("/etc/passwd is not on a cgroup2 file system"), {}},
      // What the target holds is shown, not acted on by a terminal.
      {"/missing\x1b]0;T\x07", no_cgroup("/missing\\033]0;T\\007"), {}},
      {"\x1b[31m", warning("no process in cgroup \\033[31m"), {}},
      {point + "/busy/cgroup.procs", no_cgroup(point + "/busy/cgroup.procs"), {}},
      {"/busy", warning("no cgroup2 file system mounted"), {.remount = false}},
  };
  for (const failure& f : failures) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-C", "-s", "USR1"}, std::vector<std::string>{"-C", "-s", "KILL"},
          std::vector<std::string>{"-C", "--timeout", "100", "KILL", "--wait"}}) {
      std::vector<std::string> args = options;
      args.push_back(f.target);
      SCOPED_TRACE(testing::PrintToString(args));
      const run_result run = run_confined(own, args, {.timeout_ms = k_run_ms}, f.how);
      EXPECT_EQ(run.exit_code, 1) << describe(run);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, f.err);
    }
  }
  EXPECT_EQ(busy.taken_since(), std::vector<int>{});
  EXPECT_EQ(own.read("", "cgroup.freeze"), "0\n");
  EXPECT_EQ(own.read("busy", "cgroup.freeze"), "0\n");

  const run_result mixed =
      run_confined(own, {"-C", "-s", "USR1", "/busy", "/missing"}, {.timeout_ms = k_run_ms});
  EXPECT_EQ(mixed.exit_code, 64) << describe(mixed);
  EXPECT_EQ(mixed.err, no_cgroup("/missing"));
  EXPECT_EQ(busy.taken_since(), std::vector<int>{SIGUSR1});
}

// ---------------------------------------------------------------------------
// Stopping.

// A stop by numbers misses what forks after its look at the processes: the
// cgroup's members at each step, and cgroup.kill, do not.
TEST(cgroup_stop, kill_after_a_timeout_leaves_no_fork_of_a_forker_behind) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  forker pool;  // before the cgroup: it reaps what is left once the cgroup is emptied
  test_cgroup own;
  own.make("pool");
  own.move_in(pool.pid(), "pool");
  ASSERT_TRUE(pool.start(5, k_bound_ms)) << "the forker did not fork";
  const std::size_t before = pool.forked();
  const run_result run =
      run_confined(own, {"-C", "--timeout", "300", "KILL", "--wait", "pool"}, {.timeout_ms = k_run_ms});
  EXPECT_FALSE(run.timed_out);
  ASSERT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // --wait returned: the cgroup was empty by then.
  EXPECT_NE(own.read("pool", "cgroup.events").find("populated 0\n"), std::string::npos)
      << own.read("pool", "cgroup.events") << own.read("pool", "cgroup.procs");
  EXPECT_TRUE(killed_by(pool.wait_exit(k_bound_ms), SIGKILL));
  // It kept forking through the first step: the children at the kill were not those at the start.
  EXPECT_GT(pool.forked(), before);
}

// Without --wait the follow-up comes when the cgroup is still populated at
// its time: a member that takes TERM and goes on is killed no sooner, and
// one that ends on TERM lets the program return at once.
TEST(cgroup_stop, a_timeout_without_wait_kills_what_is_left_at_its_time) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  struct ending_case {
    std::string label;
    receiver_options member;
    int timeout_ms;
    bool killed;  // else it ends by itself on TERM, long before the timeout
  };
  const ending_case cases[] = {
      {"takes TERM and goes on", {}, 1000, true},
      {"ends on TERM", {.exit_on_first = true}, 60000, false},
  };
  for (const ending_case& c : cases) {
    SCOPED_TRACE(c.label);
    test_cgroup own;
    own.make("ending");
    member m = start_member(own, "ending", c.member);
    const traced_run run = run_traced({"-C", "--timeout", std::to_string(c.timeout_ms), "KILL", "/ending"},
                                      confined(own, {.timeout_ms = k_run_ms}));
    ASSERT_FALSE(run.result.timed_out) << "it did not return";
    EXPECT_EQ(run.result.exit_code, 0) << describe(run.result);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, "");
    const std::optional<int> status = m.process.wait_exit(k_bound_ms);
    EXPECT_EQ(signals_of(m.process.read_so_far()), std::vector<int>{SIGTERM});
    if (c.killed) {
      EXPECT_TRUE(killed_by(status, SIGKILL));
      // The run began before its TERM, and its KILL ended it.
      EXPECT_GE(run.took.count(), c.timeout_ms) << "killed before its timeout";
    } else {
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
  }
}

// The cgroup frozen by the user, or one below the target, stays so; the
// signal is taken once it is thawed.
TEST(cgroup_stop, a_cgroup_frozen_before_the_run_stays_frozen) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  struct frozen_case {
    std::string target;
    std::string frozen;  // frozen by the test
    std::string thawed;  // with a member, thawed all along; "" for none
  };
  const frozen_case cases[] = {
      {"/cold", "cold", ""},
      {"/warm", "warm/cold", "warm"},
  };
  for (const frozen_case& c : cases) {
    SCOPED_TRACE(c.target);
    test_cgroup own;
    own.make(c.frozen.substr(0, c.frozen.find('/')));
    if (c.frozen.find('/') != std::string::npos) {
      own.make(c.frozen);
    }
    member cold = start_member(own, c.frozen);
    std::optional<member> warm;
    if (!c.thawed.empty()) {
      warm.emplace(start_member(own, c.thawed));
    }
    own.write(c.frozen, "cgroup.freeze", "1");
    ASSERT_TRUE(own.wait_event(c.frozen, "frozen 1", k_bound_ms));

    const run_result run = run_confined(own, {"-C", "-s", "USR1", c.target}, {.timeout_ms = k_run_ms});
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    // Said of the target itself, whose members wait for the thaw.
    EXPECT_EQ(run.err, c.target == "/" + c.frozen ? warning("cgroup " + c.target +
                                                            " was frozen before this run: members that handle "
                                                            "the signal act on it once it is thawed")
                                                  : "");
    EXPECT_EQ(own.read(c.frozen, "cgroup.freeze"), "1\n");
    EXPECT_TRUE(frozen(own, c.frozen));
    if (warm) {
      EXPECT_EQ(own.read(c.thawed, "cgroup.freeze"), "0\n");
      EXPECT_EQ(warm->taken_since(), std::vector<int>{SIGUSR1});
    }
    own.write(c.frozen, "cgroup.freeze", "0");
    EXPECT_EQ(signals_of(cold.process.wait_for(1, k_bound_ms)), std::vector<int>{SIGUSR1});
  }
}

// An interrupt to the program stopped inside its frozen window (held there
// with SIGSTOP right after its write to cgroup.freeze), or in the wait after
// the step (once the members took its signal), ends the run with the cgroup
// thawed and the step done.
struct interrupt_case {
  const char* label;
  int signo;
  bool in_window;  // else right after the thaw's write, in the wait for the next step
};

void PrintTo(const interrupt_case& c, std::ostream* out) {
  *out << c.label;
}

class cgroup_stop_interrupt : public testing::TestWithParam<interrupt_case> {};

TEST_P(cgroup_stop_interrupt, leaves_the_cgroup_thawed_and_the_step_done) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  const interrupt_case& c = GetParam();
  test_cgroup own;
  own.make("sub");
  std::vector<member> members;
  for (int i = 0; i < 3; ++i) {
    members.push_back(start_member(own, "sub"));
  }
  const std::optional<std::string> write = "sub/cgroup.freeze written";
  // On a loaded machine the program may be past its thaw before it stops: tried again then.
  constexpr int k_attempts = 5;
  bool in_window = false;
  for (int attempt = 0; attempt < k_attempts && !in_window; ++attempt) {
    cgroup_file_watch watch(own, {"sub/cgroup.freeze"}, IN_MODIFY);
    background_run run(own,
                       sigpost_with({"-C", "-s", "USR1", "--timeout", "60000", "KILL", "--wait", "/sub"}),
                       {.timeout_ms = k_run_ms});
    ASSERT_TRUE(run.started());
    ASSERT_EQ(watch.next(k_bound_ms, run.pidfd()), write) << "no freeze: " << describe(run.finish());
    if (c.in_window) {
      ASSERT_TRUE(run.signal(SIGSTOP));
      ASSERT_TRUE(run.wait_stopped(k_bound_ms));
      in_window = own.read("sub", "cgroup.freeze") == "1\n";
      ASSERT_TRUE(run.signal(c.signo));
      ASSERT_TRUE(run.signal(SIGCONT));
    } else {
      // A frozen member takes its signal once thawed: then the step is over.
      for (member& m : members) {
        ASSERT_GT(m.process.wait_for(m.seen + 1, k_bound_ms).size(), m.seen) << "pid " << m.pid();
      }
      in_window = true;
      ASSERT_TRUE(run.signal(c.signo));
    }
    const run_result result = run.finish();
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.term_signal, c.signo) << describe(result);
    ASSERT_EQ(own.read("sub", "cgroup.freeze"), "0\n");
    EXPECT_TRUE(own.wait_event("sub", "frozen 0", k_bound_ms)) << own.read("sub", "cgroup.events");
    for (member& m : members) {
      EXPECT_EQ(m.taken_since(), std::vector<int>{SIGUSR1}) << "pid " << m.pid();
    }
  }
  EXPECT_TRUE(in_window) << "the program was never held inside its frozen window in " << k_attempts
                         << " runs";
}

INSTANTIATE_TEST_SUITE_P(moments, cgroup_stop_interrupt,
                         testing::Values(interrupt_case{"int_while_frozen", SIGINT, true},
                                         interrupt_case{"term_while_frozen", SIGTERM, true},
                                         // Their default action ends the program as well.
                                         interrupt_case{"usr1_while_frozen", SIGUSR1, true},
                                         interrupt_case{"alrm_while_frozen", SIGALRM, true},
                                         interrupt_case{"vtalrm_while_frozen", SIGVTALRM, true},
                                         interrupt_case{"int_in_the_wait", SIGINT, false},
                                         interrupt_case{"term_in_the_wait", SIGTERM, false}),
                         [](const testing::TestParamInfo<interrupt_case>& param) {
                           return std::string(param.param.label);
                         });

// The first run is held with SIGSTOP inside its frozen window. A second run
// has to wait for it to thaw before it reads cgroup.freeze; it is given a
// moment to read it too early. One that does took the first run's freeze for
// the user's: it is held in turn until the first has thawed, and would then
// put the freeze back.
TEST(cgroup_stop, two_runs_at_once_leave_the_cgroup_thawed) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  constexpr int k_early_ms = 500;
  test_cgroup own;
  own.make("pair");
  std::vector<member> members;
  members.push_back(start_member(own, "pair"));
  members.push_back(start_member(own, "pair"));
  // A real-time signal, queued: the second run's must not merge with the first's.
  constexpr int k_queued = 40;
  const std::vector<std::string> args{"-C", "-s", std::to_string(k_queued), "/pair"};
  constexpr int k_attempts = 5;
  bool held = false;
  for (int attempt = 0; attempt < k_attempts && !held; ++attempt) {
    cgroup_file_watch watch(own, {"pair/cgroup.freeze"}, IN_MODIFY | IN_ACCESS);
    background_run first(own, sigpost_with(args), {.timeout_ms = k_run_ms});
    ASSERT_TRUE(first.started());
    std::optional<std::string> event;
    while ((event = watch.next(k_bound_ms, first.pidfd())) && *event != "pair/cgroup.freeze written") {
    }
    ASSERT_TRUE(event) << "the first run did not freeze the cgroup: " << describe(first.finish());
    // On a loaded machine it may be done before it stops: tried again then.
    held =
        first.signal(SIGSTOP) && first.wait_stopped(k_bound_ms) && own.read("pair", "cgroup.freeze") == "1\n";
    watch.drain();  // the test's own read

    background_run second(own, sigpost_with(args), {.timeout_ms = k_run_ms});
    ASSERT_TRUE(second.started());
    const bool early = held && watch.next(k_early_ms, second.pidfd()) == "pair/cgroup.freeze read";
    EXPECT_FALSE(early) << "the second run read cgroup.freeze while the first held the cgroup frozen";
    const bool second_held = early && second.signal(SIGSTOP) && second.wait_stopped(k_bound_ms);
    first.signal(SIGCONT);
    const run_result one = first.finish();
    if (second_held) {
      second.signal(SIGCONT);
    }
    const run_result other = second.finish();
    for (const run_result* run : {&one, &other}) {
      EXPECT_EQ(run->exit_code, 0) << describe(*run);
      EXPECT_EQ(run->out, "");
      EXPECT_EQ(run->err, "");
    }
    ASSERT_EQ(own.read("pair", "cgroup.freeze"), "0\n");
    EXPECT_TRUE(own.wait_event("pair", "frozen 0", k_bound_ms)) << own.read("pair", "cgroup.events");
    for (member& m : members) {
      EXPECT_EQ(m.taken_since(), (std::vector<int>{k_queued, k_queued})) << "pid " << m.pid();
    }
  }
  EXPECT_TRUE(held) << "the first run was never held inside its frozen window in " << k_attempts << " runs";
}

// Another user, who may open the cgroup's directory as anyone can, holds a
// flock on it: a lock there made each step of root's stop wait out the
// lock's bound and go on unfrozen. Root's lock is a file of its own: the
// stop freezes at once.
TEST(cgroup_stop, a_lock_held_by_another_user_no_longer_delays_a_stop) {
  SIGPOST_REQUIRE_SECOND_USER();
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  const std::string held = own.make("held");
  member m = start_member(own, "held");
  pipe_fds ready = make_pipe();
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    become_other_user();
    const int dir = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char taken = dir >= 0 && ::flock(dir, LOCK_EX | LOCK_NB) == 0 ? 'L' : 'E';
    write_all(ready.write.get(), &taken, 1);
    ::poll(nullptr, 0, k_run_ms);  // ended by the guard long before
    _exit(0);
  }
  const child_guard guard(holder);
  ready.write.reset();
  pollfd report{ready.read.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&report, 1, k_bound_ms), 1);
  char taken = 0;
  ASSERT_EQ(::read(ready.read.get(), &taken, 1), 1);
  ASSERT_EQ(taken, 'L') << "the other user could not lock " << held;

  cgroup_file_watch watch(own, {"held/cgroup.freeze"}, IN_MODIFY);
  const traced_run run = run_traced({"-C", "-s", "CONT", "/held"}, confined(own, {.timeout_ms = k_run_ms}));
  EXPECT_EQ(run.result.exit_code, 0) << describe(run.result);
  EXPECT_EQ(run.result.err, "");  // neither "cannot lock cgroup" nor "cannot be frozen"
  EXPECT_EQ(watch.next(k_bound_ms), "held/cgroup.freeze written");
  EXPECT_LT(run.took, std::chrono::milliseconds(sigpost::process::cgroup::k_lock_timeout_ms));
  EXPECT_EQ(m.taken_since(), std::vector<int>{SIGCONT});
}

// The step holds its lock's descriptor beside the cgroup's and needs one
// more at a time: a cgroup without subdirectories is stopped, frozen, with
// six descriptors, as it was while the lock was a flock on the directory.
TEST(cgroup_stop, a_frozen_step_needs_no_more_than_six_descriptors) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("few");
  member m = start_member(own, "few");
  cgroup_file_watch watch(own, {"few/cgroup.freeze"}, IN_MODIFY);
  run_options options{.timeout_ms = k_run_ms};
  options.in_child = [] { limit_descriptors(6); };
  const run_result run = run_confined(own, {"-C", "-s", "CONT", "/few"}, options);
  EXPECT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(watch.next(k_bound_ms), "few/cgroup.freeze written");
  EXPECT_EQ(m.taken_since(), std::vector<int>{SIGCONT});
}

// The lock is the step's alone: a first run waiting for the cgroup to empty
// after its step holds none, so a second run freezes it as usual.
TEST(cgroup_stop, a_run_in_its_wait_leaves_the_lock_to_another) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("held");
  member m = start_member(own, "held");
  cgroup_file_watch watch(own, {"held/cgroup.freeze"}, IN_MODIFY);
  background_run first(own, sigpost_with({"-C", "--wait=15000", "/held"}), {.timeout_ms = k_run_ms});
  ASSERT_TRUE(first.started());
  // Taken once the first run thawed the cgroup: its step is over.
  ASSERT_EQ(m.process.wait_for(1, k_bound_ms).size(), 1U) << describe(first.finish());
  EXPECT_EQ(m.taken_since(), std::vector<int>{SIGTERM});
  watch.drain();

  const run_result second = run_confined(own, {"-C", "-s", "USR1", "/held"}, {.timeout_ms = k_run_ms});
  EXPECT_EQ(second.exit_code, 0) << describe(second);
  EXPECT_EQ(second.err, "");
  EXPECT_NE(watch.drain(), std::vector<std::string>{}) << "the second run did not freeze the cgroup";
  EXPECT_EQ(m.taken_since(), std::vector<int>{SIGUSR1});

  ASSERT_EQ(::kill(m.pid(), SIGKILL), 0);  // the test's own child, not yet reaped
  EXPECT_TRUE(killed_by(m.process.wait_exit(k_bound_ms), SIGKILL));
  const run_result one = first.finish();
  EXPECT_FALSE(one.timed_out);
  EXPECT_EQ(one.exit_code, 0) << describe(one);
  EXPECT_EQ(one.err, "");
}

// An ordinary user cannot freeze a cgroup of root's: each member is still
// signalled, and the kernel refuses root's member alone.
TEST(cgroup_stop, another_users_member_fails_alone) {
  SIGPOST_REQUIRE_SECOND_USER();
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("mixed");
  member roots = start_member(own, "mixed");
  member theirs = start_member(own, "mixed", {.change_uid = true, .uid = k_other_uid});
  const run_result run =
      run_confined(own, {"-C", "-s", "USR1", "/mixed"},
                   {.timeout_ms = k_run_ms, .in_child = become_other_user, .as_another_user = true});
  EXPECT_EQ(run.exit_code, 64) << describe(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(sorted_lines(run.err),
            sorted({frozen_message("/mixed"),
                    warning("sending signal to pid " + std::to_string(roots.pid()) +
                            " in cgroup /mixed failed: " + std::string(std::strerror(EPERM)))}));
  EXPECT_EQ(theirs.taken_since(), std::vector<int>{SIGUSR1});
  EXPECT_EQ(roots.taken_since(), std::vector<int>{});
  EXPECT_EQ(own.read("mixed", "cgroup.freeze"), "0\n");
}

// The program in a PID namespace of its own, where the member's number reads
// as 0: that is the caller's own group, never a number to signal.
TEST(cgroup_stop, a_member_outside_the_pid_namespace_is_reported_and_not_signalled) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  SIGPOST_REQUIRE_NAMESPACES();
  test_cgroup own;
  own.make("far");
  member outside = start_member(own, "far");
  const std::optional<std::string> seen = in_pid_namespace([&own] {
    const run_result run = run_confined(own, {"-C", "-s", "USR1", "/far"}, {.timeout_ms = k_run_ms});
    return "status " + std::to_string(run.exit_code) + ", out \"" + run.out + "\", err \"" + run.err + "\"";
  });
  EXPECT_EQ(seen, "status 1, out \"\", err \"" +
                      warning("cgroup /far: a member outside this PID namespace cannot be signalled") + "\"");
  EXPECT_EQ(outside.taken_since(), std::vector<int>{});
  EXPECT_EQ(own.read("far", "cgroup.freeze"), "0\n");
}

// The program runs in the target, or in a cgroup below it: freezing would
// stop itself and cgroup.kill would end it, so it writes neither, signals
// the members one by one, and with --wait counts the cgroup as ended once it
// alone is left.
TEST(cgroup_stop, a_run_inside_the_target_neither_hangs_nor_signals_itself) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  for (const std::string place : {"inside", "inside/self"}) {
    SCOPED_TRACE("the program in " + place);
    test_cgroup own;
    own.make("inside");
    if (place != "inside") {
      own.make(place);
    }
    member above = start_member(own, "inside");
    member alongside = start_member(own, place);
    cgroup_file_watch watch(
        own, {"inside/cgroup.freeze", "inside/cgroup.kill", place + "/cgroup.freeze", place + "/cgroup.kill"},
        IN_MODIFY);
    const confinement how{.inside = place};
    const std::vector<std::string> warnings =
        sorted({warning("sigpost runs inside cgroup /inside"), frozen_message("/inside")});

    // USR1 would end the program, were it signalled.
    const run_result signalled =
        run_confined(own, {"-C", "-s", "USR1", "/inside"}, {.timeout_ms = k_run_ms}, how);
    ASSERT_FALSE(signalled.timed_out) << "it froze itself";
    EXPECT_EQ(signalled.exit_code, 0) << describe(signalled);
    EXPECT_EQ(signalled.out, "");
    EXPECT_EQ(sorted_lines(signalled.err), warnings);
    EXPECT_EQ(above.taken_since(), std::vector<int>{SIGUSR1});
    EXPECT_EQ(alongside.taken_since(), std::vector<int>{SIGUSR1});

    const run_result listed = run_confined(own, {"-p", "-C", "/inside"}, {.timeout_ms = k_run_ms}, how);
    EXPECT_EQ(listed.exit_code, 0) << describe(listed);
    EXPECT_EQ(sorted_lines(listed.out), sorted({pid_line(above.pid()), pid_line(alongside.pid())}));

    // Once the members are gone (ended here by the test), the program alone is left.
    background_run waiting(own, sigpost_with({"-C", "--timeout", "60000", "KILL", "--wait", "/inside"}),
                           {.timeout_ms = k_run_ms}, how);
    ASSERT_TRUE(waiting.started());
    for (member* m : {&above, &alongside}) {
      const std::vector<int> taken = signals_of(m->process.wait_for(2, k_bound_ms));
      EXPECT_EQ(taken, (std::vector<int>{SIGUSR1, SIGTERM})) << "pid " << m->pid();
      ASSERT_EQ(::kill(m->pid(), SIGKILL), 0);  // the test's own child, not yet reaped
      EXPECT_TRUE(killed_by(m->process.wait_exit(k_bound_ms), SIGKILL));
    }
    const run_result ended = waiting.finish();
    EXPECT_FALSE(ended.timed_out) << "it waited for itself";
    EXPECT_EQ(ended.exit_code, 0) << describe(ended);
    EXPECT_EQ(sorted_lines(ended.err), warnings);

    std::vector<member> killed;
    killed.push_back(start_member(own, "inside"));
    killed.push_back(start_member(own, place));
    const run_result kill = run_confined(own, {"-C", "-s", "KILL", "/inside"}, {.timeout_ms = k_run_ms}, how);
    EXPECT_EQ(kill.exit_code, 0) << describe(kill);
    EXPECT_EQ(sorted_lines(kill.err), warnings);
    for (member& m : killed) {
      EXPECT_TRUE(killed_by(m.process.wait_exit(k_bound_ms), SIGKILL)) << "pid " << m.pid();
    }
    EXPECT_EQ(watch.drain(), std::vector<std::string>{});
  }
}

// Without a freeze the members are read again until a read shows no new
// one. The program, inside the target, is held with SIGSTOP after the first
// round of its step has read the target's list, and a newcomer moved in
// there: the next round reaches it. The list
// below is watched as well, so that no two events in a row are alike, which
// inotify would merge; a list is read (and seen) only when it holds a member.
TEST(cgroup_stop, the_rounds_without_a_freeze_reach_a_newcomer) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("open");
  own.make("open/below");
  std::vector<member> members;
  members.push_back(start_member(own, "open"));
  members.push_back(start_member(own, "open/below"));
  const std::vector<std::string> warnings =
      sorted({warning("sigpost runs inside cgroup /open"), frozen_message("/open")});
  const std::string top = "open/cgroup.procs read";
  const std::vector<std::string> to_the_step{top};
  // On a loaded machine it may be past its next read before it stops: tried again then.
  constexpr int k_attempts = 10;
  bool held = false;
  for (int attempt = 0; attempt < k_attempts && !held; ++attempt) {
    cgroup_file_watch watch(own, {"open/cgroup.procs", "open/below/cgroup.procs"}, IN_ACCESS);
    member newcomer{start_receiver()};
    background_run run(own, sigpost_with({"-C", "-s", "USR1", "/open"}), {.timeout_ms = k_run_ms},
                       {.inside = "open"});
    ASSERT_TRUE(run.started());
    std::vector<std::string> seen;
    for (std::optional<std::string> event;
         seen.size() < to_the_step.size() && (event = watch.next(k_bound_ms, run.pidfd()));) {
      seen.push_back(*event);
    }
    ASSERT_EQ(seen, to_the_step) << describe(run.finish());
    const bool stopped = run.signal(SIGSTOP) && run.wait_stopped(k_bound_ms);
    if (stopped) {
      const std::vector<std::string> since = watch.drain();
      held = std::find(since.begin(), since.end(), top) == since.end();
    }
    if (held) {
      own.move_in(newcomer.pid(), "open");
    }
    if (stopped) {
      ASSERT_TRUE(run.signal(SIGCONT));
    }
    const run_result result = run.finish();
    EXPECT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_EQ(sorted_lines(result.err), warnings);
    for (member& m : members) {
      EXPECT_EQ(m.taken_since(), std::vector<int>{SIGUSR1}) << "pid " << m.pid();
    }
    if (held) {
      EXPECT_EQ(newcomer.taken_since(), std::vector<int>{SIGUSR1}) << "the newcomer was not signalled";
    }
  }
  EXPECT_TRUE(held) << "the program was never held between two reads of its step in " << k_attempts
                    << " runs";
}

// ---------------------------------------------------------------------------
// With the other options.

// -q: the signal is queued with its datum to every member, below the target too.
TEST(cgroup_stop, queue_gives_every_member_the_value) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("queued");
  own.make("queued/below");
  std::vector<member> members;
  members.push_back(start_member(own, "queued"));
  members.push_back(start_member(own, "queued/below"));
  const traced_run run =
      run_traced({"-C", "-q", "42", "-s", "USR1", "/queued"}, confined(own, {.timeout_ms = k_run_ms}));
  EXPECT_EQ(run.result.exit_code, 0) << describe(run.result);
  EXPECT_EQ(run.result.err, "");
  for (member& m : members) {
    SCOPED_TRACE("pid " + std::to_string(m.pid()));
    const std::vector<received_signal> received = m.process.received_so_far(k_bound_ms);
    ASSERT_EQ(signals_of(received), std::vector<int>{SIGUSR1});
    EXPECT_EQ(received[0].code, SI_QUEUE);
    EXPECT_EQ(received[0].value, 42);
    EXPECT_EQ(received[0].sender, run.pid);
  }
}

// -p and -s 0 send nothing and write no cgroup file; -p --wait waits without sending.
TEST(cgroup_stop, pid_prints_exactly_the_members_and_sends_nothing) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("list");
  own.make("list/deeper");
  std::vector<member> members;
  members.push_back(start_member(own, "list"));
  members.push_back(start_member(own, "list/deeper"));
  members.push_back(start_member(own, "list/deeper"));
  std::vector<pid_t> pids;
  std::vector<std::string> numbers;
  for (const member& m : members) {
    pids.push_back(m.pid());
    numbers.push_back(pid_line(m.pid()));
  }
  cgroup_file_watch watch(
      own, {"list/cgroup.freeze", "list/cgroup.kill", "list/deeper/cgroup.freeze", "list/deeper/cgroup.kill"},
      IN_MODIFY);
  struct invocation {
    std::vector<std::string> args;
    int status;
    bool prints;
  };
  const invocation invocations[] = {
      {{"-p", "-C", "/list"}, 0, true},
      {{"-C", "-s", "0", "/list"}, 0, false},
      {{"-p", "-C", "--wait=100", "/list"}, 124, true},
  };
  for (const invocation& i : invocations) {
    SCOPED_TRACE(testing::PrintToString(i.args));
    const run_result run = run_confined(own, i.args, {.timeout_ms = k_run_ms});
    EXPECT_EQ(run.exit_code, i.status) << describe(run);
    EXPECT_EQ(sorted_lines(run.out), i.prints ? sorted(numbers) : std::vector<std::string>{});
    if (i.status == 124) {
      EXPECT_TRUE(names_survivors(run.err, pids, "/list"));
    } else {
      EXPECT_EQ(run.err, "");
    }
  }
  for (member& m : members) {
    EXPECT_EQ(m.taken_since(), std::vector<int>{}) << "pid " << m.pid();
  }
  EXPECT_EQ(watch.drain(), std::vector<std::string>{});
}

TEST(cgroup_stop, require_handler_spares_the_members_that_do_not_catch) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("some");
  own.make("some/below");
  own.make("none");
  member catching = start_member(own, "some", {.catches = {SIGUSR1}});
  member catching_below = start_member(own, "some/below", {.catches = {SIGUSR1}});
  member deaf = start_member(own, "some", {.catches = {SIGUSR2}});
  member deaf_alone = start_member(own, "none");

  const run_result some = run_confined(own, {"-H", "-C", "-s", "USR1", "/some"}, {.timeout_ms = k_run_ms});
  EXPECT_EQ(some.exit_code, 0) << describe(some);
  EXPECT_EQ(some.err, "");
  EXPECT_EQ(catching.taken_since(), std::vector<int>{SIGUSR1});
  EXPECT_EQ(catching_below.taken_since(), std::vector<int>{SIGUSR1});
  EXPECT_EQ(deaf.taken_since(), std::vector<int>{});

  const run_result none = run_confined(own, {"-H", "-C", "-s", "USR1", "/none"}, {.timeout_ms = k_run_ms});
  EXPECT_EQ(none.exit_code, 1) << describe(none);
  EXPECT_EQ(none.err, warning("no process in cgroup /none handles signal 10"));
  EXPECT_EQ(deaf_alone.taken_since(), std::vector<int>{});
}

// A follow-up goes to every member: -H looks at the handlers for the first
// signal alone. These members keep every default action (a receiver blocks
// every signal), so HUP ends them; one catches USR1.
TEST(cgroup_stop, require_handler_leaves_the_follow_up_to_every_member) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("hup");
  plain_child catching(SIGUSR1);
  plain_child deaf(0);
  ASSERT_TRUE(catching.ready() && deaf.ready());
  own.move_in(catching.pid(), "hup");
  own.move_in(deaf.pid(), "hup");
  const run_result run =
      run_confined(own, {"-H", "-C", "-s", "USR1", "--timeout", "200", "HUP", "--wait=3000", "/hup"},
                   {.timeout_ms = k_run_ms});
  EXPECT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  for (plain_child* child : {&catching, &deaf}) {
    const std::optional<int> status = child->wait_exit(k_bound_ms);
    EXPECT_TRUE(killed_by(status, SIGHUP)) << "pid " << child->pid() << ": " << status.value_or(-1);
  }
}

TEST(cgroup_stop, a_bounded_wait_names_the_survivors_and_gives_124) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("stay");
  own.make("stay/below");
  std::vector<member> members;
  members.push_back(start_member(own, "stay"));
  members.push_back(start_member(own, "stay/below"));
  const std::vector<pid_t> pids{members[0].pid(), members[1].pid()};
  const std::string missing = warning("no cgroup /missing (under " + own.mount_point() + ")");
  struct invocation {
    std::vector<std::string> args;
    std::vector<int> taken;
    std::string target;  // the one still populated
    std::string first;   // what is printed before the survivors
  };
  const invocation invocations[] = {
      {{"-C", "-s", "USR1", "--wait=200", "/stay"}, {SIGUSR1}, "/stay", ""},
      {{"-C", "-s", "USR1", "--timeout", "0", "USR2", "--wait=200", "stay"}, {SIGUSR1, SIGUSR2}, "stay", ""},
      // A survivor's 124 wins over the failed target's 64.
      {{"-C", "--wait=200", "/stay", "/missing"}, {SIGTERM}, "/stay", missing},
  };
  for (const invocation& i : invocations) {
    SCOPED_TRACE(testing::PrintToString(i.args));
    const run_result run = run_confined(own, i.args, {.timeout_ms = k_run_ms});
    EXPECT_EQ(run.exit_code, 124) << describe(run);
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(run.err.substr(0, i.first.size()), i.first);
    EXPECT_TRUE(names_survivors(run.err.substr(i.first.size()), pids, i.target));
    for (member& m : members) {
      EXPECT_EQ(m.taken_since(), i.taken) << "pid " << m.pid();
    }
  }
}

// KILL is one write of cgroup.kill, also as a follow-up; other signals a line per member.
TEST(cgroup_stop, verbose_names_the_cgroup_kill_write) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("killed");
  own.make("killed/below");
  own.make("escalated");
  std::vector<member> killed;
  killed.push_back(start_member(own, "killed"));
  killed.push_back(start_member(own, "killed/below"));
  std::vector<member> escalated;
  escalated.push_back(start_member(own, "escalated"));
  escalated.push_back(start_member(own, "escalated"));

  const run_result kill =
      run_confined(own, {"--verbose", "-C", "-s", "KILL", "/killed"}, {.timeout_ms = k_run_ms});
  ASSERT_EQ(kill.exit_code, 0) << describe(kill);
  EXPECT_EQ(kill.out, "sending signal 9 to cgroup /killed\n");
  EXPECT_EQ(kill.err, "");
  for (member& m : killed) {
    EXPECT_TRUE(killed_by(m.process.wait_exit(k_bound_ms), SIGKILL)) << "pid " << m.pid();
  }
  EXPECT_TRUE(own.wait_event("killed", "populated 0", k_bound_ms));

  const run_result steps =
      run_confined(own, {"--verbose", "-C", "-s", "USR1", "--timeout", "0", "KILL", "--wait", "/escalated"},
                   {.timeout_ms = k_run_ms});
  ASSERT_EQ(steps.exit_code, 0) << describe(steps);
  const std::string last = "timeout, sending signal 9 to cgroup /escalated\n";
  ASSERT_GE(steps.out.size(), last.size()) << describe(steps);
  EXPECT_EQ(steps.out.substr(steps.out.size() - last.size()), last);
  EXPECT_EQ(sorted_lines(steps.out.substr(0, steps.out.size() - last.size())),
            sorted({"sending signal 10 to pid " + pid_line(escalated[0].pid()),
                    "sending signal 10 to pid " + pid_line(escalated[1].pid())}));
  EXPECT_EQ(steps.err, "");
  for (member& m : escalated) {
    EXPECT_TRUE(killed_by(m.process.wait_exit(k_bound_ms), SIGKILL)) << "pid " << m.pid();
  }
  EXPECT_NE(own.read("escalated", "cgroup.events").find("populated 0\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// What the status counts.

// A member reached through an earlier target of the same step is no further
// attempt and no failure: a repeated target, one below another, and one path
// in two forms each say nothing and give 0.
TEST(cgroup_stop, overlapping_targets_reach_each_member_once_and_say_nothing) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("svc");
  own.make("svc/a");
  const std::string real = own.mount_point() + "/svc";
  struct invocation {
    std::vector<std::string> args;
    std::vector<int> taken;  // by the member, in order; empty for one that is killed
    bool prints = false;
  };
  const invocation invocations[] = {
      {{"-C", "-s", "0", "svc", "svc/a"}, {}},
      {{"-C", "-s", "USR1", "svc/a", "svc"}, {SIGUSR1}},
      {{"-C", "-s", "USR1", "/svc", real, "svc/a"}, {SIGUSR1}},
      {{"-C", "-p", "svc", "svc"}, {}, true},
      {{"-C", "-s", "KILL", "svc", "svc/a"}, {}},
      {{"-C", "-s", "KILL", "svc/a", "svc"}, {}},
      {{"-C", "--timeout", "100", "KILL", "--wait=10000", "svc", "svc/a", "/svc"}, {}},
      {{"-C", "-s", "KILL", "--wait=10000", "svc/a", "svc", "svc/a"}, {}},
  };
  for (const invocation& i : invocations) {
    SCOPED_TRACE(testing::PrintToString(i.args));
    member m = start_member(own, "svc/a");
    const bool kills = std::find(i.args.begin(), i.args.end(), "KILL") != i.args.end();
    const run_result run = run_confined(own, i.args, {.timeout_ms = k_run_ms});
    EXPECT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, i.prints ? pid_line(m.pid()) : "");
    if (kills) {
      EXPECT_TRUE(killed_by(m.process.wait_exit(k_bound_ms), SIGKILL)) << "pid " << m.pid();
    } else {
      EXPECT_EQ(m.taken_since(), i.taken);
    }
  }
}

// The program inside a PID namespace of its own, below the confinement: the
// members are outside it, and cgroup.procs shows each as 0.
void in_a_pid_namespace_of_its_own() {
  if (::unshare(CLONE_NEWPID) != 0) {
    ::_exit(125);
  }
  const pid_t inside = ::fork();
  if (inside < 0) {
    ::_exit(125);
  }
  if (inside == 0) {
    // Its own /proc, in the mount namespace of the confinement.
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      ::_exit(125);
    }
    return;
  }
  int status = 0;
  while (::waitpid(inside, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

// A member this PID namespace cannot see has no number to print or to name
// as a survivor: said once, and a target of none but such is a failure.
TEST(cgroup_stop, members_outside_the_pid_namespace_are_said_not_listed) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("far");
  member m = start_member(own, "far");
  const std::string unlisted = warning("cgroup far: a member outside this PID namespace cannot be listed");
  const run_result listed =
      run_confined(own, {"-C", "-p", "far"}, {.timeout_ms = k_run_ms, .in_child = in_a_pid_namespace_of_its_own});
  EXPECT_EQ(listed.exit_code, 1) << describe(listed);
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err, unlisted);

  const run_result waited = run_confined(own, {"-C", "-p", "--wait=200", "far"},
                                         {.timeout_ms = k_run_ms, .in_child = in_a_pid_namespace_of_its_own});
  EXPECT_EQ(waited.exit_code, 124) << describe(waited);
  EXPECT_EQ(waited.out, "");
  EXPECT_EQ(waited.err, unlisted + warning("cgroup far still populated"));
  EXPECT_EQ(m.taken_since(), std::vector<int>{});
}

// A threaded cgroup lists no processes of its own: refused by name, with
// nothing frozen or written.
TEST(cgroup_stop, a_threaded_target_is_refused_and_nothing_is_written) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("dom");
  own.make("dom/threads");
  own.write("dom/threads", "cgroup.type", "threaded");
  member m = start_member(own, "dom");
  own.move_thread_in(m.pid(), "dom/threads");
  cgroup_file_watch watch(own, {"dom/cgroup.freeze", "dom/threads/cgroup.freeze", "dom/threads/cgroup.kill"},
                          IN_MODIFY);
  for (const std::string signal : {"USR1", "KILL"}) {
    const run_result run = run_confined(own, {"-C", "-s", signal, "dom/threads"}, {.timeout_ms = k_run_ms});
    EXPECT_EQ(run.exit_code, 1) << describe(run);
    EXPECT_EQ(run.err, warning("cgroup dom/threads is threaded: name the cgroup above it"));
  }
  EXPECT_EQ(watch.drain(), std::vector<std::string>{});
  EXPECT_EQ(m.taken_since(), std::vector<int>{});
}

// A delegated owner's stop of root's processes: the TERMs are refused, and
// said so, but the KILL through cgroup.kill ends the cgroup, which is what the
// stop asks: status 0, with --wait and without.
TEST(cgroup_stop, a_follow_up_that_ended_the_cgroup_counts_as_done) {
  SIGPOST_REQUIRE_SECOND_USER();
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "--wait" : "no --wait");
    test_cgroup own;
    const std::string del = own.make("del");
    for (const std::string file : {"", "/cgroup.procs", "/cgroup.freeze", "/cgroup.kill", "/cgroup.subtree_control",
                                   "/cgroup.threads"}) {
      ASSERT_EQ(::chown((del + file).c_str(), k_other_uid, k_other_uid), 0) << file << ": " << std::strerror(errno);
    }
    std::vector<member> roots;
    roots.push_back(start_member(own, "del"));
    roots.push_back(start_member(own, "del"));
    std::vector<std::string> args{"-C", "--verbose", "--timeout", "300", "KILL"};
    if (wait) {
      args.push_back("--wait=10000");
    }
    args.push_back("/del");
    const run_result run = run_confined(
        own, args, {.timeout_ms = k_run_ms, .in_child = become_other_user, .as_another_user = true});
    EXPECT_EQ(run.exit_code, 0) << describe(run);
    std::vector<std::string> sent{"timeout, sending signal 9 to cgroup /del\n"};
    std::vector<std::string> refused;
    for (const member& m : roots) {
      sent.push_back("sending signal 15 to pid " + pid_line(m.pid()));
      refused.push_back(warning("sending signal to pid " + std::to_string(m.pid()) +
                                " in cgroup /del failed: " + std::string(std::strerror(EPERM))));
    }
    EXPECT_EQ(sorted_lines(run.out), sorted(sent));
    EXPECT_EQ(sorted_lines(run.err), sorted(refused));
    for (member& m : roots) {
      EXPECT_TRUE(killed_by(m.process.wait_exit(k_bound_ms), SIGKILL)) << "pid " << m.pid();
    }
  }
}

// ---------------------------------------------------------------------------
// The frozen window.

// A child of the test blocked where the cgroup freezer cannot reach it: in
// the killable wait of a request to a FUSE file system whose INIT is never
// answered (the test holds the /dev/fuse descriptor and reads nothing). It
// mounts the file system in a mount namespace of its own, which goes with
// it, and blocks every signal, so that a signal of the stop is left pending
// rather than ending it. Closing the descriptor aborts the connection, which
// lets the request return; the child is ended and reaped however the test ends.
class unanswered_fuse_member {
 public:
  // Empty when one can be made here, else the reason to skip.
  static std::string unavailable() {
    if (::geteuid() != 0) {
      return "needs root: mounting a FUSE file system";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      return std::string("needs /dev/fuse: ") + std::strerror(errno);
    }
    return "";
  }

  // Forks it, moves it into sub of own and returns once it is blocked; else
  // error tells why not.
  unanswered_fuse_member(test_cgroup& own, const std::string& sub) {
    device_.reset(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    char folder[] = "/tmp/sigpost-fuse-XXXXXX";
    if (!device_ || ::mkdtemp(folder) == nullptr) {
      error = std::string("cannot open /dev/fuse or make a folder: ") + std::strerror(errno);
      return;
    }
    folder_ = folder;
    const std::string options =
        "fd=" + std::to_string(device_.get()) + ",rootmode=40000,user_id=0,group_id=0";
    const std::string file = folder_ + "/file";
    pipe_fds report = make_pipe();
    pipe_fds go = make_pipe();
    pid_ = ::fork();
    if (pid_ < 0) {
      error = std::string("fork: ") + std::strerror(errno);
      return;
    }
    if (pid_ == 0) {
      go.write.reset();
      char byte = 0;
      while (::read(go.read.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      sigset_t all;
      ::sigfillset(&all);
      ::sigprocmask(SIG_BLOCK, &all, nullptr);
      const char* step = "unshare";
      bool done = ::unshare(CLONE_NEWNS) == 0;
      done = done && (step = "making mounts private",
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
      done = done && (step = "mounting fuse",
                      ::mount("fuse", folder, "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0);
      if (!done) {
        const char* reason = std::strerror(errno);
        write_all(report.write.get(), step, std::strlen(step));
        write_all(report.write.get(), ": ", 2);
        write_all(report.write.get(), reason, std::strlen(reason));
        ::_exit(1);
      }
      ::close(device_.get());  // the test's copy alone keeps the connection
      write_all(report.write.get(), "m", 1);
      struct statx status {};
      ::statx(AT_FDCWD, file.c_str(), 0, STATX_BASIC_STATS, &status);
      ::_exit(0);
    }
    report.write.reset();
    go.read.reset();
    own.move_in(pid_, sub);
    write_all(go.write.get(), "g", 1);
    // "m", or why not and the end of the pipe, as the child exits.
    char first = 0;
    pollfd reported{report.read.get(), POLLIN, 0};
    if (::poll(&reported, 1, k_bound_ms) != 1 || ::read(report.read.get(), &first, 1) != 1) {
      error = "the child did not mount fuse";
      return;
    }
    if (first != 'm') {
      error = "cannot mount fuse: " + (first + read_to_end(report.read.get(), k_bound_ms));
      return;
    }
    // Asleep (D) in its statx, which no freeze reaches.
    const auto deadline = after_ms(k_bound_ms);
    while (!blocked_in_statx()) {
      if (ms_until(deadline) == 0) {
        error = "the child did not block in its stat";
        return;
      }
      const timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  unanswered_fuse_member(const unanswered_fuse_member&) = delete;
  unanswered_fuse_member& operator=(const unanswered_fuse_member&) = delete;
  ~unanswered_fuse_member() {
    device_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // the test's own child, not yet reaped
      if (!wait_child(pid_, k_bound_ms)) {
        ADD_FAILURE() << "the FUSE member " << pid_ << " did not end";
      }
    }
    if (!folder_.empty()) {
      ::rmdir(folder_.c_str());
    }
  }

  // The signals pending for its process, as /proc/PID/status shows them.
  std::uint64_t pending() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("ShdPnd:", 0) == 0) {
        return std::stoull(line.substr(7), nullptr, 16);
      }
    }
    return 0;
  }

  std::string error;

 private:
  bool blocked_in_statx() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t end = text.rfind(')');
    return end != std::string::npos && text.compare(end, 4, ") D ") == 0 &&
           blocked_system_call(pid_) == SYS_statx;
  }

  unique_fd device_;
  std::string folder_;
  pid_t pid_ = -1;
};

// With such a member the freeze never completes: the program says so within
// its bound, signals every member all the same and leaves the cgroup thawed.
TEST(cgroup_stop, a_member_that_cannot_be_frozen_is_signalled_with_a_warning) {
  const std::string missing = unanswered_fuse_member::unavailable();
  if (!missing.empty()) {
    GTEST_SKIP() << missing;
  }
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("stuck");
  member receiving = start_member(own, "stuck");
  const unanswered_fuse_member stuck(own, "stuck");
  ASSERT_EQ(stuck.error, "");

  const run_result run = run_confined(own, {"-C", "-s", "USR1", "/stuck"}, {.timeout_ms = k_bound_ms});
  EXPECT_FALSE(run.timed_out) << "the freeze was waited for without a bound";
  EXPECT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, frozen_message("/stuck")) << own.read("stuck", "cgroup.events");
  EXPECT_EQ(own.read("stuck", "cgroup.freeze"), "0\n");
  EXPECT_EQ(receiving.taken_since(), std::vector<int>{SIGUSR1});
  EXPECT_NE(stuck.pending() & (std::uint64_t{1} << (SIGUSR1 - 1)), 0U) << "the stuck member got no SIGUSR1";
}

// Nothing is printed inside the window: standard output is a pipe that is
// full from the start, which the test drains only once the cgroup has been
// thawed, and the verbose lines of its hundreds of members are more than
// stdio holds. A line written inside the window would hold the program there,
// with the cgroup frozen, until the bound.
TEST(cgroup_stop, a_full_output_waits_for_the_thaw) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  constexpr std::size_t k_members = 300;
  test_cgroup own;
  own.make("many");
  sleepers members(k_members);
  std::vector<std::string> lines;
  for (const pid_t pid : members.pids()) {
    own.move_in(pid, "many");
    lines.push_back("sending signal 18 to pid " + pid_line(pid));
  }
  full_pipe out = make_full_pipe();
  cgroup_file_watch watch(own, {"many/cgroup.freeze"}, IN_MODIFY);
  background_run run(own, sigpost_with({"--verbose", "-C", "-s", "CONT", "/many"}),
                     {.timeout_ms = k_run_ms, .in_child = stdout_to(out.ends.write.get())});
  ASSERT_TRUE(run.started());
  out.ends.write.reset();
  const bool thawed = thawed_by_a_write(watch, own, "many", k_bound_ms, run.pidfd());
  const std::string frozen_then = own.read("many", "cgroup.freeze");
  // Drained either way, so that a run held inside the window ends too.
  const std::string output = read_to_end(out.ends.read.get(), k_run_ms);
  const run_result result = run.finish();
  EXPECT_TRUE(thawed) << "no thaw while the output was full; cgroup.freeze read " << frozen_then;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << describe(result);
  // A freeze that took longer than its bound on a busy machine is said so.
  EXPECT_TRUE(result.err.empty() || result.err == frozen_message("/many")) << describe(result);
  ASSERT_GE(output.size(), out.filled);
  EXPECT_EQ(output.substr(0, out.filled), std::string(out.filled, k_filler));
  EXPECT_EQ(sorted_lines(output.substr(out.filled)), sorted(lines));
  EXPECT_EQ(own.read("many", "cgroup.freeze"), "0\n");
}

}  // namespace
