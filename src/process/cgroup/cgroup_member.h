// SPDX-License-Identifier: GPL-2.0-or-later
// A cgroup as a member of the schedule: each --timeout step goes to the
// members it has at the time of the step, and it has ended once its
// cgroup.events shows it empty (or, with this program inside, once no other
// process is left in it). Held through its cgroup.events while the budget
// has room; else its directory is opened again by path for each step and
// look. A cgroup that ends counts as a delivery that worked, its refused
// sends forgiven.
#pragma once

#include "base/request.h"
#include "process/cgroup/step.h"
#include "process/schedule/schedule.h"

namespace sigpost::process::cgroup {

// How a cgroup member counts its later steps.
enum class cgroup_policy {
  waited,      // with --wait: later failures count, and its end forgives
  sequential,  // one target at a time: later sends count as deliveries too, and cgroup.kill is an end
};

// Adds target, signalled already (first_failures of whose members' sends
// failed), as a member of set.
void add_cgroup_member(schedule& set, const signal_request& request, cgroup_target&& target, int first_failures,
                       cgroup_policy policy = cgroup_policy::waited);

}  // namespace sigpost::process::cgroup
