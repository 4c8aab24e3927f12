// SPDX-License-Identifier: GPL-2.0-or-later
// One path for every delivery. A process found by name is signalled through
// a process descriptor, and only once a second read of its stat file, made
// while the descriptor is open, shows the process the scan saw: its number
// may have passed to another in between. With --require-handler the status
// file is read once the descriptor is open. The verbose line of a process
// found by name comes once those checks have passed, for a send that goes;
// that of a number typed before its send, which may still fail.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/shown.h"
#include "process/delivery.h"
#include "process/process.h"

namespace sigpost::process {
namespace {

void print_pid(const signal_request& request) {
  printf("%ld\n", static_cast<long>(request.pid));
}

// A process that ended before the send, or whose number passed to another.
send_result report_gone(const signal_request& request, const wait_set* waiting) {
  // Nothing to wait for when nothing was to be sent.
  if (waiting != nullptr && request.pids_only) {
    return request.require_handler ? send_result::passed_over : send_result::sent;
  }
  errno = ESRCH;
  if (waiting == nullptr && request.follow_ups_set) {
    err_after_output(EXIT_FAILURE, tr("pidfd_open() failed: %d"), request.pid);
  }
  warn_after_output(tr("sending signal to %s failed"), shown(request.target).c_str());
  return send_result::failed;
}

// The handler check of a process found by name (at entry) or typed by number;
// a number passed is announced, a process found by name is left to the caller.
send_result check_target_handler(const signal_request& request, const proc_entry* entry, int pidfd) {
  if (entry == nullptr) {
    return check_number_handler(request, pidfd);
  }
  return check_handler(request, entry->directory_fd, entry->name, true);
}

// No descriptor could be opened (error is pidfd_open's).
send_result without_descriptor(const signal_request& request, const proc_entry* entry, const wait_set* waiting,
                               int error) {
  if (error == -ESRCH) {
    return report_gone(request, waiting);
  }
  errno = -error;
  if (waiting != nullptr) {
    warn_after_output(tr("pidfd_open() failed: %d"), request.pid);
    return send_result::failed;
  }
  if (request.follow_ups_set) {
    err_after_output(EXIT_FAILURE, tr("pidfd_open() failed: %d"), request.pid);
  }
  // No descriptor to be had (an old kernel, a sandbox, no descriptor left):
  // the number is signalled as it was found.
  if (entry != nullptr && (error == -EMFILE || error == -ENFILE)) {
    warn_unchecked_send();
  }
  if (request.require_handler) {
    if (const send_result verdict = check_target_handler(request, entry, -1); verdict != send_result::sent) {
      return verdict;
    }
  }
  if (entry != nullptr) {
    announce_send(request);
  }
  return send_by_number(request);
}

// The first signal, through the open descriptor: with --wait and steps, with
// the information every step carries; otherwise as the plain or the
// queueing call would send it.
send_result send_first(const signal_request& request, const process_ref& ref, const wait_set* waiting) {
  if (waiting != nullptr && request.follow_ups_set) {
    return process_ref_send(ref, request.signal, &waiting->follow_up_info, request.target);
  }
  if (request.queue_set) {
    const siginfo_t info = queued_signal_info(request.signal, request.queue_value);
    return process_ref_send(ref, request.signal, &info, request.target);
  }
  return process_ref_send(ref, request.signal, nullptr, request.target);
}

send_result deliver(const signal_request& request, process_ref& ref, const proc_entry* entry, wait_set* waiting) {
  if (waiting != nullptr) {
    wait_set_start(*waiting, request);
    if (ref.pid != waiting->self && wait_set_has(*waiting, ref)) {
      return send_result::already_member;
    }
  }
  // A process found by name is announced once its checks have passed: a
  // newcomer that took its number gets neither the signal nor the line. With
  // -p alone its line comes with its number, before any check, as a number's.
  const bool announced_once_checked = entry != nullptr && (!request.pids_only || request.require_handler);
  if (!request.require_handler) {
    if (!announced_once_checked) {
      announce_send(request);
    }
    if (request.pids_only) {
      print_pid(request);
      if (waiting == nullptr) {
        return send_result::sent;
      }
    }
  } else if (request.pids_only && waiting == nullptr) {
    // Nothing is sent, so the status file alone decides.
    if (const send_result verdict = check_target_handler(request, entry, -1); verdict != send_result::sent) {
      return verdict;
    }
    if (announced_once_checked) {
      announce_send(request);
    }
    print_pid(request);
    return send_result::sent;
  }
  if (entry == nullptr && waiting == nullptr && !request.follow_ups_set && !request.require_handler) {
    return send_by_number(request);
  }

  const int opened = waiting != nullptr ? wait_set_open(*waiting, ref) : process_ref_open(ref);
  if (opened != 0) {
    return without_descriptor(request, entry, waiting, opened);
  }
  // Read once the descriptor is open: the identity check below then shows
  // that the process read is the descriptor's.
  if (request.require_handler) {
    if (const send_result verdict = check_target_handler(request, entry, ref.pidfd.get());
        verdict != send_result::sent) {
      return verdict;
    }
  }
  if (entry != nullptr) {
    switch (process_ref_verify(ref, entry->directory_fd, entry->name)) {
      case identity::changed:
        return report_gone(request, waiting);
      case identity::unknown:
        // No worse than a send by number.
        warn_unchecked_send();
        break;
      case identity::same:
        break;
    }
  }
  if (announced_once_checked) {
    announce_send(request);
  }
  if (request.pids_only) {
    if (request.require_handler) {
      print_pid(request);
    }
    wait_set_add(*waiting, std::move(ref), request.target, entry != nullptr);
    return send_result::sent;
  }
  if (waiting == nullptr && request.follow_ups_set) {
    return send_with_follow_ups(request, std::move(ref.pidfd));
  }
  const send_result result = send_first(request, ref, waiting);
  if (result == send_result::no_descriptor) {
    if (waiting != nullptr) {
      errno = ENOSYS;
      warn_after_output(tr("sending signal to %s failed"), shown(request.target).c_str());
      return send_result::failed;
    }
    // Checked and announced already, the number is signalled as it was found.
    return send_by_number(request);
  }
  if (result == send_result::sent && waiting != nullptr) {
    wait_set_add(*waiting, std::move(ref), request.target, entry != nullptr);
  }
  return result;
}

}  // namespace

send_result deliver_signal(const signal_request& request, wait_set* waiting) {
  process_ref ref;
  ref.pid = request.pid;
  return deliver(request, ref, nullptr, waiting);
}

send_result deliver_found(const signal_request& request, process_ref&& found, proc_entry entry, wait_set* waiting) {
  return deliver(request, found, &entry, waiting);
}

void announce_send(const signal_request& request) {
  if (request.verbose) {
    printf(tr("sending signal %d to pid %d\n"), request.signal, request.pid);
  }
}

send_result send_by_number(const signal_request& request) {
  int result = 0;
  if (request.queue_set) {
    sigval value{};
    value.sival_int = request.queue_value;
    result = sigqueue(request.pid, request.signal, value);
  } else {
    result = kill(request.pid, request.signal);
  }
  if (result < 0) {
    warn_after_output(tr("sending signal to %s failed"), shown(request.target).c_str());
    return send_result::failed;
  }
  return send_result::sent;
}

}  // namespace sigpost::process
