// SPDX-License-Identifier: GPL-2.0-or-later
// The program with --tree, end to end: every test builds its processes in a
// PID namespace of its own, where the body is the first process (it reaps
// what is re-parented to it), runs the program against them, and reports
// what it saw through the string it returns. Each process reports itself on
// a pipe once it is ready; every wait is for such a report, a process
// descriptor or the program's end, each with a bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/harness.h"
#include "support/tree_processes.h"

namespace {

using sigpost_test::in_pid_namespace;
using sigpost_test::run_options;
using sigpost_test::run_result;
using sigpost_test::run_sigpost;
using namespace sigpost_test::tree_processes;
using clock_type = std::chrono::steady_clock;

// A signal of the test's own after the program's run, which every process of
// marked() reports: a process takes pending standard signals before real-time
// ones, and real-time ones lowest first, so a report of what the program sent
// comes before it.
int marker() {
  return SIGRTMIN + 10;
}

// What each of pids reported before the marker the body sends it now:
// "<word>" per report, in order, by pid.
std::optional<std::map<pid_t, std::string>> reported_before_marker(reports& from, const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    kill(pid, marker());
  }
  const auto seen = from.until(std::to_string(marker()), pids);
  if (!seen) {
    return std::nullopt;
  }
  std::map<pid_t, std::string> by_pid;
  for (const pid_t pid : pids) {
    by_pid[pid];
  }
  for (const auto& [word, pid] : *seen) {
    if (word != std::to_string(marker())) {
      by_pid[pid] += (by_pid[pid].empty() ? "" : " ") + word;
    }
  }
  return by_pid;
}

// ---------------------------------------------------------------------------
// Looking at processes from the body.

unsigned long long bit_of(int signo) {
  return 1ULL << (signo - 1);
}

// Waits, on their descriptors, until no process but the body and except is
// left; what is left after timeout_ms.
std::vector<pid_t> left_after(const std::vector<pid_t>& except, int timeout_ms = k_bound_ms) {
  const auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::vector<pid_t> left = running_processes(except);
    const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
    if (left.empty() || wait_ms <= 0) {
      return left;
    }
    std::vector<pollfd> waiting;
    for (const pid_t pid : left) {
      if (const int fd = open_pidfd(pid); fd >= 0) {
        waiting.push_back({fd, POLLIN, 0});
      }
    }
    // Any one ending, or a bounded pause where none could be opened (ended meanwhile).
    poll(waiting.data(), waiting.size(), waiting.empty() ? 1 : static_cast<int>(wait_ms));
    for (const pollfd& entry : waiting) {
      close(entry.fd);
    }
  }
}

std::string shown_run(const run_result& run) {
  return sigpost_test::describe(run) + (run.timed_out ? ", timed out" : "");
}

// ---------------------------------------------------------------------------
// The shapes that stopping by group or by a list of numbers loses, each
// emptied by the program with an escalation to KILL. Every process of a
// shape reports "dies" (it ends on TERM) or "stays" once it is ready.
// setsid_child and orphaned_grandchild come from support/tree_processes.

struct shape {
  const char* name;
  size_t reports;   // the reports it makes, the root's included
  bool keeps_forking;  // other processes take numbers while the program runs
  void (*build)();  // run in the root
};

void chain_three_deep() {
  spawn([] {
    spawn([] {
      spawn([] {
        ignore(SIGTERM);
        report("stays");
      });
      report("dies");
    });
    report("dies");
  });
  report("dies");
}

// A child that ignores TERM and forks a child every few milliseconds until
// the KILL; each of those waits to be signalled, so one the hold missed is
// still there at the end.
void forking_child() {
  spawn([] {
    ignore(SIGTERM);
    for (bool first = true;; first = false) {
      spawn([] { signal(SIGTERM, SIG_DFL); });
      if (first) {
        report("stays");
      }
      const timespec pause{0, 3'000'000};
      nanosleep(&pause, nullptr);
    }
  });
  report("dies");
}

