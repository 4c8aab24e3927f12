// SPDX-License-Identifier: GPL-2.0-or-later
// The completions of bash, zsh and fish offer options, signal names where
// sigpost reads a signal, the -<signal> form while no signal is chosen, and
// the numbers and command names of the caller's own processes as targets,
// each name as the word that finds it, or with --cgroup the cgroups below
// the cgroup2 mount, one directory at a time. A command name, and a cgroup's
// name in a delegated subtree, is anyone's text: it is offered as data,
// never run.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace {

using sigpost_test::run_result;

const std::string k_completions = std::string(SIGPOST_SOURCE_DIR) + "/completions";
const std::string k_script = k_completions + "/sigpost.bash";

// Splits what a run printed at each terminator; a last piece without one is dropped.
std::vector<std::string> split(const std::string& text, char terminator) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (std::string::size_type end; (end = text.find(terminator, start)) != std::string::npos;
       start = end + 1) {
    pieces.push_back(text.substr(start, end - start));
  }
  return pieces;
}

struct bash_completion {
  std::vector<std::string> candidates;
  std::string compopt;  // the arguments of every compopt call, each after a space
};

// Completes the last of words as bash would with the cursor at its end, in a
// shell that has nothing but the completion script loaded. compopt works
// only while readline completes, so a stand-in records what it was asked.
bash_completion complete_in_bash(const std::vector<std::string>& words) {
  std::vector<std::string> argv{
      "bash", "--norc", "--noprofile", "-c",
      R"(source "$1" || exit 2; shift
         compopt() { compopt_args+=" $*"; }
         compopt_args=
         COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
         _sigpost "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
         printf '%s\0' "$compopt_args" ${COMPREPLY[@]+"${COMPREPLY[@]}"}
         exit 0)",
      "bash", k_script};
  argv.insert(argv.end(), words.begin(), words.end());
  sigpost_test::run_options options;
  options.env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
  const run_result r = sigpost_test::run_program("/bin/bash", argv, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> printed = split(r.out, '\0');
  if (printed.empty()) {
    return {};
  }
  return {{printed.begin() + 1, printed.end()}, printed.front()};
}

std::vector<std::string> complete(const std::vector<std::string>& words) {
  return complete_in_bash(words).candidates;
}

bool offers(const std::vector<std::string>& candidates, const std::string& word) {
  return std::find(candidates.begin(), candidates.end(), word) != candidates.end();
}

// True when candidates hold signal, bare or in the -<signal> form (zsh hands
// over the bare name and adds the dash as a prefix).
bool offers_signal(const std::vector<std::string>& candidates, const std::string& signal) {
  return offers(candidates, signal) || offers(candidates, "-" + signal);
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

// --wait takes its limit joined with "=": a space after it would make the
// number typed next a target. -w takes no limit, so a space is right there.
TEST(bash_completion, wait_completes_without_a_space) {
  const bash_completion wait = complete_in_bash({"sigpost", "--wa"});
  EXPECT_EQ(wait.candidates, std::vector<std::string>{"--wait"});
  EXPECT_EQ(wait.compopt, " -o nospace");
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"sigpost", "-w"}, {"sigpost", "--ti"}, {"sigpost", "--"}}) {
    EXPECT_EQ(complete_in_bash(words).compopt, "") << testing::PrintToString(words);
  }
}

enum class shell_kind { bash, zsh, fish };

const char* shell_name(shell_kind shell) {
  switch (shell) {
    case shell_kind::bash:
      return "bash";
    case shell_kind::zsh:
      return "zsh";
    case shell_kind::fish:
      return "fish";
  }
  return "?";
}

void PrintTo(shell_kind shell, std::ostream* os) {
  *os << shell_name(shell);
}

// Where the shell is installed, or empty.
std::string shell_path(shell_kind shell) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    const std::string path = dir + std::string(shell_name(shell));
    if (::access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return {};
}

#define REQUIRE_SHELL(shell)                                                       \
  do {                                                                             \
    if (shell_path(shell).empty())                                                 \
      GTEST_SKIP() << "needs " << shell_name(shell) << ", which is not installed"; \
  } while (false)

// A folder of the test's own, removed with its contents at the end: work/
// is where the shells run (and where a name run as a command would leave its
// file), home/ their HOME, scratch/ for the zsh driver, cgroups/ for a
// made-up cgroup tree.
class private_folder {
 public:
  private_folder() {
    char pattern[] = "/tmp/sigpost-completion-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    root_ = pattern;
    for (const char* sub : {"/work", "/home", "/scratch", "/cgroups"}) {
      std::filesystem::create_directory(root_ + sub);
    }
  }
  private_folder(const private_folder&) = delete;
  private_folder& operator=(const private_folder&) = delete;
  ~private_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::string work() const { return root_ + "/work"; }
  std::string home() const { return root_ + "/home"; }
  std::string scratch() const { return root_ + "/scratch"; }
  std::string cgroups() const { return root_ + "/cgroups"; }

  // The names in work/, sorted.
  std::vector<std::string> work_contents() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(work(), error)) {
      names.push_back(entry.path().filename().string());
    }
    if (error) {
      names.push_back("<cannot list: " + error.message() + ">");
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string root_;
};

struct shell_run {
  std::vector<std::string> offered;
  std::string failure;  // empty when the shell ran cleanly
};

