// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// This system library's header lacks C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "process/fd.h"
#include "process/process.h"

namespace sigpost::process {
namespace {
int deliver_to_handler(const signal_request& request, const scanned_process* scanned);
}  // namespace

int deliver_signal(const signal_request& request, const scanned_process* scanned, wait_set* waiting) {
  if (waiting != nullptr) {
    return deliver_and_watch(request, scanned, *waiting);
  }
  if (request.require_handler) {
    return deliver_to_handler(request, scanned);
  }
  announce_send(request);
  if (request.pids_only) {
    printf("%ld\n", static_cast<long>(request.pid));
    return 0;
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
  return send_by_number(request);
}

void announce_send(const signal_request& request) {
  if (request.verbose) {
    printf(tr("sending signal %d to pid %d\n"), request.signal, request.pid);
  }
}

int send_by_number(const signal_request& request) {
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

namespace {

// With require_handler, a number typed. The descriptor is opened before the
// status file is read, and the send goes through it.
int send_to_handler(const signal_request& request) {
  const int opened = pidfd_open(request.pid, 0);
  if (opened < 0) {
    if (request.follow_ups_set) {
      err_after_output(EXIT_FAILURE, tr("pidfd_open() failed: %d"), request.pid);
    }
    if (errno == ESRCH) {
      warn_after_output(tr("sending signal to %s failed"), request.target);
      return -1;
    }
    // No descriptor to be had: checked and signalled by number, as a process
    // found by name is then.
    if (const int verdict = check_number_handler(request, -1); verdict != 0) {
      return verdict;
    }
    return send_by_number(request);
  }
  unique_fd pidfd{opened};
  if (const int verdict = check_number_handler(request, pidfd.get()); verdict != 0) {
    return verdict;
  }
  if (request.follow_ups_set) {
    return send_with_follow_ups(request, pidfd.release());
  }
  const int result = send_through_descriptor(request, pidfd.get());
  return result == k_no_descriptor ? send_by_number(request) : result;
}

// Only to processes that catch the signal: the check comes before the verbose
// line, the number and the send.
int deliver_to_handler(const signal_request& request, const scanned_process* scanned) {
  if (request.pids_only) {
    // Nothing is sent, so the status file alone decides.
    if (scanned == nullptr) {
      if (const int verdict = check_number_handler(request, -1); verdict != 0) {
        return verdict;
      }
    } else {
      if (const int verdict = check_handler(request, scanned->directory_fd, scanned->entry, true); verdict != 0) {
        return verdict;
      }
      announce_send(request);
    }
    printf("%ld\n", static_cast<long>(request.pid));
    return 0;
  }
  if (scanned == nullptr) {
    return send_to_handler(request);
  }
  // The check is made once the descriptor is open.
  if (const int result = send_verified(request, *scanned); result != k_no_descriptor) {
    return result;
  }
  if (const int verdict = check_handler(request, scanned->directory_fd, scanned->entry, true); verdict != 0) {
    return verdict;
  }
  announce_send(request);
  return send_by_number(request);
}

}  // namespace

}  // namespace sigpost::process
