// SPDX-License-Identifier: GPL-2.0-or-later
#include "process/process_member.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <string_view>
#include <sys/epoll.h>

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/object.h"
#include "base/report.h"
#include "process/send.h"

namespace sigpost::process {
namespace {

struct process_member {
  process_ref ref;              // its descriptor is the member's while not held
  const char* target;           // as typed, for warnings
  const char* proc_root;        // where its stat file is read again
  bool verbose;
  step_policy policy;
  bool failed = false;          // a send after the first failed; counted once
};

process_member& self_of(member& m) {
  return *static_cast<process_member*>(m.self);
}

const process_member& self_of(const member& m) {
  return *static_cast<const process_member*>(m.self);
}

// process_ref_reacquire for a member not held, raising the open-file limit
// once when it is reached: the one way every caller looks for a member again.
reacquired reacquire(schedule& set, process_member& p, int* error) {
  for (;;) {
    const reacquired found = process_ref_reacquire(p.ref, p.proc_root, error);
    if (found != reacquired::unknown || *error != -EMFILE || !descriptor_budget_raise(set.budget)) {
      return found;
    }
  }
}

// Lost to the wait, for a reason other than its end: counted as a failure.
void give_up(schedule& set, member& m, int error) {
  process_member& p = self_of(m);
  report::pidfd_open_failed(p.ref.pid, error);
  p.failed = true;
  schedule_end(set, m);
}

int look(schedule& set, member& m) {
  process_member& p = self_of(m);
  int error = 0;
  switch (reacquire(set, p, &error)) {
    case reacquired::gone:
    case reacquired::ended:
      schedule_end(set, m);
      return 0;
    case reacquired::unknown:
      if (error == -EMFILE || error == -ENFILE) {
        return error;
      }
      give_up(set, m, error);
      return 0;
    case reacquired::alive:
      break;
  }
  // Taken into the set where there is room now; else it stays as it was.
  if (!schedule_hold(set, m, p.ref.pidfd, EPOLLIN)) {
    p.ref.pidfd.reset();
  }
  return 0;
}

void on_event(schedule& set, member& m) {
  schedule_end(set, m);
}

// Sends the step through pidfd; what a failure means is the policy's.
report::stop send(process_member& p, int pidfd, const step_signal& step) {
  if (p.verbose) {
    report::sending_later(step.signal, p.ref.pid);
  }
  const int sent = send_through(pidfd, step.signal, step.info);
  if (p.policy == step_policy::sequential) {
    return sent == 0 ? report::stop{} : report::stop{report::stop_kind::pidfd_send_signal, sent, 0};
  }
  // ESRCH: it ended and was collected after the wait looked; the wait will see it.
  if (sent != 0 && sent != -ESRCH) {
    report::send_failed(p.target, sent);
    p.failed = true;
  }
  return {};
}

report::stop send_step(schedule& set, member& m, const step_signal& step) {
  process_member& p = self_of(m);
  // Its group's send reaches it: each step once.
  if (reached_by_another(set, &m, p.ref.pid, p.proc_root)) {
    return {};
  }
  if (m.state == member_state::held) {
    return send(p, m.held.get(), step);
  }
  int error = 0;
  switch (reacquire(set, p, &error)) {
    case reacquired::gone:
    case reacquired::ended:
      schedule_end(set, m);
      return {};
    case reacquired::unknown:
      give_up(set, m, error);
      return {};
    case reacquired::alive:
      break;
  }
  const report::stop made = send(p, p.ref.pidfd.get(), step);
  p.ref.pidfd.reset();
  return made;
}

bool report_survivor(schedule& set, member& m) {
  process_member& p = self_of(m);
  if (m.state == member_state::not_held) {
    int error = 0;
    switch (reacquire(set, p, &error)) {
      case reacquired::gone:
      case reacquired::ended:
        schedule_end(set, m);
        return false;
      case reacquired::alive:
      case reacquired::unknown:
        p.ref.pidfd.reset();
        break;
    }
  }
  report::still_running(p.ref.pid);
  return true;
}

void count(const member& m, schedule_outcome& outcome) {
  if (self_of(m).failed) {
    ++outcome.failures;
  }
}

void destroy(void* self) {
  release_object(static_cast<process_member*>(self));
}

constexpr member_kind k_process_kind{look, on_event, send_step, report_survivor, count, destroy};

}  // namespace

void add_process_member(schedule& set, process_ref&& ref, const char* target, const char* proc_root,
                        bool found_by_name, bool verbose, step_policy policy) {
  if (ref.pid == set.self) {
    return;
  }
  auto* p = make_object<process_member>(std::move(ref), target, proc_root, verbose, policy);
  member& m = schedule_add(set, &k_process_kind, p);
  // Held while there is room; else known by what identifies it (for a
  // process found by name, what the scan read) and looked at again later.
  // One process at a time is held all along, as it is the only one.
  if (schedule_hold(set, m, p->ref.pidfd, EPOLLIN, policy == step_policy::sequential)) {
    return;
  }
  if (!found_by_name && !process_ref_remember(p->ref, proc_root)) {
    // Nothing to know it by later: held after all, from the reserve.
    if (schedule_hold(set, m, p->ref.pidfd, EPOLLIN, true)) {
      return;
    }
    warn_error(0, "%s", set.epoll_fd < 0 ? tr("epoll_create1() failed") : tr("epoll_ctl() failed"));
    p->failed = true;
    p->ref.pidfd.reset();
    return;
  }
  const bool ended = has_ended(p->ref.pidfd.get());
  p->ref.pidfd.reset();
  if (!ended) {
    schedule_let_go(set, m);
  }
}

bool is_process_member(const schedule& set, const process_ref& ref, const char* proc_root) {
  // Of a number typed: the start time of whatever holds the number now, read
  // once, when a member without a descriptor needs it.
  stat_line line;
  std::string_view now;
  bool now_read = false;
  for (const member& m : set.members) {
    if (m.kind != &k_process_kind || self_of(m).ref.pid != ref.pid) {
      continue;
    }
    const process_member& p = self_of(m);
    // A zombie keeps its number until it is reaped, and the descriptor says
    // which: that an ended process's start time is still the number's would
    // not, for a newcomer may start within the same clock tick.
    if (m.state == member_state::held) {
      const number_held held = holds_its_number(m.held.get());
      if (held != number_held::unknown) {
        if (held == number_held::yes) {
          return true;
        }
        continue;
      }
      if (!has_ended(m.held.get())) {
        return true;
      }
    }
    std::string_view start{ref.start_time};
    if (start.empty()) {
      if (!now_read) {
        now_read = true;
        const process_path entry{proc_root, ref.pid};
        if (read_stat_line(AT_FDCWD, entry.text, line) == 0) {
          now = stat_start_time(line);
        }
      }
      start = now;
    }
    if (!start.empty() && start == p.ref.start_time) {
      return true;
    }
  }
  return false;
}

bool reached_by_another(const schedule& set, const member* besides, int32_t pid, const char* proc_root) {
  if (set.reaching == 0) {
    return false;
  }
  stat_line line;
  const process_path entry{proc_root, pid};
  if (read_stat_line(AT_FDCWD, entry.text, line) != 0) {
    return false;
  }
  int32_t group = 0;
  return parse_decimal(stat_field(line, k_process_group_field), group) && schedule_reaches(set, besides, pid, group);
}

int open_for_schedule(schedule& set, process_ref& ref) {
  for (;;) {
    const int opened = process_ref_open(ref);
    if (opened != -EMFILE || !descriptor_budget_raise(set.budget)) {
      return opened;
    }
  }
}

}  // namespace sigpost::process
