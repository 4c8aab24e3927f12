// SPDX-License-Identifier: GPL-2.0-or-later
// -C: a target is a cgroup, and each step goes to every member it has at
// the time of the step, so that nothing forked during the stop escapes.
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "process/cgroup/step.h"
#include "process/process.h"

namespace sigpost::process {
namespace {

// Resolves request.target; false after the warning when it names no cgroup
// that can be stopped.
bool resolve_target(const signal_request& request, cgroup::cgroup_target& target) {
  target.target = request.target;
  const int resolved = cgroup::resolve(request.target, target.dir);
  if (resolved == 0) {
    return true;
  }
  if (resolved == cgroup::k_no_mount) {
    warnx_after_output("%s", tr("no cgroup2 file system mounted"));
  } else if (resolved == cgroup::k_root) {
    warnx_after_output(tr("cgroup %s is the root of all processes: use -1 to signal every process"), request.target);
  } else if (resolved == cgroup::k_no_cgroup) {
    warnx_after_output(tr("no cgroup %s (under %s)"), request.target, target.dir.mount.point.c_str());
  } else {
    errno = -resolved;
    warn_after_output(tr("no cgroup %s (under %s)"), request.target, target.dir.mount.point.c_str());
  }
  return false;
}

void note_self(cgroup::cgroup_target& target) {
  // Against the whole subtree, which a read of the members takes in.
  cgroup::cgroup_members members;
  if (cgroup::read_members(target.dir, members) != 0 || cgroup::contains_self(target.dir) != 1) {
    return;
  }
  target.holds_self = true;
  static bool warned = false;
  if (!warned) {
    warned = true;
    warnx_after_output(tr("sigpost runs inside cgroup %s"), target.target);
  }
}

// Without --wait: waits up to timeout_ms for the cgroup to empty; true when
// it did.
bool emptied_within(cgroup::cgroup_target& target, int32_t timeout_ms) {
  cgroup::unique_fd events;
  if (target.holds_self || cgroup::open_events(target.dir, events) != 0) {
    // Nothing tells of its end: looked at again at a short interval.
    for (int64_t waited = 0;; waited += 10) {
      if (cgroup::remaining_members(target) <= 0) {
        return true;
      }
      if (timeout_ms >= 0 && waited >= timeout_ms) {
        return false;
      }
      flush_output();
      poll(nullptr, 0, 10);
    }
  }
  for (;;) {
    const int populated = cgroup::read_populated(events.get());
    if (populated == 0 || populated == -ENODEV) {
      return true;
    }
    flush_output();
    pollfd change{events.get(), POLLPRI, 0};
    const int ready = poll(&change, 1, timeout_ms);
    if (ready == 0) {
      return cgroup::read_populated(events.get()) == 0;
    }
    if (ready < 0 && errno != EINTR) {
      err_after_output(EXIT_FAILURE, "%s", tr("poll() failed"));
    }
  }
}

siginfo_t* first_step_info(const signal_request& request, siginfo_t& info) {
  if (request.follow_ups_set) {
    info = follow_up_signal_info(request);
    return &info;
  }
  if (request.queue_set) {
    info = queued_signal_info(request.signal, request.queue_value);
    return &info;
  }
  return nullptr;
}

}  // namespace

lookup_tally stop_cgroup(signal_request& request, wait_set* waiting) {
  cgroup::cgroup_target target;
  if (!resolve_target(request, target)) {
    return {1, 1};
  }
  note_self(target);
  siginfo_t info{};
  cgroup::step_tally st;
  cgroup::run_step(target, {&request, request.signal, first_step_info(request, info), false, &cgroup::signalled_in_step(0)}, st);
  if (st.members == 0) {
    warnx_after_output(tr("no process in cgroup %s"), request.target);
    return {1, 1};
  }
  if (request.require_handler && st.attempts == 0 && st.spared > 0) {
    warnx_after_output(tr("no process in cgroup %s handles signal %d"), request.target, request.signal);
    return {1, 1};
  }
  lookup_tally tally{st.attempts, st.failures};
  if (waiting != nullptr) {
    wait_set_start(*waiting, request);
    wait_set_add_cgroup(*waiting, static_cast<cgroup::cgroup_target&&>(target));
    return tally;
  }
  if (request.pids_only) {
    return tally;
  }
  const siginfo_t every_step = follow_up_signal_info(request);
  size_t step = 1;
  for (const follow_up* f = request.follow_ups.first; f != nullptr; f = f->next, ++step) {
    if (emptied_within(target, f->timeout_ms)) {
      break;
    }
    const cgroup::step_tally later = cgroup::run_follow_up(request, target, step, f->signal, every_step);
    tally.attempts += later.attempts;
    tally.failures += later.failures;
  }
  return tally;
}

}  // namespace sigpost::process
