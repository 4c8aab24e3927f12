// SPDX-License-Identifier: GPL-2.0-or-later
#include <csignal>
#include <cstdio>

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "process/process.h"

namespace sigpost::process {

int deliver_signal(const signal_request& request, const scanned_process* scanned, wait_set* waiting) {
  if (request.verbose) {
    printf(tr("sending signal %d to pid %d\n"), request.signal, request.pid);
  }
  if (request.pids_only) {
    printf("%ld\n", static_cast<long>(request.pid));
    if (waiting == nullptr) {
      return 0;
    }
  }
  if (waiting != nullptr) {
    return deliver_and_watch(request, scanned, *waiting);
  }
  if (scanned != nullptr) {
    if (const int result = send_verified(request, *scanned); result != k_no_descriptor) {
      return result;
    }
  }
  // The descriptor path sends every signal itself, also with --queue.
  if (request.follow_ups_set) {
    return send_with_follow_ups(request);
  }
  int result = 0;
  if (request.queue_set) {
    sigval value{};
    value.sival_int = request.queue_value;
    result = sigqueue(request.pid, request.signal, value);
  } else {
    result = kill(request.pid, request.signal);
  }
  if (result < 0) {
    warn_after_output(tr("sending signal to %s failed"), request.target);
  }
  return result;
}

}  // namespace sigpost::process
