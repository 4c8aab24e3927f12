// SPDX-License-Identifier: GPL-2.0-or-later
// -C, the program stopping whole cgroups, end to end. Every run is confined
// (support/cgroup_run.h): it sees the test's own cgroup as the root of the
// only cgroup2 mount, and runs in that root itself, so the targets name
// child cgroups of the test, where the receivers were moved. The program is
// in the test's PID namespace: the numbers it prints are the receivers'.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include "support/cgroup_fixture.h"
#include "support/cgroup_forker.h"
#include "support/cgroup_run.h"
#include "support/harness.h"

namespace {

using namespace sigpost_test;

constexpr int k_bound_ms = 10000;
// A run that should end by itself; the harness SIGKILLs it after this.
constexpr int k_run_ms = 20000;

std::string warning(const std::string& text) {
  return "sigpost: " + text + "\n";
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line + "\n");
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string frozen_message(const std::string& target) {
  return warning("cgroup " + target + " cannot be frozen: members forked during the stop may escape");
}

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
      {point + "/busy/cgroup.procs", no_cgroup(point + "/busy/cgroup.procs"), {}},
      {"/busy", warning("no cgroup2 file system mounted"), {.remount = false}},
  };
  for (const failure& f : failures) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-C", "-s", "USR1"},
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

// ---------------------------------------------------------------------------
// With the other options.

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

TEST(cgroup_stop, a_bounded_wait_names_the_survivors_and_gives_124) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("stay");
  own.make("stay/below");
  std::vector<member> members;
  members.push_back(start_member(own, "stay"));
  members.push_back(start_member(own, "stay/below"));
  const std::vector<pid_t> pids{members[0].pid(), members[1].pid()};
  struct invocation {
    std::vector<std::string> args;
    std::vector<int> taken;
  };
  const invocation invocations[] = {
      {{"-C", "-s", "USR1", "--wait=200", "/stay"}, {SIGUSR1}},
      {{"-C", "-s", "USR1", "--timeout", "0", "USR2", "--wait=200", "stay"}, {SIGUSR1, SIGUSR2}},
  };
  for (const invocation& i : invocations) {
    SCOPED_TRACE(testing::PrintToString(i.args));
    const run_result run = run_confined(own, i.args, {.timeout_ms = k_run_ms});
    EXPECT_EQ(run.exit_code, 124) << describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(names_survivors(run.err, pids, i.args.back()));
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

}  // namespace
