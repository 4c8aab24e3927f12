// SPDX-License-Identifier: GPL-2.0-or-later
// -C: a target is a cgroup, and each step goes to every member it has at
// the time of the step, so that nothing forked during the stop escapes.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/object.h"
#include "base/shown.h"
#include "base/report.h"
#include "process/cgroup/cgroup_member.h"
#include "process/cgroup/step.h"
#include "process/process.h"
#include "process/send.h"

namespace sigpost::process {
namespace {

// The cgroup2 mount of the run, read once, for every target: made on first
// use, with nothing to construct for a run without -C, and released with the
// run.
cgroup::cgroup_mount& run_mount() {
  static cgroup::cgroup_mount* mount = nullptr;
  if (mount == nullptr) {
    mount = make_object<cgroup::cgroup_mount>();
  }
  return *mount;
}

// Resolves request.target; false after the warning when it names no cgroup
// that can be stopped.
bool resolve_target(const signal_request& request, cgroup::cgroup_target& target) {
  target.target = request.target;
  cgroup::cgroup_mount& mount = run_mount();
  const int resolved = cgroup::resolve(request.target, target.dir, mount);
  switch (resolved) {
    case 0:
      return true;
    case cgroup::k_no_mount:
      warnx_after_output("%s", tr("no cgroup2 file system mounted"));
      break;
    case cgroup::k_root:
      warnx_after_output(tr("cgroup %s is the root of all processes: use -1 to signal every process"),
                         shown(request.target).c_str());
      break;
    case cgroup::k_no_cgroup:
      warnx_after_output(tr("no cgroup %s (under %s)"), shown(request.target).c_str(),
                         shown(mount.point.c_str()).c_str());
      break;
    case cgroup::k_not_cgroup2:
      warnx_after_output(tr("%s is not on a cgroup2 file system"), shown(request.target).c_str());
      break;
    case cgroup::k_threaded:
      warnx_after_output(tr("cgroup %s is threaded: name the cgroup above it"),
                         shown(request.target).c_str());
      break;
    default:
      report::cgroup_unopened(request.target, resolved);
      break;
  }
  return false;
}

// Whether this program runs inside the subtree, where it would freeze or
// kill itself; one that cannot tell takes itself to be inside.
void note_self(cgroup::cgroup_target& target) {
  const int inside = cgroup::contains_self(target.dir);
  if (inside == 0) {
    return;
  }
  target.holds_self = true;
  if (inside < 0) {
    warn_error(inside, tr("cannot tell whether sigpost runs inside cgroup %s"), shown(target.target).c_str());
    return;
  }
  static bool warned = false;
  if (!warned) {
    warned = true;
    warnx_after_output(tr("sigpost runs inside cgroup %s"), shown(target.target).c_str());
  }
}

}  // namespace

delivery_tally stop_cgroup(signal_request& request, schedule* waiting) {
  cgroup::cgroup_target target;
  if (!resolve_target(request, target)) {
    return {1, 1};
  }
  note_self(target);
  siginfo_t info{};
  cgroup::step_tally st;
  cgroup::run_step(
      target,
      {&request, request.signal, first_signal_info(request, info), false, &cgroup::signalled_in_step(0), 0},
      st);
  if (st.members == 0) {
    // Reached through an earlier target: nothing more to count.
    if (st.reached_before > 0) {
      return {0, 0};
    }
    // Warned about already: no member could be read.
    if (st.unread > 0) {
      return {1, 1};
    }
    warnx_after_output(tr("no process in cgroup %s"), shown(request.target).c_str());
    return {1, 1};
  }
  if (request.require_handler && st.attempts == 0 && st.spared > 0) {
    warnx_after_output(tr("no process in cgroup %s handles signal %d"), shown(request.target).c_str(),
                       request.signal);
    return {1, 1};
  }
  delivery_tally tally{st.attempts, st.failures};
  // Only members that could not be listed: waited for all the same.
  if (request.pids_only && st.attempts == 0) {
    tally = {1, 1};
  }
  if (request.pids_only && waiting == nullptr) {
    return tally;
  }
  // Nobody could be signalled, and no later step would reach them: nothing
  // to wait for.
  const bool none_reached = !request.pids_only && st.sent == 0 && st.refused > 0 && st.refused == st.failures;
  if (none_reached && !cgroup::later_steps_reach(request, target)) {
    return tally;
  }
  if (waiting != nullptr) {
    schedule_start(*waiting, request);
    cgroup::add_cgroup_member(*waiting, request, static_cast<cgroup::cgroup_target&&>(target), st.failures);
    return tally;
  }
  if (request.follow_ups.empty()) {
    return tally;
  }
  // The --timeout steps of this cgroup alone, before the next target.
  schedule alone;
  schedule_start(alone, request);
  cgroup::add_cgroup_member(alone, request, static_cast<cgroup::cgroup_target&&>(target), st.failures,
                            cgroup::cgroup_policy::sequential);
  const schedule_outcome outcome = schedule_run(alone, request.follow_ups, false, 0);
  tally.attempts += outcome.attempts;
  tally.failures += outcome.failures - outcome.forgiven;
  tally.stop = outcome.stop;
  return tally;
}

}  // namespace sigpost::process
