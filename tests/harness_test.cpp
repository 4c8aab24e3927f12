// SPDX-License-Identifier: GPL-2.0-or-later
// Tests of the test harness itself: if these fail, nothing else can be trusted.
#include "support/harness.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

using namespace sigpost_test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Checks the helpers that the other tests build on by giving each one a task whose result is known
// beforehand. The run_program cases start small system programs, mostly through shell(), and
// compare the streams, exit status and terminating signal. The receiver cases start a process,
// signal it and read back what it recorded. The namespace cases run a body as PID 1 and judge the
// string it hands back.
const std::vector<std::string> path_env{"LC_ALL=C", "PATH=/usr/bin:/bin"};

run_result shell(const std::string& script, run_options options = {}) {
  // Replaces whatever environment the caller set. The options are a by-value copy, so the caller's
  // own stay as they were. The scripts find cat, tr and stty by name and so need PATH.
  options.env = path_env;
  return run_program("/bin/sh", {"sh", "-c", script}, options);
}

}  // namespace

TEST(harness, run_program_captures_big_output_on_both_streams_and_the_exit_code) {
  // Larger than a pipe buffer on every stream: a harness that does not feed
  // and drain them together deadlocks and times out.
  run_options options;
  options.stdin_data = std::string(300000, 'i');
  // cat copies all of standard input to standard output before anything goes to standard error,
  // and tr turns the zero bytes into 'e'. The closing exit 3 replaces the pipeline's own status of
  // 0, so the code seen must be the shell's.
  const auto r = shell("cat; head -c 300000 /dev/zero | tr '\\0' e >&2; exit 3", options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.out, options.stdin_data);
  EXPECT_EQ(r.err, std::string(300000, 'e'));
}

TEST(harness, run_program_passes_exactly_the_given_environment) {
  // env prints one variable per line in the order it received them, so an inherited, added or
  // reordered variable would break the comparison.
  const auto r = run_program("/usr/bin/env", {"env"}, {.env = {"A=1", "B=2"}});
  EXPECT_EQ(r.out, "A=1\nB=2\n");
}

TEST(harness, run_program_reports_the_terminating_signal_and_sigpipe_choice) {
  // echo is built into the shell, so the shell itself writes to the broken pipe and dies of
  // SIGPIPE. The exit code is then -1, as there was no normal exit.
  const auto killed = shell("echo x", {.out = stdout_mode::pipe_without_reader});
  EXPECT_EQ(killed.term_signal, SIGPIPE);
  EXPECT_EQ(killed.exit_code, -1);

  // With SIGPIPE ignored the write fails with an error instead, and the failing echo, being the
  // last command, sets the shell's status.
  const auto survived = shell("echo x", {.out = stdout_mode::pipe_without_reader, .ignore_sigpipe = true});
  EXPECT_EQ(survived.term_signal, 0);
  EXPECT_NE(survived.exit_code, 0);

  EXPECT_NE(shell("echo x", {.out = stdout_mode::dev_full}).exit_code, 0);
  EXPECT_NE(shell("echo x", {.out = stdout_mode::closed}).exit_code, 0);
}

TEST(harness, run_program_kills_a_child_that_overruns_its_timeout) {
  const auto start = steady_clock::now();
  // The sleep is far longer than both the 300 ms limit and the 5000 ms bound below, so only a kill
  // by the harness can end the run in time.
  const auto r = run_program("/bin/sleep", {"sleep", "30"}, {.timeout_ms = 300});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
}

TEST(harness, run_program_pty_has_the_window_size_and_passes_bytes_unchanged) {
  // The && chain makes the exit status fail if standard output is no terminal or stty cannot read
  // its size.
  const auto r = shell("[ -t 1 ] && stty -F /dev/stdout size && printf 'a\\nb'",
                       {.out = stdout_mode::pty, .pty_columns = 123});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // 24 is the row count when only the columns are set. The plain line feeds show that the terminal
  // does not turn "\n" into "\r\n".
  EXPECT_EQ(r.out, "24 123\na\nb");
}

