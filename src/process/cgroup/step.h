// SPDX-License-Identifier: GPL-2.0-or-later
// One signal step for a cgroup: under a lock of this caller's own (lock.cpp),
// freeze it, read its members, check that each is a member still and send to it
// through a descriptor, then thaw it where this run froze it. Nothing is
// printed inside the frozen window, and the signals that would end or stop
// this program there are held back until after the thaw.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/types.h>

#include "base/request.h"
#include "process/cgroup/members.h"
#include "process/cgroup/mount.h"
#include "process/pid_set.h"

namespace sigpost::process::cgroup {

// A target of -C, resolved.
struct cgroup_target {
  cgroup_dir dir;
  const char* target = nullptr;  // as typed, for messages
  bool holds_self = false;       // this program runs inside the subtree, or cannot tell
  bool warned_unfrozen = false;  // "cannot be frozen" said for it
  bool warned_frozen_before = false;
  bool killed = false;           // a write to cgroup.kill went through: every member ends
  subtree_survey survey;         // taken before the last freeze
};

// The processes one step has signalled so far, across every target, so
// that a process in two of them gets the step's signal once.
using pid_log = pid_set;

// The log of step (0 for the first signal, then each --timeout step in
// order), kept for the whole run.
pid_log& signalled_in_step(size_t step);

struct step_order {
  const signal_request* request = nullptr;
  int32_t signal = 0;
  const siginfo_t* info = nullptr;  // null for a plain send
  bool follow_up = false;           // a --timeout step: its verbose line; no handler check
  pid_log* signalled = nullptr;
  size_t step = 0;                  // its place among the steps: 0 for the first signal
};

struct step_tally {
  int attempts = 0;
  int failures = 0;
  int members = 0;         // members found, not reached before in this step
  int reached_before = 0;  // members an earlier target of this step reached
  int spared = 0;          // with -H: members that do not catch the signal
  int sent = 0;            // sends that went
  int refused = 0;         // sends the kernel refused
  int unseen = 0;          // members outside this PID namespace
  int unread = 0;          // directories whose members could not be read
  bool gone = false;       // the cgroup is no more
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

// The members of target still there, without this program (those outside
// this PID namespace included, but not put into into); -1 when that cannot be told.
long remaining_members(cgroup_target& target, list<pid_t>* into = nullptr);

// 1 while target still holds a process, 0 once it holds none (or is gone),
// a negative error number when that cannot be told now: through
// cgroup.events, or with this program inside, by its other members.
int still_populated(cgroup_target& target);

// Whether a later --timeout step can reach members that refused the first
// signal: a KILL step through a cgroup.kill this caller may write.
bool later_steps_reach(const signal_request& request, const cgroup_target& target);

// Opens target.dir again by its path, when it was closed to spare a
// descriptor: 0, -ENOENT when the path no longer names that cgroup, or
// another negative error number.
int reopen(cgroup_dir& dir);

}  // namespace sigpost::process::cgroup
