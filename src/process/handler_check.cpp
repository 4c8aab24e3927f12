// SPDX-License-Identifier: GPL-2.0-or-later
// --require-handler: whether a delivery may go on, once the status file of
// its process shows whether it catches the signal.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/report.h"
#include "process/delivery.h"

namespace sigpost::process {
send_result check_handler(const signal_request& request, int proc_dir_fd, const char* entry, bool by_name) {
  const int caught = catches_signal(proc_dir_fd, entry, request.signal);
  if (caught > 0) {
    return send_result::sent;
  }
  if (caught == 0) {
    if (by_name) {
      return send_result::passed_over;
    }
    warn_error(0, tr("process %d does not handle signal %d"), request.pid, request.signal);
    return send_result::failed;
  }
  // A status file that is gone belongs to a process that is gone, which a
  // send reports as any process that ended before it.
  const int error = caught == -ENOENT ? -ESRCH : caught;
  if (caught == -ENOENT && !request.pids_only) {
    report::send_failed(request.target, error);
  } else {
    report::handler_unknown(request.target, request.signal, error);
  }
  return send_result::failed;
}

send_result check_number_handler(const signal_request& request, int pidfd) {
  const process_path entry{k_proc_root, request.pid};
  if (const send_result verdict = check_handler(request, AT_FDCWD, entry.text, false);
      verdict != send_result::sent) {
    return verdict;
  }
  // A number passes to another process only once its process has ended, so
  // a descriptor that still shows its process alive vouches for the read.
  if (pidfd >= 0 && !request.pids_only && has_ended(pidfd)) {
    report::send_failed(request.target, -ESRCH);
    return send_result::failed;
  }
  announce_send(request);
  return send_result::sent;
}

}  // namespace sigpost::process
