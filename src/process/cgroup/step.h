// SPDX-License-Identifier: GPL-2.0-or-later
// One signal step for a cgroup: under an exclusive lock of its own (lock.cpp),
// freeze it, read its members, check that each is a member still and send
// to it through a descriptor, then put the freeze back as it was. Nothing
// is printed inside the frozen window, and the signals that would end or
// stop this program there are held back until after the thaw.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/types.h>

#include "base/request.h"
#include "process/cgroup/cgroup.h"
#include "process/member_list.h"

namespace sigpost::process::cgroup {

// A target of -C, resolved.
struct cgroup_target {
  cgroup_dir dir;
  const char* target = nullptr;  // as typed, for messages
  bool holds_self = false;       // this program runs inside the subtree
  bool warned_unfrozen = false;  // "cannot be frozen" said for it
};

// The processes one step has signalled so far, across every target, so
// that a process in two of them gets the step's signal once.
using pid_log = member_list<pid_t>;

// The log of step (0 for the first signal, then each --timeout step in
// order), kept for the whole run.
pid_log& signalled_in_step(size_t step);

struct step_order {
  const signal_request* request = nullptr;
  int32_t signal = 0;
  const siginfo_t* info = nullptr;  // null for a plain send
  bool follow_up = false;           // a --timeout step: its verbose line; no handler check
  pid_log* signalled = nullptr;
};

struct step_tally {
  int attempts = 0;
  int failures = 0;
  int members = 0;   // members found
  int spared = 0;    // with -H: members that do not catch the signal
};

// Runs one step of order for target; warnings and verbose lines are printed
// once it is over. For -p, prints every member's number and writes nothing;
// for signal 0, checks the members and writes no cgroup file.
void run_step(cgroup_target& target, const step_order& order, step_tally& tally);

// The sending part of a step, for members read before (a seam for tests):
// each is signalled only once its descriptor shows it a member still, since
// its number may have passed to a process outside after the read.
void send_to_members(cgroup_target& target, const step_order& order, const pid_t* pids, size_t count,
                     step_tally& tally);

// A --timeout step for target: signal to every member it has now, with
// every_step, the information every step of the run carries.
step_tally run_follow_up(const signal_request& request, cgroup_target& target, size_t step, int32_t signal,
                         const siginfo_t& every_step);

// The members of target still there, without this program; -1 when they
// cannot be read.
long remaining_members(cgroup_target& target, pid_log* into = nullptr);

}  // namespace sigpost::process::cgroup