constexpr shape k_shapes[] = {
    {"setsid_child", 2, false, setsid_child},
    {"chain_three_deep", 4, false, chain_three_deep},
    {"forking_child", 2, true, forking_child},
    {"orphaned_grandchild", 3, false, orphaned_grandchild},
};

// How the program is run against a shape.
struct stop_mode {
  const char* name;
  std::vector<std::string> wait;  // the --wait option, or none
  unsigned descriptors;           // the open-file limit of the run, 0 to leave it
};

const stop_mode k_stop_modes[] = {
    {"wait", {"--wait=5000"}, 0},
    {"no_wait", {}, 0},
    // Beyond its descriptors every member is known by number and start time.
    {"wait_by_number", {"--wait=5000"}, 20},
};

struct shape_case {
  shape form;
  stop_mode mode;
};

std::vector<shape_case> shape_cases() {
  std::vector<shape_case> cases;
  for (const stop_mode& mode : k_stop_modes) {
    for (const shape& form : k_shapes) {
      cases.push_back({form, mode});
    }
  }
  return cases;
}

void PrintTo(const shape_case& c, std::ostream* os) {
  *os << c.form.name << "_" << c.mode.name;
}

class tree_stop_shapes : public testing::TestWithParam<shape_case> {};

// The root's parent and sibling block every signal, so that anything sent to
// them shows pending. The root's first child ("doomed") ignores TERM: once the
// first step's lines are out, the body holds the program (its own child),
// ends the doomed member itself and has the parent fork a newcomer given its
// number, then continues the program, which knew that number as a member's.
// The program empties the shape and reaches none of the three.
TEST_P(tree_stop_shapes, kill_escalation_leaves_nothing_and_spares_the_rest) {
  SIGPOST_REQUIRE_NAMESPACES();
  const shape_case c = GetParam();
  const std::optional<std::string> seen = in_pid_namespace([&c]() -> std::string {
    reports from;
    const int go = spawn_among_bystanders([&c] {
      spawn([] {
        ignore(SIGTERM);
        report("doomed");
      });
      c.form.build();
    });
    if (go < 0) {
      return "pipe";
    }
    const auto ready = from.take(c.form.reports + 3);
    if (!ready) {
      return "the processes did not report ready";
    }
    const pid_t parent = ready->find("parent")->second;
    const pid_t sibling = ready->find("sibling")->second;
    const pid_t doomed = ready->find("doomed")->second;
    const pid_t root = std::stoi(status_field(doomed, "PPid"));

    std::vector<std::string> args{"--tree", "--verbose", "--timeout", "300", "KILL"};
    args.insert(args.end(), c.mode.wait.begin(), c.mode.wait.end());
    args.push_back(std::to_string(root));
    run_options options;
    if (c.mode.descriptors != 0) {
      options.in_child = [&c] { sigpost_test::limit_descriptors(c.mode.descriptors); };
    }
    std::string faults;
    bool asked = false;
    pid_t newcomer = 0;
    const int root_fd = open_pidfd(root);
    options.while_running = [&](pid_t program, const run_result& so_far) {
      if (asked || so_far.out.empty()) {
        return;
      }
      asked = true;
      kill(program, SIGSTOP);
      siginfo_t info{};
      waitid(P_PID, static_cast<id_t>(program), &info, WSTOPPED | WEXITED | WNOWAIT);
      // Once the root has ended, the doomed member is the body's child.
      kill(doomed, SIGKILL);
      if (!wait_ended({root_fd}) || !sigpost_test::wait_child(doomed, k_bound_ms)) {
        faults += "the doomed member was not reaped\n";
      } else if (const std::string refused = next_pid_is(doomed); !refused.empty()) {
        faults += refused + "\n";
      } else {
        [[maybe_unused]] const ssize_t written = write(go, "n", 1);
        const auto line = from.next();
        if (!line || line->first != "newcomer") {
          faults += "no newcomer reported\n";
        } else {
          newcomer = line->second;
        }
      }
      kill(program, SIGCONT);
    };
    const run_result run = run_sigpost(args, options);
    if (run.exit_code != 0 || !run.err.empty() || !asked) {
      faults += "the run gave " + shown_run(run) + "\n";
    }
    if (newcomer != 0 && newcomer != doomed && !c.form.keeps_forking) {
      faults += "the newcomer took " + std::to_string(newcomer) + ", not " + std::to_string(doomed) + "\n";
    }
    // With --wait every member has ended by now; without it the KILL is on its way.
    const std::vector<pid_t> left = c.mode.wait.empty() ? left_after({parent, sibling, newcomer})
                                                        : running_processes({parent, sibling, newcomer});
    if (!left.empty()) {
      faults += "still running: " + numbers(left) + "\n";
    }
    for (const auto& [name, pid] : {std::pair{"parent", parent}, {"sibling", sibling}, {"newcomer", newcomer}}) {
      if (pid == 0) {
        continue;
      }
      faults += reached(name, pid);
    }
    return faults;
  });
  ASSERT_TRUE(seen) << "the namespace run failed";
  EXPECT_EQ(*seen, "");
}

