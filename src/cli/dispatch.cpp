// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/list.h"
#include "base/report.h"
#include "base/shown.h"
#include "cli/cli.h"
#include "process/process.h"

namespace sigpost::cli {

bool parse_pid_target(const char* text, int32_t* pid) {
  errno = 0;
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
    return false;
  }
  *pid = static_cast<int32_t>(value);
  return true;
}

void release_follow_ups(signal_request& request) {
  request.follow_ups = list<follow_up>{};
}

void refuse_group_targets(const char* option, int argc, char** argv, int first, bool groups_allowed) {
  for (int i = first; i < argc; ++i) {
    int32_t pid = 0;
    if (parse_pid_target(argv[i], &pid) && (groups_allowed ? pid == 0 || pid == -1 : pid <= 0)) {
      errx_after_output(EXIT_FAILURE, tr("%s cannot be used with target %s: not a single process"), option,
                        shown(argv[i]).c_str());
    }
  }
}

namespace {

bool is_group_target(const char* text) {
  int32_t pid = 0;
  return parse_pid_target(text, &pid) && pid < -1;
}

// The --timeout path's failures end the run where they are met; the
// delivery, which prints nothing of its own accord here, leaves them to this.
void stop_if_asked(const report::stop& stop) {
  if (stop.kind != report::stop_kind::none) {
    report::stop_now(stop);
  }
}

}  // namespace

int dispatch_targets(signal_request& request, int argc, char** argv, int first) {
  // A handler is seen, and an end waited for, process by process: never for
  // a process group or every process.
  // A tree stands below a single process.
  if (request.tree) {
    refuse_group_targets("--tree", argc, argv, first);
  }
  // With -C every target is a cgroup's path, whatever it looks like.
  // --wait takes a process group (its members are found at each step), but
  // not 0 or -1.
  if ((request.require_handler || request.wait) && !request.cgroup) {
    refuse_group_targets(request.require_handler ? "--require-handler" : "--wait", argc, argv, first,
                         !request.require_handler);
  }
  process::schedule waiting;
  process::schedule* const watch = request.wait ? &waiting : nullptr;
  int attempts = 0;
  int failures = 0;
  // Checked once, before the first target that needs the process directory:
  // every name, and with -H every number too, whose status file is read there.
  enum class proc_view { unchecked, own, foreign } proc = proc_view::unchecked;
  // Waited for, the process groups go first: a process of one, named too,
  // then finds itself reached by its group and takes each step once.
  const bool groups_first = request.wait && !request.cgroup && !request.tree;
  for (int pass = groups_first ? 0 : 1; pass < 2; ++pass) {
    for (int i = first; i < argc; ++i) {
      if (groups_first && (pass == 0) != is_group_target(argv[i])) {
        continue;
      }
      request.target = argv[i];
      const bool numeric = !request.cgroup && parse_pid_target(argv[i], &request.pid);
      // A cgroup's members are signalled by number, through descriptors; a
      // tree's are read from the process directory, a number's too.
      // A process group waited for is found there too.
      if (!numeric || request.require_handler || request.tree || (request.wait && request.pid < -1)) {
        if (proc == proc_view::unchecked) {
          proc = process::proc_is_of_own_pid_namespace() ? proc_view::own : proc_view::foreign;
        }
        if (proc == proc_view::foreign) {
          warnx_after_output(tr("%s shows another PID namespace; mount a /proc of this namespace"),
                             process::k_proc_root);
          ++attempts;
          ++failures;
          continue;
        }
      }
      if (request.cgroup) {
        const process::delivery_tally tally = process::stop_cgroup(request, watch);
        stop_if_asked(tally.stop);
        attempts += tally.attempts;
        failures += tally.failures;
      } else if (numeric) {
        report::stop stop;
        const process::send_result result = process::deliver_signal(request, watch, stop);
        stop_if_asked(stop);
        // Reached through an earlier target, it has had its signal; a tree's
        // root is counted with its tree.
        if (result == process::send_result::already_member || result == process::send_result::handed_over) {
          continue;
        }
        ++attempts;
        if (result != process::send_result::sent) {
          ++failures;
        }
      } else {
        const process::delivery_tally tally = process::find_processes_by_name(request, process::k_proc_root, watch);
        stop_if_asked(tally.stop);
        attempts += tally.attempts;
        failures += tally.failures;
      }
    }
  }
  if (request.tree) {
    const process::delivery_tally tally = process::finish_trees(request, watch);
    stop_if_asked(tally.stop);
    attempts += tally.attempts;
    failures += tally.failures;
  }
  bool survivors = false;
  if (watch != nullptr) {
    const process::schedule_outcome outcome = process::run_waited(request, waiting);
    stop_if_asked(outcome.stop);
    attempts += outcome.attempts;
    failures += outcome.failures - outcome.forgiven;
    survivors = outcome.survivors > 0;
  }
  release_follow_ups(request);

  // The convention of commands that give up waiting.
  if (survivors) {
    return 124;
  }
  if (attempts == 0 || failures == attempts) {
    return 1;
  }
  return failures == 0 ? 0 : 64;
}

}  // namespace sigpost::cli
