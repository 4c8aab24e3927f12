// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// This system library's header lacks C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "process/cgroup/step.h"
#include "process/proc_files.h"

namespace sigpost::process::cgroup {
namespace {

constexpr int k_unfrozen_rounds = 10;

// What a step would have printed, kept until the cgroup is thawed.
enum class note_kind { sending, send_failed, unseen, open_failed, members_unread, lock_failed, handler_unread };

struct note {
  note_kind kind;
  int32_t pid;
  int error;
};

using note_list = member_list<note>;

// The cgroup being frozen, so that an exit from inside the window (out of
// memory, say) still thaws it.
const cgroup_dir* g_frozen = nullptr;
freeze_state g_frozen_state;

void thaw_at_exit() {
  if (g_frozen != nullptr) {
    thaw(*g_frozen, g_frozen_state);
    g_frozen = nullptr;
  }
}

// The signals that would end or stop this program inside the window, held
// back until the thaw; one that came meanwhile takes effect then.
sigset_t held_back_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaddset(&set, signo);
  }
  return set;
}

bool in_log(const pid_log& log, pid_t pid) {
  for (const pid_t logged : log) {
    if (logged == pid) {
      return true;
    }
  }
  return false;
}

// As catches_signal: whether the member's status file shows a handler.
int member_catches(pid_t pid, int32_t signal) {
  const process_path entry{k_proc_root, pid};
  return catches_signal(AT_FDCWD, entry.text, signal);
}

// Sends to one member; notes what is to be printed.
void send_to_member(const cgroup_target& target, const step_order& order, pid_t pid, note_list& notes,
                    step_tally& tally) {
  const signal_request& request = *order.request;
  const int opened = pidfd_open(pid, 0);
  if (opened < 0) {
    // Ended before its send: it has done what the stop asks.
    if (errno == ESRCH) {
      ++tally.attempts;
      return;
    }
    notes.push_back({note_kind::open_failed, pid, errno});
    ++tally.attempts;
    ++tally.failures;
    return;
  }
  const unique_fd pidfd{opened};
  // Its number may have passed to a process outside since the read.
  const int member = is_member(target.dir, pidfd.get(), pid);
  if (member == -ESRCH) {
    ++tally.attempts;
    return;
  }
  if (member <= 0) {
    return;
  }
  if (request.require_handler && !order.follow_up) {
    const int caught = member_catches(pid, order.signal);
    if (caught == 0) {
      ++tally.spared;
      return;
    }
    if (caught < 0) {
      ++tally.attempts;
      if (caught != -ENOENT) {
        notes.push_back({note_kind::handler_unread, pid, -caught});
        ++tally.failures;
      }
      return;
    }
  }
  if (request.verbose) {
    notes.push_back({note_kind::sending, pid, 0});
  }
  order.signalled->push_back(pid_t{pid});
  ++tally.attempts;
  if (request.pids_only) {
    return;
  }
  siginfo_t info{};
  if (order.info != nullptr) {
    info = *order.info;
    info.si_signo = order.signal;
  }
  if (pidfd_send_signal(pidfd.get(), order.signal, order.info != nullptr ? &info : nullptr, 0) != 0 &&
      errno != ESRCH) {
    notes.push_back({note_kind::send_failed, pid, errno});
    ++tally.failures;
  }
}

// Sends to the members listed, pids[0..count), not yet signalled in this
// step; returns how many it reached.
long send_to_listed(cgroup_target& target, const step_order& order, const pid_t* pids, size_t count,
                    note_list& notes, step_tally& tally, bool count_members) {
  const pid_t self = getpid();
  long reached = 0;
  bool unseen_noted = false;
  for (size_t i = 0; i < count; ++i) {
    const pid_t pid = pids[i];
    if (pid == self || (pid != 0 && in_log(*order.signalled, pid))) {
      continue;
    }
    if (count_members) {
      ++tally.members;
    }
    ++reached;
    // Outside this PID namespace: its number here is 0, one's own process group.
    if (pid == 0) {
      if (!order.request->pids_only) {
        ++tally.attempts;
        ++tally.failures;
        if (!unseen_noted) {
          notes.push_back({note_kind::unseen, 0, 0});
          unseen_noted = true;
        }
      }
      continue;
    }
    if (order.request->pids_only) {
      if (order.request->require_handler) {
        if (member_catches(pid, order.signal) <= 0) {
          ++tally.spared;
          continue;
        }
      }
      notes.push_back({note_kind::sending, pid, 0});
      order.signalled->push_back(pid_t{pid});
      ++tally.attempts;
      continue;
    }
    send_to_member(target, order, pid, notes, tally);
  }
  return reached;
}

// Reads the members and sends to those not yet signalled in this step;
// returns how many it reached, or -1 when the members could not be read.
long send_round(cgroup_target& target, const step_order& order, note_list& notes, step_tally& tally,
                bool count_members) {
  cgroup_members members;
  if (const int error = read_members(target.dir, members); error != 0) {
    notes.push_back({note_kind::members_unread, 0, -error});
    return -1;
  }
  return send_to_listed(target, order, members.pids.data(), members.pids.size(), notes, tally, count_members);
}

