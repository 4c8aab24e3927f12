// SPDX-License-Identifier: GPL-2.0-or-later
// Command names longer than the 15 characters Linux keeps: a process whose
// stored name is the target's first 15 is found by the whole target when its
// first argument names it, or, for a script started through its #! line, the
// script's path. Fake process directories show the rule; copies of the
// receiver under a long file name, and scripts, show it on real processes.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/stat.h>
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

const std::string k_long = "a-very-long-program-name";  // 24 characters
const std::string k_cut = k_long.substr(0, 15);         // what Linux stores of it
// A second long name with the same first 15 characters.
const std::string k_sibling = "a-very-long-progress-bar";

std::string zeros(std::initializer_list<std::string> arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    text += argument;
    text += '\0';
  }
  return text;
}

struct command_line_case {
  const char* label;
  std::string text;
  std::string target;
  bool names;
};

void PrintTo(const command_line_case& c, std::ostream* out) {
  *out << c.label;
}

class command_line_names_target_test : public testing::TestWithParam<command_line_case> {};

TEST_P(command_line_names_target_test, compares_the_last_path_component_of_the_first_argument) {
  const command_line_case& c = GetParam();
  EXPECT_EQ(process::command_line_names_target(c.text.data(), c.text.size(), c.target.c_str()), c.names)
      << testing::PrintToString(c.text);
}

INSTANTIATE_TEST_SUITE_P(
    texts, command_line_names_target_test,
    testing::Values(
        command_line_case{"bare_name", zeros({k_long}), k_long, true},
        command_line_case{"absolute_path", zeros({"/usr/lib/x/" + k_long, "--flag"}), k_long, true},
        command_line_case{"relative_path", zeros({"./" + k_long}), k_long, true},
        command_line_case{"directory_of_that_name", zeros({"/" + k_long + "/bin"}), k_long, false},
        command_line_case{"trailing_slash", zeros({"/x/" + k_long + "/"}), k_long, false},
        command_line_case{"longer_argument", zeros({k_long + "x"}), k_long, false},
        command_line_case{"shorter_argument", zeros({k_long.substr(0, 23)}), k_long, false},
        command_line_case{"other_letter_case", zeros({"A" + k_long.substr(1)}), k_long, false},
        command_line_case{"name_in_a_later_argument", zeros({"python3", "/srv/" + k_long}), k_long, false},
        command_line_case{"empty_first_argument", zeros({"", k_long}), k_long, false},
        command_line_case{"kernel_thread_empty", "", k_long, false},
        command_line_case{"no_zero_byte", k_long, k_long, false},
        command_line_case{"slash_only_in_a_later_argument", zeros({k_long, "a/b"}), k_long, true},
        // A script through its #! line: the interpreter, as that line names
        // it, then the line's one optional argument if any, then the script.
        command_line_case{"script_after_the_interpreter", zeros({"/bin/sh", "/srv/" + k_long, "x"}), k_long, true},
        command_line_case{"script_after_one_interpreter_argument", zeros({"/usr/bin/python3", "-u", "./" + k_long}),
                          k_long, true},
        command_line_case{"bare_script_name", zeros({"/bin/sh", k_long}), k_long, true},
        // The second argument begins with the stored name: it is the script,
        // and what follows are the script's own arguments.
        command_line_case{"argument_after_the_script", zeros({"/bin/sh", "./" + k_sibling, k_long}), k_long, false},
        // The first argument begins with the stored name: it is the program
        // itself, which took that name from its own file, and no script.
        command_line_case{"program_itself_then_the_target", zeros({"/opt/bin/" + k_sibling, "/srv/" + k_long}),
                          k_long, false},
        command_line_case{"program_itself_then_one_argument_and_the_target",
                          zeros({"/opt/bin/" + k_sibling, "-e", "/srv/" + k_long}), k_long, false},
        command_line_case{"after_two_interpreter_arguments", zeros({"/bin/sh", "-e", "-x", k_long}), k_long, false},
        command_line_case{"interpreter_not_from_the_root", zeros({"bin/sh", "./" + k_long}), k_long, false},
        command_line_case{"script_without_zero_byte", zeros({"/bin/sh"}) + k_long, k_long, false}),
    [](const testing::TestParamInfo<command_line_case>& param_info) {
      return std::string(param_info.param.label);
    });

