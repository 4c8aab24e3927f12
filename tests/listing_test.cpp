// SPDX-License-Identifier: GPL-2.0-or-later
// The two signal listings byte for byte: the plain list, and the numbered
// table at every width that changes its shape, with the width taken from the
// terminal of standard output, then COLUMNS, then 73.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "listing_texts.h"
#include "signals/signals.h"
#include "support/harness.h"

namespace {

using namespace sigpost_test;

// What a listing function writes, through a memory stream.
template <typename Write>
std::string written(Write write) {
  char* data = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  if (stream == nullptr) {
    ADD_FAILURE() << "open_memstream failed";
    return {};
  }
  write(stream);
  fclose(stream);
  std::string text(data, size);
  free(data);
  return text;
}

std::string one_item_a_line(bool empty_first_line) {
  std::string text = empty_first_line ? "\n" : "";
  const std::vector<std::string> items = table_items();
  for (size_t i = 0; i < items.size(); ++i) {
    text += items[i] + "\n";
  }
  return text;
}

std::string two_items_a_line() {
  std::string text;
  const std::vector<std::string> items = table_items();
  for (size_t i = 0; i < items.size(); ++i) {
    text += items[i];
    if (i % 2 == 1) {
      text += "\n";
    }
  }
  return text;
}

class listing : public testing::Test {
 protected:
  void SetUp() override {
    if (!realtime_range_is_34_to_64()) {
      GTEST_SKIP() << "the tables are written for the real-time range 34 to 64, not " << SIGRTMIN << " to "
                   << SIGRTMAX;
    }
  }
};

TEST_F(listing, plain_list_is_three_fixed_lines) {
  EXPECT_EQ(
      written([](FILE* s) { sigpost::signals::list_signals(s, sigpost::signals::listing_layout::plain); }),
      k_plain_list);
  EXPECT_EQ(table_items().size(), 36u);
}

TEST_F(listing, table_shape_follows_the_width) {
  struct width_case {
    int width;
    std::string expected;
  };
  const width_case cases[] = {
      {73, k_table_default},
      {80, k_table_80},
      {84, k_table_80},  // eight items need 88
      {1, one_item_a_line(true)},
      {11, one_item_a_line(true)},
      {12, one_item_a_line(false)},
      {22, one_item_a_line(false)},
      {23, two_items_a_line()},
  };
  for (const width_case& c : cases) {
    EXPECT_EQ(written([&](FILE* s) { sigpost::signals::write_signal_table(s, c.width); }), c.expected)
        << "width " << c.width;
  }
}

// Through the program, with standard output a pipe, so only COLUMNS counts.
TEST_F(listing, columns_variable_is_a_whole_number_above_zero_or_ignored) {
  struct columns_case {
    std::vector<std::string> env;
    std::string expected;
  };
  const columns_case cases[] = {
      {{"COLUMNS=80"}, k_table_80},
      {{"COLUMNS= 80"}, k_table_80},
      {{"COLUMNS=+80"}, k_table_80},
      {{"COLUMNS=1"}, one_item_a_line(true)},
      {{"COLUMNS=80 "}, k_table_default},
      {{"COLUMNS=80x"}, k_table_default},
      {{"COLUMNS=0"}, k_table_default},
      {{"COLUMNS=-5"}, k_table_default},
      {{"COLUMNS="}, k_table_default},
      {{"COLUMNS=2147483648"}, k_table_default},
      {{"COLUMNS=99999999999999999999"}, k_table_default},
      {{}, k_table_default},
  };
  for (const columns_case& c : cases) {
    run_options options;
    options.env.insert(options.env.end(), c.env.begin(), c.env.end());
    const run_result r = run_sigpost({"-L"}, options);
    const std::string label = c.env.empty() ? "COLUMNS unset" : c.env[0];
    EXPECT_EQ(r.exit_code, 0) << label;
    EXPECT_EQ(r.err, "") << label;
    EXPECT_EQ(r.out, c.expected) << label;
  }
}

TEST_F(listing, terminal_width_wins_over_columns_and_plain_list_ignores_both) {
  run_options options{.env = {"LC_ALL=C", "COLUMNS=40"}, .out = stdout_mode::pty, .pty_columns = 80};
  const run_result table = run_sigpost({"--table"}, options);
  EXPECT_EQ(table.exit_code, 0);
  EXPECT_EQ(table.err, "");
  EXPECT_EQ(table.out, k_table_80);

  options.pty_columns = 20;
  const run_result plain = run_sigpost({"--list"}, options);
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.out, k_plain_list);
}

// The report of an unknown signal writes its table on standard error but
// sizes it by standard output. The target is a name no process has: the
// report ends the run before any target is looked at.
TEST_F(listing, unknown_signal_report_sizes_its_table_by_standard_output) {
  const std::string report = "sigpost: unknown signal FOO; valid signals:\n";
  const std::vector<std::string> args{"-s", "FOO", unique_name("nosuch")};

  const run_result piped = run_sigpost(args);
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err, report + k_table_default);

  const run_result on_terminal = run_sigpost(args, {.out = stdout_mode::pty, .pty_columns = 80});
  EXPECT_EQ(on_terminal.exit_code, 1);
  EXPECT_EQ(on_terminal.out, "");
  EXPECT_EQ(on_terminal.err, report + k_table_80);
}

}  // namespace