TEST(harness, receiver_records_a_queued_signal_and_its_sender) {
  const std::string name = unique_name("harness");
  receiver rx = start_receiver({.name = name, .exit_on_first = true});

  // The kernel shows the process name in parentheses in this file and keeps at most 15 bytes of
  // it, so the match also needs a name that fits.
  std::ifstream stat("/proc/" + std::to_string(rx.pid()) + "/stat");
  std::string line;
  std::getline(stat, line);
  EXPECT_NE(line.find("(" + name + ")"), std::string::npos) << line;

  // Taken before the send, so that this time and the one read after the wait enclose the recorded
  // time.
  const auto before = steady_clock::now();
  ASSERT_EQ(::sigqueue(rx.pid(), SIGUSR1, sigval{.sival_int = 42}), 0);
  const auto got = rx.wait_for(1, 5000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].signo, SIGUSR1);
  EXPECT_EQ(got[0].code, SI_QUEUE);
  EXPECT_EQ(got[0].value, 42);
  EXPECT_EQ(got[0].sender, ::getpid());
  EXPECT_GE(got[0].at, before);
  EXPECT_LE(got[0].at, steady_clock::now());

  const auto status = rx.wait_exit(5000);
  // An empty result means the process had not ended within the wait; otherwise it holds a raw wait
  // status, to be taken apart with the WIF macros.
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(harness, receiver_survives_every_catchable_signal) {
  receiver rx = start_receiver();
  // 32 and 33 are the ones the C library's own mask calls leave unblocked.
  for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGSEGV, 32, 33, SIGRTMAX})
    ASSERT_EQ(::kill(rx.pid(), signo), 0) << signo;
  // The seven numbers are all different, which the count relies on: a standard signal sent again
  // while still pending would merge with the first.
  const auto got = rx.wait_for(7, 5000);
  ASSERT_EQ(got.size(), 7u);
  // A zero wait only polls, and no status means that the receiver is still running.
  EXPECT_FALSE(rx.wait_exit(0).has_value());
  for (const auto& s : got)
    EXPECT_EQ(s.code, SI_USER);
}

// No wait makes this pass: received_so_far's marker comes after every signal
// sent before the call, also one of the marker's own number.
TEST(harness, receiver_reports_every_signal_sent_before_received_so_far) {
  receiver rx = start_receiver();
  ASSERT_EQ(::kill(rx.pid(), SIGUSR2), 0);
  ASSERT_EQ(::sigqueue(rx.pid(), SIGRTMAX, sigval{.sival_int = 5}), 0);
  ASSERT_EQ(::kill(rx.pid(), SIGHUP), 0);
  std::vector<int> signals;
  for (const received_signal& s : rx.received_so_far())
    signals.push_back(s.signo);
  // The receiver may take one before the next is sent.
  std::sort(signals.begin(), signals.end());
  EXPECT_EQ(signals, (std::vector<int>{SIGHUP, SIGUSR2, SIGRTMAX}));
  // A second call reports the same three again: earlier records are kept, and the marker of the
  // first call is not counted.
  EXPECT_EQ(rx.received_so_far().size(), 3u);
}

TEST(harness, receiver_can_lead_a_group_of_its_own) {
  receiver rx = start_receiver({.own_group = true});
  // A group whose number equals the process's own pid is led by that process.
  EXPECT_EQ(::getpgid(rx.pid()), rx.pid());
  EXPECT_NE(::getpgid(rx.pid()), ::getpgrp());
}

TEST(harness, receiver_can_run_as_another_user) {
  SIGPOST_REQUIRE_SECOND_USER();
  receiver rx = start_receiver({.change_uid = true, .uid = 65534});
  struct stat st {};
  // The /proc directory of a process normally belongs to its effective user, so its owner shows
  // the uid from outside.
  ASSERT_EQ(::stat(("/proc/" + std::to_string(rx.pid())).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

TEST(harness, in_pid_namespace_runs_the_body_as_init_with_its_own_proc) {
  SIGPOST_REQUIRE_NAMESPACES();
  // The body runs in another process, where a failed expectation would not reach this test, so it
  // returns its findings as text to be checked here.
  const auto seen = in_pid_namespace([] {
    std::ifstream stat("/proc/self/stat");
    std::string proc_pid;
    stat >> proc_pid;
    // The receiver and signals work in there too, and see the body as PID 1.
    receiver rx = start_receiver();
    ::sigqueue(rx.pid(), SIGUSR2, sigval{.sival_int = 7});
    const auto got = rx.wait_for(1, 5000);
    std::ostringstream out;
    // Its own session and group: a send to group 0 from here stays inside.
    out << ::getpid() << ' ' << ::getpgrp() << ' ' << ::getsid(0) << ' ' << proc_pid << ' ' << got.size();
    if (!got.empty())
      out << ' ' << got[0].sender << ' ' << got[0].value;
    return out.str();
  });
  ASSERT_TRUE(seen.has_value());
  // In order: pid, group, session, the pid read from /proc, one signal received, sent by PID 1,
  // with datum 7. A lost signal would end the text after a count of 0.
  EXPECT_EQ(*seen, "1 1 1 1 1 1 7");
}

TEST(harness, in_pid_namespace_gives_up_on_a_hanging_body) {
  SIGPOST_REQUIRE_NAMESPACES();
  const auto start = steady_clock::now();
  const auto seen = in_pid_namespace(
      [] {
        ::sleep(30);
        return std::string("late");
      },
      300);
  // No value means that the body was given up on after 300 ms; "late" would mean it had been left
  // to finish.
  EXPECT_FALSE(seen.has_value());
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
}
