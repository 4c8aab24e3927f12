// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

// This system library's header lacks C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/object.h"
#include "base/report.h"
#include "base/shown.h"
#include "process/cgroup/events.h"
#include "process/cgroup/files.h"
#include "process/cgroup/freeze.h"
#include "process/cgroup/members.h"
#include "process/cgroup/step.h"
#include "process/held_back.h"
#include "base/list.h"
#include "process/proc_files.h"
#include "process/send.h"

namespace sigpost::process::cgroup {
namespace {

constexpr int k_unfrozen_rounds = 10;

// What a step would have printed, kept until the cgroup is thawed.
enum class note_kind {
  sending,
  send_failed,
  check_failed,
  open_failed,
  unseen,
  unread,
  lock_failed,
  handler_unread,
  frozen_before,
  thaw_failed,
};

struct note {
  note_kind kind;
  int32_t pid;
  int error;    // positive, as errno
  size_t path;  // of unread: where its path starts in the notes' unread paths
};

// Growing inside the frozen window, the notes never end the program there:
// a want of memory is remembered and ends it once the cgroup is thawed.
struct step_notes {
  list<note> added;
  unread_list unread;  // the paths of unread notes
  bool out_of_memory = false;

  void add(note n) {
    if (added.try_push_back(n) != 0) {
      out_of_memory = true;
    }
  }
};

// One step's record across its targets: the processes it signalled, and
// the cgroups it ended through cgroup.kill, each by the inodes from it up
// to the mount's root, so that an overlapping target is known.
struct step_record {
  pid_log signalled;
  list<ino_t> killed_chains;   // the chains, one after another
  list<size_t> killed_starts;  // where each begins
};

// The cgroup frozen by this run, so that an exit from inside the window (out
// of memory, say) still thaws it.
const cgroup_dir* g_frozen = nullptr;
freeze_state g_frozen_state;

void thaw_in_emergency() {
  if (g_frozen != nullptr) {
    thaw(*g_frozen, g_frozen_state);
    g_frozen = nullptr;
  }
}

void enter_window(const cgroup_dir& dir, const freeze_state& state) {
  g_frozen = &dir;
  g_frozen_state = state;
  set_release_on_exit(thaw_in_emergency);
}

void leave_window() {
  g_frozen = nullptr;
  set_release_on_exit(nullptr);
}

list<step_record>& step_records() {
  // For the whole run, as the steps are, and released with it: made on first
  // use, with nothing to construct or destroy for a run without -C.
  static list<step_record>* records = nullptr;
  if (records == nullptr) {
    records = make_object<list<step_record>>();
  }
  return *records;
}

step_record& record_of(size_t step) {
  list<step_record>& records = step_records();
  while (records.size() <= step) {
    records.push_back(step_record{});
  }
  return records[step];
}

// As catches_signal: whether the member's status file shows a handler.
int member_catches(pid_t pid, int32_t signal) {
  const process_path entry{k_proc_root, pid};
  return catches_signal(AT_FDCWD, entry.text, signal);
}

// Sends to one member; notes what is to be printed.
void send_to_member(const cgroup_target& target, const step_order& order, pid_t pid, step_notes& notes,
                    step_tally& tally) {
  const signal_request& request = *order.request;
  ++tally.attempts;
  const int opened = pidfd_open(pid, 0);
  if (opened < 0) {
    // Ended before its send: it has done what the stop asks.
    if (errno != ESRCH) {
      notes.add({note_kind::open_failed, pid, errno, 0});
      ++tally.failures;
    }
    return;
  }
  const unique_fd pidfd{opened};
  // Its number may have passed to a process outside since the read: then the
  // member has ended, as one that exited.
  const int member = is_member(target.dir, pidfd.get(), pid);
  if (member == -ESRCH || member == 0) {
    return;
  }
  if (member < 0) {
    notes.add({note_kind::check_failed, pid, -member, 0});
    ++tally.failures;
    return;
  }
  if (request.require_handler && !order.follow_up) {
    const int caught = member_catches(pid, order.signal);
    if (caught == 0) {
      --tally.attempts;
      ++tally.spared;
      return;
    }
    if (caught < 0) {
      if (caught != -ENOENT) {
        notes.add({note_kind::handler_unread, pid, -caught, 0});
        ++tally.failures;
      }
      return;
    }
  }
  if (order.signalled->insert(pid) < 0) {
    notes.out_of_memory = true;
  }
  if (request.verbose) {
    notes.add({note_kind::sending, pid, 0, 0});
  }
  siginfo_t info{};
  if (order.info != nullptr) {
    info = *order.info;
    info.si_signo = order.signal;
  }
  if (const int sent = send_through(pidfd.get(), order.signal, order.info != nullptr ? &info : nullptr); sent == 0) {
    ++tally.sent;
  } else if (sent != -ESRCH) {
    notes.add({note_kind::send_failed, pid, -sent, 0});
    ++tally.failures;
    ++tally.refused;
  }
}

// Sends to the members listed, pids[0..count), not yet signalled in this
// step; returns how many it reached. Counts the members in the first round
// only; a later round of the same step reaches only those forked since.
long send_to_listed(cgroup_target& target, const step_order& order, const pid_t* pids, size_t count,
                    step_notes& notes, step_tally& tally, bool first_round) {
  const signal_request& request = *order.request;
  const pid_t self = getpid();
  long reached = 0;
  for (size_t i = 0; i < count; ++i) {
    const pid_t pid = pids[i];
    if (pid == self) {
      continue;
    }
    // Outside this PID namespace: its number here is 0, one's own process
    // group. Counted once, in the first round.
    if (pid == 0) {
      if (!first_round) {
        continue;
      }
      ++tally.members;
      if (tally.unseen++ == 0) {
        notes.add({note_kind::unseen, 0, 0, 0});
      }
      if (!request.pids_only) {
        ++tally.attempts;
        ++tally.failures;
      }
      continue;
    }
    if (order.signalled->contains(pid)) {
      if (first_round) {
        ++tally.reached_before;
      }
      continue;
    }
    if (first_round) {
      ++tally.members;
    }
    ++reached;
    if (request.pids_only) {
      if (request.require_handler && member_catches(pid, order.signal) <= 0) {
        ++tally.spared;
        continue;
      }
      notes.add({note_kind::sending, pid, 0, 0});
      if (order.signalled->insert(pid) < 0) {
        notes.out_of_memory = true;
      }
      ++tally.attempts;
      continue;
    }
    send_to_member(target, order, pid, notes, tally);
  }
  return reached;
}

// Keeps the directories of members that could not be read for the notes.
void note_unread(const unread_list& unread, step_notes& notes, step_tally& tally) {
  for (const unread_dir& dir : unread.dirs) {
    const std::string_view path(unread.path_of(dir));
    const size_t at = notes.unread.paths.size();
    if (notes.unread.paths.try_append(path.data(), path.size()) != 0 || notes.unread.paths.try_push_back('\0') != 0) {
      notes.out_of_memory = true;
      return;
    }
    notes.add({note_kind::unread, 0, -dir.error, at});
    // Its members may have been missed: a delivery that cannot be told to have worked.
    ++tally.unread;
    ++tally.attempts;
    ++tally.failures;
  }
}

// Reads the members and sends to those not yet signalled in this step;
// returns how many it reached.
long send_round(cgroup_target& target, const step_order& order, step_notes& notes, step_tally& tally,
                bool first_round, subtree_survey* survey = nullptr) {
  cgroup_members members;
  const int error = read_members(target.dir, members, survey);
  if (error == -ENOMEM) {
    notes.out_of_memory = true;
    return 0;
  }
  // The same directories, read again, would say the same.
  if (first_round) {
    note_unread(members.unread, notes, tally);
  }
  return send_to_listed(target, order, members.pids.data(), members.pids.size(), notes, tally, first_round);
}

void print_notes(const cgroup_target& target, const step_order& order, const step_notes& notes) {
  const signal_request& request = *order.request;
  const shown cgroup{target.target};
  for (const note& n : notes.added) {
    // The notes keep errno's positive values.
    const int error = -n.error;
    switch (n.kind) {
      case note_kind::sending:
        if (request.pids_only) {
          if (request.verbose) {
            report::sending(order.signal, n.pid);
          }
          printf("%ld\n", static_cast<long>(n.pid));
        } else if (order.follow_up) {
          report::sending_later(order.signal, n.pid);
        } else {
          report::sending(order.signal, n.pid);
        }
        break;
      case note_kind::send_failed:
      case note_kind::check_failed:
        warn_error(error, tr("sending signal to pid %d in cgroup %s failed"), n.pid, cgroup.c_str());
        break;
      case note_kind::open_failed:
        report::pidfd_open_failed(n.pid, error);
        break;
      case note_kind::unseen:
        if (request.pids_only) {
          warn_error(0, tr("cgroup %s: a member outside this PID namespace cannot be listed"), cgroup.c_str());
        } else {
          warn_error(0, tr("cgroup %s: a member outside this PID namespace cannot be signalled"), cgroup.c_str());
        }
        break;
      case note_kind::unread: {
        const char* below = notes.unread.paths.data() + n.path;
        if (*below == '\0') {
          report::cgroup_unread(target.target, error);
        } else {
          // The directory below the target, named from it.
          const bool slash = target.target[0] != '\0' && target.target[strlen(target.target) - 1] == '/';
          char* path = nullptr;
          if (asprintf(&path, slash ? "%s%s" : "%s/%s", target.target, below) < 0) {
            out_of_memory(strlen(target.target) + strlen(below) + 2);
          }
          report::cgroup_unread(path, error);
          free(path);
        }
        break;
      }
      case note_kind::lock_failed:
        warn_error(error, tr("cannot lock cgroup %s"), cgroup.c_str());
        break;
      case note_kind::handler_unread:
        report::handler_unknown(target.target, order.signal, error);
        break;
      case note_kind::frozen_before:
        warn_error(0,
                   tr("cgroup %s was frozen before this run: members that handle the signal act on it once it "
                      "is thawed"),
                   cgroup.c_str());
        break;
      case note_kind::thaw_failed:
        warn_error(error, tr("cannot thaw cgroup %s"), cgroup.c_str());
        break;
    }
  }
  if (notes.out_of_memory) {
    out_of_memory(sizeof(note));
  }
}

void warn_unfrozen(cgroup_target& target) {
  if (!target.warned_unfrozen) {
    target.warned_unfrozen = true;
    warn_error(0, tr("cgroup %s cannot be frozen: members forked during the stop may escape"),
               shown(target.target).c_str());
  }
}

// The inodes from dir up to the root of its mount, dir's first.
int chain_of(const cgroup_dir& dir, list<ino_t>& out) {
  int result = out.try_push_back(dir.inode);
  struct stat root {};
  if (result != 0 || stat(dir.mount->point.c_str(), &root) != 0) {
    return result != 0 ? result : -errno;
  }
  unique_fd at{openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ino_t inode = dir.inode;
  while (at.get() >= 0 && inode != root.st_ino) {
    unique_fd parent{openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    struct stat status {};
    if (parent.get() < 0 || fstat(parent.get(), &status) != 0 || status.st_dev != dir.device ||
        status.st_ino == inode) {
      break;
    }
    inode = status.st_ino;
    result = out.try_push_back(inode);
    if (result != 0) {
      return result;
    }
    at = std::move(parent);
  }
  return 0;
}

bool chain_holds(const ino_t* chain, size_t size, ino_t inode) {
  for (size_t i = 0; i < size; ++i) {
    if (chain[i] == inode) {
      return true;
    }
  }
  return false;
}

// Whether a cgroup.kill written earlier in this step reached target's
// subtree, from above or from below.
bool killed_in_step(const cgroup_target& target, const step_record& record) {
  if (record.killed_starts.empty()) {
    return false;
  }
  list<ino_t> chain;
  if (chain_of(target.dir, chain) != 0) {
    return false;
  }
  const size_t count = record.killed_starts.size();
  for (size_t k = 0; k < count; ++k) {
    const size_t begin = record.killed_starts[k];
    const size_t end = k + 1 < count ? record.killed_starts[k + 1] : record.killed_chains.size();
    if (chain_holds(chain.data(), chain.size(), record.killed_chains[begin]) ||
        chain_holds(record.killed_chains.data() + begin, end - begin, target.dir.inode)) {
      return true;
    }
  }
  return false;
}

// A KILL step through cgroup.kill: one write ends the subtree, forks racing
// it included. False when it cannot be written: the members are signalled
// one by one then.
bool kill_step(cgroup_target& target, const step_order& order, step_record& record, step_tally& tally) {
  unique_fd events;
  int populated = open_events(target.dir, events);
  if (populated == 0) {
    populated = read_populated(events.get());
    events.reset();
  }
  if (populated == 0) {
    if (killed_in_step(target, record)) {
      ++tally.reached_before;
    }
    return true;
  }
  if (write_kill(target.dir) != 0) {
    return false;
  }
  if (order.request->verbose) {
    printf(order.follow_up ? tr("timeout, sending signal 9 to cgroup %s\n")
                           : tr("sending signal 9 to cgroup %s\n"),
           shown(target.target).c_str());
  }
  target.killed = true;
  ++tally.attempts;
  ++tally.members;
  ++tally.sent;
  const size_t start = record.killed_chains.size();
  if (record.killed_starts.try_push_back(start) != 0 || chain_of(target.dir, record.killed_chains) == -ENOMEM) {
    out_of_memory(sizeof(ino_t));
  }
  return true;
}

// Whether the freeze this step relies on still holds after its sends: it
// may have been thawed under it, by another caller's run that froze it. Told
// by cgroup.freeze, not by cgroup.events, whose "frozen" drops for a moment
// while a frozen member takes a signal. A freeze from above is not this
// cgroup's to tell, and is taken to hold.
bool still_frozen(const cgroup_dir& dir, const freeze_state& state) {
  if (!state.wrote && !state.was_frozen) {
    return true;
  }
  text_buffer freeze;
  return read_text(dir.fd.get(), "cgroup.freeze", freeze) == 0 && freeze.view() == "1\n";
}

void frozen_step(cgroup_target& target, const step_order& order, step_tally& tally) {
  step_notes notes;
  bool frozen = false;
  bool locked = false;
  cgroup_lock held;
  freeze_state state;
  const sigset_t held_back = held_back_signals();
  sigset_t before;
  if (!target.holds_self) {
    // Looked at before the window, so that empty cgroups, however many, do
    // not hold it open.
    if (survey_subtree(target.dir, target.survey) != 0) {
      out_of_memory(sizeof(ino_t));
    }
    const bool frozen_from_above = frozen_above(target.dir) == 1;
    if (const int error = lock(target.dir, held); error != 0) {
      notes.add({note_kind::lock_failed, 0, -error, 0});
    } else {
      locked = true;
      sigprocmask(SIG_BLOCK, &held_back, &before);
      const int error_freezing = freeze(target.dir, state, k_freeze_timeout_ms, frozen_from_above);
      if (state.wrote) {
        enter_window(target.dir, state);
      }
      frozen = error_freezing == 0 && state.completed;
      if (state.frozen_before && order.signal != SIGKILL && !target.warned_frozen_before) {
        target.warned_frozen_before = true;
        notes.add({note_kind::frozen_before, 0, 0, 0});
      }
    }
  }
  long reached = send_round(target, order, notes, tally, true, frozen ? &target.survey : nullptr);
  if (frozen && !still_frozen(target.dir, state)) {
    frozen = false;
  }
  if (!frozen) {
    for (int round = 1; round < k_unfrozen_rounds && reached > 0 && !notes.out_of_memory; ++round) {
      reached = send_round(target, order, notes, tally, false);
    }
  }
  if (locked) {
    if (state.wrote) {
      if (target.dir.fd.get() < 0) {
        reopen(target.dir);
      }
      if (const int error = thaw(target.dir, state); error != 0) {
        notes.add({note_kind::thaw_failed, 0, -error, 0});
        ++tally.attempts;
        ++tally.failures;
      }
    }
    leave_window();
    // Before the signals held back take effect, so that none leaves the lock's file behind.
    unlock(held);
    sigprocmask(SIG_SETMASK, &before, nullptr);
  }
  print_notes(target, order, notes);
  if (!frozen) {
    warn_unfrozen(target);
  }
}

// The directory of a cgroup whose descriptor is not kept (to spare one for
// the others): opened again by its path for one call, and closed after it.
class opened_for_now {
 public:
  explicit opened_for_now(cgroup_dir& dir) : dir_(dir), reopened_(dir.fd.get() < 0) {
    error_ = reopened_ ? reopen(dir) : 0;
  }
  opened_for_now(const opened_for_now&) = delete;
  opened_for_now& operator=(const opened_for_now&) = delete;
  ~opened_for_now() {
    if (reopened_) {
      dir_.fd.reset();
    }
  }
  // 0, -ENOENT when the cgroup is gone, or another negative error number.
  int error() const { return error_; }

 private:
  cgroup_dir& dir_;
  bool reopened_;
  int error_ = 0;
};

}  // namespace

pid_log& signalled_in_step(size_t step) {
  return record_of(step).signalled;
}

int reopen(cgroup_dir& dir) {
  unique_fd directory{open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.get() < 0) {
    return errno == ENOTDIR ? -ENOENT : -errno;
  }
  struct stat status {};
  if (fstat(directory.get(), &status) != 0) {
    return -errno;
  }
  // Another directory by that name now: the cgroup meant is gone.
  if (status.st_dev != dir.device || status.st_ino != dir.inode) {
    return -ENOENT;
  }
  dir.fd = std::move(directory);
  return 0;
}

step_tally run_follow_up(const signal_request& request, cgroup_target& target, size_t step, int32_t signal,
                         const siginfo_t& every_step) {
  siginfo_t info = every_step;
  info.si_signo = signal;
  step_tally tally;
  run_step(target, {&request, signal, &info, true, &signalled_in_step(step), step}, tally);
  return tally;
}

void run_step(cgroup_target& target, const step_order& order, step_tally& tally) {
  const signal_request& request = *order.request;
  const opened_for_now open{target.dir};
  if (open.error() == -ENOENT) {
    tally.gone = true;
    return;
  }
  if (open.error() != 0) {
    report::cgroup_unopened(target.target, open.error());
    ++tally.attempts;
    ++tally.failures;
    return;
  }
  // Nothing is sent, or nothing can stop a fork: no cgroup file is written.
  if (request.pids_only || order.signal == 0) {
    step_notes notes;
    send_round(target, order, notes, tally, true);
    print_notes(target, order, notes);
    return;
  }
  if (order.signal == SIGKILL && !target.holds_self &&
      kill_step(target, order, record_of(order.step), tally)) {
    return;
  }
  frozen_step(target, order, tally);
}

void send_to_members(cgroup_target& target, const step_order& order, const pid_t* pids, size_t count,
                     step_tally& tally) {
  step_notes notes;
  send_to_listed(target, order, pids, count, notes, tally, true);
  print_notes(target, order, notes);
}

long remaining_members(cgroup_target& target, list<pid_t>* into) {
  const opened_for_now open{target.dir};
  if (open.error() != 0) {
    return open.error() == -ENOENT ? 0 : -1;
  }
  cgroup_members members;
  if (read_members(target.dir, members) != 0) {
    return -1;
  }
  const pid_t self = getpid();
  long count = 0;
  for (const pid_t pid : members.pids) {
    if (pid == self) {
      continue;
    }
    ++count;
    if (into != nullptr && pid != 0 && into->try_push_back(pid) != 0) {
      out_of_memory(sizeof(pid_t));
    }
  }
  return count;
}

int still_populated(cgroup_target& target) {
  if (target.holds_self) {
    const long left = remaining_members(target);
    return left < 0 ? -EAGAIN : left > 0 ? 1 : 0;
  }
  const opened_for_now open{target.dir};
  if (open.error() != 0) {
    return open.error() == -ENOENT ? 0 : open.error();
  }
  unique_fd events;
  const int opened = open_events(target.dir, events);
  if (opened != 0) {
    return opened == -ENOENT ? 0 : opened;
  }
  const int populated = read_populated(events.get());
  return populated == -ENODEV ? 0 : populated;
}

bool later_steps_reach(const signal_request& request, const cgroup_target& target) {
  for (const follow_up& f : request.follow_ups) {
    if (f.signal == SIGKILL && !target.holds_self && target.dir.fd.get() >= 0 &&
        faccessat(target.dir.fd.get(), "cgroup.kill", W_OK, AT_EACCESS) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace sigpost::process::cgroup