TEST(command_line_names_target, reads_no_further_than_the_length_given) {
  const std::string text = zeros({k_long});
  EXPECT_FALSE(process::command_line_names_target(text.data(), text.size() - 1, k_long.c_str()));
  EXPECT_TRUE(process::command_line_names_target(text.data(), text.size(), k_long.c_str()));
}

// The numbers the lookup prints for target over the tree (pids_only: nothing
// is ever sent), or "not found" when it reports no match.
std::string looked_up(const fake_proc& tree, const std::string& target, bool all_users) {
  sigpost::signal_request request;
  request.target = target.c_str();
  request.pids_only = true;
  request.all_users = all_users;
  fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const process::delivery_tally tally = process::find_processes_by_name(request, tree.root().c_str());
  fflush(stdout);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  if (tally.failures != 0) {
    const std::string expected =
        std::string(program_invocation_short_name) + ": cannot find process \"" + target + "\"\n";
    return out.empty() && err == expected && tally.attempts == 1 ? "not found" : "odd: " + out + err;
  }
  return err.empty() ? out : "odd: " + out + err;
}

struct entry_case {
  const char* label;
  std::string name;  // as the stat file holds it
  std::optional<std::string> command_line;
  std::string target;
  bool found;
};

void PrintTo(const entry_case& c, std::ostream* out) {
  *out << c.label;
}

class long_name_lookup_test : public testing::TestWithParam<entry_case> {};

TEST_P(long_name_lookup_test, finds_the_process_only_when_every_condition_holds) {
  const entry_case& c = GetParam();
  fake_proc tree;
  tree.add_process("100", "100 (" + c.name + ") S 1 1 1\n", c.command_line);
  for (const bool all_users : {false, true}) {
    SCOPED_TRACE(all_users ? "all users" : "own processes");
    EXPECT_EQ(looked_up(tree, c.target, all_users), c.found ? "100\n" : "not found");
  }
}

// Room for PATH_MAX bytes: a first argument of PATH_MAX - 1 characters and
// its zero byte fit, one character more does not.
const std::string k_longest_path = std::string(PATH_MAX - 1 - k_long.size() - 1, 'd') + "/" + k_long;

INSTANTIATE_TEST_SUITE_P(
    entries, long_name_lookup_test,
    testing::Values(
        entry_case{"first_argument_names_it", k_cut, zeros({"/opt/bin/" + k_long, "-x"}), k_long, true},
        entry_case{"first_argument_is_another_name", k_cut, zeros({"worker", k_long}), k_long, false},
        entry_case{"kernel_thread", k_cut, "", k_long, false},
        entry_case{"no_cmdline_file", k_cut, std::nullopt, k_long, false},
        entry_case{"first_argument_without_zero_byte", k_cut, k_long, k_long, false},
        entry_case{"first_argument_as_long_as_a_path_can_be", k_cut, zeros({k_longest_path}), k_long, true},
        entry_case{"first_argument_longer_than_a_path", k_cut, zeros({"d" + k_longest_path}), k_long, false},
        entry_case{"sibling_target", k_cut, zeros({k_long}), k_sibling, false},
        entry_case{"stored_name_of_14", k_cut.substr(0, 14), zeros({k_long}), k_long, false},
        entry_case{"stored_name_of_15_not_the_prefix", "a-very-long-prX", zeros({k_long}), k_long, false},
        entry_case{"stored_name_of_16", k_long.substr(0, 16), zeros({k_long}), k_long, false},
        entry_case{"target_of_16", k_cut, zeros({k_long.substr(0, 16)}), k_long.substr(0, 16), true},
        // Up to 15 characters the stored name alone decides, as it always did.
        entry_case{"target_of_15", k_cut, zeros({"worker"}), k_cut, true},
        entry_case{"target_of_15_other_name", "worker", zeros({k_cut}), k_cut, false},
        entry_case{"target_of_14", k_cut, zeros({k_cut.substr(0, 14)}), k_cut.substr(0, 14), false},
        entry_case{"whole_name_stored", k_long, std::nullopt, k_long, true},
        entry_case{"script", k_cut, zeros({"/usr/bin/python3", "/srv/" + k_long}), k_long, true},
        entry_case{"script_with_interpreter_argument", k_cut, zeros({"/bin/sh", "-e", k_long}), k_long, true},
        entry_case{"script_path_as_long_as_a_path_can_be", k_cut, zeros({"/bin/sh", "-e", k_longest_path}),
                   k_long, true},
        entry_case{"script_of_another_long_name", k_cut, zeros({"/bin/sh", k_sibling}), k_long, false}),
    [](const testing::TestParamInfo<entry_case>& param_info) { return std::string(param_info.param.label); });

