// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/sleepers.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace sigpost_test {

sleepers::sleepers(std::size_t count) {
  const pid_t test = ::getpid();
  pids_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      return;
    }
    if (pid == 0) {
      sigset_t all;
      ::sigfillset(&all);
      ::sigprocmask(SIG_BLOCK, &all, nullptr);
      // Nothing of the test's kept open: no pipe of its waits for this one.
      ::syscall(SYS_close_range, 0U, ~0U, 0U);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test)
        ::_exit(1);
      for (;;)
        ::pause();
    }
    pids_.push_back(pid);
  }
}

sleepers::~sleepers() {
  for (const pid_t pid : pids_)
    ::kill(pid, SIGKILL);  // the test's own child, not yet reaped
  for (const pid_t pid : pids_) {
    if (!wait_child(pid, 10000))
      ADD_FAILURE() << "sleeping child " << pid << " did not end";
  }
}

}  // namespace sigpost_test
