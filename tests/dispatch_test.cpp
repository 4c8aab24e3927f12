// SPDX-License-Identifier: GPL-2.0-or-later
// Dispatch and delivery: which targets are process numbers, what each
// delivery sends and prints, and how the tally of attempts and failures
// becomes the exit status. Receivers record what arrives, with its sender.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "support/harness.h"

namespace {

using namespace sigpost_test;

// Process numbers that no process has in a fresh namespace, where numbers
// are handed out from 1 and a test starts only a handful.
constexpr pid_t k_missing = 3999999;
// A second absent number, different from k_missing, lets a case name two missing targets and check
// that each gets its own diagnostic, in argument order.
constexpr pid_t k_missing_too = 3999998;

// Pairs what the program printed and returned with its process number. The number stays -1 if the
// child never reported one, and -1 matches no real sender.
struct traced_run {
  run_result result;
  pid_t pid = -1;  // the program's process number, the sender its signals carry
};

// Runs the program and learns its process number through a pipe: the child writes the number
// before it becomes the program, and the parent reads it after the run. The few bytes fit in the
// pipe's buffer, so the child doesn't wait for a reader.
traced_run run_traced(const std::vector<std::string>& args) {
  pipe_fds report = make_pipe();
  const int report_fd = report.write.get();
  run_options options;
  // A group of its own: a stray 0 target could then reach nothing but itself.
  options.in_child = [report_fd] {
    setpgid(0, 0);
    // Taken in the child because exec keeps the process number, so this is also the number the
    // program's signals carry.
    const pid_t self = getpid();
    write_all(report_fd, reinterpret_cast<const char*>(&self), sizeof self);
  };
  traced_run run;
  run.result = run_sigpost(args, options);
  // With this write end still open, the read below would block forever if the child had written
  // nothing; once it is closed, the read sees end of file instead.
  report.write.reset();
  if (read(report.read.get(), &run.pid, sizeof run.pid) != static_cast<ssize_t>(sizeof run.pid)) {
    // A short read may have overwritten part of the number, so it is set back to -1.
    run.pid = -1;
  }
  return run;
}

// One row of the table. The arguments, both outputs and the receiver lines are templates, since
// the real process numbers are known only during the run.
struct dispatch_case {
  const char* label;
  // "{rx}" stands for the receiver's number, "{missing}" and "{missing too}"
  // for numbers no process has, "{me}" for the program's own number.
  std::vector<std::string> args;
  std::string out;
  std::string err;
  // In the rows below this is 0 when no target fails, 1 when every target fails, and 64 when some
  // succeed and some fail. For example, one delivery followed by two unknown names gives 64.
  int status;
  // Compared in order of arrival; an empty list means that nothing may arrive.
  std::vector<std::string> receiver_gets;  // "signo code value sender" lines
};

// Replaces every placeholder in its own copy of the text. With rx 2, "{rx+2^32}" becomes
// 4294967298, whose low 32 bits are 2 again, so a program that cut the number down would hit the
// receiver. The LL constant makes that addition 64 bits wide.
std::string fill(std::string text, pid_t rx, pid_t me) {
  const std::pair<std::string, std::string> keys[] = {
      {"{rx}", std::to_string(rx)},
      {"{rx+2^32}", std::to_string(rx + 4294967296LL)},
      {"{missing}", std::to_string(k_missing)},
      {"{missing too}", std::to_string(k_missing_too)},
      {"{me}", std::to_string(me)},
  };
  for (const auto& [key, value] : keys) {
    // The search restarts at the beginning after each replacement. It ends because the values are
    // plain decimal numbers and can't contain a key.
    for (size_t at; (at = text.find(key)) != std::string::npos;) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// Puts status, both outputs and the received signals into one text, so that a single comparison
// covers them and a mismatch shows all of them together.
std::string render(const run_result& r, const std::vector<std::string>& received) {
  std::string text =
      "status " + std::to_string(r.exit_code) + "\nout:\n" + r.out + "err:\n" + r.err + "received:\n";
  for (const std::string& line : received) {
    text += line + "\n";
  }
  return text;
}

std::vector<dispatch_case> dispatch_cases() {
  // The error text comes from strerror, so the expected line follows the C library's wording
  // instead of fixing it here.
  const std::string failed = std::string(" failed: ") + std::strerror(ESRCH) + "\n";
  const std::string plain_term = "15 " + std::to_string(SI_USER) + " 0 {me}";
  // A queued signal differs from a plain one in its code, SI_QUEUE, and in carrying the datum:
  // queued(15, 7) expects signal 15 with value 7. The lowest int is passed as -2147483647 - 1
  // because 2147483648 alone doesn't fit an int.
  const auto queued = [](int signo, int value) {
    return std::to_string(signo) + " " + std::to_string(SI_QUEUE) + " " + std::to_string(value) + " {me}";
  };
  return {
      {"plain_send", {"{rx}"}, "", "", 0, {plain_term}},
      {"delivered_and_missing",
       {"{rx}", "{missing}"},
       "",
       "sigpost: sending signal to {missing}" + failed,
       64,
       {plain_term}},
      {"missing_then_delivered",
       {"{missing}", "{rx}"},
       "",
       "sigpost: sending signal to {missing}" + failed,
       64,
       {plain_term}},
      {"all_missing",
       {"{missing}", "{missing too}"},
       "",
       "sigpost: sending signal to {missing}" + failed + "sigpost: sending signal to {missing too}" + failed,
       1,
       {}},
      {"leading_space_is_numeric", {" {rx}"}, "", "", 0, {plain_term}},
      {"failure_names_the_target_as_typed",
       {"-s", "0", " +{missing}"},
       "",
       "sigpost: sending signal to  +{missing}" + failed,
       1,
       {}},
      {"trailing_space_is_a_name", {"{rx} "}, "", "sigpost: cannot find process \"{rx} \"\n", 1, {}},
      {"trailing_letters_are_a_name",
       {"12abc", "{rx}"},
       "",
       "sigpost: cannot find process \"12abc\"\n",
       64,
       {plain_term}},
      {"beyond_32_bits_is_a_name",
       {"4294967296"},
       "",
       "sigpost: cannot find process \"4294967296\"\n",
       1,
       {}},
      {"beyond_32_bits_is_not_cut_down",
       {"{rx+2^32}"},
       "",
       "sigpost: cannot find process \"{rx+2^32}\"\n",
       1,
       {}},
      {"empty_target_is_a_name", {"", "{rx}"}, "", "sigpost: cannot find process \"\"\n", 64, {plain_term}},
      {"option_after_a_target_is_a_name",
       {"{rx}", "-s", "KILL"},
       "",
       "sigpost: cannot find process \"-s\"\nsigpost: cannot find process \"KILL\"\n",
       64,
       {plain_term}},
      {"signal_zero_to_a_live_process", {"-s", "0", "{rx}"}, "", "", 0, {}},
      {"signal_zero_to_a_missing_process",
       {"-0", "{missing}"},
       "",
       "sigpost: sending signal to {missing}" + failed,
       1,
       {}},
      {"chosen_signal", {"-s", "usr1", "{rx}"}, "", "", 0, {"10 " + std::to_string(SI_USER) + " 0 {me}"}},
      {"last_signal_option_counts",
       {"-s", "HUP", "--signal", "USR2", "{rx}"},
       "",
       "",
       0,
       {"12 " + std::to_string(SI_USER) + " 0 {me}"}},
      {"queued_datum", {"--queue", "7", "{rx}"}, "", "", 0, {queued(15, 7)}},
      {"queued_datum_with_leading_space", {"-q", " 5", "-s", "USR1", "{rx}"}, "", "", 0, {queued(10, 5)}},
      {"queued_negative_datum", {"-q", "-2147483648", "{rx}"}, "", "", 0, {queued(15, -2147483647 - 1)}},
      {"queued_to_a_missing_process",
       {"-q", "1", "{missing}"},
       "",
       "sigpost: sending signal to {missing}" + failed,
       1,
       {}},
      {"verbose_line_also_for_a_failed_send",
       {"--verbose", "{rx}", "{missing}"},
       "sending signal 15 to pid {rx}\nsending signal 15 to pid {missing}\n",
       "sigpost: sending signal to {missing}" + failed,
       64,
       {plain_term}},
      {"pid_prints_and_sends_nothing", {"-p", "{rx}", "{missing}"}, "{rx}\n{missing}\n", "", 0, {}},
      {"pid_and_verbose", {"--verbose", "--pid", "{rx}"}, "sending signal 15 to pid {rx}\n{rx}\n", "", 0, {}},
      {"pid_prints_minus_one_after_end_of_options", {"-p", "--", "-1"}, "-1\n", "", 0, {}},
      {"pid_prints_numbers_as_read", {"-p", " +{rx}", "-0"}, "{rx}\n0\n", "", 0, {}},
  };
}

// GoogleTest calls this to show the parameter; it prints the arguments with their placeholders
// unfilled.
void PrintTo(const dispatch_case& c, std::ostream* os) {
  *os << testing::PrintToString(c.args);
}

class dispatch_test : public testing::TestWithParam<dispatch_case> {};

// Each case runs as PID 1 of a fresh namespace: the missing numbers are
// certainly missing there, and -1 could reach only the receiver.
TEST_P(dispatch_test, sends_prints_and_exits_as_expected) {
  SIGPOST_REQUIRE_NAMESPACES();
  const dispatch_case& c = GetParam();
  // The body runs in another process, where a failed expectation would not count for this test, so
  // it returns both texts as one string and the comparison is made outside.
  const std::optional<std::string> report = in_pid_namespace([&c] {
    receiver rx = start_receiver({.name = unique_name("dispatch")});
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
      // The program has no number yet, hence the 0; no row uses "{me}" in its arguments.
      args.push_back(fill(arg, rx.pid(), 0));
    }
    const traced_run run = run_traced(args);
    std::vector<std::string> received;
    for (const received_signal& s : rx.received_so_far()) {
      received.push_back(std::to_string(s.signo) + " " + std::to_string(s.code) + " " +
                         std::to_string(s.value) + " " + std::to_string(s.sender));
    }
    std::vector<std::string> expected_received;
    for (const std::string& line : c.receiver_gets) {
      // Filled only after the run, because "{me}" needs the number that the run reported.
      expected_received.push_back(fill(line, rx.pid(), run.pid));
    }
    run_result expected{
        .out = fill(c.out, rx.pid(), run.pid), .err = fill(c.err, rx.pid(), run.pid), .exit_code = c.status};
    // The separator is a char: as the string literal "\0" it would append nothing. The expected
    // text comes first and holds no NUL, so the first NUL found is the separator, even if the
    // program printed one.
    return render(expected, expected_received) + '\0' + render(run.result, received);
  });
  ASSERT_TRUE(report.has_value()) << "the namespace body failed";
  const size_t split = report->find('\0');
  ASSERT_NE(split, std::string::npos);
  // The part after the separator is what happened, the part before it what was expected.
  EXPECT_EQ(report->substr(split + 1), report->substr(0, split));
}

INSTANTIATE_TEST_SUITE_P(targets, dispatch_test, testing::ValuesIn(dispatch_cases()),
                         [](const testing::TestParamInfo<dispatch_case>& param_info) {
                           // The label becomes part of the test's name, so it must be unique and
                           // use only letters, digits and underscores.
                           return std::string(param_info.param.label);
                         });

// The same plain send without a namespace, for machines without root: the
// only target is a receiver this test started.
TEST(dispatch, plain_send_reaches_the_receiver_from_the_program) {
  receiver rx = start_receiver({.name = unique_name("dispplain")});
  const traced_run run = run_traced({"--verbose", std::to_string(rx.pid())});
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.result.out, "sending signal 15 to pid " + std::to_string(rx.pid()) + "\n");
  EXPECT_EQ(run.result.err, "");
  const std::vector<received_signal> got = rx.wait_for(1, 5000);
  // Stops the test here if nothing arrived, since got[0] below needs an element.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].signo, SIGTERM);
  EXPECT_EQ(got[0].code, SI_USER);
  EXPECT_EQ(got[0].sender, run.pid);
  // Asks again after the first signal was seen, so that a second delivery would show.
  EXPECT_EQ(rx.received_so_far().size(), 1u);
}

}  // namespace