void print_notes(const cgroup_target& target, const step_order& order, const note_list& notes) {
  const signal_request& request = *order.request;
  for (const note& n : notes) {
    switch (n.kind) {
      case note_kind::sending:
        if (request.pids_only) {
          if (request.verbose) {
            printf(tr("sending signal %d to pid %d\n"), order.signal, n.pid);
          }
          printf("%ld\n", static_cast<long>(n.pid));
        } else if (order.follow_up) {
          printf(tr("timeout, sending signal %d to pid %d\n"), order.signal, n.pid);
        } else {
          printf(tr("sending signal %d to pid %d\n"), order.signal, n.pid);
        }
        break;
      case note_kind::send_failed:
        errno = n.error;
        warn_after_output(tr("sending signal to %s failed"), target.target);
        break;
      case note_kind::open_failed:
        errno = n.error;
        warn_after_output(tr("pidfd_open() failed: %d"), n.pid);
        break;
      case note_kind::unseen:
        warnx_after_output(tr("cgroup %s: a member outside this PID namespace cannot be signalled"), target.target);
        break;
      case note_kind::members_unread:
        errno = n.error;
        warn_after_output(tr("cannot read the members of cgroup %s"), target.target);
        break;
      case note_kind::lock_failed:
        errno = n.error;
        warn_after_output(tr("cannot lock cgroup %s"), target.target);
        break;
      case note_kind::handler_unread:
        errno = n.error;
        warn_after_output(tr("cannot tell whether %s handles signal %d"), target.target, order.signal);
        break;
    }
  }
}

void warn_unfrozen(cgroup_target& target) {
  if (!target.warned_unfrozen) {
    target.warned_unfrozen = true;
    warnx_after_output(tr("cgroup %s cannot be frozen: members forked during the stop may escape"), target.target);
  }
}

}  // namespace

pid_log& signalled_in_step(size_t step) {
  // For the whole run, as the steps are, and released with it: made on first
  // use, with nothing to construct or destroy for a run without -C.
  static member_list<pid_log>* logs = nullptr;
  if (logs == nullptr) {
    void* place = malloc(sizeof *logs);
    if (place == nullptr) {
      err_after_output(EXIT_FAILURE, "cannot allocate %zu bytes", sizeof *logs);
    }
    logs = new (place) member_list<pid_log>();
  }
  while (logs->size() <= step) {
    logs->push_back(pid_log{});
  }
  return (*logs)[step];
}

step_tally run_follow_up(const signal_request& request, cgroup_target& target, size_t step, int32_t signal,
                         const siginfo_t& every_step) {
  siginfo_t info = every_step;
  info.si_signo = signal;
  step_tally tally;
  run_step(target, {&request, signal, &info, true, &signalled_in_step(step)}, tally);
  return tally;
}

void run_step(cgroup_target& target, const step_order& order, step_tally& tally) {
  const signal_request& request = *order.request;
  note_list notes;
  // Nothing is sent, or nothing can stop a fork: no cgroup file is written.
  if (request.pids_only || order.signal == 0) {
    send_round(target, order, notes, tally, true);
    print_notes(target, order, notes);
    return;
  }
  if (order.signal == SIGKILL && !target.holds_self && write_kill(target.dir) == 0) {
    if (request.verbose) {
      printf(order.follow_up ? tr("timeout, sending signal 9 to cgroup %s\n") : tr("sending signal 9 to cgroup %s\n"),
             target.target);
    }
    ++tally.attempts;
    ++tally.members;
    return;
  }

  bool frozen = false;
  bool locked = false;
  cgroup_lock held;
  freeze_state state;
  sigset_t held_back = held_back_signals();
  sigset_t before;
  if (!target.holds_self) {
    if (const int error = lock(target.dir, held); error != 0) {
      notes.push_back({note_kind::lock_failed, 0, -error});
    } else {
      locked = true;
      static bool registered = false;
      if (!registered) {
        registered = atexit(thaw_at_exit) == 0;
      }
      sigprocmask(SIG_BLOCK, &held_back, &before);
      g_frozen = &target.dir;
      const int error_freezing = freeze(target.dir, state);
      g_frozen_state = state;
      frozen = error_freezing == 0 && state.completed;
      if (error_freezing != 0 && !state.was_frozen) {
        // Nothing was written, or what was is put back below.
      }
    }
  }
  long reached = send_round(target, order, notes, tally, true);
  if (!frozen) {
    for (int round = 1; round < k_unfrozen_rounds && reached > 0; ++round) {
      reached = send_round(target, order, notes, tally, false);
    }
  }
  if (locked) {
    thaw(target.dir, state);
    g_frozen = nullptr;
    unlock(held);
    sigprocmask(SIG_SETMASK, &before, nullptr);
  }
  print_notes(target, order, notes);
  if (!frozen) {
    warn_unfrozen(target);
  }
}

void send_to_members(cgroup_target& target, const step_order& order, const pid_t* pids, size_t count,
                     step_tally& tally) {
  note_list notes;
  send_to_listed(target, order, pids, count, notes, tally, true);
  print_notes(target, order, notes);
}

long remaining_members(cgroup_target& target, pid_log* into) {
  cgroup_members members;
  if (read_members(target.dir, members) != 0) {
    return -1;
  }
  const pid_t self = getpid();
  long count = 0;
  for (size_t i = 0; i < members.pids.size(); ++i) {
    if (members.pids[i] != self) {
      ++count;
      if (into != nullptr) {
        into->push_back(pid_t{members.pids[i]});
      }
    }
  }
  return count;
}

}  // namespace sigpost::process::cgroup
