// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <cstdint>
#include <cstdlib>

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
  follow_up* entry = request.follow_ups.first;
  while (entry != nullptr) {
    follow_up* next = entry->next;
    free(entry);
    entry = next;
  }
  request.follow_ups = {};
}

int dispatch_targets(signal_request& request, int argc, char** argv, int first) {
  int attempts = 0;
  int failures = 0;
  for (int i = first; i < argc; ++i) {
    request.target = argv[i];
    if (parse_pid_target(argv[i], &request.pid)) {
      ++attempts;
      if (process::deliver_signal(request) != 0) {
        ++failures;
      }
    } else {
      const process::lookup_tally tally = process::find_processes_by_name(request);
      attempts += tally.attempts;
      failures += tally.failures;
    }
  }
  release_follow_ups(request);

  if (attempts == 0 || failures == attempts) {
    return 1;
  }
  return failures == 0 ? 0 : 64;
}

}  // namespace sigpost::cli
