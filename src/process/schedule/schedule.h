// SPDX-License-Identifier: GPL-2.0-or-later
// The one schedule of a run's --timeout steps and of --wait, for every kind
// of target. It owns the clock (one deadline per step, on the monotonic
// clock, for all members together), the wait (one epoll set for the
// descriptors members hold, a poll for a single one, and looks again at a
// growing interval for members that hold none) and the budget of
// descriptors. A member is passive, as ninja's Subprocess is under its set:
// the schedule tells it when its descriptor is ready, asks it to look again,
// to take a step's signal and to report itself as a survivor, and each kind
// answers in files of its own. Nothing here names a kind of member.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/epoll.h>

#include "base/list.h"
#include "base/report.h"
#include "base/request.h"
#include "process/fd.h"
#include "process/schedule/descriptor_budget.h"

namespace sigpost::process {

struct schedule;
struct member;

// One --timeout step, as every member is sent it.
struct step_signal {
  size_t number = 0;                // 1 for the first --timeout step
  int32_t signal = 0;
  const siginfo_t* info = nullptr;  // what every send of the step carries
};

struct schedule_outcome {
  int attempts = 0;   // later deliveries counted as such
  int failures = 0;   // members a later send failed for
  int survivors = 0;  // members still running when the limit of the wait ran out
  int forgiven = 0;   // earlier failed sends of members whose end forgives them
  report::stop stop;  // a stop the run is to make
};

// What a member answers to the schedule. Each function gets the schedule and
// the member; the member's own state is member::self.
struct member_kind {
  // A member that holds no descriptor: notes its end (schedule_end), takes
  // a descriptor (schedule_hold) where there is room, or stays as it is.
  // Returns 0, or -EMFILE or -ENFILE when no descriptor can be had now: the
  // others are looked at later.
  int (*look)(schedule& set, member& m);
  // Its held descriptor is ready: notes its end, or not.
  void (*on_event)(schedule& set, member& m);
  // Sends the step's signal to what the member holds now. Returns a stop
  // that ends the run (the --timeout path's), or none.
  report::stop (*send_step)(schedule& set, member& m, const step_signal& step);
  // The wait has run out with the member not ended: prints what still runs
  // and returns true, or notes its end after all and returns false.
  bool (*report_survivor)(schedule& set, member& m);
  // Its tally once the run is over, added to outcome: later deliveries and
  // failures to count, and earlier failures that its end forgives.
  void (*count)(const member& m, schedule_outcome& outcome);
  // Releases self.
  void (*destroy)(void* self);
  // Whether each step sent to m reaches the process pid, of process group
  // group, as well; null for a kind whose steps reach nothing beyond its own.
  bool (*reaches)(const member& m, int32_t pid, int32_t group) = nullptr;
};

enum class member_state { held, not_held, ended };

struct member {
  const member_kind* kind = nullptr;
  void* self = nullptr;  // the kind's own, made by it, released through kind->destroy
  member_state state = member_state::ended;
  unique_fd held;        // the descriptor waited on while held
  uint32_t events = 0;   // that tell of the member's end on it
};

struct schedule {
  list<member> members;  // in the order they were signalled
  size_t held = 0;       // members in each state but ended
  size_t not_held = 0;
  bool started = false;
  size_t reaching = 0;   // members whose kind's steps may reach other members' processes
  int epoll_fd = -1;     // for two members held or more; made when first needed
  int32_t self = 0;      // this program's own number: it cannot wait for itself
  siginfo_t step_info{};  // of every send with --timeout steps, made once
  descriptor_budget budget;
};


// Readies set for the run of request; later calls do nothing.
void schedule_start(schedule& set, const signal_request& request);

// Adds a member of kind with self (the schedule's from now on); it counts as
// ended until schedule_hold or schedule_let_go place it.
member& schedule_add(schedule& set, const member_kind* kind, void* self);

// For a kind: holds fd for m (taking it over), to wait on for events, where
// the budget has room (raising the open-file limit once when needed), or
// from the reserve, and the wait can take it; true then. Otherwise fd stays
// the caller's, and false is returned.
bool schedule_hold(schedule& set, member& m, unique_fd& fd, uint32_t events, bool from_reserve = false);
// m holds no descriptor from now on and is looked at again from time to time.
void schedule_let_go(schedule& set, member& m);
// m has ended.
void schedule_end(schedule& set, member& m);
// Whether a descriptor may be kept beside those held (fd the lowest free).
bool schedule_room_for(schedule& set, int fd);

// Whether a member of set other than besides reaches the process pid, of
// process group group, with each step (kind->reaches).
bool schedule_reaches(const schedule& set, const member* besides, int32_t pid, int32_t group);

// Runs the steps for every member together, each step to the members still
// there, then, with a wait, waits for them to end, up to wait_limit_ms
// (negative: without limit), and has each one still there report itself.
// Without a wait (the --timeout path of one member at a time) it returns
// after the last step. Releases every member; set can be used again.
schedule_outcome schedule_run(schedule& set, const list<follow_up>& steps, bool wait, int32_t wait_limit_ms);

}  // namespace sigpost::process
