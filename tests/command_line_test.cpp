// SPDX-License-Identifier: GPL-2.0-or-later
// Option parsing: every rule and every stop of the command line, as exact
// standard output, standard error and exit status; and, inside a PID
// namespace, where a dash argument becomes a process-group target and where
// a number is the limit of --wait or a target.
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

#include "listing_texts.h"
#include "support/harness.h"

namespace {

using namespace sigpost_test;

// A command name that no process has, for the cases that stop before the
// targets: had the program gone on, it would have signalled nothing.
const std::string k_nobody = "sigpost-nobody";

// One row is one run of the program: args go to run_sigpost, and the test compares both streams
// and the exit status with the row. The streams are compared whole, so a row has to spell out its
// final newline, and an empty string means that nothing at all may be written there.
struct command_case {
  // Becomes part of the test's name, so it has to be unique in its table and made of letters,
  // digits and underscores only.
  const char* label;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// gtest finds this overload through the namespace of command_case, so it has to stay beside the
// type. Without it a failure would show the struct as raw bytes. The label is left out because the
// test name already carries it.
void PrintTo(const command_case& c, std::ostream* os) {
  *os << testing::PrintToString(c.args);
}

// Takes the long spelling of the other option, since the message uses it even when the short one
// was typed. The order typed makes no difference either: "-p -q 5" and "-q 5 -p" both expect
// "--pid and --queue".
std::string exclusive(const char* second) {
  return std::string("sigpost: --pid and ") + second + " are mutually exclusive\n";
}

// Rows for stops and listings that need no live target. Their results depend only on the
// arguments, the C library's error texts and the listing constants.
std::vector<command_case> command_cases() {
  const std::string not_enough = "sigpost: not enough arguments\n";
  // Only numbers that are well formed but too large or too small carry this tail: 2147483648, one
  // above the 32-bit maximum, does, while "12x" gets the bare argument error. Asking strerror for
  // the text keeps the rows right whatever wording the C library uses.
  const std::string out_of_range = std::string(": ") + std::strerror(ERANGE) + "\n";
  // The listing that -L prints on standard output also follows the unknown-signal report, there on
  // standard error.
  const std::string unknown_table = k_table_default;
  // The first rows pin which complaint wins. After -p, a value given to -s or -q is not looked at,
  // so "-p -s FOO" reports the conflict, not the unknown name. A missing value, as in "-p -q", and
  // a bad dash form, as in "-p -FOO", are reported ahead of the conflict. In the -l rows, 137 is
  // 128 + 9 and so names KILL, while 128 leaves 0, which has no name and is printed as a number.
  return {
      {"pid_then_signal", {"-p", "-s", "9", k_nobody}, "", exclusive("--signal"), 1},
      {"signal_then_pid", {"-s", "9", "-p", k_nobody}, "", exclusive("--signal"), 1},
      {"long_signal_then_long_pid", {"--signal", "HUP", "--pid", k_nobody}, "", exclusive("--signal"), 1},
      {"pid_then_signal_form", {"-p", "-9", k_nobody}, "", exclusive("--signal"), 1},
      {"pid_then_queue", {"-p", "-q", "5", k_nobody}, "", exclusive("--queue"), 1},
      {"queue_then_pid", {"-q", "5", "-p", k_nobody}, "", exclusive("--queue"), 1},
      {"long_queue_then_long_pid", {"--queue", "5", "--pid", k_nobody}, "", exclusive("--queue"), 1},
      {"signal_and_queue_then_pid", {"-s", "9", "-q", "1", "-p", k_nobody}, "", exclusive("--signal"), 1},
      {"pid_then_queue_without_value", {"-p", "-q"}, "", "sigpost: option '-q' requires an argument\n", 1},
      {"long_queue_without_value", {"--queue"}, "", "sigpost: option '--queue' requires an argument\n", 1},
      {"pid_then_unknown_signal", {"-p", "-s", "FOO", k_nobody}, "", exclusive("--signal"), 1},
      {"pid_then_bad_queue_value", {"-p", "-q", "12x", k_nobody}, "", exclusive("--queue"), 1},
      {"pid_then_invalid_signal_form",
       {"-p", "-FOO", k_nobody},
       "",
       "sigpost: invalid signal name or number: FOO\n",
       1},
      {"joined_s9", {"-s9", k_nobody}, "", "sigpost: invalid signal name or number: s9\n", 1},
      {"unknown_long_option", {"--foo", k_nobody}, "", "sigpost: invalid signal name or number: -foo\n", 1},
      {"lone_dash", {"-", k_nobody}, "", "sigpost: invalid signal name or number: \n", 1},
      {"unknown_signal_report",
       {"-s", "FOO", k_nobody},
       "",
       "sigpost: unknown signal FOO; valid signals:\n" + unknown_table,
       1},
      {"signal_value_is_never_an_option",
       {"-s", "-9", k_nobody},
       "",
       "sigpost: unknown signal -9; valid signals:\n" + unknown_table,
       1},
      {"signal_without_value", {"-s"}, "", not_enough, 1},
      {"long_signal_without_value", {"--signal"}, "", not_enough, 1},
      {"signal_and_no_target", {"-s", "KILL"}, "", not_enough, 1},
      {"signal_form_and_no_target", {"-KILL"}, "", not_enough, 1},
      {"flags_and_no_target", {"--verbose", "-a", "--all"}, "", not_enough, 1},
      {"end_of_options_alone", {"--"}, "", not_enough, 1},
      {"no_arguments", {}, "", not_enough, 1},
      {"list_alone", {"-l"}, k_plain_list, "", 0},
      {"long_list_alone", {"--list"}, k_plain_list, "", 0},
      {"list_number", {"-l", "9"}, "KILL\n", "", 0},
      {"list_exit_status", {"-l", "137"}, "KILL\n", "", 0},
      {"list_alias", {"-l", "IOT"}, "ABRT\n", "", 0},
      {"list_real_time", {"-l", "RTMIN+1"}, "RT1\n", "", 0},
      {"list_no_name_for_zero", {"-l", "128"}, "0\n", "", 0},
      {"list_no_name_for_32", {"--list", "32"}, "32\n", "", 0},
      {"list_value_joined_without_equals", {"-l9"}, "", "sigpost: invalid signal name or number: l9\n", 1},
      {"short_list_joined_empty", {"-l="}, "", "sigpost: unknown signal: \n", 1},
      {"list_out_of_range", {"-l", "65"}, "", "sigpost: unknown signal: 65\n", 1},
      {"list_two_values", {"-l", "9", "10"}, "", "sigpost: too many arguments\n", 1},
      {"list_help_is_a_value", {"-l", "-h"}, "", "sigpost: unknown signal: -h\n", 1},
      {"list_joined_ignores_the_rest", {"--list=137", "extra", "-s", "FOO"}, "KILL\n", "", 0},
      {"short_list_joined", {"-l=9"}, "KILL\n", "", 0},
      {"list_joined_from_first_equals", {"--list=9=9"}, "", "sigpost: unknown signal: 9=9\n", 1},
      {"list_joined_empty", {"--list="}, "", "sigpost: unknown signal: \n", 1},
      {"table_ignores_the_rest", {"-L", "-s", "FOO", "--bogus"}, k_table_default, "", 0},
      {"long_table", {"--table", k_nobody}, k_table_default, "", 0},
      {"timeout_alone", {"--timeout"}, "", "sigpost: option '--timeout' requires an argument\n", 1},
      {"timeout_one_argument",
       {"--timeout", "500"},
       "",
       "sigpost: option '--timeout' requires an argument\n",
       1},
      {"timeout_bad_milliseconds",
       {"--timeout", "5x", "KILL", k_nobody},
       "",
       "sigpost: argument error: '5x'\n",
       1},
      {"timeout_unknown_signal",
       {"--timeout", "500", "FOO", k_nobody},
       "",
       "sigpost: unknown signal FOO; valid signals:\n" + unknown_table,
       1},
      // -w=<ms> is --wait=<ms>, with its checks, before any target is looked for.
      {"short_wait_joined", {"-w=100", k_nobody}, "", "sigpost: cannot find process \"" + k_nobody + "\"\n", 1},
      {"short_wait_joined_negative", {"-w=-1", k_nobody}, "", "sigpost: argument error: '-1'\n", 1},
      {"short_wait_joined_empty", {"-w=", k_nobody}, "", "sigpost: argument error: ''\n", 1},
      {"short_wait_joined_with_unit", {"-w=10ms", k_nobody}, "", "sigpost: argument error: '10ms'\n", 1},
      // Only an option, so -H after it still lets -p take the signal.
      {"short_wait_joined_then_handler",
       {"-p", "-s", "HUP", "-w=0", "-H", k_nobody},
       "",
       "sigpost: cannot find process \"" + k_nobody + "\"\n",
       1},
      {"queue_above_int32",
       {"-q", "2147483648", k_nobody},
       "",
       "sigpost: argument error: '2147483648'" + out_of_range,
       1},
      {"queue_below_int32",
       {"-q", "-2147483649", k_nobody},
       "",
       "sigpost: argument error: '-2147483649'" + out_of_range,
       1},
      {"queue_beyond_intmax",
       {"-q", "99999999999999999999", k_nobody},
       "",
       "sigpost: argument error: '99999999999999999999'" + out_of_range,
       1},
      {"queue_trailing_text", {"-q", "12x", k_nobody}, "", "sigpost: argument error: '12x'\n", 1},
      {"queue_trailing_space", {"-q", "5 ", k_nobody}, "", "sigpost: argument error: '5 '\n", 1},
      {"queue_empty", {"-q", "", k_nobody}, "", "sigpost: argument error: ''\n", 1},
      {"queue_help_is_a_value", {"-q", "-h"}, "", "sigpost: argument error: '-h'\n", 1},
      // Options end at the first target, and dashes are targets once a signal is
      // chosen. Signal 0, in case some process had one of these names.
      {"options_after_a_target_are_targets",
       {"-0", k_nobody, "-h", "--foo"},
       "",
       "sigpost: cannot find process \"" + k_nobody +
           "\"\n"
           "sigpost: cannot find process \"-h\"\n"
           "sigpost: cannot find process \"--foo\"\n",
       1},
      {"dashes_after_a_chosen_signal_are_targets",
       {"-0", "--foo", "-"},
       "",
       "sigpost: cannot find process \"--foo\"\nsigpost: cannot find process \"-\"\n",
       1},
  };
}

// Holds no state, as each test makes its own run. It needs a suite name other than command_line,
// because gtest does not let TEST and TEST_P share one.
class command_line_test : public testing::TestWithParam<command_case> {};

TEST_P(command_line_test, prints_and_exits_as_expected) {
  const command_case& c = GetParam();
  // Only rows whose expected text mentions RTMAX depend on the range, so the others still run on a
  // system with a different one.
  if (!realtime_range_is_34_to_64() &&
      (c.out.find("RTMAX") != std::string::npos || c.err.find("RTMAX") != std::string::npos)) {
    GTEST_SKIP() << "the table is written for the real-time range 34 to 64";
  }
  const run_result r = run_sigpost(c.args);
  // A hang or a death by signal is checked apart from the exit code, so that a failure says which
  // of them happened. All five checks are EXPECT, so one mismatch does not hide the rest.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.exit_code, c.status);
}

// gtest calls command_cases() while it is being initialised in main, not during static
// initialisation, so the string constants that the rows copy have already been constructed.
INSTANTIATE_TEST_SUITE_P(invocations, command_line_test, testing::ValuesIn(command_cases()),
                         [](const testing::TestParamInfo<command_case>& param_info) {
                           return std::string(param_info.param.label);
                         });

// No program name at all. The kernel may hand the program an empty one
// instead, so only the message after the name is fixed.
TEST(command_line, empty_argument_vector_is_not_enough_arguments) {
  const run_result r = run_sigpost({}, {.no_argv = true});
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // Starts at the colon, so whatever stands before it as the program's name is accepted, even
  // nothing.
  const std::string message = ": not enough arguments\n";
  // Has to be fatal: with a shorter text the subtraction in the next check would wrap round to a
  // huge offset and substr would throw.
  ASSERT_GE(r.err.size(), message.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message);
  // The first newline is also the last byte, so the message is the only line written.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// Like command_case, with the signals that two live processes must have received. Process numbers
// are not known when the table is built, so args, out and err may all hold placeholders, which the
// test fills in once both processes run.
struct group_case {
  const char* label;
  // "{rx}" stands for a receiver's number, "{group}" for -<leader's number>.
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  // Signal numbers in the order they are reported; an empty list requires that none arrived, which
  // shows that a signal did not reach the wrong process.
  std::vector<int> receiver_gets;
  std::vector<int> leader_gets;
};

// Works on its own copy of the text. With rx 2 and leader 3, "{rx} {group}" becomes "2 -3".
std::string fill(std::string text, pid_t rx, pid_t leader) {
  for (const auto& [key, value] : {std::pair{std::string("{rx}"), std::to_string(rx)},
                                   std::pair{std::string("{group}"), "-" + std::to_string(leader)}}) {
    // Searches from the start again after each replacement. This ends because the inserted text is
    // only digits, perhaps after a minus, and so never contains a key.
    for (size_t at; (at = text.find(key)) != std::string::npos;) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// Puts a whole result into one string, so that expected and actual can be compared, and shown on
// failure, in a single step. A clean run that sends signal 10 to the leader alone gives "status
// 0", empty out and err sections, "receiver got:" and "leader got: 10".
std::string render(const std::string& out, const std::string& err, int status, const std::vector<int>& rx,
                   const std::vector<int>& leader) {
  std::string text = "status " + std::to_string(status) + "\nout:\n" + out + "err:\n" + err + "receiver got:";
  for (int signo : rx) {
    text += " " + std::to_string(signo);
  }
  text += "\nleader got:";
  for (int signo : leader) {
    text += " " + std::to_string(signo);
  }
  return text + "\n";
}

// The statuses tell the outcomes apart: 1 when no target could be signalled, 64 when some could
// and others not, and 124 when a signalled process is still there at the end of the wait limit.
std::vector<group_case> group_cases() {
  const std::string no_such = std::string(" failed: ") + std::strerror(ESRCH) + "\n";
  // The same dash argument changes meaning with its position. In "-1 {group}" the first one
  // chooses signal 1, SIGHUP, and the second is a target; after "-s USR2" or "--", -1 is a target
  // itself. The empty receiver list in the group rows shows that the receiver is outside the
  // leader's group.
  return {
      {"signal_form_then_group", {"-USR1", "{group}"}, "", "", 0, {}, {SIGUSR1}},
      {"signal_form_then_missing_group",
       {"-9", "-77"},
       "",
       "sigpost: sending signal to -77" + no_such,
       1,
       {},
       {}},
      {"group_after_chosen_signal", {"-s", "HUP", "{group}", "{rx}"}, "", "", 0, {SIGHUP}, {SIGHUP}},
      {"missing_group_after_chosen_signal",
       {"-s", "HUP", "-9", "{rx}"},
       "",
       "sigpost: sending signal to -9" + no_such,
       64,
       {SIGHUP},
       {}},
      {"second_signal_form_is_a_target", {"-1", "{group}"}, "", "", 0, {}, {SIGHUP}},
      {"minus_one_is_every_process", {"-s", "USR2", "-1"}, "", "", 0, {SIGUSR2}, {SIGUSR2}},
      {"long_option_after_chosen_signal",
       {"-USR1", "--foo", "{rx}"},
       "",
       "sigpost: cannot find process \"--foo\"\n",
       64,
       {SIGUSR1},
       {}},
      {"lone_dash_after_chosen_signal",
       {"-s", "USR1", "-", "{rx}"},
       "",
       "sigpost: cannot find process \"-\"\n",
       64,
       {SIGUSR1},
       {}},
      {"pid_and_minus_one_after_end_of_options",
       {"-p", "--", "-1", "{group}"},
       "-1\n{group}\n",
       "",
       0,
       {},
       {}},
      {"pid_then_minus_one_is_a_signal", {"-p", "-1"}, "", exclusive("--signal"), 1, {}, {}},
      // The limit of -w comes after "=" only; a number after a bare -w is a
      // target, here one that no process has.
      {"short_wait_joined_limit",
       {"-s", "USR1", "-w=0", "{rx}"},
       "",
       "sigpost: pid {rx} still running\n",
       124,
       {SIGUSR1},
       {}},
      {"number_after_a_bare_short_wait",
       {"-s", "0", "-w", "100"},
       "",
       "sigpost: sending signal to 100" + no_such,
       1,
       {},
       {}},
  };
}

void PrintTo(const group_case& c, std::ostream* os) {
  *os << testing::PrintToString(c.args);
}

class command_line_groups_test : public testing::TestWithParam<group_case> {};

// Each case runs as PID 1 of its own namespace, where -1 and the groups reach
// only the receiver and the leader started there. The program also gets a
// group of its own, so that not even a stray 0 could leave the namespace.
TEST_P(command_line_groups_test, targets_groups_only_where_expected) {
  SIGPOST_REQUIRE_NAMESPACES();
  const group_case& c = GetParam();
  // The body runs in another process, where a failed gtest check would not reach this one. It
  // therefore makes none and hands back text to be compared here.
  const std::optional<std::string> report = in_pid_namespace([&c] {
    receiver rx = start_receiver({.name = unique_name("clgrp")});
    // Having its own group makes the leader's process number the group's number too, which is what
    // lets "{group}" be built from leader.pid().
    receiver leader = start_receiver({.name = unique_name("clgrpld"), .own_group = true});
    // Goes in front of the actual text only, so any entry makes the comparison fail and names the
    // cause.
    std::string precondition;
    for (pid_t group : {9, 77}) {
      // Signal 0 delivers nothing and only asks whether the target exists. Just ESRCH proves that
      // it does not; another error, such as EPERM, means that something is there. Rows use -9 and
      // -77 as groups that must be missing.
      if (kill(-group, 0) == 0 || errno != ESRCH) {
        precondition += "process group " + std::to_string(group) + " exists\n";
      }
    }
    // The row with a bare -w takes 100 as a target and expects it to be missing.
    if (kill(100, 0) == 0 || errno != ESRCH) {
      precondition += "process 100 exists\n";
    }
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
      args.push_back(fill(arg, rx.pid(), leader.pid()));
    }
    run_options options;
    options.in_child = [] { setpgid(0, 0); };
    const run_result r = run_sigpost(args, options);
    // Read only after run_sigpost has returned, since an earlier look could miss signals the
    // program had yet to send.
    std::vector<int> rx_got;
    for (const received_signal& s : rx.received_so_far()) {
      rx_got.push_back(s.signo);
    }
    std::vector<int> leader_got;
    for (const received_signal& s : leader.received_so_far()) {
      leader_got.push_back(s.signo);
    }
    // Filled in here because the process numbers exist only inside the namespace.
    const std::string expected =
        render(fill(c.out, rx.pid(), leader.pid()), fill(c.err, rx.pid(), leader.pid()), c.status,
               c.receiver_gets, c.leader_gets);
    const std::string actual = precondition + render(r.out, r.err, r.exit_code, rx_got, leader_got);
    // The separator is added as a char; a "\0" literal would count as an empty string and add
    // nothing. Expected goes first as it holds no zero byte, so the first one found is the
    // separator even if the program printed one.
    return expected + '\0' + actual;
  });
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(report.has_value()) << "the namespace body failed";
  const size_t split = report->find('\0');
  ASSERT_NE(split, std::string::npos);
  // Everything after the separator is the actual text, with any precondition lines at its head.
  EXPECT_EQ(report->substr(split + 1), report->substr(0, split));
}

INSTANTIATE_TEST_SUITE_P(invocations, command_line_groups_test, testing::ValuesIn(group_cases()),
                         [](const testing::TestParamInfo<group_case>& param_info) {
                           return std::string(param_info.param.label);
                         });

}  // namespace
