// SPDX-License-Identifier: GPL-2.0-or-later
// Process targeting and delivery, as the command line uses it: lookup by
// command name in the process directory, delivery to a number, cgroups, and
// the schedule of --timeout steps and --wait.
#pragma once

#include "base/report.h"
#include "base/request.h"
#include "process/process_ref.h"
#include "process/schedule/schedule.h"

namespace sigpost::process {

// The deliveries one target made: a name stands for its matches, a cgroup
// for its members.
struct delivery_tally {
  int attempts = 0;
  int failures = 0;
  // A stop the --timeout path asks for: the lookup went no further, and the
  // command line makes it.
  report::stop stop{};
};

// Delivers to every process whose command name is exactly request.target
// (only the caller's own unless all_users) and counts the deliveries. A name
// with no match, a process directory that cannot be opened, or processes
// that cannot be read for want of descriptors or memory count as one failed
// attempt; with require_handler, a match that does not catch the signal is
// passed over and not counted, and a name whose every match was passed over
// counts as one failed attempt; with waiting, a match that is a member
// already is not counted. proc_root is a seam for tests.
delivery_tally find_processes_by_name(signal_request& request, const char* proc_root = k_proc_root,
                                    schedule* waiting = nullptr);

// False when the process directory at proc_root numbers processes otherwise
// than this process's PID namespace does: its "self" names another number, or
// none while it is a process file system. True when the directory cannot be
// opened (the lookup reports that) or is no process file system and holds no
// "self".
bool proc_is_of_own_pid_namespace(const char* proc_root = k_proc_root);

// -C: sends to every member of the cgroup request.target names, and with
// --timeout steps escalates; with waiting, adds the cgroup to that set.
// Counts each member signalled, and each cgroup.kill written, as one
// attempt; a target that names no cgroup, the root, or an empty one is one
// failed attempt.
delivery_tally stop_cgroup(signal_request& request, schedule* waiting);

// Performs one delivery to request.pid, a number typed, as the flags ask:
// prints its number, sends plainly or queued, or through a descriptor with
// the --timeout steps; with waiting, signals it through a descriptor and adds
// it to that set. Failures are warned about; on the --timeout path, where
// they end the run, the delivery returns stopped with the stop in stop.
send_result deliver_signal(const signal_request& request, schedule* waiting, report::stop& stop);

// --tree: a process found by name or typed by number, its descriptor open
// and its identity checked, as the root of a tree (ref.start_time read):
// without --wait its tree is stopped now, step by step, before the next;
// with --wait it joins the run's tree. Returns handed_over, or stopped with
// the stop of the --timeout path in stop.
send_result hand_tree_root(const signal_request& request, process_ref&& ref, schedule* waiting, report::stop& stop);

// --tree, once every target was handed over: with --wait, the first signal to
// the run's tree, which joins waiting; the tally of every tree of the run.
delivery_tally finish_trees(const signal_request& request, schedule* waiting);

// The wait of --wait for the members of set: the --timeout steps (none with
// -p), then the wait for their end, up to request.wait_limit_ms.
schedule_outcome run_waited(const signal_request& request, schedule& set);

}  // namespace sigpost::process
