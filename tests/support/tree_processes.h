// SPDX-License-Identifier: GPL-2.0-or-later
// The processes of the --tree tests and how the body of a test watches them.
// A test builds its processes inside a PID namespace of its own, where its
// body is the first process; every process reports "<word> <pid>" on one
// pipe once it is ready, and every wait is for such a report or a process
// descriptor, each with a bound.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "support/harness.h"

namespace sigpost_test::tree_processes {

constexpr int k_bound_ms = 20000;  // every wait of a test: far beyond what a loaded machine needs

// "<word> <pid>\n" in one write, so that lines of several writers never mix;
// pid 0 is the caller. Async-signal-safe: handlers report through it too.
void report(const char* word, pid_t pid = 0);

[[noreturn]] void wait_forever();

// Forks a process that runs body and then waits to be signalled; never
// returns into the caller's code.
template <typename F>
pid_t spawn(F body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    wait_forever();
  }
  return pid;
}

void ignore(int signo);

// The number of a signal as a report's word.
void report_signal(int signo);

// Catches each of signals, reporting "<signo> <pid>" when one arrives.
void catch_signals(std::initializer_list<int> signals);

void block_all_but_sigchld();
void unblock_all();

// Forks the parent of a root and its other child, both of which block every
// signal, so that anything sent to them shows pending, and report "parent"
// and "sibling"; SIGCHLD aside: the kernel's own, when the root ends, and
// discarded unblocked. The root runs root with nothing blocked. Once a byte is
// written to the descriptor returned, the parent forks a "newcomer"; -1 where
// no pipe could be made.
template <typename F>
int spawn_among_bystanders(F root) {
  int go[2];
  if (pipe(go) != 0) {
    return -1;
  }
  spawn([&go, &root] {
    block_all_but_sigchld();
    spawn([] { report("sibling"); });
    spawn([&root] {
      unblock_all();
      root();
    });
    report("parent");
    char byte = 0;
    if (read(go[0], &byte, 1) == 1) {
      spawn([] { report("newcomer"); });
    }
  });
  return go[1];
}

// The reports of the processes of a test, read with a bound. Made before the
// processes: it opens the pipe that report() writes to.
class reports {
 public:
  reports();
  // The next line's word and pid; nullopt when none came in time.
  std::optional<std::pair<std::string, pid_t>> next(int timeout_ms = k_bound_ms);
  // count reports: their pids by word, in the order they came.
  std::optional<std::multimap<std::string, pid_t>> take(std::size_t count);
  // Every report until one of word came from each of pids, in order;
  // nullopt when they did not come in time.
  std::optional<std::vector<std::pair<std::string, pid_t>>> until(const std::string& word, std::vector<pid_t> pids);
  // Reports until one of word from each of pids has come.
  bool wait_for(const std::string& word, std::vector<pid_t> pids);

 private:
  unique_fd read_;
  std::string buffer_;
};

// A field of /proc/PID/status, empty once the process is gone.
std::string status_field(pid_t pid, const std::string& name);

// The state letter of a process, 0 once it is gone.
char state_of(pid_t pid);

// The signals pending for a process, its own and its group's, as a mask
// (bit signo - 1); 0 once it is gone.
unsigned long long pending_of(pid_t pid);

// For a process a run must not reach, one that blocks every signal so that
// anything sent to it shows pending: "<name> was reached: ..." where it is
// gone, stopped or has a signal pending, else empty.
std::string reached(const char* name, pid_t pid);

int open_pidfd(pid_t pid);

// Waits until every process of pidfds has ended.
bool wait_ended(const std::vector<int>& pidfds, int timeout_ms = k_bound_ms);

// The processes of this namespace that still run, but the body and except;
// what ended and was re-parented to the body is collected first.
std::vector<pid_t> running_processes(const std::vector<pid_t>& except = {});

// Makes the next process forked in this namespace take number pid, where
// nothing else forks meanwhile; empty, or why it cannot.
std::string next_pid_is(pid_t pid);

// pids as "1 2 3".
std::string numbers(const std::vector<pid_t>& pids);

// Shapes of a tree that stopping by group or by a list of numbers loses,
// built by their root: each process reports "dies" (it ends on TERM) or
// "stays" (it ignores TERM) once it is ready.

// A child that leaves the root's session and group.
void setsid_child();

// Once its parent ends on TERM, the grandchild is re-parented to the body:
// no children file of the tree lists it any more.
void orphaned_grandchild();

// R forks A and B, then a second thread of R forks C and stays; A forks A1,
// B forks B1 and B2. Run in R; each of the seven reports its name once ready.
// C's parent is that thread, so that only the thread's children file lists it.
void family();

// A root, its child and its grandchild, where the root and the grandchild
// become the other user (become_other_user) and the child between them stays
// the caller's: a member that a run as the other user may not signal.
struct split_user_tree {
  pid_t root;
  pid_t child;
  pid_t grandchild;
  std::vector<int> ending;  // descriptors of the root and the grandchild
};

// Forks that tree; nullopt when its members did not all report ready.
std::optional<split_user_tree> spawn_split_user_tree(reports& from);

// After a run as the other user that ends what it may: what is wrong, where
// the root or the grandchild did not end or the child is gone or stopped.
std::string split_user_tree_faults(const split_user_tree& t);

}  // namespace sigpost_test::tree_processes
