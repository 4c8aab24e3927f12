// SPDX-License-Identifier: GPL-2.0-or-later
// Arguments echoed in messages: their control characters and backslashes
// escaped, so that a typed argument cannot act on the terminal that reads
// the message, and every other byte as typed. Unit cases for the helper,
// then the program's own messages for arguments that hold such bytes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/shown.h"
#include "listing_texts.h"
#include "support/harness.h"

namespace {

using namespace sigpost_test;

struct shown_case {
  const char* label;
  std::string text;
  std::string expected;
};

void PrintTo(const shown_case& c, std::ostream* out) {
  *out << c.label;
}

class shown_test : public testing::TestWithParam<shown_case> {};

TEST_P(shown_test, escapes_control_characters_and_backslashes_only) {
  EXPECT_EQ(std::string(sigpost::shown(GetParam().text.c_str()).c_str()), GetParam().expected);
}

std::string repeated(const std::string& part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) {
    text += part;
  }
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    texts, shown_test,
    testing::Values(
        shown_case{"empty", "", ""}, shown_case{"plain", "worker-1 %s", "worker-1 %s"},
        shown_case{"title_sequence", "\033]0;TITLE\a", "\\033]0;TITLE\\007"},
        shown_case{"line_break_and_tab", "a\nb\tc\r", "a\\012b\\011c\\015"},
        shown_case{"lowest_and_highest_controls", "\x01\x1f", "\\001\\037"},
        shown_case{"delete", "x\x7f", "x\\177"},
        shown_case{"space_and_tilde_stay", " ~", " ~"},
        shown_case{"backslash", "a\\b\\", "a\\\\b\\\\"},
        shown_case{"backslash_before_digits", "\\033", "\\\\033"},
        shown_case{"utf8_and_high_bytes_stay", "gr\xc3\xbc\xc3\x9f \x80\xff", "gr\xc3\xbc\xc3\x9f \x80\xff"},
        // Beyond what fits on the stack, with and without escapes.
        shown_case{"long_with_escapes", repeated("\033[", 300), repeated("\\033[", 300)},
        shown_case{"long_without_escapes", repeated("name ", 300), repeated("name ", 300)},
        shown_case{"escape_at_the_edge_of_the_stack", repeated("x", 252) + "\a", repeated("x", 252) + "\\007"},
        shown_case{"escape_just_beyond_it", repeated("x", 253) + "\a", repeated("x", 253) + "\\007"}),
    [](const testing::TestParamInfo<shown_case>& param) { return std::string(param.param.label); });

TEST(shown, keeps_errno_for_the_warning_it_is_made_for) {
  errno = ERANGE;
  const sigpost::shown long_one(repeated("\n", 1000).c_str());
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(std::strlen(long_one.c_str()), 4000U);
}

// The program's messages. In a fresh PID namespace: a name there reaches
// nothing of the machine, and a target of -1 would reach only the namespace
// if its refusal failed. "NAME" in a target stands for a name no process has.
struct echo_case {
  const char* label;
  std::vector<std::string> args;
  std::string err;  // "NAME" stands for the same name, "TABLE" for the table of signals
  int status;
  std::string receiver_name{};  // of a receiver that catches nothing, started first ("NAME" as above)
};

void PrintTo(const echo_case& c, std::ostream* out) {
  *out << c.label;
}

class echoed_argument : public testing::TestWithParam<echo_case> {};

std::string filled(std::string text, const std::string& name) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"NAME", name},
                                   std::pair<std::string, std::string>{"TABLE", k_table_default}}) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

TEST_P(echoed_argument, shows_its_control_characters_escaped) {
  SIGPOST_REQUIRE_NAMESPACES();
  if (!realtime_range_is_34_to_64()) {
    GTEST_SKIP() << "the table is written for the real-time range 34 to 64";
  }
  const echo_case& c = GetParam();
  const std::optional<std::string> report = in_pid_namespace([&c] {
    const std::string name = unique_name("esc");
    std::optional<receiver> named;
    if (!c.receiver_name.empty()) {
      named.emplace(start_receiver({.name = filled(c.receiver_name, name)}));
    }
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
      args.push_back(filled(arg, name));
    }
    const run_result run = run_sigpost(args);
    const std::string err = filled(c.err, name);
    if (run.exit_code != c.status || !run.out.empty() || run.err != err) {
      return describe(run) + "\nexpected err " + testing::PrintToString(err) + "\n";
    }
    return std::string{};
  });
  ASSERT_TRUE(report) << "the namespace run failed";
  EXPECT_EQ(*report, "");
}

