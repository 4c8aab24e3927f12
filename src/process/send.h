// SPDX-License-Identifier: GPL-2.0-or-later
// The one place a signal leaves this program. Every send goes through it,
// whatever the target: through a process descriptor (pidfd_send_signal, with
// its flags), or by number, plain (kill) or queued with a datum (sigqueue).
// It prints nothing; the caller decides what a failure means.
#pragma once

#include <csignal>
#include <cstdint>

#include "base/request.h"

namespace sigpost::process {

// The signal information a queued send from this process carries: SI_QUEUE,
// this process's number and real user ID, and value as the datum.
siginfo_t queued_signal_info(int32_t signal, int32_t value);

// The signal information of every send on the --timeout path: SI_QUEUE from
// this process, with the queue value or else the first signal as the datum.
siginfo_t follow_up_signal_info(const signal_request& request);

// The information the first signal of the run carries, made in storage:
// that of the --timeout path when there are steps, a queued send's with -q,
// else none (null), as the plain call sends it.
const siginfo_t* first_signal_info(const signal_request& request, siginfo_t& storage);

// How a send by number carries its information.
enum class by_number { plain, queued };

// Sends signal through pidfd, with info (null for a plain send) and flags
// (PIDFD_SIGNAL_PROCESS_GROUP and the like); returns 0 or the negative errno:
// -ESRCH once the process has ended (and been reaped), -ENOSYS where the
// system has no such call.
int send_through(int pidfd, int32_t signal, const siginfo_t* info, unsigned flags = 0);

// Sends signal to pid by number (0, -1 and negative numbers as the system
// reads them): plain, or queued with value as its datum; returns 0 or the
// negative errno.
int send_to_number(int32_t pid, int32_t signal, by_number how = by_number::plain, int32_t value = 0);

}  // namespace sigpost::process
