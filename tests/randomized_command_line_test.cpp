// SPDX-License-Identifier: GPL-2.0-or-later
// Thousands of generated command lines, run inside a fresh PID namespace: the
// program always ends by exit with 0, 1 or 64, writes only its own diagnostics
// on standard error, and signals nothing but the processes a vector names.
//
// Every number a vector holds is either a receiver's process number, a
// number no process in the namespace has (small numbers whose process numbers
// were used up before the receivers started, and numbers above the largest
// possible process number), 0 (the namespace's own process group) or -1
// (every process of the namespace). Every name is the receivers' or one no
// process has. A sentinel in its own process group is therefore reachable
// only through -1, and a second sentinel outside the namespace by nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/cli.h"
#include "signals/signals.h"
#include "support/harness.h"

namespace {

using namespace sigpost_test;

constexpr int k_max_runs = 2000;
constexpr auto k_time_budget = std::chrono::seconds(45);
// Process numbers up to here are used up before the receivers start, so the
// small numbers of the vectors (signals, exit statuses, timeouts) name no one.
constexpr pid_t k_burned_pids = 300;
constexpr int k_receivers = 2;

// Fixed, so that a failure repeats; SIGPOST_RANDOM_SEED chooses another.
std::uint32_t seed() {
  if (const char* text = std::getenv("SIGPOST_RANDOM_SEED"); text != nullptr && *text != '\0') {
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  }
  return 20261222;
}

// Blocks every signal, also the two glibc keeps for itself, with the raw call.
void block_every_signal() {
  sigset_t all;
  std::memset(&all, 0xff, sizeof all);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, (NSIG - 1) / 8);
}

// Field 3 of /proc/<pid>/stat: 'S', 'R', 'T', 'Z', ...; 0 when it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return 0;
  }
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// True when a signal is pending for the process, for it or for one thread.
bool has_pending_signal(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      if (std::strtoull(line.c_str() + 7, nullptr, 16) != 0) {
        return true;
      }
    }
  }
  return false;
}

// A child that blocks everything and never takes a signal, so whatever reaches
// it stays pending where /proc shows it at once. Its own process group keeps it
// out of every group target but -1.
class sentinel {
 public:
  explicit sentinel(const std::string& name) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      setpgid(0, 0);
      block_every_signal();
      for (;;) {
        pause();
      }
    }
    setpgid(pid_, pid_);  // also from here, so it holds before the first run
  }
  sentinel(const sentinel&) = delete;
  sentinel& operator=(const sentinel&) = delete;
  ~sentinel() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_child(pid_, 5000);
    }
  }
  pid_t pid() const { return pid_; }
  // Nothing pending, neither stopped nor ended.
  bool untouched() const {
    const char state = process_state(pid_);
    return state != 0 && state != 'T' && state != 'Z' && !has_pending_signal(pid_);
  }

 private:
  pid_t pid_ = -1;
};

std::string quoted(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) {
    text += " '";
    for (const unsigned char c : arg) {
      if (c < 0x20 || c >= 0x7f) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x", c);
        text += escape;
      } else {
        text += static_cast<char>(c);
      }
    }
    text += "'";
  }
  return text;
}

class vector_generator {
 public:
  vector_generator(std::uint32_t seed, std::string receiver_name)
      : random_(seed), receiver_name_(std::move(receiver_name)) {}

  void set_receiver_pids(std::vector<pid_t> pids) { receiver_pids_ = std::move(pids); }

  std::vector<std::string> next() {
    for (;;) {
      std::vector<std::string> argv = candidate();
      if (!sends_kill_or_stop_to_own_group(argv)) {
        return argv;
      }
    }
  }

