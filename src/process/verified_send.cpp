// SPDX-License-Identifier: GPL-2.0-or-later
// The send to a process found by name. A process number may pass to another
// process between the scan and the send; a descriptor, once open, refers to
// one process for its lifetime. So the descriptor is opened first, the stat
// file read once more, and the signal goes through the descriptor only when
// that read shows the command name and start time the scan saw. A process
// waited for is looked for again by its start time alone: it may rename
// itself or exec meanwhile, and stays the same process.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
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

enum class identity { same, changed, unknown };

identity compare_with_scan(const scanned_process& scanned) {
  stat_line line;
  if (const int error = read_stat_line(scanned.directory_fd, scanned.entry, line); error != 0) {
    // Out of descriptors or memory says nothing about the process.
    return for_want_of_resources(error) ? identity::unknown : identity::changed;
  }
  if (stat_start_time(line) != scanned.start_time) {
    return identity::changed;
  }
  if (scanned.command == nullptr) {
    return identity::same;
  }
  char command[k_name_size];
  extract_process_name(line.text, line.line_length, command);
  return strcmp(command, scanned.command) == 0 ? identity::same : identity::changed;
}

// Reported as a process that ended before the send is reported elsewhere.
int report_gone(const signal_request& request) {
  errno = ESRCH;
  if (request.follow_ups_set) {
    err_after_output(EXIT_FAILURE, tr("pidfd_open() failed: %d"), request.pid);
  }
  warn_after_output(tr("sending signal to %s failed"), request.target);
  return -1;
}

}  // namespace

void warn_unchecked_send() {
  static bool warned = false;
  if (!warned) {
    warned = true;
    warnx_after_output("%s", tr("cannot check processes before sending: too few file descriptors"));
  }
}

int open_scanned_process(int32_t pid, const scanned_process& scanned, const signal_request* checked,
                         int* verdict) {
  const int opened = pidfd_open(pid, 0);
  if (opened < 0) {
    return -errno;
  }
  unique_fd pidfd{opened};
  // Read once the descriptor is open: the identity check below then shows
  // that the process read here is the descriptor's.
  if (checked != nullptr && checked->require_handler) {
    if (const int result = check_handler(*checked, scanned.directory_fd, scanned.entry, true); result != 0) {
      *verdict = result;
      return -ECANCELED;
    }
    announce_send(*checked);
  }
  // When the stat file cannot be read again for want of descriptors or
  // memory, the descriptor is taken unchecked: no worse than a send by number.
  const identity seen = compare_with_scan(scanned);
  if (seen == identity::changed) {
    return -ESRCH;
  }
  if (seen == identity::unknown) {
    warn_unchecked_send();
  }
  return pidfd.release();
}

int send_verified(const signal_request& request, const scanned_process& scanned) {
  int verdict = 0;
  const int opened = open_scanned_process(request.pid, scanned, &request, &verdict);
  if (opened == -ECANCELED) {
    return verdict;
  }
  if (opened == -ESRCH) {
    return report_gone(request);
  }
  if (opened < 0) {
    if (request.follow_ups_set) {
      errno = -opened;
      err_after_output(EXIT_FAILURE, tr("pidfd_open() failed: %d"), request.pid);
    }
    // No descriptor to be had (an old kernel, a sandbox, no descriptor left):
    // the number is signalled as it was found.
    if (opened == -EMFILE || opened == -ENFILE) {
      warn_unchecked_send();
    }
    return k_no_descriptor;
  }
  unique_fd pidfd{opened};
  if (request.follow_ups_set) {
    return send_with_follow_ups(request, pidfd.release());
  }
  const int result = send_through_descriptor(request, pidfd.get());
  // Checked and announced already, the number is signalled as it was found.
  if (result == k_no_descriptor && request.require_handler) {
    return send_by_number(request);
  }
  return result;
}

int send_through_descriptor(const signal_request& request, int pidfd) {
  int result = 0;
  if (request.queue_set) {
    // What the queueing call fills in.
    siginfo_t info = queued_signal_info(request.signal, request.queue_value);
    result = pidfd_send_signal(pidfd, request.signal, &info, 0);
  } else {
    // No information: the receiver sees a plain send from this process.
    result = pidfd_send_signal(pidfd, request.signal, nullptr, 0);
  }
  if (result < 0 && errno == ENOSYS) {
    return k_no_descriptor;
  }
  if (result < 0) {
    warn_after_output(tr("sending signal to %s failed"), request.target);
  }
  return result;
}

}  // namespace sigpost::process
