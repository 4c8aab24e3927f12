// SPDX-License-Identifier: GPL-2.0-or-later
// The one request of a run: what to send, to whom, and how.
#pragma once

#include <csignal>
#include <cstdint>

#include "base/list.h"

namespace sigpost {

// One escalation step of --timeout, kept in command-line order.
struct follow_up {
  int32_t timeout_ms = 0;  // passed to poll unchanged: negative waits without limit
  int32_t signal = 0;
};

struct signal_request {
  // Of the target in hand: set by dispatch and the lookup before each delivery.
  const char* target = nullptr;  // the target being handled, as typed; points into argv
  int32_t pid = 0;
  // Of the run: set once by option parsing, read by every delivery.
  int32_t signal = SIGTERM;
  int32_t queue_value = 0;
  list<follow_up> follow_ups;
  bool all_users = false;
  bool signal_set = false;
  bool pids_only = false;
  bool queue_set = false;
  bool follow_ups_set = false;
  bool verbose = false;
  bool require_handler = false;  // only processes that catch the first signal receive it
  // --wait: every process signalled is waited for until it ends, and the
  // --timeout steps run for all of them together.
  bool wait = false;
  int32_t wait_limit_ms = -1;  // --wait=<ms>; negative waits without limit
  bool cgroup = false;         // -C: every target is a cgroup v2 path
  bool tree = false;           // -T: every target stands for a process and all its descendants
};

}  // namespace sigpost
