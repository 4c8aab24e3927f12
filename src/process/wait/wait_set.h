// SPDX-License-Identifier: GPL-2.0-or-later
// --wait: the members of a run, each signalled once, and the schedule that
// escalates and waits for all of them together: one clock per step, the
// step's signal only to the members still alive, and one epoll set for
// every member that holds a descriptor.
//
// A member answers four things: how it is armed (held in the set, or looked
// at again later), what an event on its descriptor means, how a step is sent
// to it, and how it is reported when it survives the wait. A member is a
// process, or a cgroup (-C), whose cgroup.events tells when it has emptied.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "base/request.h"
#include "process/cgroup/step.h"
#include "base/list.h"
#include "process/process_ref.h"

namespace sigpost::process {

// Descriptors are held below the open-file limit less a reserve, so that the
// scan of the process directory and the sends keep room to work.
struct descriptor_budget {
  long limit = 0;
  bool raised = false;  // the soft limit is raised to the hard one once per run
};

// Reads the open-file limit into budget.
void descriptor_budget_read(descriptor_budget& budget);

// Whether fd may be held: it lies below the limit less the reserve, raising
// the soft limit once when it does not.
bool descriptor_budget_room_for(descriptor_budget& budget, int fd);

// Raises the soft open-file limit to the hard one, once per run; true when
// that made more descriptors available.
bool descriptor_budget_raise(descriptor_budget& budget);

enum class member_kind { process, cgroup };
enum class member_state { held, not_held, ended };

struct member {
  member_kind kind = member_kind::process;
  member_state state = member_state::not_held;
  process_ref process;           // of a process; its pidfd is a cgroup's open cgroup.events
  const char* target = nullptr;  // as typed, for warnings
  bool failed = false;           // a send after the first failed; counted once
  int failures = 0;              // of a cgroup: its members' later sends that failed
  size_t cgroup = 0;             // of a cgroup: its place in wait_set::cgroups
  int first_failures = 0;        // of a cgroup: its members' first sends that failed
};

struct wait_set {
  list<member> members;  // in the order they were signalled
  list<cgroup::cgroup_target> cgroups;
  size_t held = 0;              // members in each state but ended, kept by member_set_state
  size_t not_held = 0;
  bool started = false;
  int epoll_fd = -1;  // every held descriptor, until its member ends; made when first needed
  // Where the stat files of members not held are read again: the directory
  // the names were looked up in.
  const char* proc_root = k_proc_root;
  int32_t self = 0;            // this program's own number: it cannot wait for itself
  siginfo_t follow_up_info{};  // of every send with --timeout steps, made once
  descriptor_budget budget;
};

struct wait_outcome {
  int failures = 0;   // members a later send failed for
  int survivors = 0;  // members still running when the limit of the wait ran out
  int forgiven = 0;   // first sends that failed to a cgroup that ended all the same
};

// Readies set for the run of request; later calls do nothing.
void wait_set_start(wait_set& set, const signal_request& request);

// True when ref stands for a member already: a member held through its
// descriptor whose process still holds ref's number, alive or a zombie not
// yet reaped; or a member known by number and start time whose start time
// is ref's (for a number typed, the one its stat file under proc_root shows
// now).
bool wait_set_has(const wait_set& set, const process_ref& ref);

// process_ref_open for a process to be added, raising the open-file limit
// once when it is reached.
int wait_set_open(wait_set& set, process_ref& ref);

// Adds ref, signalled already and with its descriptor open, as a member;
// found_by_name when the scan read its start time. The program's own
// process is never one.
void wait_set_add(wait_set& set, process_ref&& ref, const char* target, bool found_by_name);

// Adds target, a cgroup signalled already (first_failures of whose members'
// sends failed), as a member; it has ended once its cgroup.events shows it
// empty, or, with this program inside, once no other process is left in it.
// A cgroup that ends counts as a delivery that worked, its failed sends
// forgiven.
void wait_set_add_cgroup(wait_set& set, cgroup::cgroup_target&& target, int first_failures = 0);

// Runs the --timeout steps for every member together, each step sending
// only to those still alive, then waits for them to end, up to
// request.wait_limit_ms, and warns about each one still running. Releases
// everything set holds.
wait_outcome wait_set_run(const signal_request& request, wait_set& set);

}  // namespace sigpost::process
