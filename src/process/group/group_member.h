// SPDX-License-Identifier: GPL-2.0-or-later
// A process group (-N with --wait) as a member of the schedule: its members
// are the processes whose process group is N at the time of each step.
// Each step goes through the leader's process descriptor with
// PIDFD_SIGNAL_PROCESS_GROUP (Linux 6.9), which keeps addressing that very
// group after the leader has ended and reaches nobody once the group is
// empty, also when its number has passed to a new group. Where there was no
// leader to open, or the kernel lacks the flag, the step goes by number, and
// only while a process known from an earlier look (same number and start
// time) still shows group N. The wait holds the members found; once all have
// ended the group is looked for again, and it has ended when none is left.
#pragma once

#include <cstdint>

#include "base/report.h"
#include "base/request.h"
#include "process/process_ref.h"
#include "process/schedule/schedule.h"

namespace sigpost::process {

// The flag of pidfd_send_signal that sends to the descriptor's process group.
inline constexpr unsigned k_to_process_group = 1U << 2;

// --wait and a process group target request.pid (negative, below -1): the
// first signal to the group, its verbose line before it; with -p only its
// number is printed. On success the group joins waiting. Returns sent, or
// failed after a warning. by_number_only forces the way by number (a seam
// for tests; the system's lack of the flag does it too).
send_result deliver_group(const signal_request& request, schedule& waiting, bool by_number_only = false);

}  // namespace sigpost::process
