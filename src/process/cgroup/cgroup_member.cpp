// SPDX-License-Identifier: GPL-2.0-or-later
#include "process/cgroup/cgroup_member.h"

#include "process/cgroup/events.h"

#include <cerrno>
#include <sys/epoll.h>
#include <utility>

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/object.h"
#include "base/report.h"
#include "base/shown.h"

namespace sigpost::process::cgroup {
namespace {

struct cgroup_member {
  cgroup_target target;
  const signal_request* request;
  cgroup_policy policy;
  int first_failures;
  int later_attempts = 0;
  int later_failures = 0;
};

cgroup_member& self_of(member& m) {
  return *static_cast<cgroup_member*>(m.self);
}

const cgroup_member& self_of(const member& m) {
  return *static_cast<const cgroup_member*>(m.self);
}

int look(schedule& set, member& m) {
  if (still_populated(self_of(m).target) == 0) {
    schedule_end(set, m);
  }
  return 0;
}

// cgroup.events has changed, or is reported again until it is read.
void on_event(schedule& set, member& m) {
  const int populated = read_populated(m.held.get());
  if (populated == 0 || populated == -ENODEV) {
    schedule_end(set, m);
  }
}

report::stop send_step(schedule& set, member& m, const step_signal& step) {
  cgroup_member& c = self_of(m);
  const step_tally tally = run_follow_up(*c.request, c.target, step.number, step.signal, *step.info);
  c.later_failures += tally.failures;
  if (c.policy == cgroup_policy::sequential) {
    c.later_attempts += tally.attempts;
  }
  // One step at a time, cgroup.kill written is the end: no later step waits for it.
  if (tally.gone || (c.policy == cgroup_policy::sequential && c.target.killed)) {
    schedule_end(set, m);
  }
  return {};
}

bool report_survivor(schedule& set, member& m) {
  cgroup_target& target = self_of(m).target;
  if (still_populated(target) == 0) {
    schedule_end(set, m);
    return false;
  }
  // Those outside this PID namespace have no number here to name.
  list<pid_t> left;
  if (remaining_members(target, &left) == 0) {
    schedule_end(set, m);
    return false;
  }
  for (const pid_t pid : left) {
    report::still_running(pid);
  }
  warn_error(0, tr("cgroup %s still populated"), shown(target.target).c_str());
  return true;
}

void count(const member& m, schedule_outcome& outcome) {
  const cgroup_member& c = self_of(m);
  outcome.attempts += c.later_attempts;
  // A cgroup that emptied has done what the stop asks, refusals on the way
  // notwithstanding; one step at a time, a write to cgroup.kill ends it too.
  const bool ended =
      m.state == member_state::ended || (c.policy == cgroup_policy::sequential && c.target.killed);
  if (ended) {
    outcome.forgiven += c.first_failures;
  } else {
    outcome.failures += c.later_failures;
  }
}

void destroy(void* self) {
  release_object(static_cast<cgroup_member*>(self));
}

constexpr member_kind k_cgroup_kind{look, on_event, send_step, report_survivor, count, destroy};

}  // namespace

void add_cgroup_member(schedule& set, const signal_request& request, cgroup_target&& target, int first_failures,
                       cgroup_policy policy) {
  auto* c = make_object<cgroup_member>(std::move(target), &request, policy, first_failures);
  member& m = schedule_add(set, &k_cgroup_kind, c);
  if (policy == cgroup_policy::sequential && c->target.killed) {
    return;
  }
  // Beyond the budget the directory is opened again by its path for each
  // step, and its end looked at from time to time.
  if (!schedule_room_for(set, c->target.dir.fd.get())) {
    c->target.dir.fd.reset();
  }
  // This program inside keeps it populated: nothing would tell of the others' end.
  unique_fd events;
  if (!c->target.holds_self && c->target.dir.fd.get() >= 0 && open_events(c->target.dir, events) == 0 &&
      schedule_hold(set, m, events, EPOLLPRI)) {
    on_event(set, m);
    return;
  }
  schedule_let_go(set, m);
  look(set, m);
}

}  // namespace sigpost::process::cgroup