 private:
  int below(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random_); }
  bool chance(int percent) { return below(100) < percent; }
  template <size_t n>
  std::string one_of(const std::array<const char*, n>& choices) {
    return choices[static_cast<size_t>(below(static_cast<int>(n)))];
  }

  // Empty and very long texts, lone and double dashes, "=", bytes outside ASCII
  // and random letters: never a number, never a process's name.
  std::string odd_text() {
    switch (below(7)) {
      case 0:
        return "";
      case 1:
        return std::string(static_cast<size_t>(1000 + below(9000)), "ax-="[below(4)]);
      case 2:
        return one_of(std::array{"-", "--", "---", "=", "-=", "--=", "-l=", "--list", "-s9", "--foo"});
      case 3:
        return one_of(std::array{"\xc3\xa9", "\xff\xfe", "-\xe2\x82\xac", "\x7f", "SIG\xc3\x9f", "\x01\x02"});
      default: {
        std::string text;
        const int length = 1 + below(20);
        for (int i = 0; i < length; ++i) {
          // No digits, newlines or zero bytes: a name, never a number.
          static constexpr char k_alphabet[] = "abcXYZ_-+ =()/.,:;\t\x80\xc3\xa9\xff";
          text += k_alphabet[below(sizeof k_alphabet - 1)];
        }
        return text;
      }
    }
  }

  std::string signal_value() {
    switch (below(4)) {
      case 0:
        return std::to_string(below(65));
      case 1:
        return one_of(std::array{"HUP", "term", "SIGterm", "sigUSR1", "CONT", "IOT", "CLD", "POLL", "STOP",
                                 "kill", "SIGKILL", "TSTP", "WINCH", "sig", "SIGSIG", "TERMx"});
      case 2:
        return one_of(std::array{"0",        "31",      "32",       "33",         "34",
                                 "64",       "65",      "-9",       "9x",         "137",
                                 "143",      "192",     "193",      "00",         "2147483648",
                                 "RTMIN+0",  "rtmax-0", "RT2",      "SIGRTMAX-1", "RTMIN+31",
                                 "RTMAX-31", "RTMIN",   "RTMIN+1x", "RT-1",       "RTMIN+ 1"});
      default:
        return odd_text();
    }
  }

  std::string int_value() {
    return one_of(std::array{"0", "7", "-7", "42", "2147483647", "-2147483648", "2147483648", "-2147483649",
                             " 5", "+5", "12x", "", "99999999999999999999", "-0", "0x10", "-"});
  }

  // Never negative nor large: a negative timeout waits without limit, and the
  // receivers outlive every signal but KILL.
  std::string timeout_value() {
    return one_of(
        std::array{"0", "1", "5", "20", "50", " 7", "+3", "-0", "", "12x", "2147483648", "-2147483649"});
  }

  std::string receiver_pid() {
    return std::to_string(receiver_pids_[static_cast<size_t>(below(k_receivers))]);
  }

  std::string target() {
    switch (below(10)) {
      case 0:
      case 1:
        return receiver_pid();
      case 2:
        return one_of(std::array{" ", "+", "  +"}) + receiver_pid();
      case 3:
        return receiver_name_;
      case 4: {
        std::string variant = receiver_name_;
        switch (below(3)) {
          case 0:
            variant.pop_back();
            break;
          case 1:
            variant += "x";
            break;
          default:
            variant[0] = static_cast<char>(variant[0] - 'a' + 'A');
        }
        return variant;
      }
      case 5:
        return one_of(std::array{"0", "-0", "1", "-1", " -1", "-01"});
      case 6:
        return one_of(std::array{"4194305", "-4194305", "2147483647", "-2147483647", "-2147483648",
                                 "2147483648", "-2147483649", "12abc", "5", "-5", "42", "-200", "200 "});
      case 7:
        // Never --timeout: as an option it would take the next target as its wait.
        return one_of(std::array{"-s", "--pid", "-9", "-KILL", "--", "-h", "-L", "-q"});
      default:
        return odd_text();
    }
  }

  // One option with all its values.
  std::vector<std::string> unit() {
    switch (below(21)) {
      case 0:
      case 1:
      case 2:
        return {one_of(std::array{"-s", "--signal"}), signal_value()};
      case 3:
      case 4:
        return {"-" + signal_value()};
      case 5:
      case 6:
        return {one_of(std::array{"-q", "--queue"}), int_value()};
      case 7:
      case 8:
        return {"--timeout", timeout_value(), signal_value()};
      case 9:
      case 10:
        return {one_of(std::array{"-p", "--pid"})};
      case 11:
        return {one_of(std::array{"-a", "--all"})};
      case 12:
      case 13:
        return {"--verbose"};
      case 14:
        if (chance(50)) {
          return {one_of(std::array{"-l", "--list"})};
        }
        return {one_of(std::array{"-l", "--list"}), signal_value()};
      case 15:
        return {one_of(std::array{"--list=", "-l="}) + signal_value()};
      case 16:
        return {one_of(std::array{"-L", "--table", "-h", "--help", "-V", "-v", "--version"})};
      case 17:
        return {"--"};
      case 18:
        return {one_of(std::array{"-H", "--require-handler"})};
      default:
        return {odd_text()};
    }
  }

  std::vector<std::string> candidate() {
    std::vector<std::string> argv;
    const int units = below(6);
    int follow_ups = 0;
    for (int i = 0; i < units; ++i) {
      std::vector<std::string> next = unit();
      // Two escalations at most: each one waits on every live receiver.
      if (next[0] == "--timeout" && ++follow_ups > 2) {
        continue;
      }
      argv.insert(argv.end(), next.begin(), next.end());
    }
    const int targets = below(5);
    if (targets == 0 && !argv.empty() && chance(20)) {
      argv.pop_back();  // an option that lacks its value
    }
    for (int i = 0; i < targets; ++i) {
      argv.push_back(target());
    }
    return argv;
  }

  // KILL or STOP sent to 0 would reach the program itself; every other signal
  // it may send itself is blocked by the run's in_child hook.
  static bool sends_kill_or_stop_to_own_group(const std::vector<std::string>& argv) {
    bool own_group = false;
    bool kill_or_stop = false;
    for (const std::string& arg : argv) {
      int32_t pid = 1;
      own_group = own_group || (sigpost::cli::parse_pid_target(arg.c_str(), &pid) && pid == 0);
      for (const char* spec : {arg.c_str(), arg.empty() ? "" : arg.c_str() + 1}) {
        const int32_t number = sigpost::signals::parse_signal_spec(spec, false);
        kill_or_stop = kill_or_stop || number == SIGKILL || number == SIGSTOP;
      }
    }
    return own_group && kill_or_stop;
  }

  std::mt19937 random_;
  std::string receiver_name_;
  std::vector<pid_t> receiver_pids_;
};