INSTANTIATE_TEST_SUITE_P(tree_stop, tree_stop_shapes, testing::ValuesIn(shape_cases()),
                         [](const testing::TestParamInfo<shape_case>& param_info) {
                           return std::string(param_info.param.form.name) + "_" + param_info.param.mode.name;
                         });


// ---------------------------------------------------------------------------
// Runs that stop nothing: the listing, and signal 0.

// The family of support/tree_processes, where every one reports a SIGCONT it
// takes, and the marker.
void catching_family() {
  catch_signals({SIGCONT, marker()});
  family();
}

struct quiet_case {
  const char* name;
  std::vector<std::string> args;   // "@X" stands for the number of X
  std::vector<std::string> order;  // the members a line is printed for, in order
  const char* line;                // what precedes each number on its line
};

const quiet_case k_quiet_cases[] = {
    // Breadth first, in the order of R's threads and of each one's children.
    {"pids", {"-p", "--tree", "@R"}, {"R", "A", "B", "C", "A1", "B1", "B2"}, ""},
    // A root below another root is one member, listed once.
    {"pids_root_below_a_root_after_it", {"-p", "--tree", "@R", "@B"}, {"R", "A", "B", "C", "A1", "B1", "B2"}, ""},
    {"pids_root_below_a_root_before_it", {"-p", "-T", "@B", "@R"}, {"B", "B1", "B2", "R", "A", "C", "A1"}, ""},
    {"signal_0", {"--tree", "-s", "0", "@R"}, {}, ""},
    {"signal_0_verbose",
     {"--tree", "-s", "0", "--verbose", "@R"},
     {"R", "A", "B", "C", "A1", "B1", "B2"},
     "sending signal 0 to pid "},
};

void PrintTo(const quiet_case& c, std::ostream* os) {
  *os << c.name;
}

class tree_stop_quiet : public testing::TestWithParam<quiet_case> {};

TEST_P(tree_stop_quiet, prints_each_member_once_and_stops_nothing) {
  SIGPOST_REQUIRE_NAMESPACES();
  const quiet_case c = GetParam();
  const std::optional<std::string> seen = in_pid_namespace([&c]() -> std::string {
    reports from;
    spawn(catching_family);
    const auto ready = from.take(7);
    if (!ready) {
      return "the tree did not report ready";
    }
    std::map<std::string, pid_t> pid_of;
    std::vector<pid_t> pids;
    for (const auto& [name, pid] : *ready) {
      pid_of[name] = pid;
      pids.push_back(pid);
    }
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
      args.push_back(arg[0] == '@' ? std::to_string(pid_of.at(arg.substr(1))) : arg);
    }
    std::string expected;
    for (const std::string& name : c.order) {
      expected += c.line + std::to_string(pid_of.at(name)) + "\n";
    }
    const run_result run = run_sigpost(args);
    std::string faults;
    if (run.exit_code != 0 || run.out != expected || !run.err.empty()) {
      faults += "the run gave " + shown_run(run) + ", not out " + testing::PrintToString(expected) + "\n";
    }
    const auto before_marker = reported_before_marker(from, pids);
    if (!before_marker) {
      return faults + "the marker did not come back from every member\n";
    }
    for (const auto& [pid, words] : *before_marker) {
      if (!words.empty() || state_of(pid) == 'T') {
        faults += "pid " + std::to_string(pid) + " took " + words + ", state " + std::string(1, state_of(pid)) + "\n";
      }
    }
    return faults;
  });
  ASSERT_TRUE(seen) << "the namespace run failed";
  EXPECT_EQ(*seen, "");
}

