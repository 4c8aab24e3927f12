// SPDX-License-Identifier: GPL-2.0-or-later
// The program under conditions it does not choose: processes of the target's
// name appearing and vanishing during the scan, a process directory that is
// empty or cannot be opened, standard output that cannot take the output, and
// too few file descriptors. It never crashes, and its status and diagnostics
// say what happened.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/harness.h"

namespace {

using namespace sigpost_test;

constexpr uid_t k_nobody = 65534;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

std::string send_failed(const std::string& target, int error) {
  return "sigpost: sending signal to " + target + " failed: " + std::strerror(error);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Forks children named name as fast as it can; each ends at once or after a
// millisecond, so the scan meets processes in every stage of their lives.
pid_t start_churn(const std::string& name) {
  const pid_t forker = fork();
  if (forker != 0) {
    return forker;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  signal(SIGCHLD, SIG_IGN);  // reaped by the system the moment they end
  for (unsigned i = 0;; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
      if (i % 2 != 0) {
        const timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
      }
      _exit(0);
    }
    if (child < 0) {
      const timespec pause{0, 100'000};
      nanosleep(&pause, nullptr);
    }
  }
}

// The lines a run against the churning name may print, and how they must
// agree with the status: a failed send only for a process that ended between
// the scan and the send, "cannot find" alone or not at all.
std::optional<std::string> churn_fault(const run_result& run, const std::string& name, bool pids_only) {
  if (run.term_signal != 0 || run.timed_out) {
    return "ended by a signal or timed out";
  }
  const std::vector<std::string> lines = lines_of(run.err);
  int found_none = 0;
  int failed_sends = 0;
  for (const std::string& line : lines) {
    if (line + "\n" == not_found(name)) {
      ++found_none;
    } else if (line == send_failed(name, ESRCH) && !pids_only) {
      ++failed_sends;
    } else {
      return "unexpected diagnostic: " + line;
    }
  }
  if (found_none > 0 && lines.size() != 1) {
    return "\"cannot find\" together with other diagnostics";
  }
  switch (run.exit_code) {
    case 0:
      if (!lines.empty()) {
        return "status 0 with diagnostics";
      }
      break;
    case 1:
      if (lines.empty()) {
        return "status 1 without a diagnostic";
      }
      break;
    case 64:
      if (failed_sends == 0 || found_none != 0) {
        return "status 64 without a failed send";
      }
      break;
    default:
      return "status " + std::to_string(run.exit_code);
  }
  if (pids_only) {
    for (const std::string& line : lines_of(run.out)) {
      if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
        return "not a process number on standard output: " + line;
      }
    }
    if (run.out.empty() != (run.exit_code == 1)) {
      return "status does not match the numbers printed";
    }
  }
  return std::nullopt;
}

TEST(fault_injection, name_scan_while_processes_of_that_name_come_and_go) {
  SIGPOST_REQUIRE_NAMESPACES();
  const std::optional<std::string> result = in_pid_namespace(
      [] {
        const std::string name = unique_name("churn");
        receiver bystander = start_receiver({.name = unique_name("still"), .lifetime_ms = 60000});
        const pid_t churn = start_churn(name);

        const std::vector<std::vector<std::string>> forms{{name}, {"-a", "-s", "0", name}, {"-p", name}};
        int counts[3] = {0, 0, 0};
        int runs = 0;
        std::string fault;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        for (; runs < 600 && fault.empty() && std::chrono::steady_clock::now() < deadline; ++runs) {
          const std::vector<std::string>& args = forms[static_cast<size_t>(runs) % forms.size()];
          const run_result run = run_sigpost(args);
          if (const std::optional<std::string> bad = churn_fault(run, name, args[0] == "-p")) {
            fault = "arguments of form " + std::to_string(runs % 3) + ": " + *bad + "; " + describe(run);
          }
          counts[run.exit_code == 0 ? 0 : run.exit_code == 1 ? 1 : 2]++;
        }
        kill(churn, SIGKILL);
        wait_child(churn, 5000);
        if (!fault.empty()) {
          return fault;
        }
        if (!bystander.received_so_far().empty()) {
          return std::string{"the process of another name received a signal"};
        }
        return "ok " + std::to_string(runs) + " runs (status 0: " + std::to_string(counts[0]) +
               ", 1: " + std::to_string(counts[1]) + ", 64: " + std::to_string(counts[2]) + ")";
      },
      30000);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->starts_with("ok ")) << *result;
  std::printf("%s\n", result->c_str());
}

// What stands at /proc for the run, in the namespace's own mount namespace.
enum class proc_stand_in { empty_directory, closed_to_root_without_override, closed_to_other_user };

struct proc_case {
  const char* label;
  proc_stand_in stand_in;
  std::string (*expected_err)(const std::string& name);
  int status;  // with a receiver's number before the name
};

void PrintTo(const proc_case& c, std::ostream* out) {
  *out << c.label;
}

class proc_stand_ins : public ::testing::TestWithParam<proc_case> {};

TEST_P(proc_stand_ins, reports_the_name_and_still_signals_numbers) {
  SIGPOST_REQUIRE_NAMESPACES();
  if (k_sanitized) {
    GTEST_SKIP() << "the sanitizer runtime of this build needs /proc itself";
  }
  const proc_case& c = GetParam();
  if (c.stand_in == proc_stand_in::closed_to_other_user) {
    SIGPOST_REQUIRE_SECOND_USER();
  }
  // Made out here: one run is another user's, who may not reach the build tree.
  const std::string program = reachable_copy(sigpost_path());
  const std::optional<std::string> result = in_pid_namespace([&] {
    const std::string name = unique_name("proc");
    receiver target = start_receiver({.name = name});
    switch (c.stand_in) {
      case proc_stand_in::empty_directory:
        if (mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
          return std::string{"mounting a tmpfs failed"};
        }
        break;
      case proc_stand_in::closed_to_root_without_override:
      case proc_stand_in::closed_to_other_user:
        // Root reads any directory: the run drops that power, or is another user's.
        if (mount("none", "/proc", "tmpfs", 0, "mode=000") != 0) {
          return std::string{"mounting a tmpfs failed"};
        }
        break;
    }
    run_options options;
    if (c.stand_in == proc_stand_in::closed_to_root_without_override) {
      options.in_child = [] {
        // Gone from the bounding set, they are not regained at exec.
        if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
            prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) {
          _exit(126);
        }
      };
    }
    if (c.stand_in == proc_stand_in::closed_to_other_user) {
      options.in_child = [] {
        if (setgroups(0, nullptr) != 0 || setgid(k_nobody) != 0 || setuid(k_nobody) != 0) {
          _exit(126);
        }
      };
    }
    // As another user the send is refused, so the name alone is the case there.
    std::vector<std::string> argv{"sigpost", "-s", "USR1", std::to_string(target.pid()), name};
    if (c.stand_in == proc_stand_in::closed_to_other_user) {
      argv.erase(argv.begin() + 3);
    }
    const run_result run = run_program(program, argv, options);
    const auto received = target.received_so_far();
    const size_t expected_signals = c.stand_in == proc_stand_in::closed_to_other_user ? 0 : 1;
    if (run.err != c.expected_err(name) || run.exit_code != c.status || !run.out.empty() ||
        received.size() != expected_signals || (expected_signals == 1 && received[0].signo != SIGUSR1)) {
      return describe(run) + ", " + std::to_string(received.size()) + " signals received";
    }
    return std::string{"ok"};
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "ok");
}

INSTANTIATE_TEST_SUITE_P(
    fault_injection, proc_stand_ins,
    ::testing::Values(proc_case{"empty_directory", proc_stand_in::empty_directory,
                                [](const std::string& name) { return not_found(name); }, 64},
                      proc_case{
                          "closed_to_root_without_override", proc_stand_in::closed_to_root_without_override,
                          [](const std::string&) {
                            return "sigpost: cannot open /proc: " + std::string{std::strerror(EACCES)} + "\n";
                          },
                          64},
                      proc_case{"closed_to_other_user", proc_stand_in::closed_to_other_user,
                                [](const std::string&) {
                                  return "sigpost: cannot open /proc: " + std::string{std::strerror(EACCES)} +
                                         "\n";
                                },
                                1}),
    [](const ::testing::TestParamInfo<proc_case>& param) { return std::string{param.param.label}; });

// Every mode that prints, with standard output that cannot take it. All the
// output is still in the stream's buffer at exit, so only the exit-time check
// sees the failure.
struct printing_mode {
  const char* label;
  std::vector<std::string> args;  // "PID" stands for a receiver's number
};

void PrintTo(const printing_mode& mode, std::ostream* out) {
  *out << ::testing::PrintToString(mode.args);
}

class unwritable_output : public ::testing::TestWithParam<printing_mode> {
 protected:
  run_result run(const run_options& options) {
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args) {
      if (arg == "PID") {
        arg = std::to_string(target_.pid());
      }
    }
    return run_sigpost(args, options);
  }