// Completes line with the cursor at its end, in the shell run in the
// folder's work/, and returns what it offers, each as the word that sigpost
// would get once it stands on the line and the line runs. bash keeps its
// completion's words as they are inserted, so each is read back the way bash
// reads a typed word (in work/ too: a word that expands or runs something
// shows there); zsh and fish quote what they insert themselves, so theirs
// are the words the completion handed over: what compadd was given, what
// fish's complete -C prints before a tab.
// extra_env is added to the shell's environment.
shell_run complete_line(shell_kind shell, const std::string& line, const private_folder& folder,
                        const std::vector<std::string>& extra_env = {}) {
  const std::string work = folder.work();
  sigpost_test::run_options options;
  options.env = {"LC_ALL=C", "PATH=/usr/bin:/bin", "HOME=" + folder.home()};
  options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
  options.in_child = [&work] {
    if (::chdir(work.c_str()) != 0) {
      ::_exit(126);
    }
  };
  std::vector<std::string> argv;
  char terminator = '\0';
  switch (shell) {
    case shell_kind::bash: {
      argv = {"bash", "--norc", "--noprofile", "-c",
              R"sh(source "$1" || exit 2; shift
                 compopt() { :; }
                 COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
                 _sigpost "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
                 for candidate in ${COMPREPLY[@]+"${COMPREPLY[@]}"}; do
                   # Exactly what bash does with the word once it is on the line.
                   eval "reread=($candidate)"
                   (( ${#reread[@]} == 1 )) && printf '%s\0' "${reread[0]}"
                 done
                 exit 0)sh",
              "bash", k_script};
      // The words as bash splits the line, the last one empty after a space.
      std::string word;
      for (const char c : line) {
        if (c == ' ') {
          argv.push_back(word);
          word.clear();
        } else {
          word += c;
        }
      }
      argv.push_back(word);
      break;
    }
    case shell_kind::zsh:
      argv = {"zsh", "-f", std::string(SIGPOST_SOURCE_DIR) + "/tests/support/zsh_complete.zsh", k_completions,
              folder.scratch(), line};
      break;
    case shell_kind::fish:
      // Nothing from fish's own folders of completions: an installed copy
      // of this one would be loaded too.
      argv = {"fish", "--no-config", "-c",
              "set -g fish_complete_path; source $argv[1]; and complete -C $argv[2]",
              k_completions + "/sigpost.fish", line};
      terminator = '\n';
      break;
  }
  const run_result r = sigpost_test::run_program(shell_path(shell), argv, options);
  shell_run result;
  if (r.exit_code != 0 || !r.err.empty()) {
    result.failure = std::string(shell_name(shell)) + " on " + testing::PrintToString(line) + ": " +
                     sigpost_test::describe(r);
  }
  result.offered = split(r.out, terminator);
  if (shell == shell_kind::fish) {
    for (std::string& candidate : result.offered) {
      candidate = candidate.substr(0, candidate.find('\t'));  // the description follows a tab
    }
  }
  return result;
}

// A child of the test that carries name as its command name (PR_SET_NAME)
// and nothing else; it exits once the object closes its end of a pipe, and is
// reaped within a bound.
class named_process {
 public:
  explicit named_process(const std::string& name) {
    sigpost_test::pipe_fds ready = sigpost_test::make_pipe();
    sigpost_test::pipe_fds hold = sigpost_test::make_pipe();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(hold.write.get());
      const char* answer = ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0) == 0 ? "r" : "f";
      sigpost_test::write_all(ready.write.get(), answer, 1);
      char byte;
      while (::read(hold.read.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    if (pid_ < 0) {
      throw std::system_error(errno, std::generic_category(), "fork");
    }
    hold_ = std::move(hold.write);
    ready.write.reset();
    pollfd fd{ready.read.get(), POLLIN, 0};
    char answer = 0;
    named_ = ::poll(&fd, 1, 10000) == 1 && ::read(ready.read.get(), &answer, 1) == 1 && answer == 'r';
  }
  named_process(const named_process&) = delete;
  named_process& operator=(const named_process&) = delete;
  ~named_process() {
    hold_.reset();
    if (!sigpost_test::wait_child(pid_, 5000)) {
      ::kill(pid_, SIGKILL);
      sigpost_test::wait_child(pid_, 5000);
    }
  }
  bool named() const { return named_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  sigpost_test::unique_fd hold_;
  bool named_ = false;
};

// Names anyone may give a process, each trying in its own way to be read as
// code that leaves a file named Z in the working folder, or as more than one
// word, a pattern or an option. Given to a process, each is found by the
// word sigpost reads from /proc/PID/stat: up to the first ")", past the "("
// at the start, to the end of the first line.
struct hostile_name {
  const char* label;
  std::string name;
  std::string found;  // the word that finds a process of this name
};

const hostile_name k_hostile_names[] = {
    {"command substitution", "$(touch Z)", "$(touch Z"},
    {"backquotes", "`touch Z`", "`touch Z`"},
    {"fish's command substitution", "(touch Z)", "touch Z"},
    {"a space and a separator", "a b;touch Z", "a b;touch Z"},
    {"a pattern", "*", "*"},
    {"an option", "-x", "-x"},
    {"an option of echo", "-n", "-n"},
    {"single quotes", "';touch Z;'", "';touch Z;'"},
    {"double quotes", "\";touch Z;\"", "\";touch Z;\""},
    {"a newline", "x\ntouch Z", "x\n"},
    {"a tab", "x\ttouch Z", "x\ttouch Z"},
};

class hostile_process_names : public testing::TestWithParam<shell_kind> {};

// Each name in turn, on a process of the test's own in a PID namespace of its
// own, so that the completion meets that one name alone. A file in the
// working folder would match a name that is a pattern. zsh and bash offer
// every name as the word that finds it; a line of fish's completion output
// cannot carry a newline or a tab, so fish leaves those words out rather
// than offer pieces.
TEST_P(hostile_process_names, are_offered_as_data_and_never_run) {
  const shell_kind shell = GetParam();
  REQUIRE_SHELL(shell);
  SIGPOST_REQUIRE_NAMESPACES();
  const private_folder folder;
  std::FILE* planted = std::fopen((folder.work() + "/planted").c_str(), "w");
  ASSERT_NE(planted, nullptr) << std::strerror(errno);
  ASSERT_EQ(std::fclose(planted), 0);
  const std::vector<std::string> expected_contents{"planted"};
  const std::optional<std::string> report = sigpost_test::in_pid_namespace(
      [&] {
        std::string faults;
        for (const hostile_name& hostile : k_hostile_names) {
          const std::string label = std::string(hostile.label) + " " + testing::PrintToString(hostile.name);
          const named_process process(hostile.name);
          if (!process.named()) {
            faults += label + ": could not name the process\n";
            continue;
          }
          const shell_run run = complete_line(shell, "sigpost -a ", folder);
          if (!run.failure.empty()) {
            faults += label + ": " + run.failure + "\n";
          }
          if (folder.work_contents() != expected_contents) {
            faults +=
                label + ": the working folder holds " + testing::PrintToString(folder.work_contents()) + "\n";
            for (const std::string& entry : folder.work_contents()) {
              if (entry != "planted") {
                std::filesystem::remove(folder.work() + "/" + entry);
              }
            }
          }
          const bool whole =
              shell != shell_kind::fish || hostile.found.find_first_of("\n\t") == std::string::npos;
          const auto offered = [&run](const std::string& word) {
            return std::find(run.offered.begin(), run.offered.end(), word) != run.offered.end();
          };
          if (whole && !offered(hostile.found)) {
            faults += label + ": not offered; offered " + testing::PrintToString(run.offered) + "\n";
          }
          if (!whole) {
            for (const std::string piece : {"x", "touch Z"}) {
              if (offered(piece)) {
                faults += label + ": a piece offered alone: " + testing::PrintToString(piece) + "\n";
              }
            }
          }
        }
        return faults;
      },
      90000);
  ASSERT_TRUE(report.has_value()) << "the namespace body failed";
  EXPECT_EQ(*report, "");
}

INSTANTIATE_TEST_SUITE_P(shells, hostile_process_names,
                         testing::Values(shell_kind::bash, shell_kind::zsh, shell_kind::fish),
                         [](const testing::TestParamInfo<shell_kind>& param_info) {
                           return std::string(shell_name(param_info.param));
                         });

// An empty file at path; false when it cannot be made.
bool make_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  return file != nullptr && std::fclose(file) == 0;
}

std::vector<std::string> sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  return words;
}

// How sigpost reads a command name, case by case: from /proc/PID/stat, up to
// the first ")", past every "(" at the start, to the end of the first line.
struct found_name_case {
  const char* label;
  std::string name;
  std::string found;  // the word that finds the process; empty: none does
};

const found_name_case k_found_names[] = {
    {"a closing parenthesis", "par) x", "par"},
    {"opening parentheses first", "((open", "open"},
    {"an opening parenthesis inside", "in(side", "in(side"},
    {"nothing before a closing parenthesis", "()x", ""},
    {"an opening parenthesis alone", "(", ""},
    {"a line break", "line\nbreak", "line\n"},
    {"a line break after a closing parenthesis", "cut)\nhere", "cut"},
    {"a closing parenthesis after a line break", "nl\nafter)", "nl\n"},
    {"a tab before a closing parenthesis", "ta\tb)c", "ta\tb"},
};

// The words offered that are no process number.
std::vector<std::string> names_offered(const shell_run& run) {
  std::vector<std::string> names;
  for (const std::string& word : run.offered) {
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) {
      names.push_back(word);
    }
  }
  return sorted(names);
}

class process_name_completion : public testing::TestWithParam<shell_kind> {};

// Each name in turn, on a process of the test's own in a PID namespace of its
// own: the completion adds to the names it offers without it the word that
// sigpost finds it by, and nothing else; nothing where no word finds it, or,
// in fish, where the word holds a line break or a tab. Each word of the table
// is checked against sigpost itself.
TEST_P(process_name_completion, offers_each_name_as_the_word_that_finds_it) {
  const shell_kind shell = GetParam();
  REQUIRE_SHELL(shell);
  SIGPOST_REQUIRE_NAMESPACES();
  const private_folder folder;
  const std::optional<std::string> report = sigpost_test::in_pid_namespace(
      [&] {
        std::string faults;
        const shell_run without = complete_line(shell, "sigpost -a ", folder);
        faults += without.failure;
        const std::vector<std::string> others = names_offered(without);
        for (const found_name_case& c : k_found_names) {
          const std::string label = std::string(c.label) + " " + testing::PrintToString(c.name);
          const named_process process(c.name);
          if (!process.named()) {
            faults += label + ": could not name the process\n";
            continue;
          }
          if (!c.found.empty()) {
            const run_result found = sigpost_test::run_sigpost({"-a", "-p", c.found});
            if (found.out != std::to_string(process.pid()) + "\n") {
              faults += label + ": sigpost -p " + testing::PrintToString(c.found) + ": " +
                        sigpost_test::describe(found) + "\n";
            }
          }
          const shell_run run = complete_line(shell, "sigpost -a ", folder);
          faults += run.failure;
          std::vector<std::string> added;
          const std::vector<std::string> names = names_offered(run);
          std::set_difference(names.begin(), names.end(), others.begin(), others.end(), std::back_inserter(added));
          // fish's pipeline may list its own xargs and grep while they run: not names of the test's.
          if (shell == shell_kind::fish) {
            std::erase_if(added, [](const std::string& name) { return name == "xargs" || name == "grep"; });
          }
          std::vector<std::string> expected;
          if (!c.found.empty() && (shell != shell_kind::fish || c.found.find_first_of("\n\t") == std::string::npos)) {
            expected.push_back(c.found);
          }
          if (added != expected) {
            faults += label + ": offered " + testing::PrintToString(added) + " beside the others, not " +
                      testing::PrintToString(expected) + "\n";
          }
        }
        return faults;
      },
      90000);
  ASSERT_TRUE(report.has_value()) << "the namespace body failed";
  EXPECT_EQ(*report, "");
}

INSTANTIATE_TEST_SUITE_P(shells, process_name_completion,
                         testing::Values(shell_kind::bash, shell_kind::zsh, shell_kind::fish),
                         [](const testing::TestParamInfo<shell_kind>& param_info) {
                           return std::string(shell_name(param_info.param));
                         });

// A made-up cgroup tree in the folder's cgroups/: a cgroup.procs file in
// the root and in each cgroup, among them one for each hostile name, and
// beside them a directory without one and a symbolic link to a cgroup.
// Returns the cgroups' paths below the root, each with a leading "/".
std::vector<std::string> make_cgroup_tree(const private_folder& folder) {
  std::vector<std::string> cgroups{"/system.slice", "/system.slice/foo.service", "/system.slice/$(touch Z)"};
  for (const hostile_name& hostile : k_hostile_names) {
    cgroups.push_back("/" + hostile.name);
  }
  const std::string root = folder.cgroups();
  EXPECT_TRUE(make_file(root + "/cgroup.procs"));
  for (const std::string& cgroup : cgroups) {
    EXPECT_EQ(::mkdir((root + cgroup).c_str(), 0755), 0) << cgroup << ": " << std::strerror(errno);
    EXPECT_TRUE(make_file(root + cgroup + "/cgroup.procs")) << cgroup;
  }
  EXPECT_EQ(::mkdir((root + "/not-a-cgroup").c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_EQ(::symlink("system.slice", (root + "/link").c_str()), 0) << std::strerror(errno);
  return cgroups;
}

struct cgroup_case {
  std::string line;  // "<root>" stands for the tree's root folder
  std::vector<std::string> offered;
};

class cgroup_completion : public testing::TestWithParam<shell_kind> {};

// The "/" that ends each cgroup offered, so that the next Tab goes on below
// it: bash and fish offer it as part of the word, zsh adds it after the word
// it was given (and takes it away again when a space is typed).
std::string cgroup_end(shell_kind shell) {
  return shell == shell_kind::zsh ? "" : "/";
}

// After --cgroup, the targets are the cgroups below the mount (here a tree
// that SIGPOST_CGROUP_ROOT points the completions at), one directory at a
// time: the cgroups in the directory being typed, offered as the paths
// sigpost resolves, each name as data: nothing runs, a pattern matches no
// file, and fish leaves out the names a line of its output cannot carry.
// The root is no target, nor is a directory without cgroup.procs, nor
// anything behind a symbolic link. Without --cgroup the targets stay
// processes.
TEST_P(cgroup_completion, offers_the_cgroups_below_the_mount_as_data) {
  const shell_kind shell = GetParam();
  REQUIRE_SHELL(shell);
  const private_folder folder;
  ASSERT_TRUE(make_file(folder.work() + "/planted"));
  const std::vector<std::string> cgroups = make_cgroup_tree(folder);
  const std::string end = cgroup_end(shell);
  std::vector<std::string> top;
  for (const std::string& cgroup : cgroups) {
    if (cgroup.find('/', 1) == std::string::npos &&
        (shell != shell_kind::fish || cgroup.find_first_of("\n\t") == std::string::npos)) {
      top.push_back(cgroup + end);
    }
  }
  const std::string root = folder.cgroups();
  const cgroup_case cases[] = {
      {"sigpost -C ", top},
      {"sigpost --cgroup /system.slice/", {"/system.slice/$(touch Z)" + end, "/system.slice/foo.service" + end}},
      // -C may stand anywhere among the options.
      {"sigpost -s HUP --timeout 500 KILL -w -C /sys", {"/system.slice" + end}},
      // The forms sigpost reads too: without the leading "/", and absolute.
      {"sigpost -C sys", {"system.slice" + end}},
      {"sigpost -C system.slice/f", {"system.slice/foo.service" + end}},
      {"sigpost -C " + root + "/system.slice/f", {root + "/system.slice/foo.service" + end}},
      {"sigpost -C /link/", {}},
      {"sigpost -C /not-a-cgroup/", {}},
      {"sigpost /system.slice", {}},
  };
  for (const cgroup_case& c : cases) {
    const shell_run run = complete_line(shell, c.line, folder, {"SIGPOST_CGROUP_ROOT=" + root});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(sorted(run.offered), sorted(c.offered)) << c.line;
    EXPECT_EQ(folder.work_contents(), std::vector<std::string>{"planted"}) << c.line;
  }
}

// The directories of the made-up tree that a run of the shell opened,
// watched with inotify (the open of a directory is what reading it takes),
// each as a path below the tree's root ("" for the root itself).
class opened_directories {
 public:
  explicit opened_directories(const std::string& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_.get(), 0) << std::strerror(errno);
    watch(root, "");
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_directory() && !it->is_symlink()) {
        watch(it->path().string(), it->path().string().substr(root.size()));
      }
    }
    EXPECT_FALSE(error) << error.message();
    take();  // the walk above opened them
  }

  // Those opened since the last call, sorted, each once.
  std::vector<std::string> take() {
    std::vector<std::string> opened;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // An event without a name is the watched directory's own.
        if (event->len == 0 && (event->mask & IN_OPEN) != 0) {
          opened.push_back(paths_[event->wd]);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    opened = sorted(opened);
    opened.erase(std::unique(opened.begin(), opened.end()), opened.end());
    return opened;
  }

 private:
  void watch(const std::string& path, const std::string& below) {
    const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN | IN_ONLYDIR | IN_DONT_FOLLOW);
    EXPECT_GE(wd, 0) << path << ": " << std::strerror(errno);
    paths_[wd] = below;
  }

  sigpost_test::unique_fd fd_;
  std::map<int, std::string> paths_;
};