INSTANTIATE_TEST_SUITE_P(tree_stop, tree_stop_quiet, testing::ValuesIn(k_quiet_cases),
                         [](const testing::TestParamInfo<quiet_case>& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------
// A name whose matches are a parent and its child: one member, one send a
// step. The child's number is below or above its parent's, so that either is
// found first.

struct twin_case {
  const char* name;
  pid_t child;  // the number the child takes; the parent has 400
  bool wait;    // --wait=400, which they outlast: both steps go to the whole tree at once
};

constexpr twin_case k_twin_cases[] = {
    {"child_found_first", 300, false},
    {"parent_found_first", 500, false},
    {"child_found_first_wait", 300, true},
    {"parent_found_first_wait", 500, true},
};

void PrintTo(const twin_case& c, std::ostream* os) {
  *os << c.name;
}

class tree_stop_names : public testing::TestWithParam<twin_case> {};

TEST_P(tree_stop_names, a_match_below_a_match_takes_one_send_a_step) {
  SIGPOST_REQUIRE_NAMESPACES();
  const twin_case c = GetParam();
  const std::string name = sigpost_test::unique_name("twin");
  const std::optional<std::string> seen = in_pid_namespace([&c, &name]() -> std::string {
    reports from;
    if (const std::string refused = next_pid_is(400); !refused.empty()) {
      return refused;
    }
    const int first = SIGRTMIN + 1, second = SIGRTMIN + 2;
    spawn([&c, &name, first, second] {
      prctl(PR_SET_NAME, name.c_str());
      catch_signals({first, second, marker()});
      if (!next_pid_is(c.child).empty()) {
        return;
      }
      spawn([] {
        spawn([] {
          prctl(PR_SET_NAME, "grandchild");
          report("grandchild");
        });
        report("child");
      });
      report("parent");
    });
    const auto ready = from.take(3);
    if (!ready) {
      return "the tree did not report ready";
    }
    std::vector<pid_t> pids;
    for (const auto& entry : *ready) {
      pids.push_back(entry.second);
    }
    if (ready->find("parent")->second != 400 || ready->find("child")->second != c.child) {
      return "the numbers were not given as asked";
    }
    std::vector<std::string> args{"--tree", "--verbose", "-s", "RTMIN+1", "--timeout", "200", "RTMIN+2"};
    if (c.wait) {
      args.push_back("--wait=400");
    }
    args.push_back(name);
    const run_result run = run_sigpost(args);
    std::string faults;
    if (run.exit_code != (c.wait ? 124 : 0)) {
      faults += "the run gave " + shown_run(run) + "\n";
    }
    for (const pid_t pid : pids) {
      const std::string number = std::to_string(pid);
      for (const std::string& line :
           {"\nsending signal " + std::to_string(first) + " to pid " + number + "\n",
            "\ntimeout, sending signal " + std::to_string(second) + " to pid " + number + "\n"}) {
        const std::string out = "\n" + run.out;
        size_t count = 0;
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
          ++count;
        }
        if (count != 1) {
          faults += "printed " + std::to_string(count) + " times:" + line;
        }
      }
      const std::string survivor = "sigpost: pid " + number + " still running\n";
      if ((run.err.find(survivor) != std::string::npos) != c.wait) {
        faults += "err " + run.err + "\n";
      }
    }
    const auto before_marker = reported_before_marker(from, pids);
    if (!before_marker) {
      return faults + "the marker did not come back from every member\n";
    }
    const std::string both = std::to_string(first) + " " + std::to_string(second);
    for (const auto& [pid, words] : *before_marker) {
      if (words != both) {
        faults += "pid " + std::to_string(pid) + " took " + words + "\n";
      }
    }
    return faults;
  });
  ASSERT_TRUE(seen) << "the namespace run failed";
  EXPECT_EQ(*seen, "");
}

INSTANTIATE_TEST_SUITE_P(tree_stop, tree_stop_names, testing::ValuesIn(k_twin_cases),
                         [](const testing::TestParamInfo<twin_case>& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------
// Members the run does not hold.

// The root ignores TERM; its child stopped itself before the run. The child
// stays stopped through both steps, warned about once, with the TERM pending,
// and acts on it once continued.
TEST(tree_stop, a_member_stopped_before_stays_stopped_and_is_warned_once) {
  SIGPOST_REQUIRE_NAMESPACES();
  const std::optional<std::string> seen = in_pid_namespace([]() -> std::string {
    reports from;
    const pid_t root = spawn([] {
      ignore(SIGTERM);
      const pid_t stopped = fork();
      if (stopped == 0) {
        signal(SIGTERM, SIG_DFL);
        raise(SIGSTOP);
        _exit(0);
      }
      siginfo_t info{};
      waitid(P_PID, static_cast<id_t>(stopped), &info, WSTOPPED | WNOWAIT);
      report("stopped", stopped);
    });
    const auto ready = from.next();
    if (!ready || ready->first != "stopped") {
      return "the member did not stop";
    }
    const pid_t stopped = ready->second;
    const int stopped_fd = open_pidfd(stopped);
    const run_result run = run_sigpost({"--tree", "-s", "TERM", "--timeout", "200", "TERM", std::to_string(root)});
    std::string faults;
    const std::string warned =
        "sigpost: pid " + std::to_string(stopped) + " was stopped before this run: it acts on the signal once continued\n";
    if (run.exit_code != 0 || run.err != warned) {
      faults += "the run gave " + shown_run(run) + "\n";
    }
    if (state_of(stopped) != 'T' || (pending_of(stopped) & bit_of(SIGTERM)) == 0) {
      faults += "the member is in state " + std::string(1, state_of(stopped)) + " without TERM pending\n";
    }
    kill(stopped, SIGCONT);
    if (!wait_ended({stopped_fd})) {
      faults += "the member did not end on the TERM once continued\n";
    }
    if (state_of(root) == '\0' || state_of(root) == 'T') {
      faults += "the root is in state " + std::string(1, state_of(root)) + "\n";
    }
    return faults;
  });
  ASSERT_TRUE(seen) << "the namespace run failed";
  EXPECT_EQ(*seen, "");
}

// The program run by M, R's child, with R as its target: R and M are
// signalled and never stopped, the warning comes once, the rest of the tree
// (S, R's other child) is held, and the program is no member of the tree.
TEST(tree_stop, sigpost_inside_the_tree_warns_and_never_stops_itself_or_its_ancestors) {
  SIGPOST_REQUIRE_NAMESPACES();
  const std::optional<std::string> seen = in_pid_namespace([]() -> std::string {
    reports from;
    int result[2];
    int go[2];
    if (pipe(result) != 0 || pipe(go) != 0) {
      return "pipe";
    }
    const pid_t root = spawn([&result, &go] {
      catch_signals({SIGTERM, marker()});
      // A child stopped or continued: reported as "held <child>".
      struct sigaction action {};
      action.sa_sigaction = [](int, siginfo_t* info, void*) {
        if (info->si_code == CLD_STOPPED || info->si_code == CLD_CONTINUED) {
          report("held", info->si_pid);
        }
      };
      action.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&action.sa_mask);
      sigaction(SIGCHLD, &action, nullptr);
      spawn([&result] {
        close(result[1]);
        catch_signals({SIGCONT});
        report("S");
      });
      const pid_t target = getpid();
      spawn([&result, &go, target] {
        report("M");
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) {
          return;
        }
        const run_result run = run_sigpost({"--tree", std::to_string(target)}, run_options{.timeout_ms = k_bound_ms});
        const std::string text = std::to_string(run.exit_code) + " " + std::to_string(run.term_signal) + " " +
                                 (run.timed_out ? "timed_out" : "ended") + "\n" + run.out + "\n" + run.err;
        sigpost_test::write_all(result[1], text.data(), text.size());
        close(result[1]);
      });
      close(result[1]);
    });
    close(result[1]);
    const auto ready = from.take(2);
    if (!ready) {
      return "S and M did not report ready";
    }
    const pid_t sibling = ready->find("S")->second;
    const pid_t middle = ready->find("M")->second;
    [[maybe_unused]] const ssize_t written = write(go[1], "g", 1);
    const std::string text = sigpost_test::read_to_end(result[0], k_bound_ms + 5000);
    std::string faults;
    const std::string expected = "0 0 ended\n\nsigpost: sigpost runs inside the tree of " + std::to_string(root) + "\n";
    if (text != expected) {
      faults += "the run inside gave " + testing::PrintToString(text) + "\n";
    }
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(root), &info, WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      faults += "the root was stopped\n";
    }
    const auto took = reported_before_marker(from, {root, middle, sibling});
    if (!took) {
      return faults + "the marker did not come back\n";
    }
    // The held S takes TERM and then SIGCONT (pending standard signals go lowest first).
    const std::map<pid_t, std::string> expected_took{
        {root, "15"}, {middle, "15"}, {sibling, "15 18 held"}};
    std::map<pid_t, std::string> sorted_took;
    for (auto [pid, words] : *took) {
      std::istringstream split(words);
      std::vector<std::string> each{std::istream_iterator<std::string>(split), {}};
      std::sort(each.begin(), each.end());
      each.erase(std::unique(each.begin(), each.end()), each.end());
      std::string joined;
      for (const std::string& word : each) {
        joined += (joined.empty() ? "" : " ") + word;
      }
      sorted_took[pid] = joined;
    }
    if (sorted_took != expected_took) {
      for (const auto& [pid, words] : sorted_took) {
        faults += "pid " + std::to_string(pid) + " took " + words + "\n";
      }
    }
    return faults;
  });
  ASSERT_TRUE(seen) << "the namespace run failed";
  EXPECT_EQ(*seen, "");
}

