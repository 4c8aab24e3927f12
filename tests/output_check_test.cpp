// SPDX-License-Identifier: GPL-2.0-or-later
// The check of standard output at exit: output that could not be written
// turns the status into 1 with "write error", while a closed standard output
// or a reader that went away passes silently and keeps the program's status.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using namespace sigpost_test;

struct output_case {
  const char* label;
  std::vector<std::string> args;
  stdout_mode out;
  bool ignore_sigpipe;
  std::string err;
  int status;
};

std::vector<output_case> output_cases() {
  const std::string full = std::string("sigpost: write error: ") + std::strerror(ENOSPC) + "\n";
  const std::string unknown = "sigpost: unknown signal: 65\n";
  return {
      {"list_to_full_device", {"-l"}, stdout_mode::dev_full, false, full, 1},
      {"help_to_full_device", {"-h"}, stdout_mode::dev_full, false, full, 1},
      {"version_to_full_device", {"-V"}, stdout_mode::dev_full, false, full, 1},
      {"table_to_full_device", {"-L"}, stdout_mode::dev_full, false, full, 1},
      {"name_to_full_device", {"-l", "9"}, stdout_mode::dev_full, false, full, 1},
      {"help_to_closed_output", {"-h"}, stdout_mode::closed, false, "", 0},
      {"list_to_closed_output", {"--list"}, stdout_mode::closed, false, "", 0},
      {"help_to_pipe_without_reader", {"-h"}, stdout_mode::pipe_without_reader, true, "", 0},
      {"table_to_pipe_without_reader", {"--table"}, stdout_mode::pipe_without_reader, true, "", 0},
      // Nothing was written to standard output, so the stop's own status stands.
      {"failure_with_full_device", {"-l", "65"}, stdout_mode::dev_full, false, unknown, 1},
      {"failure_with_closed_output", {"-l", "65"}, stdout_mode::closed, false, unknown, 1},
      {"failure_with_pipe_without_reader", {"-l", "65"}, stdout_mode::pipe_without_reader, true, unknown, 1},
  };
}

void PrintTo(const output_case& c, std::ostream* os) {
  *os << testing::PrintToString(c.args);
}

class output_check_test : public testing::TestWithParam<output_case> {};

TEST_P(output_check_test, reports_lost_output_only) {
  const output_case& c = GetParam();
  const run_result r = run_sigpost(c.args, {.out = c.out, .ignore_sigpipe = c.ignore_sigpipe});
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.exit_code, c.status);
}

INSTANTIATE_TEST_SUITE_P(streams, output_check_test, testing::ValuesIn(output_cases()),
                         [](const testing::TestParamInfo<output_case>& param_info) {
                           return std::string(param_info.param.label);
                         });

TEST(output_check, default_sigpipe_ends_the_program_at_the_flush) {
  const run_result r = run_sigpost({"-h"}, {.out = stdout_mode::pipe_without_reader});
  EXPECT_EQ(r.term_signal, SIGPIPE);
  EXPECT_EQ(r.err, "");
}

// Signal 0 to a receiver this test started: the run writes nothing, so even a
// full device passes, and so does the failure status of a run that only warns.
TEST(output_check, a_run_that_prints_nothing_passes) {
  receiver rx = start_receiver({.name = unique_name("outnone")});
  const std::string pid = std::to_string(rx.pid());
  const std::string nobody = unique_name("nosuch");
  for (stdout_mode out : {stdout_mode::dev_full, stdout_mode::closed}) {
    const run_result ok = run_sigpost({"-s", "0", pid}, {.out = out});
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(ok.err, "");

    const run_result partly = run_sigpost({"-s", "0", pid, nobody}, {.out = out});
    EXPECT_EQ(partly.exit_code, 64);
    EXPECT_EQ(partly.err, "sigpost: cannot find process \"" + nobody + "\"\n");
  }
  EXPECT_TRUE(rx.received_so_far().empty());
}

// A write that failed during the run leaves the error indicator set; at exit
// errno has been cleared, so the message carries no system text. The target
// is a receiver of this test, repeated until the output outgrows the buffer;
// --pid sends nothing anyway.
TEST(output_check, earlier_write_failure_reports_write_error_alone) {
  receiver rx = start_receiver({.name = unique_name("outearly")});
  std::vector<std::string> args{"--pid"};
  args.insert(args.end(), 3000, std::to_string(rx.pid()));
  const run_result r = run_sigpost(args, {.out = stdout_mode::dev_full});
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.err, "sigpost: write error\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(rx.received_so_far().empty());
}

}  // namespace