struct read_case {
  std::string line;  // "<root>" stands for the tree's root folder
  std::string read;  // the one directory read, below the root
};

// A cgroup path is completed one directory at a time: only the directory
// being typed is read, never the tree below it or beside it.
TEST_P(cgroup_completion, reads_only_the_directory_being_typed) {
  const shell_kind shell = GetParam();
  REQUIRE_SHELL(shell);
  const private_folder folder;
  make_cgroup_tree(folder);
  const std::string root = folder.cgroups();
  opened_directories opened(root);
  const read_case cases[] = {
      {"sigpost -C ", ""},
      {"sigpost -C /sys", ""},
      {"sigpost -C /system.slice/f", "/system.slice"},
      {"sigpost -C system.slice/", "/system.slice"},
      {"sigpost -C " + root + "/system.slice/", "/system.slice"},
  };
  for (const read_case& c : cases) {
    const shell_run run = complete_line(shell, c.line, folder, {"SIGPOST_CGROUP_ROOT=" + root});
    EXPECT_EQ(run.failure, "");
    EXPECT_FALSE(run.offered.empty()) << c.line;
    EXPECT_EQ(opened.take(), std::vector<std::string>{c.read}) << c.line;
  }
}

// The first cgroup2 mount of /proc/self/mountinfo, as sigpost reads it: the
// mount point and the root field, octal escapes undone; nullopt without one.
struct cgroup2_mount {
  std::string point, root;
};