const std::string k_missing = "2147483647";  // above every process number there can be

INSTANTIATE_TEST_SUITE_P(
    messages, echoed_argument,
    testing::Values(
        echo_case{"name_with_a_title_sequence", {"-s", "0", "NAME\033]0;T\a"},
                  "sigpost: cannot find process \"NAME\\033]0;T\\007\"\n", 1},
        echo_case{"name_with_line_break_tab_and_delete", {"-s", "0", "NAME\n\t\x7f"},
                  "sigpost: cannot find process \"NAME\\012\\011\\177\"\n", 1},
        echo_case{"name_with_a_backslash", {"-s", "0", "NAME\\n"}, "sigpost: cannot find process \"NAME\\\\n\"\n", 1},
        echo_case{"name_in_utf8", {"-s", "0", "NAME\xc3\xa9"}, "sigpost: cannot find process \"NAME\xc3\xa9\"\n", 1},
        // A number may begin with white space.
        echo_case{"number_after_a_tab", {"-s", "0", "\t" + k_missing},
                  "sigpost: sending signal to \\011" + k_missing + " failed: " + strerror(ESRCH) + "\n", 1},
        echo_case{"number_waited_for", {"-s", "0", "--wait", "\t" + k_missing},
                  "sigpost: sending signal to \\011" + k_missing + " failed: " + strerror(ESRCH) + "\n", 1},
        echo_case{"name_that_does_not_handle_the_signal", {"-H", "-s", "USR1", "NAME\033[0m"},
                  "sigpost: no process \"NAME\\033[0m\" handles signal 10\n", 1, "NAME\033[0m"},
        echo_case{"group_after_a_line_break", {"--wait", "\n-1"},
                  "sigpost: --wait cannot be used with target \\012-1: not a single process\n", 1},
        echo_case{"unknown_signal", {"-s", "\033[2J", k_missing}, "sigpost: unknown signal \\033[2J; valid signals:\nTABLE",
                  1},
        echo_case{"unknown_follow_up_signal", {"--timeout", "0", "\a", k_missing},
                  "sigpost: unknown signal \\007; valid signals:\nTABLE", 1},
        echo_case{"invalid_signal_option", {"-\033", k_missing}, "sigpost: invalid signal name or number: \\033\n", 1},
        echo_case{"conversion", {"-l", "\x7f\\"}, "sigpost: unknown signal: \\177\\\\\n", 1},
        echo_case{"joined_conversion", {"--list=1\n"}, "sigpost: unknown signal: 1\\012\n", 1},
        echo_case{"queue_value", {"-q", "1\033", k_missing}, "sigpost: argument error: '1\\033'\n", 1},
        echo_case{"queue_value_with_a_tab_after_it", {"-q", "99999999999\t", k_missing},
                  "sigpost: argument error: '99999999999\\011'\n", 1},
        echo_case{"queue_value_beyond_32_bits", {"-q", "\t99999999999", k_missing},
                  "sigpost: argument error: '\\01199999999999': " + std::string(strerror(ERANGE)) + "\n", 1},
        echo_case{"timeout_beyond_every_integer", {"--timeout", "99999999999999999999999\a", "KILL", k_missing},
                  "sigpost: argument error: '99999999999999999999999\\007': " + std::string(strerror(ERANGE)) +
                      "\n",
                  1},
        echo_case{"timeout", {"--timeout", "\\0", "KILL", k_missing}, "sigpost: argument error: '\\\\0'\n", 1},
        echo_case{"wait_limit", {"--wait=5\r", k_missing}, "sigpost: argument error: '5\\015'\n", 1},
        echo_case{"negative_wait_limit", {"--wait=\v-1", k_missing}, "sigpost: argument error: '\\013-1'\n", 1}),
    [](const testing::TestParamInfo<echo_case>& param) { return std::string(param.param.label); });

// A send refused through a process descriptor: the program run as another
// user, the receiver this one's. Signal 0 and a name no other process has.
TEST(echoed_name, in_a_refused_send) {
  SIGPOST_REQUIRE_SECOND_USER();
  const std::string name = unique_name("ep") + "\033[m";
  receiver r = start_receiver({.name = name});
  run_options options;
  options.in_child = become_other_user;
  options.as_another_user = true;
  const run_result run = run_sigpost({"--all", "-s", "0", name}, options);
  EXPECT_EQ(run.exit_code, 1) << describe(run);
  EXPECT_EQ(run.err, "sigpost: sending signal to " + name.substr(0, name.size() - 3) + "\\033[m failed: " +
                         strerror(EPERM) + "\n");
}

}  // namespace
