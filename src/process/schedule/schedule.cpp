// SPDX-License-Identifier: GPL-2.0-or-later
// A member that holds a descriptor is woken by it: one epoll set over all of
// them is the whole wait, and each member leaves the set as it ends. A single
// member held is polled alone, as the --timeout path of one process has
// always been, with no descriptor spent on an epoll set. Members that hold
// none are looked at again at a short interval that grows, since nothing
// would tell of their end.
#include "process/schedule/schedule.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <unistd.h>
#include <utility>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "process/send.h"

namespace sigpost::process {
namespace {

constexpr int k_events_per_wait = 64;
constexpr int64_t k_no_deadline = INT64_MAX;
// How often members not held are looked at again: soon at first, for
// processes that end on the signal, then more rarely.
constexpr int k_first_look_ms = 1;
constexpr int k_longest_look_ms = 50;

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

size_t* count_of(schedule& set, member_state state) {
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
void set_state(schedule& set, member& m, member_state state) {
  if (size_t* before = count_of(set, m.state); before != nullptr) {
    --*before;
  }
  if (size_t* after = count_of(set, state); after != nullptr) {
    ++*after;
  }
  m.state = state;
}

size_t index_of(const schedule& set, const member& m) {
  return static_cast<size_t>(&m - set.members.data());
}

bool watch(const schedule& set, const member& m) {
  epoll_event event{};
  event.events = m.events;
  event.data.u64 = index_of(set, m);
  return epoll_ctl(set.epoll_fd, EPOLL_CTL_ADD, m.held.get(), &event) == 0;
}

// The epoll set, made once a second member is held, with the first in it.
bool make_epoll(schedule& set) {
  set.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (set.epoll_fd < 0) {
    return false;
  }
  for (const member& m : set.members) {
    if (m.state == member_state::held && !watch(set, m)) {
      return false;
    }
  }
  return true;
}

member* the_one_held(schedule& set) {
  for (member& m : set.members) {
    if (m.state == member_state::held) {
      return &m;
    }
  }
  return nullptr;
}

// Looks at the members not held; stops at the first for which no
// descriptor can be had now.
void look_at_not_held(schedule& set) {
  for (size_t i = 0; i < set.members.size() && set.not_held > 0; ++i) {
    member& m = set.members[i];
    if (m.state == member_state::not_held && m.kind->look(set, m) != 0) {
      return;
    }
  }
}

// Waits until every member has ended or the deadline has passed, and notes
// each end; a stop when the wait itself fails.
report::stop wait_until(schedule& set, int64_t deadline) {
  epoll_event events[k_events_per_wait];
  int look_after_ms = k_first_look_ms;
  for (;;) {
    look_at_not_held(set);
    if (set.held + set.not_held == 0) {
      return {};
    }
    const int left = timeout_until(deadline);
    int timeout = left;
    if (set.not_held > 0 && left != 0 && (left < 0 || left > look_after_ms)) {
      timeout = look_after_ms;
      look_after_ms = look_after_ms * 2 < k_longest_look_ms ? look_after_ms * 2 : k_longest_look_ms;
    }
    // What was printed reaches its reader before the wait.
    flush_output();
    int ready = 0;
    if (set.epoll_fd >= 0 && set.held > 0) {
      ready = epoll_wait(set.epoll_fd, events, k_events_per_wait, timeout);
      if (ready < 0 && errno != EINTR) {
        return {report::stop_kind::epoll_wait, -errno, 0};
      }
      for (int i = 0; i < ready && set.held > 0; ++i) {
        member& m = set.members[events[i].data.u64];
        m.kind->on_event(set, m);
      }
    } else if (member* alone = set.held > 0 ? the_one_held(set) : nullptr; alone != nullptr) {
      pollfd entry{alone->held.get(), static_cast<short>(alone->events == EPOLLPRI ? POLLPRI : POLLIN), 0};
      ready = poll(&entry, 1, timeout);
      if (ready < 0 && errno != EINTR) {
        return {report::stop_kind::poll, -errno, 0};
      }
      if (ready > 0) {
        alone->kind->on_event(set, *alone);
      }
    } else {
      ready = poll(nullptr, 0, timeout);
    }
    // A stop and continue of this program ends the wait early; the deadline stays.
    if (ready == 0 && left == 0) {
      return {};
    }
  }
}

void release(schedule& set) {
  for (member& m : set.members) {
    m.held.reset();
    m.kind->destroy(m.self);
  }
  if (set.epoll_fd >= 0) {
    close(set.epoll_fd);
  }
  set.members = list<member>{};
  set.held = set.not_held = set.reaching = 0;
  set.epoll_fd = -1;
}

}  // namespace

void schedule_start(schedule& set, const signal_request& request) {
  if (set.started) {
    return;
  }
  set.started = true;
  set.step_info = follow_up_signal_info(request);
  set.self = getpid();
  descriptor_budget_read(set.budget);
}

member& schedule_add(schedule& set, const member_kind* kind, void* self) {
  if (kind->reaches != nullptr) {
    ++set.reaching;
  }
  member added;
  added.kind = kind;
  added.self = self;
  return set.members.push_back(std::move(added));
}

bool schedule_hold(schedule& set, member& m, unique_fd& fd, uint32_t events, bool from_reserve) {
  if (!from_reserve && !descriptor_budget_room_for(set.budget, fd.get())) {
    return false;
  }
  m.held = std::move(fd);
  m.events = events;
  const bool alone = set.held == 0 && set.epoll_fd < 0;
  if (!alone && ((set.epoll_fd < 0 && !make_epoll(set)) || (set.epoll_fd >= 0 && !watch(set, m)))) {
    fd = std::move(m.held);
    return false;
  }
  set_state(set, m, member_state::held);
  return true;
}

void schedule_let_go(schedule& set, member& m) {
  m.held.reset();  // which takes it out of the epoll set
  set_state(set, m, member_state::not_held);
}

void schedule_end(schedule& set, member& m) {
  m.held.reset();
  set_state(set, m, member_state::ended);
}

bool schedule_reaches(const schedule& set, const member* besides, int32_t pid, int32_t group) {
  if (set.reaching == 0) {
    return false;
  }
  for (const member& m : set.members) {
    if (&m != besides && m.kind->reaches != nullptr && m.kind->reaches(m, pid, group)) {
      return true;
    }
  }
  return false;
}

bool schedule_room_for(schedule& set, int fd) {
  return descriptor_budget_room_for(set.budget, fd);
}

schedule_outcome schedule_run(schedule& set, const list<follow_up>& steps, bool wait, int32_t wait_limit_ms) {
  schedule_outcome outcome;
  if (!set.members.empty()) {
    int64_t step_start = now_ns();
    size_t number = 1;
    for (const follow_up& step : steps) {
      outcome.stop = wait_until(set, deadline_after(step_start, step.timeout_ms));
      if (outcome.stop.kind != report::stop_kind::none || set.held + set.not_held == 0) {
        break;
      }
      siginfo_t info = set.step_info;
      info.si_signo = step.signal;
      const step_signal signal{number++, step.signal, &info};
      for (member& m : set.members) {
        if (m.state == member_state::ended) {
          continue;
        }
        outcome.stop = m.kind->send_step(set, m, signal);
        if (outcome.stop.kind != report::stop_kind::none) {
          break;
        }
      }
      if (outcome.stop.kind != report::stop_kind::none) {
        break;
      }
      step_start = now_ns();
    }
    if (wait && outcome.stop.kind == report::stop_kind::none) {
      outcome.stop = wait_until(set, deadline_after(step_start, wait_limit_ms));
      for (member& m : set.members) {
        if (m.state != member_state::ended && m.kind->report_survivor(set, m)) {
          ++outcome.survivors;
        }
      }
    }
    for (const member& m : set.members) {
      m.kind->count(m, outcome);
    }
  }
  release(set);
  return outcome;
}

}  // namespace sigpost::process