// A member of another user, root's, between two of the caller's: it cannot
// be stopped, which is warned about once, its sends fail, and its child is
// still found through it and ended.
TEST(tree_stop, a_member_of_another_user_is_warned_about_and_walked_through) {
  SIGPOST_REQUIRE_NAMESPACES();
  SIGPOST_REQUIRE_SECOND_USER();
  const std::optional<std::string> seen = in_pid_namespace([]() -> std::string {
    reports from;
    const auto members = spawn_split_user_tree(from);
    if (!members) {
      return "the tree did not report ready";
    }
    const pid_t root = members->root, child = members->child;
    run_options options;
    options.in_child = sigpost_test::become_other_user;
    options.as_another_user = true;
    const run_result run =
        run_sigpost({"--tree", "-s", "TERM", "--timeout", "200", "TERM", std::to_string(root)}, options);
    std::string faults;
    const std::string refused = "sigpost: sending signal to pid " + std::to_string(child) + " in the tree of " +
                                std::to_string(root) + " failed: Operation not permitted\n";
    const std::string expected = "sigpost: pid " + std::to_string(child) +
                                 " cannot be stopped: processes it starts may escape\n" + refused + refused;
    if (run.exit_code != 64 || run.err != expected) {
      faults += "the run gave " + shown_run(run) + "\n";
    }
    return faults + split_user_tree_faults(*members);
  });
  ASSERT_TRUE(seen) << "the namespace run failed";
  EXPECT_EQ(*seen, "");
}

