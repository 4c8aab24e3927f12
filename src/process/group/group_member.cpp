// SPDX-License-Identifier: GPL-2.0-or-later
#include "process/group/group_member.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <utility>

// This system library's header lacks C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/list.h"
#include "base/object.h"
#include "process/fd.h"
#include "process/proc_files.h"
#include "process/process_ref.h"
#include "process/send.h"

namespace sigpost::process {
namespace {

// A process seen in the group: its number, its start time, and while there
// is room its descriptor, which tells of its end.
struct seen_process {
  int32_t pid = 0;
  char start_time[k_start_time_size] = {};
  unique_fd pidfd;
};

struct group_member {
  int32_t group;          // N
  const char* target;     // as typed, "-N"
  const char* proc_root;
  bool verbose;
  unique_fd leader;       // the group's own, through its leader; -1 when it goes by number
  list<seen_process> seen;
  bool failed = false;    // a later send failed; counted once
};

group_member& self_of(member& m) {
  return *static_cast<group_member*>(m.self);
}

const group_member& self_of(const member& m) {
  return *static_cast<const group_member*>(m.self);
}

// The process group and start time of process pid, from its stat file:
// true when it could be read.
bool group_of(const char* proc_root, int32_t pid, int32_t& group, std::string_view& start, stat_line& line) {
  const process_path entry{proc_root, pid};
  if (read_stat_line(AT_FDCWD, entry.text, line) != 0) {
    return false;
  }
  start = stat_start_time(line);
  return parse_decimal(stat_field(line, k_process_group_field), group) && !start.empty();
}

// Every process whose process group is group, whoever owns it, into out (in
// place of what it held); descriptors for them while the schedule has room.
// Returns 0, or a negative error number when the directory cannot be read.
int scan(schedule& set, const group_member& g, list<seen_process>& out) {
  out.clear();
  const unique_dir directory{opendir(g.proc_root)};
  if (directory.get() == nullptr) {
    return -errno;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(directory.get());
    if (entry == nullptr) {
      return errno != 0 ? -errno : 0;
    }
    int32_t pid = 0;
    if (!is_process_entry(entry) || !parse_decimal(entry->d_name, pid)) {
      continue;
    }
    stat_line line;
    std::string_view start;
    int32_t group = 0;
    // A zombie has ended: it is a member no more.
    if (!group_of(g.proc_root, pid, group, start, line) || group != g.group || stat_field(line, k_state_field) == "Z") {
      continue;
    }
    seen_process seen{};
    seen.pid = pid;
    memcpy(seen.start_time, start.data(), std::min(start.size(), sizeof seen.start_time - 1));
    const int opened = pidfd_open(pid, 0);
    if (opened >= 0) {
      seen.pidfd.reset(opened);
      // Its number may have passed to another since the read: the start time tells.
      std::string_view again;
      int32_t group_again = 0;
      if (!group_of(g.proc_root, pid, group_again, again, line) || again != seen.start_time ||
          group_again != g.group) {
        continue;
      }
      if (!schedule_room_for(set, seen.pidfd.get())) {
        seen.pidfd.reset();
      }
    }
    out.push_back(std::move(seen));
  }
}

// Whether a process seen before still lives and shows the group: by its
// descriptor where one is held (its group aside), else by its stat file.
bool still_there(const group_member& g, const seen_process& p) {
  if (p.pidfd) {
    return !has_ended(p.pidfd.get());
  }
  stat_line line;
  std::string_view start;
  int32_t group = 0;
  return group_of(g.proc_root, p.pid, group, start, line) && start == p.start_time && group == g.group;
}

bool any_still_there(const group_member& g) {
  for (const seen_process& p : g.seen) {
    if (still_there(g, p)) {
      return true;
    }
  }
  return false;
}

// The group found again: those of the last look still in it, and what they
// started since. Empty once none of them is left, whatever took the number.
void look_again(schedule& set, group_member& g) {
  if (g.seen.empty()) {
    return;
  }
  list<seen_process> found;
  if (scan(set, g, found) != 0) {
    return;
  }
  bool known_left = false;
  for (const seen_process& now : found) {
    for (const seen_process& before : g.seen) {
      known_left = known_left || (now.pid == before.pid && strcmp(now.start_time, before.start_time) == 0);
    }
  }
  if (!known_left && g.leader.get() < 0) {
    found.clear();
  }
  g.seen = std::move(found);
}

int look(schedule& set, member& m) {
  group_member& g = self_of(m);
  if (any_still_there(g)) {
    return 0;
  }
  // Every member found has ended: the group is looked for again.
  if (g.leader) {
    // Through its own descriptor: a group with no process left gives ESRCH.
    if (send_through(g.leader.get(), 0, nullptr, k_to_process_group) == -ESRCH) {
      schedule_end(set, m);
      return 0;
    }
  }
  look_again(set, g);
  if (g.seen.empty()) {
    schedule_end(set, m);
  }
  return 0;
}

void on_event(schedule&, member&) {}

report::stop send_step(schedule& set, member& m, const step_signal& step) {
  group_member& g = self_of(m);
  if (g.verbose) {
    report::sending_later(step.signal, -g.group);
  }
  int sent = -EINVAL;
  if (g.leader) {
    sent = send_through(g.leader.get(), step.signal, step.info, k_to_process_group);
    if (sent == -EINVAL) {
      // No such flag here: by number from now on.
      g.leader.reset();
    }
  }
  if (!g.leader) {
    look_again(set, g);
    // None of the processes known is in the group any more: it has ended,
    // whichever group took its number since.
    sent = g.seen.empty() ? -ESRCH : send_to_number(-g.group, step.signal);
  }
  if (sent == -ESRCH) {
    schedule_end(set, m);
  } else if (sent != 0) {
    report::send_failed(g.target, sent);
    g.failed = true;
  }
  return {};
}

bool report_survivor(schedule& set, member& m) {
  group_member& g = self_of(m);
  if (g.leader && send_through(g.leader.get(), 0, nullptr, k_to_process_group) == -ESRCH) {
    schedule_end(set, m);
    return false;
  }
  look_again(set, g);
  if (g.seen.empty()) {
    schedule_end(set, m);
    return false;
  }
  for (const seen_process& p : g.seen) {
    report::still_running(p.pid);
  }
  return true;
}

void count(const member& m, schedule_outcome& outcome) {
  if (self_of(m).failed) {
    ++outcome.failures;
  }
}

bool reaches(const member& m, int32_t, int32_t group) {
  return m.state != member_state::ended && group == self_of(m).group;
}

void destroy(void* self) {
  release_object(static_cast<group_member*>(self));
}

constexpr member_kind k_group_kind{look, on_event, send_step, report_survivor, count, destroy, reaches};

// The leader's descriptor, while the process numbered group leads it.
unique_fd open_leader(int32_t group, const char* proc_root) {
  unique_fd leader{pidfd_open(group, 0)};
  if (!leader) {
    return leader;
  }
  stat_line line;
  std::string_view start;
  int32_t led = 0;
  if (!group_of(proc_root, group, led, start, line) || led != group || has_ended(leader.get())) {
    leader.reset();
  }
  return leader;
}

}  // namespace

send_result deliver_group(const signal_request& request, schedule& waiting, bool by_number_only) {
  const int32_t group = -request.pid;
  if (getpgrp() == group) {
    warn_error(0, tr("sigpost runs inside process group %d"), group);
    return send_result::failed;
  }
  schedule_start(waiting, request);
  auto* g = make_object<group_member>(group, request.target, k_proc_root, request.verbose, unique_fd{},
                                      list<seen_process>{}, false);
  if (!by_number_only) {
    g->leader = open_leader(group, g->proc_root);
  }
  scan(waiting, *g, g->seen);
  if (request.verbose) {
    report::sending(request.signal, request.pid);
  }
  int sent = 0;
  if (request.pids_only) {
    printf("%ld\n", static_cast<long>(request.pid));
  } else if (request.queue_set) {
    sent = send_to_number(request.pid, request.signal, by_number::queued, request.queue_value);
  } else {
    const siginfo_t info = follow_up_signal_info(request);
    const siginfo_t* carried = request.follow_ups_set ? &info : nullptr;
    if (g->leader) {
      sent = send_through(g->leader.get(), request.signal, carried, k_to_process_group);
      if (sent == -EINVAL) {
        g->leader.reset();
      }
    }
    if (!g->leader) {
      sent = send_to_number(request.pid, request.signal);
    }
  }
  if (sent != 0) {
    report::send_failed(request.target, sent);
    destroy(g);
    return send_result::failed;
  }
  member& m = schedule_add(waiting, &k_group_kind, g);
  schedule_let_go(waiting, m);
  return send_result::sent;
}

}  // namespace sigpost::process
