// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/tree_processes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace sigpost_test::tree_processes {

namespace {

using clock_type = std::chrono::steady_clock;

// Gives tree tests their processes and lets the body watch them. Making a reports object opens one
// pipe and puts its write end in g_reports; processes forked later inherit it, so the object has
// to come before the first spawn(). report() writes lines into that pipe, and next() parses them
// for take(), until() and wait_for(). The builders at the end nest spawn() calls into trees, whose
// state is read from /proc or process descriptors.
int g_reports = -1;  // the write end every process reports on

// Stays, so that C's parent is this thread and its children file lists it.
void* fork_from_thread(void*) {
  spawn([] { report("C"); });
  report("R");
  wait_forever();
}

}  // namespace

void report(const char* word, pid_t pid) {
  char line[64];
  size_t n = 0;
  // A positive pid has at most 10 digits, so cutting the word at 40 bounds the line at 40 + 1 + 10
  // + 1 = 52 of the 64 bytes.
  for (; word[n] != '\0' && n < 40; ++n) {
    line[n] = word[n];
  }
  line[n++] = ' ';
  char digits[12];
  size_t d = 0;
  // Converted by hand because snprintf is not async-signal-safe. Digits come lowest first: 407 is
  // stored as 7, 0, 4, and the loop below reverses them.
  for (unsigned long value = static_cast<unsigned long>(pid != 0 ? pid : getpid()); value != 0 || d == 0;
       value /= 10) {
    digits[d++] = static_cast<char>('0' + value % 10);
  }
  while (d > 0) {
    line[n++] = digits[--d];
  }
  line[n++] = '\n';
  [[maybe_unused]] const ssize_t written = write(g_reports, line, n);
}

void wait_forever() {
  for (;;) {
    pause();
  }
}

void ignore(int signo) {
  signal(signo, SIG_IGN);
}

void report_signal(int signo) {
  // Always two digits: 15 becomes "15" but 9 becomes "09", so only numbers from 10 up match
  // std::to_string(signo).
  char word[4] = {static_cast<char>('0' + signo / 10), static_cast<char>('0' + signo % 10), '\0', '\0'};
  report(word);
}

void catch_signals(std::initializer_list<int> signals) {
  struct sigaction action {};
  action.sa_handler = report_signal;
  // One handler at a time: a signal that comes while another is being taken
  // (the body's marker, say) is reported once that one is done.
  sigemptyset(&action.sa_mask);
  // The mask must be complete before the first sigaction(), which copies it.
  for (const int signo : signals) {
    sigaddset(&action.sa_mask, signo);
  }
  action.sa_flags = SA_RESTART;
  for (const int signo : signals) {
    sigaction(signo, &action, nullptr);
  }
}

void block_all_but_sigchld() {
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGCHLD);
  sigprocmask(SIG_BLOCK, &all, nullptr);
}

void unblock_all() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

reports::reports() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  read_.reset(fds[0]);
  // This end stays open in the body, so a missing report shows as a timeout, never as end of file.
  g_reports = fds[1];
}

std::optional<std::pair<std::string, pid_t>> reports::next(int timeout_ms) {
  const auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Buffered lines go first, before the deadline is checked. A read of "A 12\nB 13\n" returns A
    // and leaves "B 13\n" for the next call.
    if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
      std::istringstream line(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
      std::string word;
      pid_t pid = 0;
      line >> word >> pid;
      return std::make_pair(word, pid);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
    pollfd entry{read_.get(), POLLIN, 0};
    if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0) {
      return std::nullopt;
    }
    char chunk[512];
    const ssize_t got = read(read_.get(), chunk, sizeof chunk);
    if (got > 0) {
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }
}

// The bound applies to each line, not to the whole count. Any word counts, and a timeout drops
// what was already taken.
std::optional<std::multimap<std::string, pid_t>> reports::take(size_t count) {
  std::multimap<std::string, pid_t> taken;
  while (taken.size() < count) {
    const auto line = next();
    if (!line) {
      return std::nullopt;
    }
    taken.insert(*line);
  }
  return taken;
}

std::optional<std::vector<std::pair<std::string, pid_t>>> reports::until(const std::string& word,
                                                                        std::vector<pid_t> pids) {
  std::vector<std::pair<std::string, pid_t>> seen;
  // pids shrinks to those still awaited; the word from any other process is recorded but brings
  // the end no nearer. An empty list returns at once without reading.
  while (!pids.empty()) {
    const auto line = next();
    if (!line) {
      return std::nullopt;
    }
    seen.push_back(*line);
    if (line->first == word) {
      pids.erase(std::remove(pids.begin(), pids.end(), line->second), pids.end());
    }
  }
  return seen;
}