bool may_reach_every_process(const std::vector<std::string>& argv) {
  return std::any_of(argv.begin(), argv.end(), [](const std::string& arg) {
    int32_t pid = 0;
    return sigpost::cli::parse_pid_target(arg.c_str(), &pid) && pid == -1;
  });
}

// Every line begins with "sigpost: "; the unknown-signal report is followed by
// the column table, exactly, and nothing else.
std::optional<std::string> stderr_fault(const std::string& err, const std::string& table) {
  size_t at = 0;
  while (at < err.size()) {
    const size_t end = err.find('\n', at);
    if (end == std::string::npos) {
      return "standard error does not end with a line break";
    }
    const std::string line = err.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("sigpost: ")) {
      return "line without the program's name: " + line;
    }
    if (line.starts_with("sigpost: unknown signal ") && line.ends_with("; valid signals:")) {
      if (err.substr(at) != table) {
        return "the unknown-signal report is not followed by exactly the table";
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

run_options blocked_run() {
  run_options options;
  // Target 0 includes the program itself; blocked, the signals it sends its own
  // group stay pending and harmless, while a real fault still ends it.
  options.in_child = block_every_signal;
  return options;
}

std::string run_vectors() {
  for (pid_t burned = 0; burned < k_burned_pids;) {
    const pid_t child = fork();
    if (child == 0) {
      _exit(0);
    }
    waitpid(child, nullptr, 0);
    burned = child;
  }

  const std::string name = unique_name("rnd");
  auto start_named = [&]() -> std::optional<receiver> {
    receiver r = start_receiver({.name = name, .lifetime_ms = 120000});
    if (r.pid() <= k_burned_pids) {
      return std::nullopt;
    }
    return r;
  };
  std::vector<receiver> receivers;
  for (int i = 0; i < k_receivers; ++i) {
    std::optional<receiver> r = start_named();
    if (!r) {
      return "receiver started with a small process number";
    }
    receivers.push_back(std::move(*r));
  }
  const std::string sentinel_name = unique_name("sent");
  auto guard = std::make_unique<sentinel>(sentinel_name);

  const run_result listing = run_sigpost({"-L"});
  if (listing.exit_code != 0 || listing.out.empty()) {
    return "-L failed";
  }
  const std::string table = listing.out;

  vector_generator generator(seed(), name);
  const auto deadline = std::chrono::steady_clock::now() + k_time_budget;
  int runs = 0;
  int statuses[3] = {0, 0, 0};
  int restarts = 0;
  for (; runs < k_max_runs && std::chrono::steady_clock::now() < deadline; ++runs) {
    std::vector<pid_t> pids;
    for (const receiver& r : receivers) {
      pids.push_back(r.pid());
    }
    generator.set_receiver_pids(pids);
    const std::vector<std::string> argv = generator.next();
    const run_result run = run_sigpost(argv, blocked_run());

    const std::string where = "seed " + std::to_string(seed()) + ", run " + std::to_string(runs) +
                              ", arguments" + quoted(argv) + ": ";
    if (run.timed_out || run.term_signal != 0) {
      return where + "ended by signal " + std::to_string(run.term_signal) +
             (run.timed_out ? " after timing out" : "");
    }
    if (run.exit_code != 0 && run.exit_code != 1 && run.exit_code != 64) {
      return where + "exit status " + std::to_string(run.exit_code) + ", standard error: " + run.err;
    }
    statuses[run.exit_code == 0 ? 0 : run.exit_code == 1 ? 1 : 2]++;
    if (const std::optional<std::string> fault = stderr_fault(run.err, table)) {
      return where + *fault;
    }
    if (!guard->untouched()) {
      if (!may_reach_every_process(argv)) {
        return where + "the sentinel received a signal";
      }
      guard.reset();
      guard = std::make_unique<sentinel>(sentinel_name);
      ++restarts;
    }
    // A KILL or STOP through -1 or 0 also reaches the receivers.
    for (receiver& r : receivers) {
      r.read_so_far();
      const char state = process_state(r.pid());
      if (state == 0 || state == 'Z' || state == 'T') {
        std::optional<receiver> fresh = start_named();
        if (!fresh) {
          return "receiver restarted with a small process number";
        }
        r = std::move(*fresh);
        ++restarts;
      }
    }
  }
  return "ok " + std::to_string(runs) + " runs (status 0: " + std::to_string(statuses[0]) +
         ", 1: " + std::to_string(statuses[1]) + ", 64: " + std::to_string(statuses[2]) + "), " +
         std::to_string(restarts) + " restarts after a KILL or STOP to -1";
}

TEST(randomized_command_line, ends_by_exit_and_signals_only_its_targets) {
  SIGPOST_REQUIRE_NAMESPACES();
  // Outside the namespace and in the test's own process group: nothing may
  // reach it from in there.
  receiver outside = start_receiver({.name = unique_name("outer"), .lifetime_ms = 120000});

  const std::optional<std::string> result = in_pid_namespace(run_vectors, 100000);
  ASSERT_TRUE(result.has_value()) << "the namespace failed or overran its time";
  EXPECT_TRUE(result->starts_with("ok ")) << *result;
  std::printf("%s\n", result->c_str());
  EXPECT_TRUE(outside.received_so_far().empty());
}

}  // namespace
