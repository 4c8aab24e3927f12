// SPDX-License-Identifier: GPL-2.0-or-later
// How a command name is taken from a stat line, and which entries of a process
// directory the lookup matches. Every tree here is a fake one made by the
// test; pids_only is always set, so the lookup only prints the made-up
// numbers and nothing is ever sent to them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "process/process.h"
#include "process/proc_files.h"
#include "support/fake_proc.h"

namespace {

using sigpost::signal_request;
namespace process = sigpost::process;
using sigpost_test::fake_proc;

const std::string k_long_name(40, 'n');           // longer than a stored name
const std::string k_name_32(k_long_name, 0, 32);  // what is stored of it

std::string extract(const std::string& text) {
  char name[process::k_name_size];
  memset(name, 'Z', sizeof name);  // no stale zero to hide a missing terminator
  process::extract_process_name(text.data(), text.size(), name);
  return std::string(name, strnlen(name, sizeof name));
}

struct extract_case {
  std::string text;
  std::string name;
};

void PrintTo(const extract_case& c, std::ostream* out) {
  *out << testing::PrintToString(c.text.substr(0, 40));
}

class extract_process_name_test : public testing::TestWithParam<extract_case> {};

TEST_P(extract_process_name_test, takes_the_name_between_the_parentheses) {
  EXPECT_EQ(extract(GetParam().text), GetParam().name)
      << "stat line: " << testing::PrintToString(GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    lines, extract_process_name_test,
    testing::Values(extract_case{"1 (bash) S 0 1 1\n", "bash"},              //
                    extract_case{"7 (a b) S\n", "a b"},                      // spaces are part of it
                    extract_case{"7 (a)b) S\n", "a"},                        // cut at the first ")"
                    extract_case{"7 ((x)) S\n", "x"},                        // leading "((" dropped
                    extract_case{"7 (((\n", "\n"},                           // only "(" and a break
                    extract_case{"7 (((", ""},                               // only "(" to the end
                    extract_case{"7 () S\n", ""},                            // empty
                    extract_case{"7 (()x) S\n", ""},                         // ")" right after the "("s
                    extract_case{"7 abc) S\n", ""},                          // no "(" at all
                    extract_case{"", ""},                                    //
                    extract_case{"7 (abc", "abc"},                           // no ")": to the end
                    extract_case{"7 (abc\n", "abc\n"},                       // ... with the break kept
                    extract_case{"7 (" + k_name_32 + ") S\n", k_name_32},    // exactly 32
                    extract_case{"7 (" + k_long_name + ") S\n", k_name_32},  // cut to 32
                    extract_case{"7 (" + std::string(2000, 'x'), std::string(32, 'x')},  // never more
                    extract_case{std::string("7 (ab\0cd) S\n", 12), "ab"},  // ends at a zero byte
                    extract_case{std::string("7 \0(cd) S\n", 10), ""}));    // "(" after the zero

TEST(extract_process_name, reads_no_further_than_the_length_given) {
  const char text[] = "7 (abcdef) S";
  char name[process::k_name_size];
  process::extract_process_name(text, 5, name);
  EXPECT_STREQ(name, "ab");
}

struct lookup_run {
  process::delivery_tally tally;
  std::string out;
  std::string err;
};

// Runs the lookup over a fake tree, printing numbers only: never sends.
lookup_run run_lookup(const std::string& root, const std::string& target, bool all_users) {
  signal_request request;
  request.target = target.c_str();
  request.pids_only = true;
  request.all_users = all_users;
  lookup_run run;
  fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run.tally = process::find_processes_by_name(request, root.c_str());
  fflush(stdout);
  run.err = testing::internal::GetCapturedStderr();
  run.out = testing::internal::GetCapturedStdout();
  return run;
}

std::string not_found(const std::string& target) {
  return std::string(program_invocation_short_name) + ": cannot find process \"" + target + "\"\n";
}

// read_process_name on one entry of a tree, found by its name.
int read_name_of(const fake_proc& tree, const std::string& entry_name, std::string* name) {
  DIR* directory = opendir(tree.root().c_str());
  if (directory == nullptr) {
    ADD_FAILURE() << strerror(errno);
    return 1;
  }
  int result = 1;
  while (const dirent* entry = readdir(directory)) {
    if (entry_name == entry->d_name) {
      char buffer[process::k_name_size];
      memset(buffer, 'Z', sizeof buffer);
      result = process::read_process_name(directory, entry, buffer);
      if (result == 0) {
        *name = std::string(buffer, strnlen(buffer, sizeof buffer));
      }
      break;
    }
  }
  closedir(directory);
  return result;
}

struct stat_file_case {
  const char* label;
  std::string stat_text;  // "\x01" stands for: no stat file at all
  int result;             // 0, or the sign of the error (-1)
  std::string name;
};

void PrintTo(const stat_file_case& c, std::ostream* out) {
  *out << c.label;
}

class read_process_name_test : public testing::TestWithParam<stat_file_case> {};

TEST_P(read_process_name_test, reads_the_first_line_of_the_stat_file) {
  const stat_file_case& c = GetParam();
  fake_proc tree;
  tree.add_process("100", c.stat_text == "\x01" ? nullptr : &c.stat_text);
  std::string name = "(unset)";
  const int result = read_name_of(tree, "100", &name);
  if (c.result == 0) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(name, c.name);
  } else {
    EXPECT_LT(result, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    files, read_process_name_test,
    testing::Values(stat_file_case{"plain", "100 (sh) S 1 100\n", 0, "sh"},
                    stat_file_case{"no_line_break_at_the_end", "100 (sh", 0, "sh"},
                    // The read stops at the first break: the ")" of the next line is not reached.
                    stat_file_case{"no_close_on_the_first_line", "100 (sh\n101 (x) S\n", 0, "sh\n"},
                    stat_file_case{"zero_byte_inside", std::string("100 (a\0b) S\n", 12), 0, "a"},
                    // Only 1023 characters of the line are read: the "(" beyond them is never seen.
                    stat_file_case{"name_beyond_the_line_limit", std::string(1100, 'x') + " (late) S\n", 0,
                                   ""},
                    stat_file_case{"empty_file", "", -1, ""}, stat_file_case{"no_stat_file", "\x01", -1, ""}),
    [](const testing::TestParamInfo<stat_file_case>& param_info) {
      return std::string(param_info.param.label);
    });

TEST(read_process_name, refuses_entries_that_cannot_be_processes) {
  fake_proc tree;
  tree.add_file("5", "5 (sh) S\n");
  tree.add_process("abc", "1 (sh) S\n");
  tree.add_process("100", "100 (sh) S\n");
  tree.add_symlink("6", "100");
  std::string name;
  for (const char* entry : {"5", "abc", "6"}) {
    EXPECT_EQ(read_name_of(tree, entry, &name), -EINVAL) << entry;
  }
}

// One process whose stat line is given; does the target find it?
struct match_case {
  const char* label;
  std::string stat_text;
  std::string target;
  bool found;
};

void PrintTo(const match_case& c, std::ostream* out) {
  *out << c.label;
}

class name_match_test : public testing::TestWithParam<match_case> {};

TEST_P(name_match_test, matches_the_whole_stored_name_only) {
  const match_case& c = GetParam();
  fake_proc tree;
  tree.add_process("100", c.stat_text);
  const lookup_run run = run_lookup(tree.root(), c.target, false);
  if (c.found) {
    EXPECT_EQ(run.out, "100\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.tally.attempts, 1);
    EXPECT_EQ(run.tally.failures, 0);
  } else {
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, not_found(c.target));
    EXPECT_EQ(run.tally.attempts, 1);
    EXPECT_EQ(run.tally.failures, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    names, name_match_test,
    testing::Values(match_case{"exact", "100 (worker) S\n", "worker", true},
                    match_case{"prefix_of_the_name", "100 (worker) S\n", "work", false},
                    match_case{"longer_than_the_name", "100 (worker) S\n", "worker2", false},
                    match_case{"other_letter_case", "100 (worker) S\n", "Worker", false},
                    match_case{"empty_name_empty_target", "100 () S\n", "", true},
                    match_case{"empty_name_other_target", "100 () S\n", "worker", false},
                    match_case{"no_open_gives_empty_name", "100 worker) S\n", "", true},
                    match_case{"close_inside_the_name", "100 (wo)rker) S\n", "wo", true},
                    match_case{"close_inside_whole_text", "100 (wo)rker) S\n", "wo)rker", false},
                    match_case{"leading_opens_dropped", "100 ((worker) S\n", "worker", true},
                    match_case{"no_close_no_break", "100 (worker", "worker", true},
                    match_case{"no_close_break_kept", "100 (worker\n", "worker", false},
                    match_case{"no_close_break_in_target", "100 (worker\n", "worker\n", true},
                    match_case{"exactly_32", "100 (" + k_name_32 + ") S\n", k_name_32, true},
                    match_case{"32_of_a_longer_name", "100 (" + k_long_name + ") S\n", k_name_32, true},
                    match_case{"33_of_a_longer_name", "100 (" + k_long_name + ") S\n", k_name_32 + "n",
                               false},
                    match_case{"whole_longer_name", "100 (" + k_long_name + ") S\n", k_long_name, false}),
    [](const testing::TestParamInfo<match_case>& param_info) { return std::string(param_info.param.label); });

// A tree of entries, some of them traps; returns the numbers that "target" must
// print, in the order the directory lists them.
std::vector<std::string> build_mixed_tree(fake_proc& tree) {
  struct entry {
    const char* name;
    const char* stat_text;  // nullptr: no stat file
    bool matches;
  };
  const entry entries[] = {
      {"10", "10 (target) S 1\n", true},
      {"11", "11 (target) R 1\n", true},
      {"12", "12 (other) S 1\n", false},
      {"13", nullptr, false},             // no stat file
      {"14", "", false},                  // empty stat file
      {"abc", "1 (target) S\n", false},   // not numeric
      {"16x", "16 (target) S\n", false},  // numeric start, trailing text
      {"2147483647", "1 (target) S\n", true},
      {"2147483648", "1 (target) S\n", false},            // beyond 32 bits
      {"18446744073709551616", "1 (target) S\n", false},  // beyond 64 bits
      {"18", "18 (target", true},
      {"19", "19 (target\n", false},
      {"20", "20 (target)x) S\n", true},
      {"21", "21 ((target) S\n", true},
      {"22", "22 (targetx) S\n", false},
      {"23", "23 (Target) S\n", false},
  };
  for (const entry& e : entries) {
    if (e.stat_text != nullptr) {
      tree.add_process(e.name, e.stat_text);
    } else {
      tree.add_process(e.name, nullptr);
    }
  }
  tree.add_file("15", "15 (target) S\n");  // a plain file is no process
  tree.add_symlink("17", "10");            // neither is a link to one

  std::vector<std::string> expected;
  for (const std::string& name : tree.listing()) {
    for (const entry& e : entries) {
      if (e.matches && name == e.name) {
        expected.push_back(name);
      }
    }
  }
  return expected;
}

std::string lines_of(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += name + "\n";
  }
  return text;
}

TEST(find_processes_by_name, prints_every_match_in_directory_order_and_skips_the_rest) {
  fake_proc tree;
  const std::vector<std::string> expected = build_mixed_tree(tree);
  ASSERT_EQ(expected.size(), 6U);
  for (const bool all_users : {false, true}) {
    SCOPED_TRACE(all_users ? "all users" : "own processes");
    const lookup_run run = run_lookup(tree.root(), "target", all_users);
    EXPECT_EQ(run.out, lines_of(expected));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.tally.attempts, 6);
    EXPECT_EQ(run.tally.failures, 0);
  }
}

TEST(find_processes_by_name, keeps_another_users_entry_only_for_all_users) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving an entry to another user needs root";
  }
  fake_proc tree;
  tree.add_process("30", "30 (target) S\n");
  tree.add_process("31", "31 (target) S\n");
  tree.set_owner("31", 65534);

  const lookup_run own = run_lookup(tree.root(), "target", false);
  EXPECT_EQ(own.out, "30\n");
  EXPECT_EQ(own.tally.attempts, 1);

  std::vector<std::string> both;
  for (const std::string& name : tree.listing()) {
    if (name == "30" || name == "31") {
      both.push_back(name);
    }
  }
  const lookup_run all = run_lookup(tree.root(), "target", true);
  EXPECT_EQ(all.out, lines_of(both));
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(all.tally.attempts, 2);
  EXPECT_EQ(all.tally.failures, 0);

  tree.set_owner("30", 65534);
  const lookup_run none = run_lookup(tree.root(), "target", false);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, not_found("target"));
  EXPECT_EQ(none.tally.attempts, 1);
  EXPECT_EQ(none.tally.failures, 1);
}

// A process directory that cannot be opened is warned about and counted as a
// failed attempt, so that the target cannot pass unnoticed.
void expect_cannot_open(const std::string& root, int error) {
  for (const bool all_users : {false, true}) {
    const lookup_run run = run_lookup(root, "target", all_users);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string(program_invocation_short_name) + ": cannot open " + root + ": " +
                           strerror(error) + "\n");
    EXPECT_EQ(run.tally.attempts, 1);
    EXPECT_EQ(run.tally.failures, 1);
  }
}

TEST(find_processes_by_name, warns_when_the_directory_is_missing) {
  fake_proc tree;
  expect_cannot_open(tree.root() + "/missing", ENOENT);
}

TEST(find_processes_by_name, warns_when_the_directory_is_unreadable) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root reads a directory without read permission";
  }
  fake_proc tree;
  tree.add_process("proc", "");
  const std::string root = tree.root() + "/proc";
  ASSERT_EQ(chmod(root.c_str(), 0), 0);
  expect_cannot_open(root, EACCES);
  chmod(root.c_str(), 0755);
}

}  // namespace
