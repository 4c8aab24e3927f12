// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "process/held_back.h"
#include "process/pid_set.h"
#include "process/tree/hold.h"
#include "process/tree/proc_reads.h"
#include "process/tree/walk.h"

namespace sigpost::process::tree {
namespace {

// How long a hold waits for the members it stopped to show stopped. One that
// never does (asleep in the kernel, a parent waiting for its vfork child)
// cannot fork meanwhile either; the sends go ahead once this has passed.
constexpr long k_settle_ms = 1000;
// The pause between two passes that found nothing new: the members still
// to stop need the processor more than the next read does.
constexpr long k_first_pause_ns = 50'000;
constexpr long k_longest_pause_ns = 2'000'000;
// Beyond any real chain of parents: a guard against a loop read in passing.
constexpr int k_ancestor_depth = 4096;

// The tree held by this run, so that an exit from inside the window (out of
// memory, say) still continues what it stopped.
process_tree* g_held = nullptr;

bool gone(int error) {
  return error == -ESRCH || error == -ENOENT;
}

// SIGCONT to every member this step stopped and has not continued; with
// unsignalled_only, to those of them the step's signal did not reach.
void continue_held(process_tree& t, step_tally* tally, bool unsignalled_only = false) {
  for (size_t i = 0; i < t.members.size(); ++i) {
    member& m = t.members[i];
    if (m.held && !m.continued && !(unsignalled_only && m.signalled)) {
      m.continued = true;
      if (send(t, i, SIGCONT, nullptr) == 0 && tally != nullptr) {
        ++tally->continued;
      }
    }
  }
}

void continue_in_emergency() {
  if (g_held != nullptr) {
    process_tree& t = *g_held;
    g_held = nullptr;
    continue_held(t, nullptr);
  }
}

void enter_window(process_tree& t) {
  g_held = &t;
  set_release_on_exit(continue_in_emergency);
}

void leave_window() {
  g_held = nullptr;
  set_release_on_exit(nullptr);
}

// This program's ancestors, by number, up to the first process of its PID
// namespace: while it runs they are alive, so their numbers are theirs.
void read_ancestors(const process_tree& t, pid_set& into) {
  int32_t pid = getppid();
  for (int depth = 0; pid > 0 && depth < k_ancestor_depth; ++depth) {
    if (into.insert(pid) < 0) {
      out_of_memory(sizeof(pid_t));
    }
    const process_path entry{t.proc_root, pid};
    stat_fields fields;
    if (read_stat_fields(AT_FDCWD, entry.text, fields) != 0) {
      break;
    }
    pid = fields.ppid;
  }
}

struct hold_context {
  process_tree& tree;
  const step_order& order;
  notes& out;
  step_tally& tally;
  const pid_set& ancestors;
  size_t taken_in_pass = 0;
};

// Decides whether this step stops member i, whose state (read before
// anything was sent to it in this step) is state, and stops it.
void stop_member(hold_context& c, size_t i, char state) {
  process_tree& t = c.tree;
  member& m = t.members[i];
  m.looked_at = true;
  if (c.ancestors.contains(m.pid)) {
    m.ancestor = true;
    if (!t.noted_inside) {
      t.noted_inside = true;
      c.out.add({note_kind::inside_tree, m.pid, 0, m.target});
    }
    return;
  }
  // Stopped by another: it stays so, and acts on the signal once continued.
  if (state == 'T') {
    // KILL ends it, stopped or not; CONT continues it.
    if (!m.left_stopped && !m.noted_stopped_before && c.order.signal != SIGCONT && c.order.signal != SIGKILL) {
      m.noted_stopped_before = true;
      c.out.add({note_kind::stopped_before, m.pid, 0, m.target});
    }
    return;
  }
  const int sent = send(t, i, SIGSTOP, nullptr);
  if (sent == 0) {
    t.members[i].held = true;
    ++c.tally.stopped;
  } else if (sent == -EPERM && !t.members[i].noted_cannot_stop) {
    t.members[i].noted_cannot_stop = true;
    c.out.add({note_kind::cannot_stop, t.members[i].pid, 0, t.members[i].target});
  }
}

void stop_taken(void* context, size_t place, char state) {
  auto& c = *static_cast<hold_context*>(context);
  ++c.taken_in_pass;
  stop_member(c, place, state);
}

// A member of an earlier step: its state read now, while the number is its own.
void look_at(hold_context& c, size_t i) {
  const process_path entry{c.tree.proc_root, c.tree.members[i].pid};
  stat_fields fields;
  const int read = read_stat_fields(AT_FDCWD, entry.text, fields);
  if (!alive(c.tree, i)) {
    return;
  }
  stop_member(c, i, read == 0 ? fields.state : '\0');
}

void note_unread(hold_context& c, size_t i, int error) {
  member& m = c.tree.members[i];
  if (!m.noted_unread && alive(c.tree, i)) {
    m.noted_unread = true;
    c.out.add({note_kind::children_unread, m.pid, -error, m.target});
  }
}

// Passes over the whole tree until it is closed, or the members that would
// not show stopped have had their time.
void hold(hold_context& c) {
  process_tree& t = c.tree;
  const int64_t deadline = now_ns() + k_settle_ms * 1'000'000;
  long pause_ns = k_first_pause_ns;
  for (;;) {
    ++c.tally.passes;
    c.taken_in_pass = 0;
    bool settled = true;
    // Grows in the pass: a member taken is stopped at once, and read in turn.
    for (size_t i = 0; i < t.members.size(); ++i) {
      if (t.members[i].ended) {
        continue;
      }
      if (!t.members[i].looked_at) {
        look_at(c, i);
        if (t.members[i].ended) {
          continue;
        }
      }
      const bool check = t.members[i].held && !t.members[i].seen_stopped;
      bool all_stopped = true;
      const int error = take_children(t, i, check ? &all_stopped : nullptr, stop_taken, &c);
      if (error != 0 && !gone(error)) {
        note_unread(c, i, error);
      }
      // A children file that cannot be read is noted: reading it again would
      // not close the tree either.
      if (check) {
        if (all_stopped) {
          t.members[i].seen_stopped = true;
        } else if (alive(t, i)) {
          settled = false;
        }
      }
    }
    if (c.taken_in_pass == 0 && settled) {
      return;
    }
    if (now_ns() >= deadline) {
      c.tally.closed = false;
      return;
    }
    if (c.taken_in_pass == 0) {
      const timespec pause{0, pause_ns};
      nanosleep(&pause, nullptr);
      pause_ns = pause_ns * 2 < k_longest_pause_ns ? pause_ns * 2 : k_longest_pause_ns;
    }
  }
}

// The step's signal to every live member.
void send_all(process_tree& t, const step_order& order, notes& out, step_tally& tally) {
  for (size_t i = 0; i < t.members.size(); ++i) {
    if (t.members[i].ended) {
      continue;
    }
    if (order.require_handler) {
      const process_path entry{t.proc_root, t.members[i].pid};
      const int caught = catches_signal(AT_FDCWD, entry.text, order.signal);
      if (!alive(t, i)) {
        continue;
      }
      if (caught == 0) {
        ++tally.spared;
        out.add({note_kind::spared, t.members[i].pid, 0, t.members[i].target});
        continue;
      }
      if (caught < 0) {
        ++tally.failed;
        out.add({note_kind::handler_unread, t.members[i].pid, -caught, t.members[i].target});
        continue;
      }
    }
    ++tally.members;
    const int sent = send(t, i, order.signal, order.info);
    member& m = t.members[i];
    if (sent == 0) {
      m.signalled = true;
      ++tally.sent;
      out.add({note_kind::sent, m.pid, 0, m.target});
      if (order.signal == SIGCONT) {
        m.left_stopped = false;
        if (m.held && !m.continued) {
          m.continued = true;
          ++tally.continued;
        }
      }
    } else if (sent != -ESRCH) {
      ++tally.failed;
      out.add({note_kind::send_failed, m.pid, -sent, m.target});
    }
  }
}

void begin_step(process_tree& t) {
  if (t.self == 0) {
    t.self = getpid();
  }
  for (member& m : t.members) {
    m.looked_at = m.held = m.seen_stopped = m.continued = m.signalled = m.ancestor = m.noted_unread = false;
  }
}

// Whether the signal is one that SIGCONT would discard while pending.
bool stops_on_arrival(int32_t signal) {
  return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

}  // namespace

void run_step(process_tree& t, const step_order& order, notes& out, step_tally& tally) {
  begin_step(t);
  if (order.signal == 0) {
    walk(t, 0, out);
    send_all(t, order, out, tally);
    return;
  }
  pid_set ancestors;
  read_ancestors(t, ancestors);
  const sigset_t held_back = held_back_signals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &held_back, &before);
  enter_window(t);
  hold_context c{t, order, out, tally, ancestors};
  hold(c);
  if (stops_on_arrival(order.signal)) {
    continue_held(t, &tally);
    send_all(t, order, out, tally);
  } else {
    send_all(t, order, out, tally);
    if (order.signal == SIGSTOP) {
      for (member& m : t.members) {
        m.left_stopped = m.left_stopped || m.held || m.signalled;
      }
    } else if (order.signal == SIGKILL) {
      // A member this step stopped and could not end is not left stopped.
      continue_held(t, &tally, true);
    } else {
      continue_held(t, &tally);
    }
  }
  leave_window();
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace sigpost::process::tree
