// SPDX-License-Identifier: GPL-2.0-or-later
// Targets given by command name, run through the program against receivers
// that this test starts, each with a name no other process has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/harness.h"

namespace {

using namespace sigpost_test;

// The numbers in the order /proc lists them: ascending.
std::vector<pid_t> sorted_pids(const std::vector<receiver>& receivers) {
  std::vector<pid_t> pids;
  for (const receiver& r : receivers) {
    pids.push_back(r.pid());
  }
  // Sorted as numbers, not as text, so 999 comes before 1000; the tests compare the program's
  // output with this order byte for byte.
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST(lookup, signals_every_process_of_the_name) {
  const std::string name = unique_name("lkboth");
  std::vector<receiver> receivers = start_named({.name = name}, 2);
  const run_result run = run_sigpost({name});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  for (receiver& r : receivers) {
    EXPECT_EQ(signals_of(r.wait_for(1, 5000)), std::vector<int>{SIGTERM}) << "pid " << r.pid();
  }
}

TEST(lookup, matches_the_whole_name_in_its_own_letter_case) {
  const std::string name = unique_name("lkexact");
  receiver r = start_receiver({.name = name});
  std::string upper = name;
  // The lambda takes an unsigned char because toupper is undefined for a negative char value.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // With no lowercase letter in the name, the upper-case target would equal it and the run below
  // would really signal the receiver.
  ASSERT_NE(upper, name);
  // One character short, other letter case, one character long: a prefix match in either direction
  // or a case-blind comparison would fail here.
  for (const std::string& target : {name.substr(0, name.size() - 1), upper, name + "x"}) {
    SCOPED_TRACE("target \"" + target + "\"");
    const run_result run = run_sigpost({target});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, not_found(target));
  }
  EXPECT_TRUE(r.received_so_far().empty());
}

TEST(lookup, pid_option_prints_every_match_and_sends_nothing) {
  const std::string name = unique_name("lkpids");
  std::vector<receiver> receivers = start_named({.name = name}, 3);
  std::string expected;
  for (const pid_t pid : sorted_pids(receivers)) {
    expected += std::to_string(pid) + "\n";
  }
  const run_result run = run_sigpost({"-p", name});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
  for (receiver& r : receivers) {
    EXPECT_TRUE(r.received_so_far().empty()) << "pid " << r.pid();
  }
}

TEST(lookup, verbose_announces_each_match) {
  const std::string name = unique_name("lkverb");
  std::vector<receiver> receivers = start_named({.name = name}, 2);
  std::string expected;
  for (const pid_t pid : sorted_pids(receivers)) {
    // No signal is named on the command line, so the default goes out, and it is announced by
    // number: 15 is SIGTERM.
    expected += "sending signal 15 to pid " + std::to_string(pid) + "\n";
  }
  const run_result run = run_sigpost({"--verbose", name});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
  for (receiver& r : receivers) {
    EXPECT_EQ(signals_of(r.wait_for(1, 5000)), std::vector<int>{SIGTERM});
  }
}

TEST(lookup, another_users_process_needs_all) {
  SIGPOST_REQUIRE_SECOND_USER();
  const std::string name = unique_name("lkother");
  receiver r = start_receiver({.name = name, .change_uid = true, .uid = k_other_uid});

  // Without --all the other user's process is passed over, and the message is the same as for a
  // name that nobody has.
  const run_result own = run_sigpost({name});
  EXPECT_EQ(own.exit_code, 1);
  EXPECT_EQ(own.err, not_found(name));
  // Checked before the --all run, whose SIGTERM would otherwise hide one wrongly sent here.
  EXPECT_TRUE(r.received_so_far().empty());

  const run_result all = run_sigpost({"--all", name});
  EXPECT_EQ(all.exit_code, 0);
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(signals_of(r.wait_for(1, 5000)), std::vector<int>{SIGTERM});
}

TEST(lookup, a_refused_delivery_is_counted_and_the_other_matches_still_get_theirs) {
  SIGPOST_REQUIRE_SECOND_USER();
  const std::string name = unique_name("lkrefuse");
  // Started first, so listed first: the refusal comes before the success.
  receiver roots = start_receiver({.name = name});
  receiver others = start_receiver({.name = name, .change_uid = true, .uid = k_other_uid});
  // The program runs as the second user: --all makes it match root's receiver too, where the
  // kernel refuses the signal with EPERM, while its own user's receiver can be signalled.
  const run_result run =
      run_sigpost({"--all", name}, {.in_child = become_other_user, .as_another_user = true});
  // One delivery and one failure give 64, the status of a partial success; had both failed it
  // would be 1.
  EXPECT_EQ(run.exit_code, 64);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "sigpost: sending signal to " + name + " failed: " + strerror(EPERM) + "\n");
  EXPECT_EQ(signals_of(others.wait_for(1, 5000)), std::vector<int>{SIGTERM});
  EXPECT_TRUE(roots.received_so_far().empty());
}

