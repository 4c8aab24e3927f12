// SPDX-License-Identifier: GPL-2.0-or-later
// A process as a member of the schedule: held through its process
// descriptor while the budget has room (the descriptor becomes readable when
// the process ends, also while it is a zombie), else remembered by number and
// start time and looked for again. Once signalled, its number and start time
// alone say it is the same process: it may rename itself or exec meanwhile.
#pragma once

#include "process/process_ref.h"
#include "process/schedule/schedule.h"

namespace sigpost::process {

// How a process member takes its --timeout steps.
enum class step_policy {
  waited,      // with --wait: a failure is a warning and counts once
  sequential,  // the --timeout path of one process at a time: a failure stops the run
};

// Adds ref, signalled already and with its descriptor open, as a member;
// found_by_name when the scan read its start time. target is the target as
// typed, for warnings; proc_root, where its stat file is read again. The
// program's own process is never one.
void add_process_member(schedule& set, process_ref&& ref, const char* target, const char* proc_root,
                        bool found_by_name, bool verbose, step_policy policy = step_policy::waited);

// True when ref stands for a process member of set already: the same number
// and start time, or, for a member whose descriptor is held, a number that
// the member itself still holds (a zombie holds it until it is reaped).
bool is_process_member(const schedule& set, const process_ref& ref, const char* proc_root);

// True when another member of set (a process group) reaches the process pid
// with each step, as its stat file under proc_root shows its group now.
bool reached_by_another(const schedule& set, const member* besides, int32_t pid, const char* proc_root);

// process_ref_open for a process to be added, raising the open-file limit
// once when it is reached.
int open_for_schedule(schedule& set, process_ref& ref);

}  // namespace sigpost::process
