// SPDX-License-Identifier: GPL-2.0-or-later
// Help and version: their exact text, the option forms that print them at
// any point among the options, and the places where -h is only a value.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "listing_texts.h"
#include "support/harness.h"

namespace {

using namespace sigpost_test;

const std::string k_help =
    "\n"
    "Usage:\n"
    " sigpost [options] <pid>|<name>...\n"
    " sigpost -C [options] <cgroup>...\n"
    "\n"
    "Forcibly terminate a process.\n"
    "\n"
    "Options:\n"
    " -a, --all              do not restrict the name-to-pid conversion to processes\n"
    "                          with the same uid as the present process\n"
    " -s, --signal <signal>  send this <signal> instead of SIGTERM\n"
    " -H, --require-handler  send only to processes that catch the signal\n"
    " -q, --queue <value>    use sigqueue(2), not kill(2), and pass <value> as data\n"
    "     --timeout <milliseconds> <follow-up signal>\n"
    "                        wait up to timeout and send follow-up signal\n"
    " -w, --wait[=<milliseconds>]\n"
    "                        wait until the processes have ended, or at most\n"
    "                        <milliseconds>; --timeout steps run for all at once\n"
    " -C, --cgroup           every target is a cgroup v2 path: stop the whole cgroup\n"
    " -T, --tree             signal each process and all its descendants\n"
    " -p, --pid              print pids without signaling them\n"
    " -l, --list[=<signal>]  list signal names, or convert a signal number to a name\n"
    " -L, --table            list signal names and numbers\n"
    "     --verbose          print pids that will be signaled\n"
    "\n"
    " -h, --help             display this help\n"
    " -V, --version          display version\n"
    "\n"
    "For more details see sigpost(1).\n";

// The version the build sets, read from the project itself.
std::string project_version() {
  std::ifstream file(SIGPOST_SOURCE_DIR "/CMakeLists.txt");
  std::stringstream text;
  text << file.rdbuf();
  std::smatch match;
  // The match results point into this string, so it has to be a named one that lives until the
  // version is copied out.
  const std::string content = text.str();
  // A line such as "project(sigpost VERSION 1.2.3" yields "1.2.3"; the \s+ also accepts a line
  // break before VERSION or the number.
  if (!std::regex_search(content, match, std::regex(R"(project\(sigpost\s+VERSION\s+([0-9.]+))"))) {
    // This text cannot match the version pattern checked in the test below, so a failed lookup
    // shows up there with its reason.
    return "(no version in CMakeLists.txt)";
  }
  return match[1];
}

TEST(help_version, help_text_at_any_point_among_the_options) {
  // No list names a target, so help must win before a missing one is noticed. In the fourth, HUP,
  // 5, 10 and KILL are consumed as values before --help is reached.
  const std::vector<std::vector<std::string>> invocations = {
      {"-h"},
      {"--help"},
      {"--verbose", "-a", "-h"},
      {"-s", "HUP", "-q", "5", "--timeout", "10", "KILL", "--help"},
      {"-p", "-h", "-s", "9"},                  // the conflict after it is never seen
      {"-h", "--foo", "-s", "FOO", "-l", "1"},  // nor any fault after it
      {"-9", "-h"},
  };
  for (const auto& args : invocations) {
    const run_result r = run_sigpost(args);
    const std::string label = testing::PrintToString(args);
    EXPECT_EQ(r.exit_code, 0) << label;
    EXPECT_EQ(r.err, "") << label;
    EXPECT_EQ(r.out, k_help) << label;
  }
}

TEST(help_version, version_line_is_the_same_for_every_form) {
  const std::string expected = "sigpost from quillkit " + project_version() + " (with: sigqueue, pidfd)\n";
  // Checks the expected line itself before any run: a version without exactly three numeric parts
  // fails here.
  EXPECT_TRUE(std::regex_match(
      expected, std::regex(R"(sigpost from quillkit \d+\.\d+\.\d+ \(with: sigqueue, pidfd\)\n)")))
      << expected;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-v"}, {"-V"}, {"--version"}, {"--verbose", "-a", "-V"}, {"-v", "-h"}, {"-h", "-v"}}) {
    const run_result r = run_sigpost(args);
    const std::string label = testing::PrintToString(args);
    EXPECT_EQ(r.exit_code, 0) << label;
    EXPECT_EQ(r.err, "") << label;
    // Only the last list starts with -h, and it must print the help; in {"-v", "-h"} the version
    // comes first and wins.
    EXPECT_EQ(r.out, args[0] == "-h" ? k_help : expected) << label;
  }
}

// As the value of an option, -h is read as that value and fails as one.
TEST(help_version, help_as_an_option_value_is_not_help) {
  // The expected errors below contain the whole signal table, whose text depends on the real-time
  // range.
  if (!realtime_range_is_34_to_64()) {
    GTEST_SKIP() << "the table is written for the real-time range 34 to 64";
  }
  struct value_case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string unknown = "sigpost: unknown signal -h; valid signals:\n" + k_table_default;
  // The message depends on what the option wanted: -s and the follow-up of --timeout want a signal
  // and add the table, -q and the timeout itself want a number, and -l has a short message of its
  // own. In {"--timeout", "10", "-h"} the 10 is accepted and -h is then looked up as the follow-up
  // signal.
  const value_case cases[] = {
      {{"-s", "-h"}, unknown},
      {{"--signal", "-h", "sigpost-nobody"}, unknown},
      {{"-q", "-h"}, "sigpost: argument error: '-h'\n"},
      {{"--timeout", "-h", "KILL"}, "sigpost: argument error: '-h'\n"},
      {{"--timeout", "10", "-h"}, unknown},
      {{"-l", "-h"}, "sigpost: unknown signal: -h\n"},
      {{"--list=-h"}, "sigpost: unknown signal: -h\n"},
  };
  for (const value_case& c : cases) {
    const run_result r = run_sigpost(c.args);
    const std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 1) << label;
    // Empty standard output shows that the help was not printed alongside the error.
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

}  // namespace