std::optional<cgroup2_mount> first_cgroup2_mount() {
  std::FILE* file = std::fopen("/proc/self/mountinfo", "r");
  if (file == nullptr) {
    return std::nullopt;
  }
  const auto unescape = [](const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '\\' && i + 3 < field.size()) {
        out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        out += field[i];
      }
    }
    return out;
  };
  std::optional<cgroup2_mount> found;
  char* line = nullptr;
  std::size_t size = 0;
  while (!found && ::getline(&line, &size, file) >= 0) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) {
      words.push_back(word);
    }
    const auto separator = std::find(words.begin(), words.end(), "-");
    if (words.size() >= 5 && separator != words.end() && separator + 1 != words.end() &&
        *(separator + 1) == "cgroup2") {
      found = cgroup2_mount{unescape(words[4]), unescape(words[3])};
    }
  }
  std::free(line);
  std::fclose(file);
  return found;
}

// A cgroup of the test's own, removed at the end: at once when it is empty,
// or after a few retries while the kernel tidies up. Empty for none.
struct removed_at_exit {
  std::string path;
  removed_at_exit() = default;
  removed_at_exit(const removed_at_exit&) = delete;
  removed_at_exit& operator=(const removed_at_exit&) = delete;
  ~removed_at_exit() {
    if (path.empty()) {
      return;
    }
    for (int attempt = 0; ::rmdir(path.c_str()) != 0 && errno == EBUSY && attempt < 100; ++attempt) {
      ::usleep(10000);
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << path << " is left behind";
  }
};

// The first name of this process's own cgroup below the root, from the 0::
// line of /proc/self/cgroup: a cgroup that cannot go away while the test runs
// in it. Empty when the process is in the root.
std::string own_top_cgroup() {
  std::FILE* file = std::fopen("/proc/self/cgroup", "r");
  if (file == nullptr) {
    return {};
  }
  std::string name;
  char* line = nullptr;
  std::size_t size = 0;
  while (::getline(&line, &size, file) >= 0) {
    const std::string_view text(line);
    if (text.rfind("0::/", 0) == 0) {
      const std::string_view path = text.substr(4);
      name = std::string(path.substr(0, path.find_first_of("/\n")));
      break;
    }
  }
  std::free(line);
  std::fclose(file);
  return name;
}

// Without SIGPOST_CGROUP_ROOT the completions find the mount in
// /proc/self/mountinfo: a cgroup right below its root is offered in each of
// the three forms, among the cgroups whose paths begin so. That cgroup is the
// one this test runs in, read only; where the test runs in the root, root
// makes one with a random name and no process in it (other cgroups come and
// go meanwhile).
TEST_P(cgroup_completion, finds_the_mount_in_mountinfo) {
  const shell_kind shell = GetParam();
  REQUIRE_SHELL(shell);
  const std::optional<cgroup2_mount> mount = first_cgroup2_mount();
  if (!mount || mount->root != "/") {
    GTEST_SKIP() << "needs a cgroup2 mount whose root is the cgroup root";
  }
  removed_at_exit made;
  std::string name = own_top_cgroup();
  if (name.empty()) {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs to run in a cgroup below the root of the cgroup2 mount, or root to make one";
    }
    name = "sigpost-" + sigpost_test::unique_name("cmpl");
    if (::mkdir((mount->point + "/" + name).c_str(), 0755) != 0) {
      GTEST_SKIP() << "needs a writable cgroup2 mount: mkdir " << mount->point << "/" << name << ": "
                   << std::strerror(errno);
    }
    made.path = mount->point + "/" + name;
  }
  const private_folder folder;
  for (const std::string& word : {"/" + name, name, mount->point + "/" + name}) {
    const std::string line = "sigpost -C " + word;
    const shell_run run = complete_line(shell, line, folder);
    EXPECT_EQ(run.failure, "");
    EXPECT_TRUE(offers(run.offered, word + cgroup_end(shell))) << line << ": " << testing::PrintToString(run.offered);
    for (const std::string& offered : run.offered) {
      EXPECT_EQ(offered.rfind(word, 0), 0U) << line << ": " << offered;
    }
  }
}