// ---------------------------------------------------------------------------
// A survivor of --wait=<ms>: R ends on TERM, its child C ignores it.

struct survivor_case {
  const char* name;
  std::vector<std::string> args;  // the root's number follows
};

const survivor_case k_survivor_cases[] = {
    {"first_step", {"--tree", "--wait=300"}},
    {"after_a_timeout_step", {"--tree", "--timeout", "100", "TERM", "--wait=400"}},
};

void PrintTo(const survivor_case& c, std::ostream* os) {
  *os << c.name;
}

class tree_stop_survivors : public testing::TestWithParam<survivor_case> {};

TEST_P(tree_stop_survivors, give_124_and_are_named_and_left_running) {
  SIGPOST_REQUIRE_NAMESPACES();
  const survivor_case c = GetParam();
  const std::optional<std::string> seen = in_pid_namespace([&c]() -> std::string {
    reports from;
    const pid_t root = spawn([] {
      spawn([] {
        ignore(SIGTERM);
        report("child");
      });
    });
    const auto ready = from.next();
    if (!ready) {
      return "the tree did not report ready";
    }
    const pid_t child = ready->second;
    std::vector<std::string> args = c.args;
    args.push_back(std::to_string(root));
    const run_result run = run_sigpost(args);
    std::string faults;
    if (run.exit_code != 124 || run.err != "sigpost: pid " + std::to_string(child) + " still running\n" ||
        !run.out.empty()) {
      faults += "the run gave " + shown_run(run) + "\n";
    }
    if (state_of(root) != 'Z' && state_of(root) != '\0') {
      faults += "the root is in state " + std::string(1, state_of(root)) + "\n";
    }
    if (state_of(child) == '\0' || state_of(child) == 'T' || state_of(child) == 'Z') {
      faults += "the survivor is in state " + std::string(1, state_of(child)) + "\n";
    }
    return faults;
  });
  ASSERT_TRUE(seen) << "the namespace run failed";
  EXPECT_EQ(*seen, "");
}

