// SPDX-License-Identifier: GPL-2.0-or-later
// A process found by name is signalled through a process descriptor, and only
// while a second read of its stat file shows the command name and start time
// the scan read; when no descriptor can be had, it is signalled by number as
// before. Receivers record what they get: a send by name must look to them
// exactly like a send by number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/process.h"
#include "process/proc_files.h"
#include "support/child.h"
#include "support/fake_proc.h"
#include "support/harness.h"

namespace {

using namespace sigpost_test;
namespace process = sigpost::process;

// ---------------------------------------------------------------------------
// The start time of a stat line

process::stat_line line_of(const std::string& text) {
  process::stat_line line;
  line.length = std::min(text.size(), sizeof line.text - 1);
  memcpy(line.text, text.data(), line.length);
  return line;
}

// Fields 3 to 21 (state to number of threads and item real value), each "f<n>".
std::string fields_3_to_21() {
  std::string text = "S";
  for (int field = 4; field <= 21; ++field) {
    text += " f" + std::to_string(field);
  }
  return text;
}

struct start_time_case {
  const char* label;
  std::string text;
  std::string start_time;
};

void PrintTo(const start_time_case& c, std::ostream* out) {
  *out << c.label;
}

class stat_start_time_test : public testing::TestWithParam<start_time_case> {};

TEST_P(stat_start_time_test, is_field_22_counted_after_the_last_parenthesis) {
  EXPECT_EQ(process::stat_start_time(line_of(GetParam().text)), GetParam().start_time)
      << testing::PrintToString(GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    lines, stat_start_time_test,
    testing::Values(
        start_time_case{"ordinary", "7 (bash) " + fields_3_to_21() + " 4242 f23 f24\n", "4242"},
        start_time_case{"last_field_of_the_line", "7 (bash) " + fields_3_to_21() + " 4242\n", "4242"},
        start_time_case{"without_a_line_break", "7 (bash) " + fields_3_to_21() + " 4242", "4242"},
        // A name may hold ")" and spaces that look like fields.
        start_time_case{"name_with_parentheses_and_spaces", "7 (a) 1 2 3 (b) c) " + fields_3_to_21() + " 99 f23\n",
                        "99"},
        start_time_case{"name_of_digits_and_spaces", "7 (1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20) S\n",
                        ""},
        start_time_case{"short_fixture_line", "123 (name) S\n", ""},
        start_time_case{"one_field_short", "7 (bash) " + fields_3_to_21() + "\n", ""},
        start_time_case{"no_parenthesis", "7 bash " + fields_3_to_21() + " 4242\n", ""},
        start_time_case{"empty", "", ""},
        start_time_case{"ends_at_a_zero_byte", std::string("7 (bash) S\0", 11) + fields_3_to_21() + " 4242\n", ""}),
    [](const testing::TestParamInfo<start_time_case>& param) { return std::string(param.param.label); });

// ---------------------------------------------------------------------------
// A number that passes to another process: a fake process directory whose
// entry is named after a real receiver, with a FIFO as its stat file, so that
// the scan and the second read get different lines.

// Serves lines[i] to the reader's i-th opening of the FIFO at path, from a
// child process; returns once the child is ready, or -1 (a test failure)
// when it is not.
//
// The child holds the FIFO open for reading and writing from before the
// first opening to the end, so an opening never waits for a writer and never
// meets one that belongs to an earlier line (a writer that opens and closes
// per line cannot close before its line is read: the reader may finish and
// open again while that writer is still open, and then read nothing). Each
// line is written only once the opening it is for has happened, and so after
// the reader closed the one before: one read never sees two lines. An empty
// line is an opening that finds nothing: the child closes its end instead of
// writing, and the reader gets end of file; it must be the last. The child
// ends after the last line, or after 20 s. With repeat_last, every opening
// after the last line gets that line again, until the 20 s are up or the
// child is ended.
pid_t serve_lines(const std::string& path, const std::vector<std::string>& lines, bool repeat_last = false) {
  pipe_fds ready = make_pipe();
  const pid_t server = fork();
  if (server < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return -1;
  }
  if (server == 0) {
    alarm(20);
    ready.read.reset();
    // Read-write, so that it does not wait for a reader; made before the
    // watch, so that it is not counted among the reader's openings.
    const int fifo = open(path.c_str(), O_RDWR | O_CLOEXEC);
    const int openings = inotify_init1(IN_CLOEXEC);
    if (fifo < 0 || openings < 0 || inotify_add_watch(openings, path.c_str(), IN_OPEN) < 0) {
      _exit(1);
    }
    write_all(ready.write.get(), "r", 1);
    std::size_t opened = 0;
    for (std::size_t index = 0; index < lines.size() || (repeat_last && !lines.empty()); ++index) {
      const std::string& line = lines[std::min(index, lines.size() - 1)];
      while (opened <= index) {
        pollfd event{openings, POLLIN, 0};
        alignas(inotify_event) char events[4096];
        const ssize_t got = poll(&event, 1, 20000) == 1 ? read(openings, events, sizeof events) : -1;
        if (got <= 0) {
          _exit(1);
        }
        for (ssize_t at = 0; at < got;) {
          const auto* one = reinterpret_cast<const inotify_event*>(events + at);
          opened += (one->mask & IN_OPEN) != 0 ? 1 : 0;
          at += static_cast<ssize_t>(sizeof *one + one->len);
        }
      }
      if (line.empty()) {
        _exit(0);  // the reader reads end of file
      }
      write_all(fifo, line.data(), line.size());
    }
    _exit(0);
  }
  ready.write.reset();
  pollfd event{ready.read.get(), POLLIN, 0};
  char byte = 0;
  if (poll(&event, 1, 20000) != 1 || read(ready.read.get(), &byte, 1) != 1) {
    ADD_FAILURE() << "the FIFO server did not get ready";
    kill(server, SIGKILL);
    wait_child(server, 5000);
    return -1;
  }
  return server;
}

struct library_run {
  std::optional<int> status;  // raw wait status of the child that ran the lookup
  std::string out;
  std::string err;
  process::delivery_tally tally{-1, -1};
  pid_t pid = -1;  // the child's number: the sender its signals carry
};

// Runs the lookup in a child of this test, so that a fatal error ends only
// the child, with standard output and standard error captured.
library_run lookup_in_child(sigpost::signal_request& request, const std::string& root,
                            bool hold_none = false) {
  pipe_fds out_pipe = make_pipe();
  pipe_fds err_pipe = make_pipe();
  pipe_fds report = make_pipe();
  std::fflush(stdout);
  std::fflush(stderr);
  library_run run;
  run.pid = fork();
  if (run.pid == 0) {
    dup2(out_pipe.write.get(), STDOUT_FILENO);
    dup2(err_pipe.write.get(), STDERR_FILENO);
    if (hold_none) {
      // Room for the scan, a descriptor and a read of a stat file, none
      // to hold: the wait looks for its processes again by number.
      dup2(report.write.get(), 3);
      report.write.reset(3);
      syscall(SYS_close_range, 4U, ~0U, 0U);
      const rlimit limit{7, 7};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The child's own copy of the request, as the fork made it.
    sigpost::signal_request& copy = request;
    process::schedule waiting;
    process::delivery_tally tally = process::find_processes_by_name(copy, root.c_str(), copy.wait ? &waiting : nullptr);
    // As the command line makes the stops of the --timeout path.
    if (tally.stop.kind != sigpost::report::stop_kind::none) {
      sigpost::report::stop_now(tally.stop);
    }
    if (copy.wait) {
      tally.failures += process::run_waited(copy, waiting).failures;
    }
    std::fflush(stdout);
    write_all(report.write.get(), reinterpret_cast<const char*>(&tally), sizeof tally);
    _exit(0);
  }
  child_guard guard(run.pid);
  out_pipe.write.reset();
  err_pipe.write.reset();
  report.write.reset();
  run.status = wait_child(run.pid, 10000);
  if (!run.status) {
    return run;
  }
  guard.pid = -1;
  char buffer[4096];
  for (ssize_t n; (n = read(out_pipe.read.get(), buffer, sizeof buffer)) > 0;) {
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  for (ssize_t n; (n = read(err_pipe.read.get(), buffer, sizeof buffer)) > 0;) {
    run.err.append(buffer, static_cast<std::size_t>(n));
  }
  // Read as bytes: inlined twice, the read of the record itself draws a
  // false overflow warning from the compiler's checks of read's size.
  char tally[sizeof run.tally];
  if (read(report.read.get(), tally, sizeof tally) == static_cast<ssize_t>(sizeof tally)) {
    memcpy(&run.tally, tally, sizeof tally);
  } else {
    run.tally = {-1, -1};
  }
  return run;
}

// A stat line with every field up to the start time and a few after it.
std::string stat_text(pid_t pid, const std::string& name, const std::string& start_time) {
  return std::to_string(pid) + " (" + name + ") " + fields_3_to_21() + " " + start_time + " f23 f24\n";
}

enum class second_read { same, later_start, other_name, nothing, both_short, short_then_long };

struct reuse_verdict {
  const char* label;
  second_read second;
  bool delivered;
};

void PrintTo(const reuse_verdict& verdict, std::ostream* out) {
  *out << verdict.label;
}

enum class send_mode { plain, queued, follow_up, waited };

struct mode_case {
  const char* label;
  send_mode mode;
};

void PrintTo(const mode_case& mode, std::ostream* out) {
  *out << mode.label;
}

class number_reuse : public testing::TestWithParam<std::tuple<reuse_verdict, mode_case>> {};

TEST_P(number_reuse, sends_only_while_the_stat_file_shows_the_scanned_process) {
  const auto& [verdict, mode] = GetParam();
  const std::string name = unique_name("vfreuse");
  receiver target = start_receiver({.name = name});
  const pid_t pid = target.pid();

  fake_proc tree;
  ASSERT_NO_FATAL_FAILURE(tree.add_process(std::to_string(pid), nullptr));
  ASSERT_NO_FATAL_FAILURE(tree.add_fifo(std::to_string(pid) + "/stat"));
  const std::string entry = tree.root() + "/" + std::to_string(pid);
  const std::string scanned = verdict.second == second_read::both_short || verdict.second == second_read::short_then_long
                                  ? std::to_string(pid) + " (" + name + ") S\n"
                                  : stat_text(pid, name, "4242");
  std::string again;
  switch (verdict.second) {
    case second_read::same:
    case second_read::both_short:
      again = scanned;
      break;
    case second_read::later_start:
      again = stat_text(pid, name, "4243");
      break;
    case second_read::other_name:
      again = stat_text(pid, "other", "4242");
      break;
    case second_read::nothing:
      break;
    case second_read::short_then_long:
      again = stat_text(pid, name, "4242");
      break;
  }
  const pid_t server = serve_lines(entry + "/stat", {scanned, again});
  ASSERT_GT(server, 0);
  child_guard server_guard(server);

  sigpost::signal_request request;
  request.target = name.c_str();
  const sigpost::follow_up step{0, SIGUSR2};
  switch (mode.mode) {
    case send_mode::plain:
      break;
    case send_mode::queued:
      request.queue_set = true;
      request.queue_value = 7;
      break;
    case send_mode::follow_up:
      request.follow_ups.push_back(step);
      request.follow_ups_set = true;
      break;
    case send_mode::waited:
      // The step for all at once, then a wait that only checks.
      request.follow_ups.push_back(step);
      request.follow_ups_set = true;
      request.wait = true;
      request.wait_limit_ms = 0;
      break;
  }
  const library_run run = lookup_in_child(request, tree.root());
  ASSERT_TRUE(run.status) << "the lookup did not end";
  if (wait_child(server, 5000)) {
    server_guard.pid = -1;
  }

  const std::string me = program_invocation_short_name;
  std::vector<std::string> expected;  // "signo code value" of each signal, sender checked apart
  std::string expected_err;
  int expected_exit = 0;
  process::delivery_tally expected_tally{1, 0};
  if (!verdict.delivered) {
    if (mode.mode == send_mode::follow_up) {
      expected_err = me + ": pidfd_open() failed: " + std::to_string(pid) + ": " + strerror(ESRCH) + "\n";
      expected_exit = 1;
      expected_tally = {-1, -1};
    } else {
      expected_err = me + ": sending signal to " + name + " failed: " + strerror(ESRCH) + "\n";
      expected_tally = {1, 1};
    }
  } else if (mode.mode == send_mode::plain) {
    expected = {"15 " + std::to_string(SI_USER) + " 0"};
  } else if (mode.mode == send_mode::waited) {
    expected = {"12 " + std::to_string(SI_QUEUE) + " 15", "15 " + std::to_string(SI_QUEUE) + " 15"};
    expected_err = me + ": pid " + std::to_string(pid) + " still running\n";
  } else if (mode.mode == send_mode::queued) {
    expected = {"15 " + std::to_string(SI_QUEUE) + " 7"};
  } else {
    expected = {"12 " + std::to_string(SI_QUEUE) + " 15", "15 " + std::to_string(SI_QUEUE) + " 15"};
  }

  EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == expected_exit) << "status " << *run.status;
  EXPECT_EQ(run.err, expected_err);
  EXPECT_EQ(run.tally.attempts, expected_tally.attempts);
  EXPECT_EQ(run.tally.failures, expected_tally.failures);
  target.wait_for(expected.size(), 5000);
  std::vector<received_signal> got = target.received_so_far();
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.signo < b.signo; });
  std::vector<std::string> seen;
  for (const received_signal& s : got) {
    seen.push_back(std::to_string(s.signo) + " " + std::to_string(s.code) + " " + std::to_string(s.value));
    EXPECT_EQ(s.sender, run.pid) << "signal " << s.signo;
  }
  EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(
    second_reads, number_reuse,
    testing::Combine(testing::Values(reuse_verdict{"same_line", second_read::same, true},
                                     reuse_verdict{"later_start_time", second_read::later_start, false},
                                     reuse_verdict{"other_name", second_read::other_name, false},
                                     reuse_verdict{"nothing_to_read", second_read::nothing, false},
                                     reuse_verdict{"no_start_time_either_time", second_read::both_short, true},
                                     reuse_verdict{"start_time_only_the_second_time",
                                                   second_read::short_then_long, false}),
                     testing::Values(mode_case{"plain", send_mode::plain}, mode_case{"queued", send_mode::queued},
                                     mode_case{"follow_up", send_mode::follow_up},
                                     mode_case{"waited", send_mode::waited})),
    [](const testing::TestParamInfo<std::tuple<reuse_verdict, mode_case>>& param) {
      return std::string(std::get<0>(param.param).label) + "_" + std::get<1>(param.param).label;
    });

// Names that a process may give itself to confuse the reads of its stat
// file. The scan matches the name of the first line, up to the first ")";
// both reads take the start time after the last ")" of the whole file, so
// a newcomer with the number is refused whatever the name holds.
struct hostile_name_case {
  const char* label;
  std::string name;    // as the kernel writes it between the parentheses
  std::string target;  // the name as the scan reads it
  std::string shown;   // the target as messages show it
};

void PrintTo(const hostile_name_case& c, std::ostream* out) {
  *out << c.label;
}

class hostile_name_reuse : public testing::TestWithParam<std::tuple<hostile_name_case, bool>> {};

TEST_P(hostile_name_reuse, refuses_a_newcomer_with_the_number) {
  const auto& [c, same_process] = GetParam();
  receiver target = start_receiver({.name = unique_name("vfhost")});
  const pid_t pid = target.pid();
  fake_proc tree;
  ASSERT_NO_FATAL_FAILURE(tree.add_process(std::to_string(pid), nullptr));
  ASSERT_NO_FATAL_FAILURE(tree.add_fifo(std::to_string(pid) + "/stat"));
  const std::string scanned = stat_text(pid, c.name, "4242");
  const pid_t server = serve_lines(tree.root() + "/" + std::to_string(pid) + "/stat",
                                   {scanned, same_process ? scanned : stat_text(pid, c.name, "4243")});
  ASSERT_GT(server, 0);
  child_guard server_guard(server);

  sigpost::signal_request request;
  request.target = c.target.c_str();
  request.signal = SIGUSR1;
  const library_run run = lookup_in_child(request, tree.root());
  ASSERT_TRUE(run.status) << "the lookup did not end";
  if (wait_child(server, 5000)) {
    server_guard.pid = -1;
  }
  EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << "status " << *run.status;
  EXPECT_EQ(run.err, same_process ? "" : std::string(program_invocation_short_name) + ": sending signal to " +
                                             c.shown + " failed: " + strerror(ESRCH) + "\n");
  EXPECT_EQ(run.tally.attempts, 1);
  EXPECT_EQ(run.tally.failures, same_process ? 0 : 1);
  target.wait_for(same_process ? 1 : 0, 5000);
  EXPECT_EQ(signals_of(target.received_so_far()), same_process ? std::vector<int>{SIGUSR1} : std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(
    names, hostile_name_reuse,
    testing::Combine(testing::Values(hostile_name_case{"closing_parenthesis", "a)b", "a", "a"},
                                     hostile_name_case{"opening_parenthesis", "(ab", "ab", "ab"},
                                     hostile_name_case{"line_break", "a\nb", "a\n", "a\\012"},
                                     hostile_name_case{"line_break_and_parenthesis", "a\n) 1 2 3", "a\n", "a\\012"},
                                     hostile_name_case{"empty", "", "", ""}),
                     testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<hostile_name_case, bool>>& param) {
      return std::string(std::get<0>(param.param).label) + (std::get<1>(param.param) ? "_same" : "_newcomer");
    });

// A process waited for beyond the descriptors held is looked for again by
// its number and start time: under another name it is the same process and
// gets the step; with a later start time its number has passed to another,
// which gets nothing.
struct looked_for_again_case {
  const char* label;
  std::string later;  // what the stat file shows once the wait looks again ("NAME": the scanned name)
  bool same_process;
};

void PrintTo(const looked_for_again_case& c, std::ostream* out) {
  *out << c.label;
}

class looked_for_again : public testing::TestWithParam<looked_for_again_case> {};

TEST_P(looked_for_again, by_number_and_start_time) {
  const looked_for_again_case& c = GetParam();
  const std::string name = unique_name("vfagain");
  receiver target = start_receiver({.name = name});
  const pid_t pid = target.pid();
  fake_proc tree;
  ASSERT_NO_FATAL_FAILURE(tree.add_process(std::to_string(pid), nullptr));
  ASSERT_NO_FATAL_FAILURE(tree.add_fifo(std::to_string(pid) + "/stat"));
  const std::string scanned = stat_text(pid, name, "4242");
  const std::string later = c.later == "NAME" ? scanned : c.later;
  const pid_t server = serve_lines(tree.root() + "/" + std::to_string(pid) + "/stat",
                                   {scanned, scanned, later}, true);
  ASSERT_GT(server, 0);
  child_guard server_guard(server);

  sigpost::signal_request request;
  request.target = name.c_str();
  const sigpost::follow_up step{0, SIGUSR2};
  request.follow_ups.push_back(step);
  request.follow_ups_set = true;
  request.wait = true;
  request.wait_limit_ms = 0;
  const library_run run = lookup_in_child(request, tree.root(), true);
  ASSERT_TRUE(run.status) << "the lookup did not end";
  EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << "status " << *run.status;
  EXPECT_EQ(run.err, c.same_process ? std::string(program_invocation_short_name) + ": pid " + std::to_string(pid) +
                                          " still running\n"
                                    : "");
  EXPECT_EQ(run.tally.attempts, 1);
  EXPECT_EQ(run.tally.failures, 0);
  target.wait_for(c.same_process ? 2 : 1, 5000);
  std::vector<int> got = signals_of(target.received_so_far());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, c.same_process ? (std::vector<int>{SIGUSR2, SIGTERM}) : std::vector<int>{SIGTERM});
}

INSTANTIATE_TEST_SUITE_P(
    wait, looked_for_again,
    testing::Values(looked_for_again_case{"unchanged", "NAME", true},
                    looked_for_again_case{"renamed", stat_text(0, "renamed", "4242"), true},
                    looked_for_again_case{"renamed_with_a_line_break", stat_text(0, "a\nb", "4242"), true},
                    looked_for_again_case{"number_passed_on", stat_text(0, "vfagain", "4243"), false}),
    [](const testing::TestParamInfo<looked_for_again_case>& param) { return std::string(param.param.label); });

// With --require-handler the status file is read too, once the descriptor is
// open: a process that changed is still refused, whatever the file says, and
// one that does not catch the signal is passed over.
struct handler_reuse_case {
  const char* label;
  second_read second;
  const char* caught;  // the SigCgt value of the fixture's status file
  std::string err;     // "ME" stands for this program's short name, "NAME" for the target
  process::delivery_tally tally;
  bool delivered;
};

void PrintTo(const handler_reuse_case& c, std::ostream* out) {
  *out << c.label;
}

class number_reuse_with_handler : public testing::TestWithParam<handler_reuse_case> {};

TEST_P(number_reuse_with_handler, sends_only_to_the_scanned_process_when_it_catches_the_signal) {
  const handler_reuse_case& c = GetParam();
  const std::string name = unique_name("vfhdl");
  receiver target = start_receiver({.name = name});
  const pid_t pid = target.pid();

  fake_proc tree;
  ASSERT_NO_FATAL_FAILURE(tree.add_process(std::to_string(pid), nullptr));
  ASSERT_NO_FATAL_FAILURE(tree.add_fifo(std::to_string(pid) + "/stat"));
  ASSERT_NO_FATAL_FAILURE(tree.add_file(std::to_string(pid) + "/status",
                                        "Name:\t" + name + "\nSigCgt:\t" + c.caught + "\n"));
  const std::string entry = tree.root() + "/" + std::to_string(pid);
  const std::string scanned = stat_text(pid, name, "4242");
  const std::string again = c.second == second_read::later_start ? stat_text(pid, name, "4243") : scanned;
  // A process passed over is not read a second time.
  const pid_t server = serve_lines(entry + "/stat", c.delivered || c.second != second_read::same
                                                        ? std::vector<std::string>{scanned, again}
                                                        : std::vector<std::string>{scanned});
  child_guard server_guard(server);

  sigpost::signal_request request;
  request.target = name.c_str();
  request.signal = SIGUSR1;
  request.require_handler = true;
  const library_run run = lookup_in_child(request, tree.root());
  ASSERT_TRUE(run.status) << "the lookup did not end";
  if (wait_child(server, 5000)) {
    server_guard.pid = -1;
  }
  std::string err = c.err;
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"ME", program_invocation_short_name},
                                   std::pair<std::string, std::string>{"NAME", name}}) {
    if (const size_t at = err.find(key); at != std::string::npos) {
      err.replace(at, key.size(), value);
    }
  }
  EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << "status " << *run.status;
  EXPECT_EQ(run.err, err);
  EXPECT_EQ(run.tally.attempts, c.tally.attempts);
  EXPECT_EQ(run.tally.failures, c.tally.failures);
  target.wait_for(c.delivered ? 1 : 0, 5000);
  std::vector<std::string> seen;
  for (const received_signal& s : target.received_so_far()) {
    seen.push_back(std::to_string(s.signo) + " " + std::to_string(s.code) + " " + std::to_string(s.sender));
  }
  EXPECT_EQ(seen, c.delivered ? std::vector<std::string>{"10 " + std::to_string(SI_USER) + " " +
                                                         std::to_string(run.pid)}
                              : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    second_reads, number_reuse_with_handler,
    testing::Values(
        handler_reuse_case{"same_process_catching", second_read::same, "0000000000000200", "", {1, 0}, true},
        handler_reuse_case{"changed_process_catching", second_read::later_start, "0000000000000200",
                           "ME: sending signal to NAME failed: " + std::string(strerror(ESRCH)) + "\n",
                           {1, 1}, false},
        handler_reuse_case{"same_process_not_catching", second_read::same, "0000000000000100",
                           "ME: no process \"NAME\" handles signal 10\n", {1, 1}, false}),
    [](const testing::TestParamInfo<handler_reuse_case>& param) { return std::string(param.param.label); });

// The verbose line of a process found by name comes once the second read has
// shown the process the scan read, for a send that goes: a newcomer with the
// number gets no line. The receiver catches SIGTERM, for -H.
struct verbose_case {
  const char* label;
  send_mode mode;
  bool require_handler;
  std::string out;  // for the same process; a newcomer gets none; "PID" stands for the receiver's number
};

void PrintTo(const verbose_case& c, std::ostream* out) {
  *out << c.label;
}

class verbose_after_the_check : public testing::TestWithParam<std::tuple<verbose_case, bool>> {};

TEST_P(verbose_after_the_check, announces_only_a_send_that_goes) {
  const auto& [c, same_process] = GetParam();
  const std::string name = unique_name("vfverb");
  receiver target = start_receiver({.name = name, .catches = {SIGTERM}});
  const pid_t pid = target.pid();
  fake_proc tree;
  ASSERT_NO_FATAL_FAILURE(tree.add_process(std::to_string(pid), nullptr));
  ASSERT_NO_FATAL_FAILURE(tree.add_fifo(std::to_string(pid) + "/stat"));
  ASSERT_NO_FATAL_FAILURE(
      tree.add_file(std::to_string(pid) + "/status", "Name:\t" + name + "\nSigCgt:\t0000000000004000\n"));
  const std::string scanned = stat_text(pid, name, "4242");
  const pid_t server = serve_lines(tree.root() + "/" + std::to_string(pid) + "/stat",
                                   {scanned, same_process ? scanned : stat_text(pid, name, "4243")});
  ASSERT_GT(server, 0);
  child_guard server_guard(server);

  sigpost::signal_request request;
  request.target = name.c_str();
  request.verbose = true;
  request.require_handler = c.require_handler;
  const sigpost::follow_up step{0, SIGUSR2};
  if (c.mode == send_mode::queued) {
    request.queue_set = true;
    request.queue_value = 7;
  }
  if (c.mode == send_mode::follow_up || c.mode == send_mode::waited) {
    request.follow_ups.push_back(step);
    request.follow_ups_set = true;
  }
  if (c.mode == send_mode::waited) {
    request.wait = true;
    request.wait_limit_ms = 0;
  }
  const library_run run = lookup_in_child(request, tree.root());
  ASSERT_TRUE(run.status) << "the lookup did not end";
  if (wait_child(server, 5000)) {
    server_guard.pid = -1;
  }
  std::string out = same_process ? c.out : "";
  for (size_t at = out.find("PID"); at != std::string::npos; at = out.find("PID", at)) {
    out.replace(at, 3, std::to_string(pid));
  }
  EXPECT_EQ(run.out, out) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    second_reads, verbose_after_the_check,
    testing::Combine(
        testing::Values(verbose_case{"plain", send_mode::plain, false, "sending signal 15 to pid PID\n"},
                        verbose_case{"queued", send_mode::queued, false, "sending signal 15 to pid PID\n"},
                        verbose_case{"follow_up", send_mode::follow_up, false,
                                     "sending signal 15 to pid PID\ntimeout, sending signal 12 to pid PID\n"},
                        verbose_case{"waited", send_mode::waited, false,
                                     "sending signal 15 to pid PID\ntimeout, sending signal 12 to pid PID\n"},
                        verbose_case{"require_handler", send_mode::plain, true, "sending signal 15 to pid PID\n"},
                        verbose_case{"require_handler_waited", send_mode::waited, true,
                                     "sending signal 15 to pid PID\ntimeout, sending signal 12 to pid PID\n"}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<verbose_case, bool>>& param) {
      return std::string(std::get<0>(param.param).label) + (std::get<1>(param.param) ? "_same" : "_newcomer");
    });

// ---------------------------------------------------------------------------
// The program itself, traced: a name goes through a descriptor, a number
// through the plain calls, and the receiver cannot tell them apart.

constexpr const char* k_strace = "/usr/bin/strace";

struct send_form {
  const char* label;
  std::vector<std::string> options;
  std::vector<std::string> received;  // "signo code value", in the order taken
  std::vector<std::string> by_name;   // the traced calls, "STAT" for a read of the receiver's stat file
  std::vector<std::string> by_number;
  bool verbose = false;
  std::vector<int> catches{};  // the receiver's handlers
};

void PrintTo(const send_form& form, std::ostream* out) {
  *out << testing::PrintToString(form.options);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct trace {
  pid_t pid = -1;                  // the traced program's number
  std::vector<std::string> calls;  // the calls of interest, in order
};

// strace -f prefixes each line with the process number.
trace parse_trace(const std::string& text, pid_t receiver_pid) {
  trace parsed;
  const std::string stat_path = "\"" + std::to_string(receiver_pid) + "/stat\"";
  const std::string status_path = "/" + std::to_string(receiver_pid) + "/status\"";
  const std::string status_entry = "\"" + std::to_string(receiver_pid) + "/status\"";
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    pid_t pid = -1;
    std::string call;
    if (!(fields >> pid >> call)) {
      continue;
    }
    call = call.substr(0, call.find('('));
    if (call == "openat") {
      if (line.find(status_path) != std::string::npos || line.find(status_entry) != std::string::npos) {
        call = "STATUS";
      } else if (line.find(stat_path) != std::string::npos) {
        call = "STAT";
      } else {
        continue;
      }
    }
    parsed.pid = pid;
    parsed.calls.push_back(call);
  }
  return parsed;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

class traced_send : public testing::TestWithParam<send_form> {};

TEST_P(traced_send, name_goes_through_a_descriptor_and_number_through_the_plain_calls) {
  SIGPOST_REQUIRE_NAMESPACES();
  if (access(k_strace, X_OK) != 0) {
    GTEST_SKIP() << "needs " << k_strace;
  }
  const send_form& form = GetParam();
  const std::optional<std::string> report = in_pid_namespace([&form] {
    std::string mismatches;
    const std::string name = unique_name("vftrace");
    receiver target = start_receiver({.name = name, .catches = form.catches});
    const std::string pid = std::to_string(target.pid());
    char trace_path[] = "/tmp/sigpost-trace-XXXXXX";
    const int trace_fd = mkstemp(trace_path);
    if (trace_fd < 0) {
      return std::string{"mkstemp failed"};
    }
    close(trace_fd);
    std::size_t earlier = 0;  // what the receiver took in the runs before
    for (const bool by_name : {true, false}) {
      const std::string label = by_name ? "by name: " : "by number: ";
      std::vector<std::string> argv{"strace", "-f", "-qq", "-o", trace_path, "-e",
                                    "trace=kill,tkill,tgkill,rt_sigqueueinfo,rt_tgsigqueueinfo,pidfd_open,"
                                    "pidfd_send_signal,openat",
                                    sigpost_path()};
      argv.insert(argv.end(), form.options.begin(), form.options.end());
      argv.push_back(by_name ? name : pid);
      run_options options;
      // A leak check cannot run under a tracer; the trace is what counts here.
      options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
      const run_result run = run_program(k_strace, argv, options);
      const trace traced = parse_trace(read_file(trace_path), target.pid());
      const std::string out = form.verbose ? "sending signal " + form.received[0].substr(0, form.received[0].find(' ')) +
                                                 " to pid " + pid + "\n"
                                           : "";
      if (run.exit_code != 0 || run.out != out || !run.err.empty()) {
        mismatches += label + "status " + std::to_string(run.exit_code) + ", out " + testing::PrintToString(run.out) +
                      ", err " + testing::PrintToString(run.err) + "\n";
      }
      const std::vector<std::string>& calls = by_name ? form.by_name : form.by_number;
      if (traced.calls != calls) {
        mismatches += label + "traced \"" + joined(traced.calls) + "\", expected \"" + joined(calls) + "\"\n";
      }
      target.wait_for(earlier + form.received.size(), 5000);
      const std::vector<received_signal> all = target.received_so_far();
      std::vector<std::string> seen;
      for (std::size_t at = earlier; at < all.size(); ++at) {
        const received_signal& s = all[at];
        seen.push_back(std::to_string(s.signo) + " " + std::to_string(s.code) + " " + std::to_string(s.value));
        if (s.sender != traced.pid) {
          mismatches += label + "sender " + std::to_string(s.sender) + ", the program was " +
                        std::to_string(traced.pid) + "\n";
        }
      }
      earlier = all.size();
      if (seen != form.received) {
        mismatches += label + "received \"" + joined(seen) + "\", expected \"" + joined(form.received) + "\"\n";
      }
    }
    unlink(trace_path);
    return mismatches;
  });
  ASSERT_TRUE(report) << "the namespace run failed";
  EXPECT_EQ(*report, "");
}

const std::string k_user = std::to_string(SI_USER);
const std::string k_queue = std::to_string(SI_QUEUE);

INSTANTIATE_TEST_SUITE_P(
    forms, traced_send,
    testing::Values(
        send_form{"plain", {}, {"15 " + k_user + " 0"}, {"STAT", "pidfd_open", "STAT", "pidfd_send_signal"}, {"kill"}},
        send_form{"chosen_signal",
                  {"-s", "USR1"},
                  {"10 " + k_user + " 0"},
                  {"STAT", "pidfd_open", "STAT", "pidfd_send_signal"},
                  {"kill"}},
        send_form{"queued",
                  {"-q", "7"},
                  {"15 " + k_queue + " 7"},
                  {"STAT", "pidfd_open", "STAT", "pidfd_send_signal"},
                  {"rt_sigqueueinfo"}},
        send_form{"verbose_queued",
                  {"--verbose", "-q", "-3", "-s", "HUP"},
                  {"1 " + k_queue + " -3"},
                  {"STAT", "pidfd_open", "STAT", "pidfd_send_signal"},
                  {"rt_sigqueueinfo"},
                  true},
        // The follow-up path takes over the descriptor opened for the check.
        send_form{"follow_up",
                  {"-s", "USR1", "--timeout", "0", "USR2"},
                  {"10 " + k_queue + " 10", "12 " + k_queue + " 10"},
                  {"STAT", "pidfd_open", "STAT", "pidfd_send_signal", "pidfd_send_signal"},
                  {"pidfd_open", "pidfd_send_signal", "pidfd_send_signal"}},
        // With -H the status file is read once the descriptor is open, before
        // the second read of the stat file; a number goes through a
        // descriptor too, opened before the status file is read.
        send_form{"require_handler",
                  {"-H", "-s", "USR1"},
                  {"10 " + k_user + " 0"},
                  {"STAT", "pidfd_open", "STATUS", "STAT", "pidfd_send_signal"},
                  {"pidfd_open", "STATUS", "pidfd_send_signal"},
                  false,
                  {SIGUSR1}},
        send_form{"require_handler_queued",
                  {"-H", "--verbose", "-q", "7"},
                  {"15 " + k_queue + " 7"},
                  {"STAT", "pidfd_open", "STATUS", "STAT", "pidfd_send_signal"},
                  {"pidfd_open", "STATUS", "pidfd_send_signal"},
                  true,
                  {SIGTERM}},
        send_form{"require_handler_follow_up",
                  {"-H", "-s", "USR1", "--timeout", "0", "USR2"},
                  {"10 " + k_queue + " 10", "12 " + k_queue + " 10"},
                  {"STAT", "pidfd_open", "STATUS", "STAT", "pidfd_send_signal", "pidfd_send_signal"},
                  {"pidfd_open", "STATUS", "pidfd_send_signal", "pidfd_send_signal"},
                  false,
                  {SIGUSR1}}),
    [](const testing::TestParamInfo<send_form>& param) { return std::string(param.param.label); });

// ---------------------------------------------------------------------------
// No descriptor to be had, or no system call to send through one: a seccomp
// filter answers pidfd_open or pidfd_send_signal with an error.

#if defined(__x86_64__)
constexpr unsigned k_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned k_audit_arch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned k_audit_arch = 0;
#endif

// In the child before exec: the system call fails with error, everything else runs.
void refuse_call(long call, int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k_audit_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(125);
  }
}

struct refusal_case {
  const char* label;
  long call;  // the system call refused
  int error;
  const char* follow_up_failure;  // how --timeout reports it ("PID" stands for the receiver's number)
};

void PrintTo(const refusal_case& refusal, std::ostream* out) {
  *out << refusal.label;
}

class no_descriptor : public testing::TestWithParam<refusal_case> {};

TEST_P(no_descriptor, names_are_signalled_by_number_and_follow_ups_stop) {
  if (k_audit_arch == 0) {
    GTEST_SKIP() << "no seccomp architecture constant for this machine";
  }
  const refusal_case& refusal = GetParam();
  const int error = refusal.error;
  struct invocation {
    std::vector<std::string> options;
    std::string out;  // "PID" stands for the receiver's number, "NAME" for its name
    std::string err;
    int status;
    std::vector<std::string> received;  // "signo code value", sender checked apart
    std::vector<int> catches = {};
    bool by_number = false;  // the receiver's number as the target, not its name
  };
  const invocation invocations[] = {
      {{}, "", "", 0, {"15 " + k_user + " 0"}},
      {{"-s", "USR1", "--verbose"}, "sending signal 10 to pid PID\n", "", 0, {"10 " + k_user + " 0"}},
      {{"-q", "7"}, "", "", 0, {"15 " + k_queue + " 7"}},
      {{"--timeout", "0", "KILL"},
       "",
       "sigpost: " + std::string(refusal.follow_up_failure) + ": " + strerror(error) + "\n",
       1,
       {}},
      // With -H the status file is read, and the send goes by number.
      {{"-H", "-s", "USR1", "--verbose"}, "sending signal 10 to pid PID\n", "", 0, {"10 " + k_user + " 0"}, {SIGUSR1}},
      {{"-H", "-s", "USR2"}, "", "sigpost: no process \"NAME\" handles signal 12\n", 1, {}, {SIGUSR1}},
      {{"-H", "-q", "3"}, "", "", 0, {"15 " + k_queue + " 3"}, {SIGTERM}, true},
      {{"-H", "-s", "USR2"}, "", "sigpost: process PID does not handle signal 12\n", 1, {}, {SIGUSR1}, true},
  };
  for (const invocation& i : invocations) {
    SCOPED_TRACE(testing::PrintToString(i.options));
    const std::string name = unique_name("vfnofd");
    receiver target = start_receiver({.name = name, .catches = i.catches});
    const std::string pid = std::to_string(target.pid());
    const auto fill = [&pid, &name](std::string text) {
      if (const size_t at = text.find("PID"); at != std::string::npos) {
        text.replace(at, 3, pid);
      }
      if (const size_t at = text.find("NAME"); at != std::string::npos) {
        text.replace(at, 4, name);
      }
      return text;
    };
    std::vector<std::string> args = i.options;
    args.push_back(i.by_number ? pid : name);
    run_options options;
    options.in_child = [&refusal] { refuse_call(refusal.call, refusal.error); };
    // The program's number comes from inside the child, before the filter.
    const traced_run run = run_traced(args, options);
    EXPECT_EQ(run.result.exit_code, i.status);
    EXPECT_EQ(run.result.out, fill(i.out));
    EXPECT_EQ(run.result.err, fill(i.err));
    target.wait_for(i.received.size(), 5000);
    std::vector<std::string> seen;
    for (const received_signal& s : target.received_so_far()) {
      seen.push_back(std::to_string(s.signo) + " " + std::to_string(s.code) + " " + std::to_string(s.value));
      EXPECT_EQ(s.sender, run.pid);
    }
    EXPECT_EQ(seen, i.received);
  }
}

INSTANTIATE_TEST_SUITE_P(
    verified_delivery, no_descriptor,
    testing::Values(refusal_case{"not_implemented", SYS_pidfd_open, ENOSYS, "pidfd_open() failed: PID"},
                    refusal_case{"refused_by_a_sandbox", SYS_pidfd_open, EPERM, "pidfd_open() failed: PID"},
                    refusal_case{"out_of_memory", SYS_pidfd_open, ENOMEM, "pidfd_open() failed: PID"},
                    // A descriptor, but no call to send through it.
                    refusal_case{"send_not_implemented", SYS_pidfd_send_signal, ENOSYS,
                                 "pidfd_send_signal() failed"}),
    [](const testing::TestParamInfo<refusal_case>& param) { return std::string(param.param.label); });

// One descriptor to spare besides the process directory: enough for the
// descriptor, not for the second read of the stat file. The send goes ahead
// unchecked, as by number, and says so once.
TEST(one_spare_descriptor, still_signals_the_name) {
  struct invocation {
    std::vector<std::string> options;
    std::vector<int> received;
  };
  const invocation invocations[] = {
      {{"-s", "USR1"}, {SIGUSR1}},
      {{"-q", "5"}, {SIGTERM}},
      {{"--timeout", "0", "USR2"}, {SIGUSR2, SIGTERM}},
  };
  for (const invocation& i : invocations) {
    SCOPED_TRACE(testing::PrintToString(i.options));
    const std::string name = unique_name("vfspare");
    receiver target = start_receiver({.name = name});
    std::vector<std::string> args = i.options;
    args.push_back(name);
    run_options options;
    options.in_child = [] { limit_descriptors(5); };
    const run_result run = run_sigpost(args, options);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "sigpost: cannot check processes before sending: too few file descriptors\n");
    target.wait_for(i.received.size(), 5000);
    std::vector<int> seen;
    for (const received_signal& s : target.received_so_far()) {
      seen.push_back(s.signo);
    }
    std::sort(seen.begin(), seen.end());
    std::vector<int> expected = i.received;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
