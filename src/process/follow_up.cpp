// SPDX-License-Identifier: GPL-2.0-or-later
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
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

siginfo_t queued_signal_info(int32_t signal, int32_t value) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_signo = signal;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  info.si_value.sival_int = value;
  return info;
}

siginfo_t follow_up_signal_info(const signal_request& request) {
  return queued_signal_info(request.signal, request.queue_set ? request.queue_value : request.signal);
}

int send_with_follow_ups(const signal_request& request, int open_pidfd) {
  siginfo_t info = follow_up_signal_info(request);

  // Closed when this process's follow-ups are done, so that a name matching
  // more processes than the descriptor limit still reaches every one.
  const unique_fd pidfd{open_pidfd >= 0 ? open_pidfd : pidfd_open(request.pid, 0)};
  if (pidfd.get() < 0) {
    err_after_output(EXIT_FAILURE, tr("pidfd_open() failed: %d"), request.pid);
  }
  if (pidfd_send_signal(pidfd.get(), request.signal, &info, 0) < 0) {
    err_after_output(EXIT_FAILURE, "%s", tr("pidfd_send_signal() failed"));
  }

  for (const follow_up* step = request.follow_ups.first; step != nullptr; step = step->next) {
    // What was printed reaches its reader before the wait, also if the wait is cut short.
    flush_output();
    pollfd entry{pidfd.get(), POLLIN, 0};
    const int ready = poll(&entry, 1, step->timeout_ms);
    if (ready < 0) {
      err_after_output(EXIT_FAILURE, "%s", tr("poll() failed"));
    }
    // Readable means the process has ended; it stays readable for later steps.
    if (ready > 0) {
      continue;
    }
    info.si_signo = step->signal;
    if (request.verbose) {
      printf(tr("timeout, sending signal %d to pid %d\n"), step->signal, request.pid);
    }
    if (pidfd_send_signal(pidfd.get(), step->signal, &info, 0) < 0) {
      err_after_output(EXIT_FAILURE, "%s", tr("pidfd_send_signal() failed"));
    }
  }
  return 0;
}

}  // namespace sigpost::process