struct escaped_mount_case {
  const char* label;
  std::string point;  // the mount point's name, in the folder for cgroups
  std::string root;   // its root field
  std::string shown;  // both as /proc/self/mountinfo writes them
  std::string root_shown;
  std::string line, offered;  // what is typed, and the cgroup offered
};

// The kernel writes a space, tab, line break and backslash of a mount's path
// in /proc/self/mountinfo as \040, \011, \012 and \134: the completions find
// the mount at its path and show the root field as it is only when they undo
// the backslash last, after the others (a path holding the text \040 shows
// as \134040). SIGPOST_MOUNTINFO hands them a made-up mountinfo.
TEST_P(cgroup_completion, undoes_the_escapes_of_mountinfo) {
  const shell_kind shell = GetParam();
  REQUIRE_SHELL(shell);
  const std::string end = cgroup_end(shell);
  const escaped_mount_case cases[] = {
      {"a space", "my cgroups", "/", "my\\040cgroups", "/", "sigpost -C /sys", "/system.slice"},
      {"a tab", "my\tcgroups", "/", "my\\011cgroups", "/", "sigpost -C /sys", "/system.slice"},
      {"a line break", "my\ncgroups", "/", "my\\012cgroups", "/", "sigpost -C /sys", "/system.slice"},
      {"a backslash", "my\\cgroups", "/", "my\\134cgroups", "/", "sigpost -C /sys", "/system.slice"},
      {"the text \\040", "my\\040cgroups", "/", "my\\134040cgroups", "/", "sigpost -C /sys", "/system.slice"},
      {"the text \\040 in the root", "plain", "/my\\040root", "plain", "/my\\134040root", "sigpost -C ",
       "/my\\040root/system.slice"},
  };
  for (const escaped_mount_case& c : cases) {
    const private_folder folder;
    const std::string point = folder.cgroups() + "/" + c.point;
    ASSERT_EQ(::mkdir(point.c_str(), 0755), 0) << c.label << ": " << std::strerror(errno);
    ASSERT_EQ(::mkdir((point + "/system.slice").c_str(), 0755), 0) << c.label << ": " << std::strerror(errno);
    ASSERT_TRUE(make_file(point + "/cgroup.procs") && make_file(point + "/system.slice/cgroup.procs")) << c.label;
    const std::string mountinfo = folder.home() + "/mountinfo";
    std::FILE* file = std::fopen(mountinfo.c_str(), "w");
    ASSERT_NE(file, nullptr) << std::strerror(errno);
    std::fprintf(file, "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
                       "29 22 0:26 %s %s/%s rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n",
                 c.root_shown.c_str(), folder.cgroups().c_str(), c.shown.c_str());
    ASSERT_EQ(std::fclose(file), 0);
    const shell_run run = complete_line(shell, c.line, folder, {"SIGPOST_MOUNTINFO=" + mountinfo});
    EXPECT_EQ(run.failure, "") << c.label;
    EXPECT_EQ(run.offered, std::vector<std::string>{c.offered + end}) << c.label;
  }
}

