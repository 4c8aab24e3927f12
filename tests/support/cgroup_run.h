// SPDX-License-Identifier: GPL-2.0-or-later
// Runs of the program confined to a test cgroup (support/cgroup_fixture.h):
// the child moves itself into the test's cgroup, takes a cgroup namespace and
// a mount namespace of its own, and mounts cgroup2 again where the first
// cgroup2 mount was, so that the test's cgroup is the root the program sees
// and nothing above it can be named. The child checks that before it execs,
// and exits 125 instead when it does not hold. Also: a run in a thread of its
// own that the test can stop and signal while it runs, and a watch on the
// files of the test's cgroups, for what a run read and wrote there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "support/cgroup_fixture.h"
#include "support/harness.h"

namespace sigpost_test {

struct confinement {
  // A directory made below the test's cgroup ("a", "a/b") that the program
  // runs in; empty: the test's cgroup itself, the root the program sees.
  std::string inside{};
  // False: no cgroup2 file system is mounted at all in the program's view.
  bool remount = true;
};

// Empty when confined runs can be made here, else the reason to skip.
std::string confinement_unavailable();

// For run_options::in_child: confines the child as above, with how. Built
// before the fork, so that the child makes system calls only.
std::function<void()> confine(const test_cgroup& own, const confinement& how = {});

// options with the confinement in front of its in_child (such as
// become_other_user, which then runs confined).
run_options confined(const test_cgroup& own, run_options options, const confinement& how = {});

// How a run is made: run_sigpost with its arguments, for instance.
using runner = std::function<run_result(const run_options&)>;

// A confined run in a thread of its own. The constructor returns once the
// child, before it execs, has been seen and a process descriptor for it is
// held; until finish() it stays this test's unreaped child, so the descriptor
// names it alone.
class background_run {
 public:
  background_run(const test_cgroup& own, runner run, run_options options = {}, const confinement& how = {});
  background_run(const background_run&) = delete;
  background_run& operator=(const background_run&) = delete;
  ~background_run();  // ends the run (SIGKILL) unless finished

  bool started() const { return pidfd_ >= 0; }
  // Readable once the program has ended (poll), -1 unless started.
  int pidfd() const { return pidfd_; }
  pid_t pid() const { return pid_; }
  // Through the descriptor; false when the send failed.
  bool signal(int signo) const;
  // After SIGSTOP: true once the program is stopped, false when it ended or
  // timeout_ms passed first. Leaves the report to the run's own wait.
  bool wait_stopped(int timeout_ms) const;
  // Waits for the run (within its options.timeout_ms) and returns what it gave.
  run_result finish();

 private:
  int pidfd_ = -1;
  pid_t pid_ = -1;
  run_result result_;
  std::thread thread_;
};

// Watches files of the test's cgroups ("sub/cgroup.freeze") through inotify
// for mask (IN_MODIFY for a write, IN_ACCESS for a read). The kernel queues
// an event as the write or read returns, so once a run has ended every one of
// its events is in the queue.
class cgroup_file_watch {
 public:
  cgroup_file_watch(const test_cgroup& own, const std::vector<std::string>& files, std::uint32_t mask);
  cgroup_file_watch(const cgroup_file_watch&) = delete;
  cgroup_file_watch& operator=(const cgroup_file_watch&) = delete;

  // The next event as "FILE written" or "FILE read", or nullopt when none
  // came within timeout_ms, or before ended (a descriptor such as a run's
  // pidfd) became readable.
  std::optional<std::string> next(int timeout_ms, int ended = -1);
  // Every event queued by now.
  std::vector<std::string> drain();

 private:
  bool fill(int timeout_ms, int ended = -1);

  unique_fd fd_;
  std::vector<std::pair<int, std::string>> watches_;  // descriptor, file
  std::vector<std::string> queued_;
};

// For a watch on sub's cgroup.freeze (IN_MODIFY), made before a run froze
// sub: true once a write of the run has put 0 back there, its thaw; false
// when none came within timeout_ms, or before ended (such as the run's pidfd)
// became readable. The file is read after each write seen, since the kernel
// merges a write's event into the one before it while neither was read.
bool thawed_by_a_write(cgroup_file_watch& watch, const test_cgroup& own, const std::string& sub,
                       int timeout_ms, int ended = -1);

// The paths are compile definitions of the test binary only, hence inline here.
#if defined(SIGPOST_BINARY) && defined(SIGPOST_RECEIVER)
inline runner sigpost_with(std::vector<std::string> args) {
  return [args = std::move(args)](const run_options& options) { return run_sigpost(args, options); };
}

inline run_result run_confined(const test_cgroup& own, const std::vector<std::string>& args,
                               run_options options = {}, const confinement& how = {}) {
  return run_sigpost(args, confined(own, std::move(options), how));
}
#endif

}  // namespace sigpost_test

// A confined run needs a writable cgroup2 mount (root) and namespaces in
// which to mount it again.
#define SIGPOST_REQUIRE_CGROUP_CONFINEMENT()                                           \
  do {                                                                                 \
    const std::string confinement_missing = ::sigpost_test::confinement_unavailable(); \
    if (!confinement_missing.empty())                                                  \
      GTEST_SKIP() << confinement_missing;                                             \
  } while (false)
