// SPDX-License-Identifier: GPL-2.0-or-later
// A pool whose parent keeps forking, as a worker pool does: a child of the
// test that, once started, forks a new child every 2 ms (at most k_most),
// each of which sleeps out its lifetime. It and they ignore SIGTERM, so only
// SIGKILL ends them, and the children forked after a stop's first look at
// them are the ones a stop by process numbers misses.
#pragma once

#include <cstddef>
#include <optional>

#include <sys/types.h>

#include "support/harness.h"

namespace sigpost_test {

class forker {
 public:
  static constexpr std::size_t k_most = 3000;
  static constexpr int k_lifetime_ms = 30000;

  // Forks it, waiting to be started; the test process is a child subreaper
  // until the destructor, so that the children left when the forker is
  // killed come back to the test to be reaped.
  forker();
  forker(const forker&) = delete;
  forker& operator=(const forker&) = delete;
  // Kills (SIGKILL) and reaps the forker and every child it left.
  ~forker();

  pid_t pid() const { return pid_; }
  // Lets it fork; true once it reported count children within timeout_ms.
  bool start(std::size_t count, int timeout_ms);
  // How many children it has reported so far.
  std::size_t forked();
  // The forker's raw wait status, nullopt when it did not end in time.
  std::optional<int> wait_exit(int timeout_ms);

 private:
  pid_t pid_ = -1;
  unique_fd go_, reports_;
  std::size_t reported_bytes_ = 0;
  std::optional<int> status_;
  int was_subreaper_ = 0;
};

}  // namespace sigpost_test