// In a PID namespace of its own, so that the 15-character form meets only the
// test's processes.
TEST(long_name, real_processes_are_found_by_their_whole_file_name) {
  SIGPOST_REQUIRE_NAMESPACES();
  const std::string long_name = "sigpost-receiver-longer1";
  const std::string sibling = "sigpost-receiver-longer2";
  const std::string cut = long_name.substr(0, 15);
  ASSERT_EQ(long_name.size(), 24U);
  ASSERT_EQ(sibling.substr(0, 15), cut);
  const std::string copy = reachable_copy(receiver_path(), long_name);

  const std::optional<std::string> report = in_pid_namespace([&] {
    std::string mismatches;
    const auto expect = [&mismatches](const std::vector<std::string>& args, int status,
                                      const std::string& out, const std::string& err) {
      const run_result run = run_sigpost(args);
      if (run.exit_code != status || run.out != out || run.err != err) {
        mismatches += testing::PrintToString(args) + ": status " + std::to_string(run.exit_code) + ", out " +
                      testing::PrintToString(run.out) + ", err " + testing::PrintToString(run.err) +
                      "; expected status " + std::to_string(status) + ", out " + testing::PrintToString(out) +
                      ", err " + testing::PrintToString(err) + "\n";
      }
    };
    // Started by its path, as a shell starts it; and under another first
    // argument, as exec -a does.
    receiver by_path = start_receiver_at(copy, {.argv0 = copy});
    receiver renamed = start_receiver_at(copy, {.argv0 = "worker"});
    const std::string by_path_pid = std::to_string(by_path.pid());
    const std::string renamed_pid = std::to_string(renamed.pid());
    const std::string both = by_path.pid() < renamed.pid() ? by_path_pid + "\n" + renamed_pid + "\n"
                                                           : renamed_pid + "\n" + by_path_pid + "\n";

    expect({"-p", long_name}, 0, by_path_pid + "\n", "");
    expect({"-p", cut}, 0, both, "");
    expect({"-p", sibling}, 1, "", not_found(sibling));
    expect({"-p", cut.substr(0, 14)}, 1, "", not_found(cut.substr(0, 14)));
    expect({"-p", long_name + "x"}, 1, "", not_found(long_name + "x"));
    expect({"--verbose", long_name}, 0, "sending signal 15 to pid " + by_path_pid + "\n", "");

    const std::vector<received_signal> got = by_path.wait_for(1, 5000);
    if (got.size() != 1 || got[0].signo != SIGTERM) {
      mismatches += "the receiver started by its path got " + std::to_string(got.size()) + " signals\n";
    }
    if (!renamed.received_so_far().empty()) {
      mismatches += "the receiver with another first argument was signalled\n";
    }
    expect({"-s", "USR1", cut}, 0, "", "");
    if (renamed.wait_for(1, 5000).size() != 1 || by_path.wait_for(2, 5000).size() != 2) {
      mismatches += "the 15-character form did not reach both receivers\n";
    }
    return mismatches;
  });
  ASSERT_TRUE(report) << "the namespace run failed";
  EXPECT_EQ(*report, "");
}

