// SPDX-License-Identifier: GPL-2.0-or-later
// One path for every delivery to a process, following the plan the command
// line makes. A process found by name is signalled through a process
// descriptor, and only once a second read of its stat file, made while the
// descriptor is open, shows the process the scan saw: its number may have
// passed to another in between. With --require-handler the status file is
// read once the descriptor is open. The verbose line of a process found by
// name comes once those checks have passed, for a send that goes; that of a
// number typed before its send, which may still fail.
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "base/report.h"
#include "process/delivery.h"
#include "process/group/group_member.h"
#include "process/process.h"
#include "process/process_member.h"
#include "process/send.h"

namespace sigpost::process {
namespace {

// What the run's options make of every delivery to a process.
struct send_plan {
  bool print_only;       // -p: the number is printed, nothing sent
  bool handler_first;    // -H: the status file decides first
  bool waited;           // --wait: every process signalled joins the schedule
  bool stepped_alone;    // --timeout without --wait: one process at a time, and a failure stops the run
  bool number_as_typed;  // a number typed goes to the system as it is, with no descriptor
  // With no descriptor to be had, or no call to send through one: the number
  // as it was found, checked as far as it could be.
  bool number_fallback;
};

send_plan plan_for(const signal_request& request, bool waited) {
  send_plan plan{};
  plan.print_only = request.pids_only;
  plan.handler_first = request.require_handler;
  plan.waited = waited;
  plan.stepped_alone = !waited && request.follow_ups_set;
  plan.number_as_typed = !waited && !request.follow_ups_set && !request.require_handler;
  plan.number_fallback = !waited && !request.follow_ups_set;
  return plan;
}

// Where the stat files of a process are read again: the directory it was
// found in, or the system's for a number typed.
const char* root_of(const proc_entry* entry) {
  return entry != nullptr ? entry->root : k_proc_root;
}

void print_pid(const signal_request& request) {
  printf("%ld\n", static_cast<long>(request.pid));
}

// Sends to request.pid with the plain or the queueing call; warns on failure.
send_result send_as_typed(const signal_request& request) {
  const int sent = send_to_number(request.pid, request.signal, request.queue_set ? by_number::queued : by_number::plain,
                                  request.queue_value);
  if (sent != 0) {
    report::send_failed(request.target, sent);
    return send_result::failed;
  }
  return send_result::sent;
}

// A process that ended before the send, or whose number passed to another.
send_result report_gone(const signal_request& request, const send_plan& plan, report::stop& stop) {
  // Nothing to wait for when nothing was to be sent.
  if (plan.waited && plan.print_only) {
    return plan.handler_first ? send_result::passed_over : send_result::sent;
  }
  if (plan.stepped_alone) {
    stop = {report::stop_kind::pidfd_open, -ESRCH, request.pid};
    return send_result::stopped;
  }
  report::send_failed(request.target, -ESRCH);
  return send_result::failed;
}

// The handler check of a process found by name (at entry) or typed by number;
// a number passed is announced, a process found by name is left to the caller.
handler_verdict check_target_handler(const signal_request& request, const proc_entry* entry, int pidfd) {
  return entry == nullptr ? check_number_handler(request, pidfd)
                          : check_handler(request, entry->directory_fd, entry->name, true);
}

// What a verdict other than catches makes of the delivery.
send_result refused_by(handler_verdict verdict) {
  return verdict == handler_verdict::passed_over ? send_result::passed_over : send_result::failed;
}

// No descriptor could be opened (error is pidfd_open's).
send_result without_descriptor(const signal_request& request, const send_plan& plan, const proc_entry* entry,
                               int error, report::stop& stop) {
  if (error == -ESRCH) {
    return report_gone(request, plan, stop);
  }
  if (plan.stepped_alone) {
    stop = {report::stop_kind::pidfd_open, error, request.pid};
    return send_result::stopped;
  }
  if (!plan.number_fallback) {
    report::pidfd_open_failed(request.pid, error);
    return send_result::failed;
  }
  // No descriptor to be had (an old kernel, a sandbox, no descriptor left):
  // the number is signalled as it was found.
  if (entry != nullptr && (error == -EMFILE || error == -ENFILE)) {
    warn_unchecked_send();
  }
  if (plan.handler_first) {
    if (const handler_verdict verdict = check_target_handler(request, entry, -1);
        verdict != handler_verdict::catches) {
      return refused_by(verdict);
    }
  }
  if (entry != nullptr) {
    announce_send(request);
  }
  return send_as_typed(request);
}

// The first signal, through the open descriptor, with the information the
// run's first signal carries. Returns 0 or the negative errno.
int send_first(const signal_request& request, const process_ref& ref) {
  siginfo_t info;
  return send_through(ref.pidfd.get(), request.signal, first_signal_info(request, info));
}

// The --timeout steps of one process, on the schedule of one member; a
// failure there stops the run.
send_result step_alone(const signal_request& request, process_ref&& ref, report::stop& stop) {
  schedule alone;
  schedule_start(alone, request);
  // Its number and start time are no longer needed: the descriptor is held
  // for all of its steps, from the reserve if need be.
  add_process_member(alone, std::move(ref), request.target, k_proc_root, false, request.verbose,
                     step_policy::sequential);
  const schedule_outcome outcome = schedule_run(alone, request.follow_ups, false, 0);
  if (outcome.stop.kind != report::stop_kind::none) {
    stop = outcome.stop;
    return send_result::stopped;
  }
  return send_result::sent;
}

// --tree: the process, opened and checked as a send would, becomes the root
// of a tree, which sends to it and its descendants.
send_result deliver_tree_root(const signal_request& request, process_ref& ref, const proc_entry* entry,
                              schedule* waiting, report::stop& stop) {
  const int opened = process_ref_open(ref);
  if (opened == -ESRCH) {
    report::send_failed(request.target, -ESRCH);
    return send_result::failed;
  }
  if (opened != 0) {
    report::pidfd_open_failed(request.pid, opened);
    return send_result::failed;
  }
  // Its start time tells it from a later process of its number.
  if (entry != nullptr) {
    switch (process_ref_verify(ref, entry->directory_fd, entry->name)) {
      case identity::changed:
        report::send_failed(request.target, -ESRCH);
        return send_result::failed;
      case identity::unknown:
        warn_unchecked_send();
        break;
      case identity::same:
        break;
    }
  } else if (!process_ref_remember(ref, k_proc_root)) {
    report::send_failed(request.target, has_ended(ref.pidfd.get()) ? -ESRCH : -EIO);
    return send_result::failed;
  }
  return hand_tree_root(request, std::move(ref), waiting, stop);
}

send_result deliver(const signal_request& request, process_ref& ref, const proc_entry* entry, schedule* waiting,
                    report::stop& stop) {
  if (request.tree) {
    return deliver_tree_root(request, ref, entry, waiting, stop);
  }
  // A process group, waited for as a member of its own.
  if (waiting != nullptr && entry == nullptr && request.pid < -1) {
    return deliver_group(request, *waiting);
  }
  const send_plan plan = plan_for(request, waiting != nullptr);
  if (plan.waited) {
    schedule_start(*waiting, request);
    if (ref.pid != waiting->self && (is_process_member(*waiting, ref, root_of(entry)) ||
                                     reached_by_another(*waiting, nullptr, ref.pid, root_of(entry)))) {
      return send_result::already_member;
    }
  }
  // A process found by name is announced once its checks have passed: a
  // newcomer that took its number gets neither the signal nor the line. With
  // -p alone its line comes with its number, before any check, as a number's.
  const bool announced_once_checked = entry != nullptr && (!plan.print_only || plan.handler_first);
  if (!plan.handler_first) {
    if (!announced_once_checked) {
      announce_send(request);
    }
    if (plan.print_only) {
      print_pid(request);
      if (!plan.waited) {
        return send_result::sent;
      }
    }
  } else if (plan.print_only && !plan.waited) {
    // Nothing is sent, so the status file alone decides.
    if (const handler_verdict verdict = check_target_handler(request, entry, -1);
        verdict != handler_verdict::catches) {
      return refused_by(verdict);
    }
    if (announced_once_checked) {
      announce_send(request);
    }
    print_pid(request);
    return send_result::sent;
  }
  if (entry == nullptr && plan.number_as_typed) {
    return send_as_typed(request);
  }

  const int opened = plan.waited ? open_for_schedule(*waiting, ref) : process_ref_open(ref);
  if (opened != 0) {
    return without_descriptor(request, plan, entry, opened, stop);
  }
  // Read once the descriptor is open: the identity check below then shows
  // that the process read is the descriptor's.
  if (plan.handler_first) {
    if (const handler_verdict verdict = check_target_handler(request, entry, ref.pidfd.get());
        verdict != handler_verdict::catches) {
      return refused_by(verdict);
    }
  }
  if (entry != nullptr) {
    switch (process_ref_verify(ref, entry->directory_fd, entry->name)) {
      case identity::changed:
        return report_gone(request, plan, stop);
      case identity::unknown:
        // No worse than a send by number.
        warn_unchecked_send();
        break;
      case identity::same:
        break;
    }
  }
  if (announced_once_checked) {
    announce_send(request);
  }
  if (plan.print_only) {
    if (plan.handler_first) {
      print_pid(request);
    }
    add_process_member(*waiting, std::move(ref), request.target, root_of(entry), entry != nullptr, request.verbose);
    return send_result::sent;
  }
  const int sent = send_first(request, ref);
  if (plan.stepped_alone) {
    if (sent != 0) {
      stop = {report::stop_kind::pidfd_send_signal, sent, 0};
      return send_result::stopped;
    }
    return step_alone(request, std::move(ref), stop);
  }
  if (sent == -ENOSYS && plan.number_fallback) {
    // Checked and announced already, the number is signalled as it was found.
    return send_as_typed(request);
  }
  if (sent != 0) {
    report::send_failed(request.target, sent);
    return send_result::failed;
  }
  if (plan.waited) {
    add_process_member(*waiting, std::move(ref), request.target, root_of(entry), entry != nullptr, request.verbose);
  }
  return send_result::sent;
}

}  // namespace

send_result deliver_signal(const signal_request& request, schedule* waiting, report::stop& stop) {
  process_ref ref;
  ref.pid = request.pid;
  return deliver(request, ref, nullptr, waiting, stop);
}

send_result deliver_found(const signal_request& request, process_ref&& found, proc_entry entry, schedule* waiting,
                          report::stop& stop) {
  return deliver(request, found, &entry, waiting, stop);
}

schedule_outcome run_waited(const signal_request& request, schedule& set) {
  // With -p nothing is sent, at no step.
  const list<follow_up> no_steps;
  return schedule_run(set, request.pids_only ? no_steps : request.follow_ups, true, request.wait_limit_ms);
}

void announce_send(const signal_request& request) {
  if (request.verbose) {
    report::sending(request.signal, request.pid);
  }
}

}  // namespace sigpost::process
