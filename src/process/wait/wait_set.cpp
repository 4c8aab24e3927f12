// SPDX-License-Identifier: GPL-2.0-or-later
// A process member is held through its process descriptor while the budget
// has room: the descriptor becomes readable when the process ends, also
// while it is a zombie, so one epoll set over all of them is the whole wait,
// and each member leaves the set as it ends. A process beyond the budget is
// remembered by number and start time and looked at again at a short
// interval that grows, since nothing would tell of its end; it is taken into
// the set as others end. With very few descriptors, none may be held at all.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

// This system library's header lacks C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/shown.h"
#include "process/wait/wait_set.h"

namespace sigpost::process {
namespace {

constexpr int k_events_per_wait = 64;
constexpr int64_t k_no_deadline = INT64_MAX;
// How often members not held are looked at again: soon at first, for
// processes that end on the signal, then more rarely.
constexpr int k_first_look_ms = 1;
constexpr int k_longest_look_ms = 50;

int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int64_t deadline_after(int64_t from, int32_t ms) {
  return ms < 0 ? k_no_deadline : from + static_cast<int64_t>(ms) * 1'000'000;
}

// Rounded up, so that a wait never ends before its deadline.
int timeout_until(int64_t deadline) {
  if (deadline == k_no_deadline) {
    return -1;
  }
  const int64_t left = deadline - now_ns();
  if (left <= 0) {
    return 0;
  }
  const int64_t ms = (left + 999'999) / 1'000'000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

size_t* count_of(wait_set& set, member_state state) {
  switch (state) {
    case member_state::held:
      return &set.held;
    case member_state::not_held:
      return &set.not_held;
    case member_state::ended:
      break;
  }
  return nullptr;
}

// The one place the counts of the set change.
void member_set_state(wait_set& set, member& m, member_state state) {
  if (size_t* before = count_of(set, m.state); before != nullptr) {
    --*before;
  }
  if (size_t* after = count_of(set, state); after != nullptr) {
    ++*after;
  }
  m.state = state;
}

void member_end(wait_set& set, member& m) {
  m.process.pidfd.reset();  // which takes it out of the epoll set
  member_set_state(set, m, member_state::ended);
}

// Puts the member's descriptor into the epoll set, made when first needed.
bool hold(wait_set& set, size_t index) {
  member& m = set.members[index];
  if (set.epoll_fd < 0) {
    set.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (set.epoll_fd < 0) {
      return false;
    }
  }
  epoll_event event{};
  // A cgroup's cgroup.events is always readable; a change shows as priority data.
  event.events = m.kind == member_kind::cgroup ? EPOLLPRI : EPOLLIN;
  event.data.u64 = index;
  if (epoll_ctl(set.epoll_fd, EPOLL_CTL_ADD, m.process.pidfd.get(), &event) != 0) {
    return false;
  }
  member_set_state(set, m, member_state::held);
  return true;
}

// A new member, whose descriptor is open: held while there is room, else
// known by what identifies it (for a process found by name, what the scan
// read) and looked at again later.
void member_arm(wait_set& set, size_t index, bool known) {
  member& m = set.members[index];
  if (descriptor_budget_room_for(set.budget, m.process.pidfd.get()) && hold(set, index)) {
    return;
  }
  if (!known && !process_ref_remember(m.process, set.proc_root)) {
    // Nothing to know it by later: held after all, from the reserve.
    if (hold(set, index)) {
      return;
    }
    warn_after_output("%s", set.epoll_fd < 0 ? tr("epoll_create1() failed") : tr("epoll_ctl() failed"));
    m.failed = true;
    m.process.pidfd.reset();
    member_set_state(set, m, member_state::ended);
    return;
  }
  const bool ended = has_ended(m.process.pidfd.get());
  m.process.pidfd.reset();
  member_set_state(set, m, ended ? member_state::ended : member_state::not_held);
}

// process_ref_reacquire for a member not held, raising the open-file limit
// once when it is reached: the one way every caller looks for a member again.
reacquired member_reacquire(wait_set& set, member& m, int* error) {
  for (;;) {
    const reacquired found = process_ref_reacquire(m.process, set.proc_root, error);
    if (found != reacquired::unknown || *error != -EMFILE || !descriptor_budget_raise(set.budget)) {
      return found;
    }
  }
}

// Lost to the wait, for a reason other than its end: counted as a failure.
void member_give_up(wait_set& set, member& m, int error) {
  errno = -error;
  warn_after_output(tr("pidfd_open() failed: %d"), m.process.pid);
  m.failed = true;
  member_end(set, m);
}

// Looks at a member not held: notes its end, or holds it when there is room.
// False when no descriptor can be had now: the others are looked at later.
bool member_look(wait_set& set, size_t index) {
  member& m = set.members[index];
  if (m.kind == member_kind::cgroup) {
    if (cgroup::still_populated(set.cgroups[m.cgroup]) == 0) {
      member_end(set, m);
    }
    return true;
  }
  int error = 0;
  switch (member_reacquire(set, m, &error)) {
    case reacquired::gone:
    case reacquired::ended:
      member_end(set, m);
      return true;
    case reacquired::unknown:
      if (error == -EMFILE || error == -ENFILE) {
        return false;
      }
      member_give_up(set, m, error);
      return true;
    case reacquired::alive:
      break;
  }
  if (!descriptor_budget_room_for(set.budget, m.process.pidfd.get()) || !hold(set, index)) {
    m.process.pidfd.reset();
  }
  return true;
}

// An event on a held member's descriptor: a process has ended; a cgroup's
// cgroup.events has changed, or is reported again until it is read.
void member_on_event(wait_set& set, member& m) {
  if (m.kind == member_kind::cgroup) {
    const int populated = cgroup::read_populated(m.process.pidfd.get());
    if (populated != 0 && populated != -ENODEV) {
      return;
    }
  }
  member_end(set, m);
}

void send_step(const signal_request& request, member& m, int32_t signal, const siginfo_t& info) {
  if (request.verbose) {
    printf(tr("timeout, sending signal %d to pid %d\n"), signal, m.process.pid);
  }
  siginfo_t copy = info;
  // ESRCH: it ended and was collected after the wait looked; the wait will see it.
  if (pidfd_send_signal(m.process.pidfd.get(), signal, &copy, 0) < 0 && errno != ESRCH) {
    warn_after_output(tr("sending signal to %s failed"), shown(m.target).c_str());
    m.failed = true;
  }
}

void member_send_step(const signal_request& request, wait_set& set, member& m, size_t step, int32_t signal,
                      const siginfo_t& info) {
  if (m.kind == member_kind::cgroup) {
    const cgroup::step_tally tally =
        cgroup::run_follow_up(request, set.cgroups[m.cgroup], step, signal, set.follow_up_info);
    m.failures += tally.failures;
    if (tally.gone) {
      member_end(set, m);
    }
    return;
  }
  if (m.state == member_state::held) {
    send_step(request, m, signal, info);
    return;
  }
  int error = 0;
  switch (member_reacquire(set, m, &error)) {
    case reacquired::gone:
    case reacquired::ended:
      member_end(set, m);
      return;
    case reacquired::unknown:
      member_give_up(set, m, error);
      return;
    case reacquired::alive:
      break;
  }
  send_step(request, m, signal, info);
  m.process.pidfd.reset();
}

// True, with its line printed, for a member still running when the wait ends.
bool member_report_survivor(wait_set& set, member& m) {
  if (m.state == member_state::ended) {
    return false;
  }
  if (m.kind == member_kind::cgroup) {
    cgroup::cgroup_target& target = set.cgroups[m.cgroup];
    if (cgroup::still_populated(target) == 0) {
      member_end(set, m);
      return false;
    }
    // Those outside this PID namespace have no number here to name.
    list<pid_t> left;
    if (cgroup::remaining_members(target, &left) == 0) {
      member_end(set, m);
      return false;
    }
    for (const pid_t pid : left) {
      warnx_after_output(tr("pid %d still running"), pid);
    }
    warnx_after_output(tr("cgroup %s still populated"), shown(target.target).c_str());
    return true;
  }
  if (m.state == member_state::not_held) {
    int error = 0;
    switch (member_reacquire(set, m, &error)) {
      case reacquired::gone:
      case reacquired::ended:
        member_end(set, m);
        return false;
      case reacquired::alive:
      case reacquired::unknown:
        m.process.pidfd.reset();
        break;
    }
  }
  warnx_after_output(tr("pid %d still running"), m.process.pid);
  return true;
}

void look_at_not_held(wait_set& set) {
  for (size_t i = 0; i < set.members.size() && set.not_held > 0; ++i) {
    if (set.members[i].state == member_state::not_held && !member_look(set, i)) {
      return;
    }
  }
}

// Waits until every member has ended or the deadline has passed, and notes
// each end.
void wait_until(wait_set& set, int64_t deadline) {
  epoll_event events[k_events_per_wait];
  int look_after_ms = k_first_look_ms;
  for (;;) {
    look_at_not_held(set);
    if (set.held + set.not_held == 0) {
      return;
    }
    const int left = timeout_until(deadline);
    int timeout = left;
    if (set.not_held > 0 && left != 0 && (left < 0 || left > look_after_ms)) {
      timeout = look_after_ms;
      look_after_ms = look_after_ms * 2 < k_longest_look_ms ? look_after_ms * 2 : k_longest_look_ms;
    }
    // What was printed reaches its reader before the wait.
    flush_output();
    const int ready =
        set.held > 0 ? epoll_wait(set.epoll_fd, events, k_events_per_wait, timeout) : poll(nullptr, 0, timeout);
    if (ready < 0) {
      // A stop and continue of this program ends the wait early; the deadline stays.
      if (errno == EINTR) {
        continue;
      }
      err_after_output(EXIT_FAILURE, "%s", tr("epoll_wait() failed"));
    }
    for (int i = 0; i < ready && set.held > 0; ++i) {
      member_on_event(set, set.members[events[i].data.u64]);
    }
    if (ready == 0 && left == 0) {
      return;
    }
  }
}

void run_step(const signal_request& request, wait_set& set, size_t step, int32_t signal) {
  siginfo_t info = set.follow_up_info;
  info.si_signo = signal;
  for (member& m : set.members) {
    if (m.state != member_state::ended) {
      member_send_step(request, set, m, step, signal, info);
    }
  }
}

void release(wait_set& set) {
  if (set.epoll_fd >= 0) {
    close(set.epoll_fd);
  }
  set = wait_set{};
}

}  // namespace

void wait_set_start(wait_set& set, const signal_request& request) {
  if (set.started) {
    return;
  }
  set.started = true;
  set.follow_up_info = follow_up_signal_info(request);
  set.self = getpid();
  descriptor_budget_read(set.budget);
}

bool wait_set_has(const wait_set& set, const process_ref& ref) {
  // Of a number typed: the start time of whatever holds the number now, read
  // once, when a member without a descriptor needs it.
  stat_line line;
  std::string_view now;
  bool now_read = false;
  for (const member& m : set.members) {
    if (m.kind != member_kind::process || m.process.pid != ref.pid) {
      continue;
    }
    // A zombie keeps its number until it is reaped, and the descriptor says
    // which: that an ended process's start time is still the number's would
    // not, for a newcomer may start within the same clock tick.
    if (m.state == member_state::held) {
      const number_held held = holds_its_number(m.process.pidfd.get());
      if (held != number_held::unknown) {
        if (held == number_held::yes) {
          return true;
        }
        continue;
      }
      if (!has_ended(m.process.pidfd.get())) {
        return true;
      }
    }
    std::string_view start{ref.start_time};
    if (start.empty()) {
      if (!now_read) {
        now_read = true;
        const process_path entry{set.proc_root, ref.pid};
        if (read_stat_line(AT_FDCWD, entry.text, line) == 0) {
          now = stat_start_time(line);
        }
      }
      start = now;
    }
    if (!start.empty() && start == m.process.start_time) {
      return true;
    }
  }
  return false;
}

int wait_set_open(wait_set& set, process_ref& ref) {
  for (;;) {
    const int opened = process_ref_open(ref);
    if (opened != -EMFILE || !descriptor_budget_raise(set.budget)) {
      return opened;
    }
  }
}

void wait_set_add(wait_set& set, process_ref&& ref, const char* target, bool found_by_name) {
  if (ref.pid == set.self) {
    return;
  }
  // Counted from its first state on.
  set.members.push_back(member{member_kind::process, member_state::ended, std::move(ref), target, false});
  member_arm(set, set.members.size() - 1, found_by_name);
}

void wait_set_add_cgroup(wait_set& set, cgroup::cgroup_target&& target, int first_failures) {
  const size_t place = set.cgroups.size();
  const bool holds_self = target.holds_self;
  const char* typed = target.target;
  // Beyond the budget the directory is opened again by its path for each
  // step, and its end looked at from time to time.
  if (!descriptor_budget_room_for(set.budget, target.dir.fd.get())) {
    target.dir.fd.reset();
  }
  cgroup::unique_fd events;
  const bool watched = !holds_self && target.dir.fd.get() >= 0 && cgroup::open_events(target.dir, events) == 0 &&
                       descriptor_budget_room_for(set.budget, events.get());
  if (!watched) {
    events.reset();
  }
  set.cgroups.push_back(static_cast<cgroup::cgroup_target&&>(target));
  member added{member_kind::cgroup, member_state::ended, process_ref{}, typed, false, 0, place, first_failures};
  added.process.pidfd.reset(events.release());
  set.members.push_back(static_cast<member&&>(added));
  const size_t index = set.members.size() - 1;
  member& m = set.members[index];
  if (watched && hold(set, index)) {
    member_on_event(set, m);
    return;
  }
  // This program inside keeps it populated: nothing would tell of the others' end.
  m.process.pidfd.reset();
  member_set_state(set, m, member_state::not_held);
  member_look(set, index);
}

wait_outcome wait_set_run(const signal_request& request, wait_set& set) {
  wait_outcome outcome;
  if (!set.members.empty()) {
    int64_t step_start = now_ns();
    size_t number = 1;
    for (const follow_up* step = request.follow_ups.begin(); step != request.follow_ups.end() && !request.pids_only;
         ++step, ++number) {
      wait_until(set, deadline_after(step_start, step->timeout_ms));
      if (set.held + set.not_held == 0) {
        break;
      }
      run_step(request, set, number, step->signal);
      step_start = now_ns();
    }
    wait_until(set, deadline_after(step_start, request.wait_limit_ms));
    for (member& m : set.members) {
      if (member_report_survivor(set, m)) {
        ++outcome.survivors;
      }
      if (m.failed) {
        ++outcome.failures;
      }
      // A cgroup that emptied has done what the stop asks, refusals on the way notwithstanding.
      if (m.kind == member_kind::cgroup && m.state == member_state::ended) {
        outcome.forgiven += m.first_failures;
      } else {
        outcome.failures += m.failures;
      }
    }
  }
  release(set);
  return outcome;
}

}  // namespace sigpost::process
