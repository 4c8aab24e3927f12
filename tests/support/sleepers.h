// SPDX-License-Identifier: GPL-2.0-or-later
// Many children of the test that only sleep: members for a cgroup whose size
// matters, not what its members do. Each blocks every signal that can be
// blocked, so a stop's signal leaves it as it was, sleeps until it is ended,
// and is ended with the test's main thread should the test die first.
#pragma once

#include <cstddef>
#include <vector>

#include <sys/types.h>

namespace sigpost_test {

class sleepers {
 public:
  // Forks count of them from the calling thread; a gtest failure when a
  // fork fails (those forked are kept).
  explicit sleepers(std::size_t count);
  sleepers(const sleepers&) = delete;
  sleepers& operator=(const sleepers&) = delete;
  // SIGKILLs and reaps each, frozen or not.
  ~sleepers();

  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace sigpost_test
