// SPDX-License-Identifier: GPL-2.0-or-later
// A process tree (-T) as a member of the schedule: each --timeout step holds
// the tree still and goes to every member it has at the time of the step,
// found again from every live member, and the tree has ended once every
// member found in any step has. It holds no descriptor for the schedule:
// its members hold their own, and it is looked at from time to time.
#pragma once

#include "base/request.h"
#include "process/schedule/schedule.h"
#include "process/tree/hold.h"
#include "process/tree/notes.h"
#include "process/tree/tree.h"

namespace sigpost::process::tree {

// How a tree member counts its later steps.
enum class tree_policy {
  waited,      // with --wait: later failures count
  sequential,  // one root at a time: later sends count as deliveries too
};

// Adds t, signalled already, as a member of set; t stays the caller's.
void add_tree_member(schedule& set, const signal_request& request, process_tree& t,
                     tree_policy policy = tree_policy::waited);

// The deliveries of a step: each member the signal was meant for, and each
// whose handler could not be read; those refused or unread are failures.
struct step_count {
  int attempts = 0;
  int failures = 0;
};

// Prints what a step noted, now that the tree runs again: with --verbose a
// line for each send ("timeout, ..." for a --timeout step), and the
// warnings; returns the step's deliveries.
step_count print_notes(const signal_request& request, int32_t signal, bool follow_up, const notes& noted,
                       const step_tally& tally);

}  // namespace sigpost::process::tree
