// SPDX-License-Identifier: GPL-2.0-or-later
// Runs that parse --timeout entries and reach the end of dispatch without
// opening a process descriptor: --pid ignores the entries, and a name nobody
// has never gets a delivery. They must behave as such, and under the memory
// check in CI (which cannot run the descriptor path) show the entries freed.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using namespace sigpost_test;

TEST(follow_up_release, pid_only_ignores_the_follow_ups) {
  receiver target = start_receiver();
  const std::string pid = std::to_string(target.pid());
  const run_result run = run_sigpost({"-p", "--timeout", "0", "KILL", "--timeout", "5", "HUP", pid});
  EXPECT_EQ(run.out, pid + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(target.received_so_far().empty());
}

TEST(follow_up_release, a_name_without_processes_sends_nothing) {
  const std::string name = unique_name("nobody");
  const run_result run = run_sigpost({"--timeout", "0", "KILL", "--timeout", "5", "HUP", name});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "sigpost: cannot find process \"" + name + "\"\n");
  EXPECT_EQ(run.exit_code, 1);
}

}  // namespace