// The lines read on the way are consumed, so a later call cannot find them.
bool reports::wait_for(const std::string& word, std::vector<pid_t> pids) {
  return until(word, std::move(pids)).has_value();
}

std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matching from position 0 with the colon keeps "Pid" from finding "PPid:". In "State:\tT
    // (stopped)" the value starts at 5 + 2 = 7, past colon and tab.
    if (line.rfind(name + ":", 0) == 0) {
      return line.substr(name.size() + 2);
    }
  }
  return "";
}

char state_of(pid_t pid) {
  const std::string state = status_field(pid, "State");
  return state.empty() ? '\0' : state[0];
}

unsigned long long pending_of(pid_t pid) {
  const std::string own = status_field(pid, "SigPnd"), shared = status_field(pid, "ShdPnd");
  if (own.empty() || shared.empty()) {
    return 0;
  }
  return std::stoull(own, nullptr, 16) | std::stoull(shared, nullptr, 16);
}

std::string reached(const char* name, pid_t pid) {
  const char state = state_of(pid);
  // With every blockable signal blocked, a KILL shows as gone or Z, a STOP as T, and others as
  // pending.
  if (state == '\0' || state == 'T' || state == 'Z' || pending_of(pid) != 0) {
    return std::string(name) + " was reached: state " + std::string(1, state ? state : '-') + "\n";
  }
  return "";
}

int open_pidfd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool wait_ended(const std::vector<int>& pidfds, int timeout_ms) {
  const auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<pollfd> waiting;
  for (const int fd : pidfds) {
    waiting.push_back({fd, POLLIN, 0});
  }
  while (!waiting.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
    if (left <= 0 || poll(waiting.data(), waiting.size(), static_cast<int>(left)) < 0) {
      return false;
    }
    // A process descriptor turns readable when its process ends, reaped or not. poll() skips a
    // descriptor of -1, so such an entry stays until the bound and gives false.
    std::erase_if(waiting, [](const pollfd& entry) { return entry.revents != 0; });
  }
  return true;
}

std::vector<pid_t> running_processes(const std::vector<pid_t>& except) {
  // Reaps every ended child of the caller and drops its status, so nobody can wait for those
  // children afterwards.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::vector<pid_t> running;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const char state = state_of(pid);
    if (pid != getpid() && state != '\0' && state != 'Z' && state != 'X' &&
        std::find(except.begin(), except.end(), pid) == except.end()) {
      running.push_back(pid);
    }
  }
  return running;
}

std::string next_pid_is(pid_t pid) {
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  // The kernel continues from the last number given: writing 399 makes the next process 400. The
  // flush forces the write now, while its errno can still be read.
  last << pid - 1;
  last.flush();
  return last ? "" : std::string{"cannot choose the next process number: "} + strerror(errno);
}

std::string numbers(const std::vector<pid_t>& pids) {
  std::string text;
  for (const pid_t pid : pids) {
    text += (text.empty() ? "" : " ") + std::to_string(pid);
  }
  return text;
}

void setsid_child() {
  spawn([] {
    setsid();
    ignore(SIGTERM);
    report("stays");
  });
  report("dies");
}

void orphaned_grandchild() {
  spawn([] {
    spawn([] {
      ignore(SIGTERM);
      report("stays");
    });
    report("dies");
  });
  report("dies");
}

void family() {
  spawn([] {
    spawn([] { report("A1"); });
    report("A");
  });
  spawn([] {
    spawn([] { report("B1"); });
    spawn([] { report("B2"); });
    report("B");
  });
  pthread_t thread;
  // Started after A and B are forked, so C is the last of R's three children.
  pthread_create(&thread, nullptr, fork_from_thread, nullptr);
}

std::optional<split_user_tree> spawn_split_user_tree(reports& from) {
  const pid_t root = spawn([] {
    spawn([] {
      spawn([] {
        become_other_user();
        report("grandchild");
      });
      report("child");
    });
    // Only after the fork, or the child would inherit the other user too.
    become_other_user();
    report("root");
  });
  const auto ready = from.take(3);
  if (!ready) {
    return std::nullopt;
  }
  const pid_t grandchild = ready->find("grandchild")->second;
  // Opened while both still run, so a later reuse of their numbers cannot mislead wait_ended().
  return split_user_tree{root, ready->find("child")->second, grandchild, {open_pidfd(root), open_pidfd(grandchild)}};
}

std::string split_user_tree_faults(const split_user_tree& t) {
  std::string faults;
  if (!wait_ended(t.ending)) {
    faults += "the root or the grandchild did not end\n";
  }
  if (state_of(t.child) == '\0' || state_of(t.child) == 'T') {
    faults += "root's child is in state " + std::string(1, state_of(t.child)) + "\n";
  }
  return faults;
}

}  // namespace sigpost_test::tree_processes
