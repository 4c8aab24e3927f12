// SPDX-License-Identifier: GPL-2.0-or-later
// The bash completion offers options, signal names where sigpost reads a
// signal, the -<signal> form while no signal is chosen, and the numbers and
// command names of the caller's own processes as targets.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace {

using sigpost_test::run_result;

const std::string k_script = std::string(SIGPOST_SOURCE_DIR) + "/completions/sigpost.bash";

// Completes the last of words as bash would with the cursor at its end, in a
// shell that has nothing but the completion script loaded.
std::vector<std::string> complete(const std::vector<std::string>& words) {
  std::vector<std::string> argv{
      "bash", "--norc", "--noprofile", "-c",
      R"(source "$1" || exit 2; shift
         COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
         _sigpost "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
         (( ${#COMPREPLY[@]} )) && printf '%s\n' "${COMPREPLY[@]}"
         exit 0)",
      "bash", k_script};
  argv.insert(argv.end(), words.begin(), words.end());
  sigpost_test::run_options options;
  options.env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
  const run_result r = sigpost_test::run_program("/bin/bash", argv, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> candidates;
  std::string::size_type start = 0;
  for (std::string::size_type end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    candidates.push_back(r.out.substr(start, end - start));
  }
  return candidates;
}

bool offers(const std::vector<std::string>& candidates, const std::string& word) {
  return std::find(candidates.begin(), candidates.end(), word) != candidates.end();
}

struct completion_case {
  std::vector<std::string> words;
  std::vector<std::string> candidates;
};

TEST(bash_completion, offers_what_sigpost_reads_at_the_cursor) {
  const completion_case cases[] = {
      {{"sigpost", "-K"}, {"-KILL"}},
      {{"sigpost", "-SIGH"}, {"-SIGHUP"}},
      {{"sigpost", "-s", "K"}, {"KILL"}},
      {{"sigpost", "--signal", "sigu"}, {"SIGUSR1", "SIGUSR2", "SIGURG"}},
      {{"sigpost", "--timeout", "500", "KI"}, {"KILL"}},
      {{"sigpost", "--timeout", "50"}, {}},
      {{"sigpost", "-s", "HUP", "--timeout", "500", "T"}, {"TRAP", "TERM", "TSTP", "TTIN", "TTOU"}},
      {{"sigpost", "-q", "4"}, {}},
      {{"sigpost", "-l", "P"}, {"PIPE", "PROF", "POLL", "PWR"}},
      {{"sigpost", "--list", "=", "P"}, {"PIPE", "PROF", "POLL", "PWR"}},
      {{"sigpost", "-l", "9", "K"}, {}},
      {{"sigpost", "-L", ""}, {}},
      {{"sigpost", "-h", ""}, {}},
      {{"sigpost", "--ti"}, {"--timeout"}},
      {{"sigpost", "--ver"}, {"--verbose", "--version"}},
      {{"sigpost", "-a", "--p"}, {"--pid"}},
      {{"sigpost", "--wa"}, {"--wait"}},
      {{"sigpost", "--wait", "=", "5"}, {}},
      {{"sigpost", "--wait", "=", "500", "--ti"}, {"--timeout"}},
      {{"sigpost", "-w", "-KI"}, {"-KILL"}},
      // Once a signal is chosen, or with --pid, a dash begins a target or an
      // option, never another signal.
      {{"sigpost", "-9", "-K"}, {}},
      {{"sigpost", "-s", "HUP", "-U"}, {}},
      {{"sigpost", "-p", "-K"}, {}},
      // With --require-handler, --pid may come with a signal.
      {{"sigpost", "-p", "-H", "-HU"}, {"-HUP"}},
      {{"sigpost", "--require-handler", "--pid", "-SIGUS"}, {"-SIGUSR1", "-SIGUSR2"}},
      {{"sigpost", "-H", "-9", "-K"}, {}},
      {{"sigpost", "--req"}, {"--require-handler"}},
      {{"sigpost", "-H", "-s", "H"}, {"HUP"}},
      // From the first target on, nothing is an option.
      {{"sigpost", "1234", "--ti"}, {}},
      {{"sigpost", "--", "--ti"}, {}},
  };
  for (const completion_case& c : cases) {
    EXPECT_EQ(complete(c.words), c.candidates) << testing::PrintToString(c.words);
  }
}

// The completion keeps its own list; it must be the program's.
TEST(bash_completion, signal_names_are_those_of_the_program) {
  const run_result listing = sigpost_test::run_sigpost({"-l"});
  ASSERT_EQ(listing.exit_code, 0);
  std::vector<std::string> names;
  std::istringstream words(listing.out);
  for (std::string word; words >> word;) {
    if (word.find('<') == std::string::npos) {
      names.push_back(word);
    }
  }
  EXPECT_EQ(names.size(), 34U);
  EXPECT_EQ(complete({"sigpost", "-s", ""}), names);
}

TEST(bash_completion, offers_own_processes_by_number_and_name) {
  const std::string name = sigpost_test::unique_name("cmpl");
  sigpost_test::receiver target = sigpost_test::start_receiver({.name = name});
  const std::string pid = std::to_string(target.pid());

  const std::vector<std::string> by_name = complete({"sigpost", "-s", "0", name.substr(0, name.size() - 1)});
  EXPECT_TRUE(offers(by_name, name)) << testing::PrintToString(by_name);
  EXPECT_TRUE(std::all_of(by_name.begin(), by_name.end(),
                          [&](const std::string& c) { return c.rfind(name.substr(0, name.size() - 1), 0) == 0; }))
      << testing::PrintToString(by_name);

  const std::vector<std::string> by_number = complete({"sigpost", pid});
  EXPECT_TRUE(offers(by_number, pid)) << testing::PrintToString(by_number);
  // A name is offered once, however many processes carry it.
  sigpost_test::receiver twin = sigpost_test::start_receiver({.name = name});
  const std::vector<std::string> twice = complete({"sigpost", name});
  EXPECT_EQ(std::count(twice.begin(), twice.end(), name), 1) << testing::PrintToString(twice);
}

TEST(bash_completion, offers_other_users_processes_only_with_all) {
  SIGPOST_REQUIRE_SECOND_USER();
  const std::string name = sigpost_test::unique_name("cmpo");
  sigpost_test::receiver other =
      sigpost_test::start_receiver({.name = name, .change_uid = true, .uid = 65534});
  const std::string pid = std::to_string(other.pid());

  EXPECT_FALSE(offers(complete({"sigpost", name}), name));
  EXPECT_FALSE(offers(complete({"sigpost", pid}), pid));
  EXPECT_TRUE(offers(complete({"sigpost", "-a", name}), name));
  EXPECT_TRUE(offers(complete({"sigpost", "--all", pid}), pid));
}

}  // namespace