  receiver target_ = start_receiver();
};

TEST_P(unwritable_output, full_device_is_a_write_error) {
  run_options options;
  options.out = stdout_mode::dev_full;
  const run_result result = run(options);
  EXPECT_EQ(result.err, "sigpost: write error: " + std::string{std::strerror(ENOSPC)} + "\n");
  EXPECT_EQ(result.exit_code, 1) << describe(result);
}

TEST_P(unwritable_output, closed_output_passes_silently) {
  run_options options;
  options.out = stdout_mode::closed;
  const run_result result = run(options);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0) << describe(result);
}

TEST_P(unwritable_output, reader_gone_with_sigpipe_ignored_passes_silently) {
  run_options options;
  options.out = stdout_mode::pipe_without_reader;
  options.ignore_sigpipe = true;
  const run_result result = run(options);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0) << describe(result);
}

// With SIGPIPE at its default the flush at exit raises it, and the process
// ends by that signal before the check can accept the broken pipe.
TEST_P(unwritable_output, reader_gone_with_sigpipe_default_ends_by_sigpipe) {
  run_options options;
  options.out = stdout_mode::pipe_without_reader;
  const run_result result = run(options);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.term_signal, SIGPIPE) << describe(result);
}

INSTANTIATE_TEST_SUITE_P(
    fault_injection, unwritable_output,
    ::testing::Values(printing_mode{"list", {"-l"}}, printing_mode{"convert", {"-l", "9"}},
                      printing_mode{"table", {"-L"}}, printing_mode{"help", {"-h"}},
                      printing_mode{"version", {"-V"}}, printing_mode{"pids", {"-p", "PID"}},
                      printing_mode{"verbose", {"--verbose", "-s", "0", "PID"}},
                      printing_mode{"verbose_follow_up",
                                    {"--verbose", "--timeout", "0", "0", "-s", "0", "PID"}}),
    [](const ::testing::TestParamInfo<printing_mode>& param) { return std::string{param.param.label}; });