INSTANTIATE_TEST_SUITE_P(shells, cgroup_completion,
                         testing::Values(shell_kind::bash, shell_kind::zsh, shell_kind::fish),
                         [](const testing::TestParamInfo<shell_kind>& param_info) {
                           return std::string(shell_name(param_info.param));
                         });

struct option_case {
  std::string line;
  std::vector<std::string> offered, not_offered;
};

class tree_completion : public testing::TestWithParam<shell_kind> {};

// -T/--tree is offered as an option, and its targets are processes, as
// without it, with a signal still to be chosen; sigpost refuses -T with -C,
// so neither is offered once the other is on the line.
TEST_P(tree_completion, offers_tree_as_an_option_never_beside_cgroup) {
  const shell_kind shell = GetParam();
  REQUIRE_SHELL(shell);
  const std::string pid = std::to_string(::getpid());
  const option_case cases[] = {
      {"sigpost --tr", {"--tree"}, {}},
      {"sigpost -a -", {"-T", "-C"}, {}},
      {"sigpost -T -", {"--verbose", "-HUP"}, {"-C", "--cgroup"}},
      {"sigpost --tree --", {"--verbose"}, {"--cgroup"}},
      {"sigpost -C --", {"--verbose"}, {"--tree"}},
      {"sigpost --cgroup -", {"--verbose"}, {"-T", "--tree"}},
      {"sigpost -T " + pid, {pid}, {}},
      {"sigpost -s HUP --tree " + pid, {pid}, {}},
  };
  const private_folder folder;
  for (const option_case& c : cases) {
    const shell_run run = complete_line(shell, c.line, folder);
    EXPECT_EQ(run.failure, "");
    for (const std::string& word : c.offered) {
      const bool found = word == "-HUP" ? offers_signal(run.offered, "HUP") : offers(run.offered, word);
      EXPECT_TRUE(found) << c.line << ": " << word << " missing from " << testing::PrintToString(run.offered);
    }
    for (const std::string& word : c.not_offered) {
      EXPECT_FALSE(offers(run.offered, word)) << c.line << ": " << word << " offered";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(shells, tree_completion,
                         testing::Values(shell_kind::bash, shell_kind::zsh, shell_kind::fish),
                         [](const testing::TestParamInfo<shell_kind>& param_info) {
                           return std::string(shell_name(param_info.param));
                         });

// count children of the test that do nothing until the object closes its
// end of a pipe, then exit; each is reaped within a bound.
class idle_processes {
 public:
  explicit idle_processes(int count) {
    sigpost_test::pipe_fds hold = sigpost_test::make_pipe();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(hold.write.get());
        char byte;
        while (::read(hold.read.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
      if (pid < 0) {
        break;
      }
      pids_.push_back(pid);
    }
    hold_ = std::move(hold.write);
  }
  idle_processes(const idle_processes&) = delete;
  idle_processes& operator=(const idle_processes&) = delete;
  ~idle_processes() {
    hold_.reset();
    for (const pid_t pid : pids_) {
      if (!sigpost_test::wait_child(pid, 5000)) {
        ::kill(pid, SIGKILL);
        sigpost_test::wait_child(pid, 5000);
      }
    }
  }
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
  sigpost_test::unique_fd hold_;
};

// The last process number handed out in this PID namespace, or -1.
long last_pid() {
  std::FILE* file = std::fopen("/proc/sys/kernel/ns_last_pid", "r");
  long pid = -1;
  if (file != nullptr) {
    if (std::fscanf(file, "%ld", &pid) != 1) {
      pid = -1;
    }
    std::fclose(file);
  }
  return pid;
}

class completion_cost : public testing::TestWithParam<shell_kind> {};

// A completion starts no process for each process or cgroup it looks at: in
// a PID namespace of its own, where every process, thread included, takes
// the next number, a completion among many more processes and cgroups starts
// about as many as among few (far fewer more than were added).
TEST_P(completion_cost, starts_no_process_per_entry) {
  const shell_kind shell = GetParam();
  REQUIRE_SHELL(shell);
  SIGPOST_REQUIRE_NAMESPACES();
  const private_folder folder;
  const std::string root = folder.cgroups();
  ASSERT_TRUE(make_file(root + "/cgroup.procs"));
  const std::optional<std::string> report = sigpost_test::in_pid_namespace(
      [&] {
        std::string faults;
        const std::string lines[] = {"sigpost x", "sigpost -a x", "sigpost -C /c"};
        const auto started = [&](const std::string& line) {
          const long before = last_pid();
          const shell_run run = complete_line(shell, line, folder, {"SIGPOST_CGROUP_ROOT=" + root});
          faults += run.failure;
          return last_pid() - before;
        };
        std::vector<long> among_few;
        for (const std::string& line : lines) {
          among_few.push_back(started(line));
        }
        constexpr int k_added = 100;
        const idle_processes more(k_added);
        if (more.size() != k_added) {
          return faults + "could not start the processes\n";
        }
        for (int i = 0; i < k_added; ++i) {
          const std::string cgroup = root + "/c" + std::to_string(i);
          if (::mkdir(cgroup.c_str(), 0755) != 0 || !make_file(cgroup + "/cgroup.procs")) {
            return faults + "could not make " + cgroup + "\n";
          }
        }
        for (std::size_t i = 0; i < std::size(lines); ++i) {
          const long among_many = started(lines[i]);
          if (among_few[i] < 0 || among_many - among_few[i] >= k_added / 2) {
            faults += lines[i] + ": " + std::to_string(among_few[i]) + " processes started among few, " +
                      std::to_string(among_many) + " among " + std::to_string(k_added) + " more\n";
          }
        }
        return faults;
      },
      90000);
  ASSERT_TRUE(report.has_value()) << "the namespace body failed";
  EXPECT_EQ(*report, "");
}

INSTANTIATE_TEST_SUITE_P(shells, completion_cost,
                         testing::Values(shell_kind::bash, shell_kind::zsh, shell_kind::fish),
                         [](const testing::TestParamInfo<shell_kind>& param_info) {
                           return std::string(shell_name(param_info.param));
                         });

struct handler_case {
  std::string line;
  std::vector<std::string> offered, not_offered;
};

class require_handler_completion : public testing::TestWithParam<shell_kind> {};

// sigpost refuses signal 0, KILL and STOP with --require-handler as the signal
// it sends first, so no completion offers them there once -H is on the line;
// the follow-ups of --timeout may be any signal, with -H as without it.
TEST_P(require_handler_completion, leaves_out_the_signals_it_refuses) {
  const shell_kind shell = GetParam();
  REQUIRE_SHELL(shell);
  const handler_case cases[] = {
      {"sigpost -H -", {"HUP", "TERM"}, {"KILL", "STOP"}},
      {"sigpost --require-handler -S", {"SEGV"}, {"STOP"}},
      {"sigpost -p -H -", {"USR1"}, {"KILL", "STOP"}},
      {"sigpost -H -s ", {"HUP", "USR2"}, {"KILL", "STOP"}},
      {"sigpost -H --signal ", {"INT"}, {"KILL", "STOP"}},
      {"sigpost -H --timeout 500 ", {"KILL", "STOP"}, {}},
      // Without -H they are offered.
      {"sigpost -", {"KILL", "STOP"}, {}},
      {"sigpost -s ", {"KILL", "STOP"}, {}},
  };
  const private_folder folder;
  for (const handler_case& c : cases) {
    const shell_run run = complete_line(shell, c.line, folder);
    EXPECT_EQ(run.failure, "");
    for (const std::string& signal : c.offered) {
      EXPECT_TRUE(offers_signal(run.offered, signal))
          << c.line << ": " << signal << " missing from " << testing::PrintToString(run.offered);
    }
    for (const std::string& signal : c.not_offered) {
      EXPECT_FALSE(offers_signal(run.offered, signal))
          << c.line << ": " << signal << " offered in " << testing::PrintToString(run.offered);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(shells, require_handler_completion,
                         testing::Values(shell_kind::bash, shell_kind::zsh, shell_kind::fish),
                         [](const testing::TestParamInfo<shell_kind>& param_info) {
                           return std::string(shell_name(param_info.param));
                         });

// sigpost reads each short option on its own: fish, which bundles short
// options unless told otherwise, must offer after -w only what it offers
// after a lone dash (each option and -<signal> alone).
TEST(fish_completion, offers_no_bundles_of_short_options) {
  REQUIRE_SHELL(shell_kind::fish);
  const private_folder folder;
  const shell_run dash = complete_line(shell_kind::fish, "sigpost -", folder);
  ASSERT_EQ(dash.failure, "");
  ASSERT_TRUE(offers(dash.offered, "-w")) << testing::PrintToString(dash.offered);
  for (const std::string line : {"sigpost -w", "sigpost -a", "sigpost -H", "sigpost -p"}) {
    const shell_run run = complete_line(shell_kind::fish, line, folder);
    EXPECT_EQ(run.failure, "");
    EXPECT_TRUE(offers(run.offered, line.substr(line.find(' ') + 1))) << line;
    for (const std::string& candidate : run.offered) {
      EXPECT_TRUE(offers(dash.offered, candidate)) << line << ": offers " << candidate;
    }
  }
}

// After --timeout <ms> comes the follow-up signal: only signal names, no
// process numbers or names.
TEST(fish_completion, offers_only_signals_after_the_timeout) {
  REQUIRE_SHELL(shell_kind::fish);
  const run_result listing = sigpost_test::run_sigpost({"-l"});
  ASSERT_EQ(listing.exit_code, 0);
  std::vector<std::string> signals;
  std::istringstream words(listing.out);
  for (std::string word; words >> word;) {
    if (word.find('<') == std::string::npos) {
      signals.push_back(word);
    }
  }
  std::sort(signals.begin(), signals.end());
  const private_folder folder;
  const shell_run run = complete_line(shell_kind::fish, "sigpost -a --timeout 500 ", folder);
  EXPECT_EQ(run.failure, "");
  std::vector<std::string> offered = run.offered;
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, signals);
  const shell_run follow_up = complete_line(shell_kind::fish, "sigpost -s HUP --timeout 500 T", folder);
  std::vector<std::string> t = follow_up.offered;
  std::sort(t.begin(), t.end());
  EXPECT_EQ(t, (std::vector<std::string>{"TERM", "TRAP", "TSTP", "TTIN", "TTOU"}));
  // A target is still a process.
  const std::string pid = std::to_string(::getpid());
  EXPECT_TRUE(offers(complete_line(shell_kind::fish, "sigpost " + pid, folder).offered, pid));
}

}  // namespace