// The program always reads /proc, so it is hidden in a mount namespace of the
// program's own: a directory it may search but not read, where only "self"
// and the program's own number (which a sanitizer runtime reads) lead to a
// real /proc. The program
// runs as another user, so that root's right to read any directory is gone; its
// receiver belongs to that user too.
void hide_proc_then_drop_root() {
  // Reports a failed setup step and ends the child at once. The reason is fetched before the
  // writes, which could change errno. _exit skips the exit handlers and stdio buffers inherited
  // from the parent, and 125 matches no status the test expects, so a broken setup cannot pass as
  // a result.
  const auto check = [](bool ok, const char* what) {
    if (!ok) {
      const char* reason = strerror(errno);
      write_all(2, what, strlen(what));
      write_all(2, ": ", 2);
      write_all(2, reason, strlen(reason));
      write_all(2, "\n", 1);
      _exit(125);
    }
  };
  check(unshare(CLONE_NEWNS) == 0, "unshare");
  // A new mount namespace can still share mount events with the old one; without this step the
  // tmpfs could cover /proc for the whole system.
  check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts");
  check(mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0, "tmpfs on /proc");
  check(mkdir("/proc/real", 0555) == 0, "mkdir /proc/real");
  check(mount("proc", "/proc/real", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0, "mount proc");
  char own[64];
  char own_link[64];
  // The link target is relative to /proc, so process 1234 gets /proc/1234 leading to real/1234.
  snprintf(own, sizeof own, "real/%d", static_cast<int>(getpid()));  // exec keeps the number
  snprintf(own_link, sizeof own_link, "/proc/%d", static_cast<int>(getpid()));
  check(symlink("real/self", "/proc/self") == 0, "symlink self");
  check(symlink("real/thread-self", "/proc/thread-self") == 0, "symlink thread-self");
  check(symlink(own, own_link) == 0, "symlink own number");
  // Mode 0711 leaves other users search permission only: listing /proc fails with EACCES, yet the
  // links still resolve. It comes after the entries are made and before root is given up, since
  // the second user does not own the directory.
  check(chmod("/proc", 0711) == 0, "chmod /proc");
  // The user changes last, because after setuid the process may no longer change its groups.
  check(setgroups(0, nullptr) == 0 && setgid(k_other_uid) == 0 && setuid(k_other_uid) == 0, "changing user");
}

TEST(lookup, unreadable_proc_is_warned_and_counted_as_a_failure) {
  SIGPOST_REQUIRE_SECOND_USER();
  SIGPOST_REQUIRE_NAMESPACES();
  receiver r = start_receiver({.name = unique_name("lkhidden"), .change_uid = true, .uid = k_other_uid});
  const std::string warning = "sigpost: cannot open /proc: " + std::string(strerror(EACCES)) + "\n";
  struct invocation {
    std::vector<std::string> targets;
    int exit_code;
    std::string err;
  };
  // A number needs no listing of /proc, so the first run delivers one signal and fails on the
  // name: 64. With names alone nothing succeeds: 1. The warning comes once for each name, hence
  // twice in the last case, and replaces the "cannot find process" line.
  const invocation invocations[] = {
      {{std::to_string(r.pid()), "some-name"}, 64, warning},
      {{"some-name"}, 1, warning},
      {{"some-name", "other-name"}, 1, warning + warning},
  };
  for (const invocation& i : invocations) {
    SCOPED_TRACE(testing::PrintToString(i.targets));
    const run_result run =
        run_sigpost(i.targets, {.in_child = hide_proc_then_drop_root, .as_another_user = true});
    EXPECT_EQ(run.exit_code, i.exit_code);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, i.err);
  }
  EXPECT_EQ(signals_of(r.wait_for(1, 5000)), std::vector<int>{SIGTERM});
  // The wait above can end at the first signal; this second look, after all three runs, catches an
  // extra one.
  EXPECT_EQ(signals_of(r.received_so_far()), std::vector<int>{SIGTERM});
}

}  // namespace
