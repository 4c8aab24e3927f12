// SPDX-License-Identifier: GPL-2.0-or-later
// The send to a process found by name. A process number may pass to another
// process between the scan and the send; a descriptor, once open, refers to
// one process for its lifetime. So the descriptor is opened first, the stat
// file read once more, and the signal goes through the descriptor only when
// that read shows the command name and start time the scan saw.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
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

constexpr int k_start_time_field = 22;
constexpr int k_first_field_after_name = 3;  // the state, right after the last ")"

bool is_separator(char c) {
  return c == ' ' || c == '\n';
}

enum class identity { same, changed, unknown };

identity compare_with_scan(const scanned_process& scanned) {
  stat_line line;
  if (const int error = read_stat_line(scanned.directory_fd, scanned.entry, line); error != 0) {
    // Out of descriptors or memory says nothing about the process.
    return error == -EMFILE || error == -ENFILE || error == -ENOMEM ? identity::unknown : identity::changed;
  }
  char command[k_name_size];
  extract_process_name(line.text, line.length, command);
  return strcmp(command, scanned.command) == 0 && stat_start_time(line) == scanned.start_time
             ? identity::same
             : identity::changed;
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

std::string_view stat_start_time(const stat_line& line) {
  std::string_view rest{line.text, strnlen(line.text, line.length)};
  // The command name may hold ")" and spaces; the fields after it cannot.
  const size_t name_end = rest.rfind(')');
  if (name_end == std::string_view::npos) {
    return {};
  }
  rest.remove_prefix(name_end + 1);
  for (int field = k_first_field_after_name;; ++field) {
    while (!rest.empty() && is_separator(rest.front())) {
      rest.remove_prefix(1);
    }
    if (rest.empty()) {
      return {};
    }
    size_t size = 0;
    while (size < rest.size() && !is_separator(rest[size])) {
      ++size;
    }
    if (field == k_start_time_field) {
      return rest.substr(0, size);
    }
    rest.remove_prefix(size);
  }
}

int send_verified(const signal_request& request, const scanned_process& scanned) {
  const int opened = pidfd_open(request.pid, 0);
  if (opened < 0) {
    if (errno == ESRCH) {
      return report_gone(request);
    }
    if (request.follow_ups_set) {
      err_after_output(EXIT_FAILURE, tr("pidfd_open() failed: %d"), request.pid);
    }
    // No descriptor to be had (an old kernel, a sandbox, no descriptor left):
    // the number is signalled as it was found.
    return k_no_descriptor;
  }
  unique_fd pidfd{opened};
  // When the stat file cannot be read again for want of descriptors or
  // memory, the send goes ahead unchecked: no worse than a send by number.
  if (compare_with_scan(scanned) == identity::changed) {
    return report_gone(request);
  }
  if (request.follow_ups_set) {
    return send_with_follow_ups(request, pidfd.release());
  }

  int result = 0;
  if (request.queue_set) {
    // What the queueing call fills in.
    siginfo_t info = queued_signal_info(request.signal, request.queue_value);
    result = pidfd_send_signal(pidfd.get(), request.signal, &info, 0);
  } else {
    // No information: the receiver sees a plain send from this process.
    result = pidfd_send_signal(pidfd.get(), request.signal, nullptr, 0);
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
