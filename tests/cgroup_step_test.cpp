// SPDX-License-Identifier: GPL-2.0-or-later
// The number of a member may pass to a process outside the cgroup between
// the read of cgroup.procs and the opening of its descriptor. The step sends
// to each number only once the descriptor shows a member of the subtree, so
// such a number, listed as the read gave it, gets nothing, and stands for a
// member that ended before its send, as one whose process is gone altogether.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "process/cgroup/mount.h"
#include "process/cgroup/step.h"
#include "support/cgroup_fixture.h"
#include "support/harness.h"

namespace {

using namespace sigpost_test;
namespace cgroup = sigpost::process::cgroup;

TEST(cgroup_step, a_number_that_passed_to_a_process_outside_gets_nothing) {
  SIGPOST_REQUIRE_CGROUP();
  test_cgroup own;
  const std::string members = own.make("members");
  receiver inside = start_receiver({.name = unique_name("cgin")});
  receiver outside = start_receiver({.name = unique_name("cgout")});
  own.move_in(inside.pid(), "members");
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) {
    _exit(0);
  }
  ASSERT_TRUE(wait_child(gone, 5000));

  cgroup::cgroup_mount mount;
  cgroup::cgroup_target target;
  target.target = "members";
  ASSERT_EQ(cgroup::resolve(members.c_str(), target.dir, mount), 0);
  cgroup::cgroup_members read;
  ASSERT_EQ(cgroup::read_members(target.dir, read), 0);  // which takes in the subtree
  sigpost::signal_request request;
  request.target = "members";
  request.signal = SIGUSR1;
  cgroup::pid_log signalled;
  const pid_t listed[] = {inside.pid(), outside.pid(), gone};
  cgroup::step_tally tally;
  cgroup::send_to_members(target, {&request, SIGUSR1, nullptr, false, &signalled}, listed, 3, tally);

  // The one outside now stands for a member that ended.
  EXPECT_EQ(tally.attempts, 3);
  EXPECT_EQ(tally.failures, 0);
  EXPECT_EQ(signals_of(inside.wait_for(1, 5000)), std::vector<int>{SIGUSR1});
  EXPECT_TRUE(outside.received_so_far().empty());
}

}  // namespace
