// SPDX-License-Identifier: GPL-2.0-or-later
#include "process/tree/tree_member.h"


#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/object.h"
#include "base/report.h"
#include "base/shown.h"

namespace sigpost::process::tree {
namespace {

// A member of the schedule, not of the tree.
using scheduled = process::member;

// The state behind one scheduled tree. Tree and request are borrowed: destroy releases this object
// alone, so both must outlive the schedule's member. The two counters add up over the later steps
// until count hands them on.
struct tree_member {
  process_tree* tree;
  const signal_request* request;
  tree_policy policy;
  int later_attempts = 0;
  int later_failures = 0;
};

// The cast holds because add_tree_member pairs k_tree_kind with a tree_member as self.
tree_member& self_of(scheduled& m) {
  return *static_cast<tree_member*>(m.self);
}

const tree_member& self_of(const scheduled& m) {
  return *static_cast<const tree_member*>(m.self);
}

int look(schedule& set, scheduled& m) {
  if (all_ended(*self_of(m).tree)) {
    schedule_end(set, m);
  }
  return 0;
}

// Never held: nothing to wake it.
void on_event(schedule&, scheduled&) {}

report::stop send_step(schedule& set, scheduled& m, const step_signal& step) {
  tree_member& t = self_of(m);
  notes noted;
  step_tally tally;
  // The first step passes require_handler where false stands here, so a later signal is not
  // limited to members that catch it.
  run_step(*t.tree, {step.signal, step.info, false}, noted, tally);
  const step_count count = print_notes(*t.request, step.signal, true, noted, tally);
  // Failures count under both policies, attempts under sequential alone: a step with 3 attempts
  // and 1 failure adds 3 and 1 there, but 0 and 1 when waited.
  t.later_failures += count.failures;
  if (t.policy == tree_policy::sequential) {
    t.later_attempts += count.attempts;
  }
  if (all_ended(*t.tree)) {
    schedule_end(set, m);
  }
  return {};
}

// Returns one true for the whole tree, however many pids it prints; a tree found empty at this
// last look is ended instead.
bool report_survivor(schedule& set, scheduled& m) {
  list<int32_t> left;
  if (survivors(*self_of(m).tree, &left) == 0) {
    schedule_end(set, m);
    return false;
  }
  for (const int32_t pid : left) {
    report::still_running(pid);
  }
  return true;
}

// Adds to the outcome rather than setting it, so totals already there are kept.
void count(const scheduled& m, schedule_outcome& outcome) {
  outcome.attempts += self_of(m).later_attempts;
  outcome.failures += self_of(m).later_failures;
}

void destroy(void* self) {
  release_object(static_cast<tree_member*>(self));
}

constexpr member_kind k_tree_kind{look, on_event, send_step, report_survivor, count, destroy};

}  // namespace

void add_tree_member(schedule& set, const signal_request& request, process_tree& t, tree_policy policy) {
  scheduled& m = schedule_add(set, &k_tree_kind, make_object<tree_member>(&t, &request, policy));
  if (!all_ended(t)) {
    schedule_let_go(set, m);
  }
}

// A failed send adds only a failure, as tally.members is taken to include it; an unread handler
// adds an attempt as well. With 4 members, one of each gives 5 attempts and 2 failures.
step_count print_notes(const signal_request& request, int32_t signal, bool follow_up, const notes& noted,
                       const step_tally& tally) {
  step_count count;
  count.attempts = static_cast<int>(tally.members);
  for (const note& n : noted.added) {
    // Notes hold positive error numbers, as walk stores them; the reports take them negative.
    const int error = -n.error;
    switch (n.kind) {
      case note_kind::sent:
        if (request.verbose) {
          if (follow_up) {
            report::sending_later(signal, n.pid);
          } else {
            report::sending(signal, n.pid);
          }
        }
        break;
      case note_kind::send_failed:
        warn_error(error, tr("sending signal to pid %d in the tree of %s failed"), n.pid, shown(n.target).c_str());
        ++count.failures;
        break;
      case note_kind::stopped_before:
        warn_error(0, tr("pid %d was stopped before this run: it acts on the signal once continued"), n.pid);
        break;
      case note_kind::cannot_stop:
        warn_error(0, tr("pid %d cannot be stopped: processes it starts may escape"), n.pid);
        break;
      case note_kind::inside_tree:
        warn_error(0, tr("sigpost runs inside the tree of %s"), shown(n.target).c_str());
        break;
      case note_kind::children_unread:
        warn_error(error, tr("cannot read the children of pid %d"), n.pid);
        break;
      // Silent here: first_step prints one line for the tree if nothing was attempted.
      case note_kind::spared:
        break;
      case note_kind::handler_unread:
        report::handler_unknown(n.target, signal, error);
        ++count.attempts;
        ++count.failures;
        break;
    }
  }
  return count;
}

}  // namespace sigpost::process::tree
