// SPDX-License-Identifier: GPL-2.0-or-later
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

// This system library's header lacks C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "process/delivery.h"

namespace sigpost::process {

send_result send_with_follow_ups(const signal_request& request, unique_fd pidfd) {
  siginfo_t info = follow_up_signal_info(request);

  // Closed when this process's follow-ups are done, so that a name matching
  // more processes than the descriptor limit still reaches every one.
  if (!pidfd) {
    pidfd.reset(pidfd_open(request.pid, 0));
  }
  if (!pidfd) {
    err_after_output(EXIT_FAILURE, tr("pidfd_open() failed: %d"), request.pid);
  }
  if (pidfd_send_signal(pidfd.get(), request.signal, &info, 0) < 0) {
    err_after_output(EXIT_FAILURE, "%s", tr("pidfd_send_signal() failed"));
  }

  for (const follow_up* step = request.follow_ups.begin(); step != request.follow_ups.end(); ++step) {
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
  return send_result::sent;
}

}  // namespace sigpost::process
