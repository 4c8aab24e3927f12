// SPDX-License-Identifier: GPL-2.0-or-later
// --tree: each target, a number or each match of a name, is the root of a
// tree. The run keeps one tree for all of them, so that a root below another
// is one member. With --wait the roots are gathered, the first signal goes to
// the whole tree once every target is in, and the tree joins the schedule;
// without it each root is stopped in turn through all its steps, and is done
// with before the next.
#include <cstdio>
#include <fcntl.h>

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/object.h"
#include "base/report.h"
#include "base/shown.h"
#include "process/proc_files.h"
#include "process/process.h"
#include "process/send.h"
#include "process/tree/tree_member.h"
#include "process/tree/walk.h"

namespace sigpost::process {
namespace {

struct tree_run {
  tree::process_tree tree;
  delivery_tally tally;
};

// The run's tree: made on first use, with nothing to construct for a run
// without --tree, and released with the run.
tree_run& the_run() {
  static tree_run* run = nullptr;
  if (run == nullptr) {
    run = make_object<tree_run>();
  }
  return *run;
}

void add(delivery_tally& into, const delivery_tally& more) {
  into.attempts += more.attempts;
  into.failures += more.failures;
}

void say_none_handles(const char* target, int32_t signal) {
  warn_error(0, tr("no process in the tree of %s handles signal %d"), shown(target).c_str(), signal);
}

// -p: the members from place from on, as the walk found them, each a line.
delivery_tally list_members(const signal_request& request, tree::process_tree& t, size_t from) {
  tree::notes noted;
  tree::walk(t, from, noted);
  delivery_tally tally;
  bool spared = false;
  for (size_t i = from; i < t.members.size(); ++i) {
    if (t.members[i].ended) {
      continue;
    }
    // With -H, those that catch the signal alone, as a list by name gives them.
    if (request.require_handler) {
      const process_path entry{t.proc_root, t.members[i].pid};
      if (catches_signal(AT_FDCWD, entry.text, request.signal) <= 0) {
        spared = true;
        continue;
      }
    }
    if (request.verbose) {
      report::sending(request.signal, t.members[i].pid);
    }
    printf("%ld\n", static_cast<long>(t.members[i].pid));
    ++tally.attempts;
  }
  tree::print_notes(request, request.signal, false, noted, tree::step_tally{});
  if (tally.attempts == 0 && spared) {
    say_none_handles(t.members[from].target, request.signal);
    return {1, 1, {}};
  }
  return tally;
}

// The first signal to what t holds from place from on (the whole tree, with
// --wait), as a send of the run would carry it.
delivery_tally first_step(const signal_request& request, tree::process_tree& t, size_t from, const char* target) {
  if (request.pids_only) {
    return list_members(request, t, from);
  }
  siginfo_t info{};
  const siginfo_t* carried = first_signal_info(request, info);
  tree::notes noted;
  tree::step_tally tally;
  tree::run_step(t, {request.signal, carried, request.require_handler}, noted, tally);
  const tree::step_count count = tree::print_notes(request, request.signal, false, noted, tally);
  if (request.require_handler && count.attempts == 0 && tally.spared > 0) {
    say_none_handles(target, request.signal);
    return {1, 1, {}};
  }
  return {count.attempts, count.failures, {}};
}

}  // namespace

send_result hand_tree_root(const signal_request& request, process_ref&& ref, schedule* waiting, report::stop& stop) {
  tree_run& run = the_run();
  const size_t from = run.tree.members.size();
  switch (tree::add_root(run.tree, std::move(ref), request.target)) {
    case tree::root_added::added:
      break;
    case tree::root_added::member_already:
    case tree::root_added::self:
      return send_result::handed_over;
    case tree::root_added::ended:
      report::send_failed(request.target, -ESRCH);
      add(run.tally, {1, 1, {}});
      return send_result::handed_over;
  }
  if (waiting != nullptr) {
    return send_result::handed_over;
  }
  // One root at a time: its first signal, its steps, and then it is done with.
  delivery_tally tally = first_step(request, run.tree, from, request.target);
  if (!request.pids_only && !request.follow_ups.empty()) {
    schedule alone;
    schedule_start(alone, request);
    tree::add_tree_member(alone, request, run.tree, tree::tree_policy::sequential);
    const schedule_outcome outcome = schedule_run(alone, request.follow_ups, false, 0);
    add(tally, {outcome.attempts, outcome.failures, {}});
    stop = outcome.stop;
  }
  tree::retire_all(run.tree);
  add(run.tally, tally);
  return stop.kind == report::stop_kind::none ? send_result::handed_over : send_result::stopped;
}

delivery_tally finish_trees(const signal_request& request, schedule* waiting) {
  tree_run& run = the_run();
  if (waiting != nullptr && !run.tree.members.empty()) {
    add(run.tally, first_step(request, run.tree, 0, run.tree.members[0].target));
    schedule_start(*waiting, request);
    tree::add_tree_member(*waiting, request, run.tree);
  }
  return run.tally;
}

}  // namespace sigpost::process
