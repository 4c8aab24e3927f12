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
handler_verdict check_handler(const signal_request& request, int proc_dir_fd, const char* entry, bool by_name) {
  const int caught = catches_signal(proc_dir_fd, entry, request.signal);
  if (caught > 0) {
    return handler_verdict::catches;
  }
  if (caught == 0) {
    if (by_name) {
      return handler_verdict::passed_over;
    }
    warn_error(0, tr("process %d does not handle signal %d"), request.pid, request.signal);
    return handler_verdict::failed;
  }
  // A status file that is gone belongs to a process that is gone, which a
  // send reports as any process that ended before it.
  const int error = caught == -ENOENT ? -ESRCH : caught;
  if (caught == -ENOENT && !request.pids_only) {
    report::send_failed(request.target, error);
  } else {
    report::handler_unknown(request.target, request.signal, error);
  }
  return handler_verdict::failed;
}

handler_verdict check_number_handler(const signal_request& request, int pidfd) {
  const process_path entry{k_proc_root, request.pid};
  if (const handler_verdict verdict = check_handler(request, AT_FDCWD, entry.text, false);
      verdict != handler_verdict::catches) {
    return verdict;
  }
  // A number passes to another process only once its process has ended, so
  // a descriptor that still shows its process alive vouches for the read.
  if (pidfd >= 0 && !request.pids_only && has_ended(pidfd)) {
    report::send_failed(request.target, -ESRCH);
    return handler_verdict::failed;
  }
  announce_send(request);
  return handler_verdict::catches;
}

}  // namespace sigpost::process