// A script of this test, running until its standard input closes.
class running_script {
 public:
  explicit running_script(const std::vector<std::string>& argv) {
    const exec_args exec(argv[0], argv, {"LC_ALL=C", "PATH=/usr/bin:/bin"});
    pipe_fds ready = make_pipe();
    pipe_fds hold = make_pipe();
    pid_ = fork();
    if (pid_ < 0) {
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      dup2(hold.read.get(), 0);
      dup2(ready.write.get(), 1);
      exec.exec();
    }
    hold_ = std::move(hold.write);
    ready.write.reset();
    // It says so once the shell runs the script.
    pollfd said{ready.read.get(), POLLIN, 0};
    char line[6] = {};
    if (poll(&said, 1, 5000) != 1 || read(ready.read.get(), line, sizeof line) != 6) {
      throw std::runtime_error(argv[0] + " did not get ready");
    }
  }
  running_script(const running_script&) = delete;
  running_script& operator=(const running_script&) = delete;
  ~running_script() {
    hold_.reset();
    if (!wait_child(pid_, 5000)) {
      child_guard guard(pid_);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  unique_fd hold_;
};

// A script started through its #! line runs as the script's file name, cut
// to 15 characters, and is found by the whole of it, with an optional
// argument on that line or without; one handed to the interpreter by hand
// runs as the interpreter and is not, nor is one handed to a program whose
// own long name shares its first 15 characters. In a PID namespace of its
// own, so that the 15-character form meets only the test's scripts.
TEST(long_name, scripts_are_found_by_their_whole_file_name) {
  SIGPOST_REQUIRE_NAMESPACES();
  if (access("/bin/sh", X_OK) != 0) {
    GTEST_SKIP() << "needs /bin/sh";
  }
  char pattern[] = "/tmp/sigpost-scripts-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr) << strerror(errno);
  const std::string directory = pattern;
  ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
  // All of them begin with the same 15 characters.
  const std::string cut = "sigpost-script-";
  const std::string plain = cut + "plain-name";
  const std::string with_argument = cut + "argument-name";
  const std::string by_hand = cut + "by-hand-name";
  const std::string other = cut + "other-name";
  // A copy of the shell under a long name, and the script it is handed.
  const std::string program_cut = "sigpost-handed-";
  const std::string program = program_cut + "shell";
  const std::string handed = program_cut + "script.sh";
  for (const auto& [name, first_line] : {std::pair{plain, "#!/bin/sh"}, std::pair{with_argument, "#!/bin/sh -e"},
                                         std::pair{by_hand, "#!/bin/sh"}, std::pair{handed, "#!/bin/sh"}}) {
    const std::string path = directory + "/" + name;
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path << ": " << strerror(errno);
    fprintf(file, "%s\necho ready\nread line\n", first_line);
    ASSERT_EQ(fclose(file), 0);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  std::error_code copy_error;
  ASSERT_TRUE(std::filesystem::copy_file("/bin/sh", directory + "/" + program, copy_error)) << copy_error.message();
  ASSERT_EQ(chmod((directory + "/" + program).c_str(), 0755), 0);

  const std::optional<std::string> report = in_pid_namespace([&] {
    std::string mismatches;
    const auto expect = [&mismatches](const std::vector<std::string>& args, int status, const std::string& out) {
      const run_result run = run_sigpost(args);
      const std::string err = status == 0 ? "" : "sigpost: cannot find process \"" + args.back() + "\"\n";
      if (run.exit_code != status || run.out != out || run.err != err) {
        mismatches += testing::PrintToString(args) + ": status " + std::to_string(run.exit_code) + ", out " +
                      testing::PrintToString(run.out) + ", err " + testing::PrintToString(run.err) + "\n";
      }
    };
    // The plain one gets an argument of its own that names another script.
    const running_script plain_script({directory + "/" + plain, other});
    const running_script argument_script({directory + "/" + with_argument});
    const running_script by_hand_script({"/bin/sh", directory + "/" + by_hand});
    const running_script handed_script({directory + "/" + program, directory + "/" + handed});
    const std::string plain_pid = std::to_string(plain_script.pid()) + "\n";
    const std::string argument_pid = std::to_string(argument_script.pid()) + "\n";

    expect({"-p", plain}, 0, plain_pid);
    expect({"-p", with_argument}, 0, argument_pid);
    expect({"-p", cut}, 0, plain_pid + argument_pid);
    expect({"-p", by_hand}, 1, "");
    expect({"-p", other}, 1, "");
    expect({"-p", plain + "x"}, 1, "");
    expect({"-p", program}, 0, std::to_string(handed_script.pid()) + "\n");
    expect({"-p", handed}, 1, "");
    return mismatches;
  });
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  ASSERT_TRUE(report) << "the namespace run failed";
  EXPECT_EQ(*report, "");
}

}  // namespace
