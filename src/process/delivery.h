// SPDX-License-Identifier: GPL-2.0-or-later
// The pieces of one delivery that the lookup, the --require-handler checks
// and the --timeout path share.
#pragma once

#include "base/report.h"
#include "base/request.h"
#include "process/proc_files.h"
#include "process/process_ref.h"
#include "process/schedule/schedule.h"

namespace sigpost::process {

// Where the scan read a process it found: an entry of its open directory,
// which is root.
struct proc_entry {
  int directory_fd = -1;
  const char* name = nullptr;
  const char* root = k_proc_root;
};

// deliver_signal for a process the scan found at entry; the signal goes to
// that process only: its descriptor is trusted once a second read of its
// stat file shows found's command name and start time.
send_result deliver_found(const signal_request& request, process_ref&& found, proc_entry entry, schedule* waiting,
                          report::stop& stop);

// The verbose line of a send, when request.verbose is set.
void announce_send(const signal_request& request);

// What the status file says of a delivery with --require-handler.
enum class handler_verdict {
  catches,      // the process catches the signal: the delivery goes on
  passed_over,  // a process found by name that does not: nothing sent or printed
  failed,       // warned already: nothing may be sent
};

// For require_handler: catches when the process catches request.signal.
// Otherwise nothing may be sent: passed_over for a process found by name
// (by_name) that does not catch it; failed after a warning for a number that
// does not catch it, and for a status file that cannot be read (for one that
// is gone, unless pids_only, the warning of a send to a process that has
// ended).
handler_verdict check_handler(const signal_request& request, int proc_dir_fd, const char* entry, bool by_name);

// For require_handler and a number typed: check_handler on its status file,
// then, with pidfd (not -1) open for it and unless pids_only, the warning of
// a send to a process that has ended when pidfd shows it ended after the
// read; announces the send once the number passed. Returns as check_handler.
handler_verdict check_number_handler(const signal_request& request, int pidfd);

}  // namespace sigpost::process