INSTANTIATE_TEST_SUITE_P(tree_stop, tree_stop_survivors, testing::ValuesIn(k_survivor_cases),
                         [](const testing::TestParamInfo<survivor_case>& param_info) {
                           return param_info.param.name;
                         });

// ---------------------------------------------------------------------------
// Targets that are no single process, and -C: refused before anything is
// sent. "@G" stands for the receiver's number, which leads a group of its own.

struct refusal_case {
  const char* name;
  std::vector<std::string> args;
  const char* message;  // after "sigpost: "
};

const refusal_case k_refusal_cases[] = {
    {"all", {"-T", "--", "-1"}, "--tree cannot be used with target -1: not a single process"},
    {"own_group", {"-T", "0"}, "--tree cannot be used with target 0: not a single process"},
    {"group", {"--tree", "--", "-@G"}, "--tree cannot be used with target -@G: not a single process"},
    {"group_after_a_process", {"--tree", "--", "@G", "-@G"}, "--tree cannot be used with target -@G: not a single process"},
    {"cgroup", {"-T", "-C", "x", "@G"}, "--tree and --cgroup are mutually exclusive"},
    {"cgroup_first", {"--cgroup", "--tree", "x"}, "--tree and --cgroup are mutually exclusive"},
};

void PrintTo(const refusal_case& c, std::ostream* os) {
  *os << c.name;
}

class tree_stop_refused : public testing::TestWithParam<refusal_case> {};

