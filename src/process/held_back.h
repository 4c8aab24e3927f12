// SPDX-License-Identifier: GPL-2.0-or-later
// While this program holds others still (a frozen cgroup, a stopped tree),
// every signal whose default action would end or stop it is held back until
// it lets them go, and takes effect then; those that cannot be blocked, and
// those of a fault of its own, excepted.
#pragma once

#include <csignal>
#include <initializer_list>

namespace sigpost::process {

inline sigset_t held_back_signals() {
  sigset_t set;
  sigfillset(&set);
  for (const int signo : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) {
    sigdelset(&set, signo);
  }
  return set;
}

}  // namespace sigpost::process