// One descriptor above the three standard ones: the program starts (the
// dynamic loader needs that one descriptor too, so a lower limit stops it
// before main and opendir cannot be the call that fails) and opens /proc, but
// then no stat file: the name is reported as not read, not as not found, and
// counted once. A process descriptor is closed once its follow-ups are done,
// so the one free descriptor serves every numeric target in turn.
std::string not_read(const std::string& name) {
  return "sigpost: cannot read every process for \"" + name + "\": " + strerror(EMFILE) + "\n";
}

struct descriptor_case {
  const char* label;
  std::vector<std::string> args;  // "PID" and "NAME" stand for the receiver's
  std::string (*expected_err)(pid_t pid, const std::string& name);
  int status;
};

void PrintTo(const descriptor_case& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.args);
}

class descriptor_limit : public ::testing::TestWithParam<descriptor_case> {};

TEST_P(descriptor_limit, fails_cleanly) {
  const descriptor_case& c = GetParam();
  const std::string name = unique_name("nofile");
  receiver target = start_receiver({.name = name});
  std::vector<std::string> args = c.args;
  for (std::string& arg : args) {
    if (arg == "PID") {
      arg = std::to_string(target.pid());
    } else if (arg == "NAME") {
      arg = name;
    }
  }
  run_options options;
  options.in_child = [] { limit_descriptors(4); };
  const run_result run = run_sigpost(args, options);
  EXPECT_EQ(run.err, c.expected_err(target.pid(), name));
  EXPECT_EQ(run.exit_code, c.status) << describe(run);
  EXPECT_EQ(run.term_signal, 0);
}

INSTANTIATE_TEST_SUITE_P(
    fault_injection, descriptor_limit,
    ::testing::Values(descriptor_case{"stat_files",
                                      {"-s", "0", "PID", "NAME"},
                                      [](pid_t, const std::string& name) { return not_read(name); },
                                      64},
                      descriptor_case{"stat_files_all_users",
                                      {"-a", "-s", "0", "NAME"},
                                      [](pid_t, const std::string& name) { return not_read(name); },
                                      1},
                      descriptor_case{"process_descriptors",
                                      {"-s", "0", "--timeout", "0", "0", "PID", "PID"},
                                      [](pid_t, const std::string&) { return std::string{}; },
                                      0}),
    [](const ::testing::TestParamInfo<descriptor_case>& param) { return std::string{param.param.label}; });

}  // namespace
