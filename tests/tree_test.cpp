// SPDX-License-Identifier: GPL-2.0-or-later
// A process tree held still while it is signalled: every test builds its
// tree inside a PID namespace of its own, where the body is the first
// process (it reaps whatever is re-parented to it), calls the tree's steps
// itself, and reports what it saw through the string it returns. Every
// process of a tree reports itself on a pipe once it is ready; waits are for
// those reports and for process descriptors, each with a bound.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "process/process_ref.h"
#include "process/tree/hold.h"
#include "process/tree/notes.h"
#include "process/tree/tree.h"
#include "process/tree/walk.h"
#include "support/harness.h"
#include "support/tree_processes.h"

namespace {

namespace tree = sigpost::process::tree;
using sigpost::process::process_ref;
using sigpost_test::in_pid_namespace;
using namespace sigpost_test::tree_processes;
using clock_type = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Looking at processes from the body.

// Waits until every member of t has ended, on the descriptors of those alive.
bool wait_tree_ended(tree::process_tree& t) {
  const auto until = clock_type::now() + std::chrono::milliseconds(k_bound_ms);
  while (!tree::all_ended(t)) {
    std::vector<int> opened;
    for (size_t i = 0; i < t.members.size(); ++i) {
      if (!t.members[i].ended) {
        opened.push_back(t.members[i].pidfd ? dup(t.members[i].pidfd.get()) : open_pidfd(t.members[i].pid));
      }
    }
    std::erase(opened, -1);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
    const bool ended = left > 0 && wait_ended(opened, static_cast<int>(left));
    for (const int fd : opened) {
      close(fd);
    }
    if (!ended) {
      return false;
    }
  }
  return true;
}

// Adds pid as a root of t, as the program finds a target: descriptor first,
// start time read while it is open.
tree::root_added add_root(tree::process_tree& t, pid_t pid, const char* target) {
  process_ref root;
  root.pid = pid;
  if (sigpost::process::process_ref_open(root) != 0 || !sigpost::process::process_ref_remember(root, "/proc")) {
    return tree::root_added::ended;
  }
  return tree::add_root(t, std::move(root), target);
}

tree::step_tally step(tree::process_tree& t, int signal, tree::notes& out) {
  tree::step_tally tally;
  tree::run_step(t, {signal, nullptr, false}, out, tally);
  return tally;
}

// How the tree of a test is read: the parent through the descriptor or from
// the stat file, and every member with a descriptor or none beyond the root's.
struct reading {
  const char* name;
  tree::parent_source parents;
  bool descriptors;
};

constexpr reading k_readings[] = {
    {"pidfd_info", tree::parent_source::pidfd_info, true},
    {"stat_file", tree::parent_source::stat_file, true},
    {"pidfd_info_numbers", tree::parent_source::pidfd_info, false},
    {"stat_file_numbers", tree::parent_source::stat_file, false},
};

void read_as(tree::process_tree& t, const reading& how) {
  t.parents = how.parents;
  if (!how.descriptors) {
    t.budget.limit = 0;  // no descriptor kept, the limit never raised
    t.budget.raised = true;
  }
}

// ---------------------------------------------------------------------------
// The shapes a tree takes where stopping it by group or by a list of numbers
// loses processes. Each is built below the root; every process reports "dies"
// or "stays" (it ignores TERM) once it is ready. setsid_child and
// orphaned_grandchild come from support/tree_processes.

struct shape {
  const char* name;
  size_t reports;  // the reports it makes, the root's included
  void (*build)();
};

void chain_three_deep() {
  spawn([] {
    spawn([] {
      spawn([] { report("dies"); });
      report("dies");
    });
    report("dies");
  });
  report("dies");
}

// Four children that fork back to back, through the TERM step and until the
// KILL step, which must hold them too. Each fork copies the page tables of
// the memory its parent holds, which takes about half a millisecond, so that
// a stop often finds one in the middle of it: the new child appears after the
// stop was sent. Every leaf waits to be signalled: one the hold missed is
// still there at the end.
void forking_children() {
  for (int forker = 0; forker < 4; ++forker) {
    spawn([] {
      ignore(SIGTERM);
      constexpr size_t k_held = size_t{8} << 20;
      void* memory = mmap(nullptr, k_held, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory != MAP_FAILED) {
        memset(memory, 1, k_held);
      }
      for (bool first = true;; first = false) {
        spawn([memory] {
          signal(SIGTERM, SIG_DFL);
          if (memory != MAP_FAILED) {
            munmap(memory, k_held);
          }
        });
        if (first) {
          report("stays");
        }
      }
    });
  }
  report("dies");
}

constexpr shape k_shapes[] = {
    {"setsid_child", 2, setsid_child},
    {"chain_three_deep", 4, chain_three_deep},
    {"forking_children", 5, forking_children},
    {"orphaned_grandchild", 3, orphaned_grandchild},
};

struct shape_case {
  shape form;
  reading how;
};

std::vector<shape_case> shape_cases() {
  std::vector<shape_case> cases;
  for (const reading& how : k_readings) {
    for (const shape& form : k_shapes) {
      cases.push_back({form, how});
    }
  }
  return cases;
}

class tree_shapes : public testing::TestWithParam<shape_case> {};

// A step of TERM held still, then a KILL step once what dies on TERM has
// died: nothing of the tree is left, forks during the hold and members
// re-parented away from it included.
TEST_P(tree_shapes, term_then_kill_leaves_nothing) {
  SIGPOST_REQUIRE_NAMESPACES();
  const shape_case c = GetParam();
  const std::optional<std::string> seen = in_pid_namespace([&c]() -> std::string {
    reports from;
    const pid_t root = spawn(c.form.build);
    const auto ready = from.take(c.form.reports);
    if (!ready) {
      return "the tree did not report ready";
    }
    std::vector<int> dying;
    for (const auto& [word, pid] : *ready) {
      if (word == "dies") {
        dying.push_back(open_pidfd(pid));
      }
    }
    tree::process_tree t;
    read_as(t, c.how);
    if (add_root(t, root, "ROOT") != tree::root_added::added) {
      return "the root could not be added";
    }
    tree::notes out;
    const tree::step_tally term = step(t, SIGTERM, out);
    std::string faults;
    if (!term.closed) {
      faults += "the TERM step did not close the tree\n";
    }
    if (term.continued != term.stopped || out.added.size() != term.sent) {
      faults += "the TERM step stopped " + std::to_string(term.stopped) + ", continued " +
                std::to_string(term.continued) + ", noted " + std::to_string(out.added.size()) + " for " +
                std::to_string(term.sent) + " sends\n";
    }
    if (!wait_ended(dying)) {
      return faults + "what dies on TERM did not end\n";
    }
    tree::notes later;
    step(t, SIGKILL, later);
    if (!wait_tree_ended(t)) {
      return faults + "the members did not end after KILL\n";
    }
    if (const std::vector<pid_t> left = running_processes(); !left.empty()) {
      faults += "still running: " + numbers(left) + " of " + std::to_string(t.members.size()) + " members\n";
    }
    return faults;
  });
  ASSERT_TRUE(seen) << "the namespace run failed";
  EXPECT_EQ(*seen, "");
}

INSTANTIATE_TEST_SUITE_P(tree_hold, tree_shapes, testing::ValuesIn(shape_cases()),
                         [](const testing::TestParamInfo<shape_case>& param_info) {
                           return std::string(param_info.param.form.name) + "_" + param_info.param.how.name;
                         });

// ---------------------------------------------------------------------------
// Who is never a member: the root's parent, its sibling, and a process given
// the number of a member that ended.

class tree_strangers : public testing::TestWithParam<reading> {};

// The root's parent and sibling block every signal, so that anything sent to
// them shows pending; the newcomer, the parent's child, takes the number of
// the root's child after it ended, so that a children file read before that
// end would name it. Neither the check of that stale number nor the steps
// after it may reach any of them.
TEST_P(tree_strangers, root_parent_sibling_and_reused_number_are_never_signalled) {
  SIGPOST_REQUIRE_NAMESPACES();
  const reading how = GetParam();
  const std::optional<std::string> seen = in_pid_namespace([&how]() -> std::string {
    reports from;
    const int go = spawn_among_bystanders([] {
      const pid_t child = spawn([] { report("child"); });
      report("root");
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      report("reaped", child);
    });
    if (go < 0) {
      return "pipe";
    }
    const auto ready = from.take(4);
    if (!ready) {
      return "the processes did not report ready";
    }
    const pid_t parent = ready->find("parent")->second;
    const pid_t sibling = ready->find("sibling")->second;
    const pid_t root = ready->find("root")->second;
    const pid_t child = ready->find("child")->second;

    tree::process_tree t;
    read_as(t, how);
    size_t root_place = 0;
    if (add_root(t, root, "ROOT") != tree::root_added::added) {
      return "the root could not be added";
    }
    tree::notes out;
    tree::walk(t, 0, out);
    if (t.members.size() != 2 || t.members[1].pid != child) {
      return "the walk found " + std::to_string(t.members.size()) + " members";
    }
    kill(child, SIGKILL);
    const auto reaped = from.next();
    if (!reaped || reaped->first != "reaped") {
      return "the root's child was not reaped";
    }
    if (const std::string refused = next_pid_is(child); !refused.empty()) {
      return refused;
    }
    [[maybe_unused]] const ssize_t written = write(go, "g", 1);
    const auto newcomer = from.next();
    if (!newcomer || newcomer->first != "newcomer" || newcomer->second != child) {
      return "the newcomer did not take the number " + std::to_string(child);
    }
    std::string faults;
    if (const int taken = tree::take_child(t, root_place, child); taken != 0) {
      faults += "the reused number was taken: " + std::to_string(taken) + "\n";
    }
    step(t, SIGTERM, out);
    step(t, SIGKILL, out);
    if (!wait_tree_ended(t)) {
      return faults + "the members did not end\n";
    }
    for (const auto& [name, pid] : {std::pair{"parent", parent}, {"sibling", sibling}, {"newcomer", child}}) {
      faults += reached(name, pid);
    }
    const std::vector<pid_t> left = running_processes({parent, sibling, child});
    if (!left.empty()) {
      faults += "still running: " + numbers(left) + "\n";
    }
    return faults;
  });
  ASSERT_TRUE(seen) << "the namespace run failed";
  EXPECT_EQ(*seen, "");
}

INSTANTIATE_TEST_SUITE_P(tree_identity, tree_strangers, testing::ValuesIn(k_readings),
                         [](const testing::TestParamInfo<reading>& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------
// What a step sends, and what it continues.

struct signal_case {
  const char* name;
  int signal;
  int reported;      // the signal each member reports taking, 0 for none to wait for
  bool continued;    // every member the step stopped is continued
  bool left_stopped; // every member is stopped after the step
};

constexpr signal_case k_signal_cases[] = {
    {"TERM", SIGTERM, SIGTERM, true, false},
    // Sent before the continue, SIGCONT would discard it.
    {"TSTP", SIGTSTP, SIGTSTP, true, false},
    {"TTIN", SIGTTIN, SIGTTIN, true, false},
    {"CONT", SIGCONT, SIGCONT, true, false},
    {"STOP", SIGSTOP, 0, false, true},
    {"KILL", SIGKILL, 0, false, false},
};

class tree_signals : public testing::TestWithParam<signal_case> {};

// A chain of three whose members catch what the step sends and report it.
TEST_P(tree_signals, what_a_step_continues) {
  SIGPOST_REQUIRE_NAMESPACES();
  const signal_case c = GetParam();
  const std::optional<std::string> seen = in_pid_namespace([&c]() -> std::string {
    reports from;
    const pid_t root = spawn([] {
      catch_signals({SIGTERM, SIGTSTP, SIGTTIN, SIGCONT});
      spawn([] {
        spawn([] { report("ready"); });
        report("ready");
      });
      report("ready");
    });
    const auto ready = from.take(3);
    if (!ready) {
      return "the tree did not report ready";
    }
    std::vector<pid_t> pids;
    std::vector<int> pidfds;
    for (const auto& entry : *ready) {
      pids.push_back(entry.second);
      pidfds.push_back(open_pidfd(entry.second));
    }
    tree::process_tree t;
    if (add_root(t, root, "ROOT") != tree::root_added::added) {
      return "the root could not be added";
    }
    tree::notes out;
    const tree::step_tally tally = step(t, c.signal, out);
    std::string faults;
    if (tally.stopped != 3 || tally.sent != 3) {
      faults += "stopped " + std::to_string(tally.stopped) + ", sent " + std::to_string(tally.sent) + "\n";
    }
    if (tally.continued != (c.continued ? 3U : 0U)) {
      faults += "continued " + std::to_string(tally.continued) + "\n";
    }
    if (c.reported != 0 && !from.wait_for(std::to_string(c.reported), pids)) {
      faults += "not every member took the signal\n";
    }
    if (c.signal == SIGKILL && !wait_ended(pidfds)) {
      faults += "not every member ended\n";
    }
    if (c.signal != SIGKILL) {
      for (const pid_t pid : pids) {
        if ((state_of(pid) == 'T') != c.left_stopped) {
          faults += "pid " + std::to_string(pid) + " is in state " + std::string(1, state_of(pid)) + "\n";
        }
      }
    }
    return faults;
  });
  ASSERT_TRUE(seen) << "the namespace run failed";
  EXPECT_EQ(*seen, "");
}

INSTANTIATE_TEST_SUITE_P(tree_step, tree_signals, testing::ValuesIn(k_signal_cases),
                         [](const testing::TestParamInfo<signal_case>& param_info) {
                           return param_info.param.name;
                         });

// A member stopped before the run stays stopped through the steps that send
// it a signal, warned about once, and is continued by a step of CONT.
TEST(tree_step, a_member_stopped_before_stays_stopped) {
  SIGPOST_REQUIRE_NAMESPACES();
  const std::optional<std::string> seen = in_pid_namespace([]() -> std::string {
    reports from;
    const pid_t root = spawn([] {
      const pid_t stopped = spawn([] { raise(SIGSTOP); });
      siginfo_t info{};
      waitid(P_PID, static_cast<id_t>(stopped), &info, WSTOPPED);
      report("stopped", stopped);
    });
    const auto ready = from.next();
    if (!ready || ready->first != "stopped") {
      return "the member did not stop";
    }
    const pid_t stopped = ready->second;
    const int stopped_fd = open_pidfd(stopped);
    const int root_fd = open_pidfd(root);
    tree::process_tree t;
    if (add_root(t, root, "ROOT") != tree::root_added::added) {
      return "the root could not be added";
    }
    std::string seen_steps;
    for (const int signal : {SIGTERM, SIGTERM, SIGCONT}) {
      tree::notes out;
      const tree::step_tally tally = step(t, signal, out);
      size_t noted = 0;
      for (const tree::note& n : out.added) {
        noted += n.kind == tree::note_kind::stopped_before && n.pid == stopped ? 1 : 0;
      }
      if (signal == SIGCONT) {
        seen_steps += std::string(wait_ended({stopped_fd}) ? "ended" : "running") + ", ";
      } else {
        if (!wait_ended({root_fd})) {
          return seen_steps + "the root did not end";
        }
        seen_steps += std::string(1, state_of(stopped)) + " " + std::to_string(noted) + " " +
                      std::to_string(tally.stopped) + ", ";
      }
    }
    return seen_steps;
  });
  ASSERT_TRUE(seen) << "the namespace run failed";
  // The first TERM stops and ends the root; the second finds only the stopped member.
  EXPECT_EQ(*seen, "T 1 1, T 0 0, ended, ");
}

// This program inside the tree: its ancestors up to the root are signalled
// and never stopped, the rest of the tree is held, and it is no member.
TEST(tree_step, sigpost_inside_the_tree_never_stops_its_ancestors) {
  SIGPOST_REQUIRE_NAMESPACES();
  const std::optional<std::string> seen = in_pid_namespace([]() -> std::string {
    reports from;
    const pid_t root = spawn([] {
      // The sibling ready before the step inside begins.
      int ready[2];
      if (pipe(ready) != 0) {
        return;
      }
      spawn([&ready] {
        report("sibling");
        [[maybe_unused]] const ssize_t written = write(ready[1], "r", 1);
      });
      char byte = 0;
      if (read(ready[0], &byte, 1) != 1) {
        return;
      }
      catch_signals({SIGTERM});
      const pid_t root_pid = getpid();
      spawn([root_pid] {
        tree::process_tree t;
        if (add_root(t, root_pid, "ROOT") != tree::root_added::added) {
          report("unadded");
          return;
        }
        tree::notes out;
        const tree::step_tally tally = step(t, SIGTERM, out);
        size_t inside = 0;
        for (const tree::note& n : out.added) {
          inside += n.kind == tree::note_kind::inside_tree && n.pid == root_pid && strcmp(n.target, "ROOT") == 0;
        }
        bool self = false;
        for (const tree::member& m : t.members) {
          self = self || m.pid == getpid();
        }
        const bool right = inside == 1 && !self && tally.stopped == 1 && tally.sent == 2;
        report(right ? "held" : ("inside" + std::to_string(inside) + "_self" + std::to_string(self) + "_stopped" +
                                 std::to_string(tally.stopped) + "_sent" + std::to_string(tally.sent))
                                    .c_str());
      });
    });
    // The sibling ready, the step's view from inside, and the root's TERM.
    const auto ready = from.take(3);
    if (!ready) {
      return "no report";
    }
    std::string faults;
    if (ready->count("held") != 1 || ready->count("sibling") != 1) {
      faults += "the step inside saw it wrong:";
      for (const auto& [word, pid] : *ready) {
        faults += " " + word;
      }
      faults += "\n";
    }
    if (ready->count("15") != 1 || ready->find("15")->second != root) {
      faults += "the root did not take TERM\n";
    }
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(root), &info, WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      faults += "the root was stopped\n";
    }
    return faults;
  });
  ASSERT_TRUE(seen) << "the namespace run failed";
  EXPECT_EQ(*seen, "");
}

// A member this caller may not signal: the root and the grandchild are the
// caller's user, the child between them is root's. The child cannot be
// stopped, which is warned about once, its send fails and is noted, and its
// own child is still found through it, held and signalled.
TEST(tree_step, a_member_of_another_user_is_walked_and_warned) {
  SIGPOST_REQUIRE_NAMESPACES();
  SIGPOST_REQUIRE_SECOND_USER();
  const std::optional<std::string> seen = in_pid_namespace([]() -> std::string {
    reports from;
    const auto members = spawn_split_user_tree(from);
    if (!members) {
      return "the tree did not report ready";
    }
    const pid_t root = members->root, child = members->child, grandchild = members->grandchild;
    const pid_t caller = spawn([root, child, grandchild] {
      sigpost_test::become_other_user();
      tree::process_tree t;
      if (add_root(t, root, "ROOT") != tree::root_added::added) {
        report("unadded");
        return;
      }
      std::string seen_steps;
      for (const int signal : {SIGTERM, SIGTERM}) {
        tree::notes out;
        const tree::step_tally tally = step(t, signal, out);
        size_t cannot_stop = 0, refused = 0;
        for (const tree::note& n : out.added) {
          cannot_stop += n.kind == tree::note_kind::cannot_stop && n.pid == child;
          refused += n.kind == tree::note_kind::send_failed && n.pid == child && n.error == EPERM;
        }
        bool found = false;
        for (const tree::member& m : t.members) {
          found = found || m.pid == grandchild;
        }
        seen_steps += std::to_string(cannot_stop) + std::to_string(refused) + std::to_string(found) +
                      std::to_string(tally.failed) + "_";
      }
      report(seen_steps.c_str());
    });
    std::string faults;
    const auto seen_inside = from.next();
    if (!seen_inside || seen_inside->second != caller) {
      return "the caller did not report";
    }
    // The warning in the first step only; the refused send in each.
    if (seen_inside->first != "1111_0111_") {
      faults += "the steps saw " + seen_inside->first + "\n";
    }
    return faults + split_user_tree_faults(*members);
  });
  ASSERT_TRUE(seen) << "the namespace run failed";
  EXPECT_EQ(*seen, "");
}

// ---------------------------------------------------------------------------
// The walk without stopping, as -p lists it.

struct listing_case {
  const char* name;
  std::vector<std::string> roots;
  std::vector<std::string> order;
};

const listing_case k_listings[] = {
    {"one_root", {"R"}, {"R", "A", "B", "C", "A1", "B1", "B2"}},
    {"descendant_after", {"R", "B"}, {"R", "A", "B", "C", "A1", "B1", "B2"}},
    {"descendant_first", {"B", "R"}, {"B", "B1", "B2", "R", "A", "C", "A1"}},
};

class tree_listing : public testing::TestWithParam<listing_case> {};

// The family of support/tree_processes. Breadth first, in the order of R's
// threads and of each one's children; a root below another root is one member.
TEST_P(tree_listing, breadth_first_in_children_file_order) {
  SIGPOST_REQUIRE_NAMESPACES();
  const listing_case c = GetParam();
  const std::optional<std::string> seen = in_pid_namespace([&c]() -> std::string {
    reports from;
    spawn(family);
    const auto ready = from.take(7);
    if (!ready) {
      return "the tree did not report ready";
    }
    std::map<pid_t, std::string> names;
    for (const auto& [name, pid] : *ready) {
      names[pid] = name;
    }
    tree::process_tree t;
    tree::notes out;
    for (const std::string& name : c.roots) {
      const size_t from_place = t.members.size();
      const tree::root_added added = add_root(t, ready->find(name)->second, name.c_str());
      if (added == tree::root_added::added) {
        tree::walk(t, from_place, out);
      } else if (added != tree::root_added::member_already) {
        return "root " + name + " could not be added";
      }
    }
    std::string listed;
    for (const tree::member& m : t.members) {
      listed += names.count(m.pid) ? names[m.pid] + " " : std::to_string(m.pid) + "? ";
    }
    return listed;
  });
  ASSERT_TRUE(seen) << "the namespace run failed";
  std::string expected;
  for (const std::string& name : c.order) {
    expected += name + " ";
  }
  EXPECT_EQ(*seen, expected);
}

INSTANTIATE_TEST_SUITE_P(tree_walk, tree_listing, testing::ValuesIn(k_listings),
                         [](const testing::TestParamInfo<listing_case>& param_info) {
                           return param_info.param.name;
                         });

}  // namespace