TEST_P(tree_stop_refused, with_status_1_and_nothing_sent) {
  SIGPOST_REQUIRE_NAMESPACES();
  const refusal_case c = GetParam();
  const std::optional<std::string> seen = in_pid_namespace([&c]() -> std::string {
    sigpost_test::receiver target = sigpost_test::start_receiver({.own_group = true});
    const std::string group = std::to_string(target.pid());
    const auto filled = [&group](std::string text) {
      for (size_t at; (at = text.find("@G")) != std::string::npos;) {
        text.replace(at, 2, group);
      }
      return text;
    };
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
      args.push_back(filled(arg));
    }
    const run_result run = run_sigpost(args);
    std::string faults;
    if (run.exit_code != 1 || run.err != "sigpost: " + filled(c.message) + "\n" || !run.out.empty()) {
      faults += "the run gave " + shown_run(run) + "\n";
    }
    if (const auto got = target.received_so_far(); !got.empty()) {
      faults += "the receiver took " + testing::PrintToString(sigpost_test::signals_of(got)) + "\n";
    }
    return faults;
  });
  ASSERT_TRUE(seen) << "the namespace run failed";
  EXPECT_EQ(*seen, "");
}

INSTANTIATE_TEST_SUITE_P(tree_stop, tree_stop_refused, testing::ValuesIn(k_refusal_cases),
                         [](const testing::TestParamInfo<refusal_case>& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------
// --verbose, and every other line, comes once the tree runs again: the
// program's output and diagnostics go to a full pipe that C, a member,
// drains only once it is continued. A line written while the tree is held
// would wait for C forever.

TEST(tree_stop, verbose_lines_come_after_the_tree_is_continued) {
  SIGPOST_REQUIRE_NAMESPACES();
  const std::optional<std::string> seen = in_pid_namespace([]() -> std::string {
    reports from;
    sigpost_test::full_pipe output = sigpost_test::make_full_pipe();
    sigpost_test::pipe_fds forwarded = sigpost_test::make_pipe();
    const pid_t root = spawn([&output, &forwarded] {
      ignore(SIGTERM);
      output.ends.write.reset();
      forwarded.read.reset();
      spawn([&output, &forwarded] {
        sigset_t cont;
        sigemptyset(&cont);
        sigaddset(&cont, SIGCONT);
        sigprocmask(SIG_BLOCK, &cont, nullptr);
        report("reader");
        // The first SIGCONT it takes is the one that continues it.
        siginfo_t info{};
        sigwaitinfo(&cont, &info);
        char buffer[4096];
        for (ssize_t got; (got = read(output.ends.read.get(), buffer, sizeof buffer)) > 0;) {
          sigpost_test::write_all(forwarded.write.get(), buffer, static_cast<size_t>(got));
        }
        _exit(0);
      });
      output.ends.read.reset();
      forwarded.write.reset();
    });
    output.ends.read.reset();
    forwarded.write.reset();
    const auto ready = from.next();
    if (!ready) {
      return "the reader did not report ready";
    }
    const pid_t reader = ready->second;
    run_options options;
    options.out = sigpost_test::stdout_mode::closed;
    const int into = output.ends.write.get();
    options.in_child = [into] {
      dup2(into, STDOUT_FILENO);
      dup2(into, STDERR_FILENO);
    };
    options.timeout_ms = k_bound_ms;
    const run_result run = run_sigpost({"--tree", "--verbose", "--timeout", "200", "TERM", std::to_string(root)}, options);
    output.ends.write.reset();
    std::string text = sigpost_test::read_to_end(forwarded.read.get(), k_bound_ms);
    std::erase(text, sigpost_test::k_filler);
    std::string expected;
    for (const char* prefix : {"sending signal 15 to pid ", "timeout, sending signal 15 to pid "}) {
      for (const pid_t pid : {root, reader}) {
        expected += prefix + std::to_string(pid) + "\n";
      }
    }
    std::string faults;
    if (run.exit_code != 0 || run.timed_out) {
      faults += "the run gave " + shown_run(run) + "\n";
    }
    if (text != expected) {
      faults += "the output was " + testing::PrintToString(text) + "\n";
    }
    return faults;
  });
  ASSERT_TRUE(seen) << "the namespace run failed";
  EXPECT_EQ(*seen, "");
}
}  // namespace
