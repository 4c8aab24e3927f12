// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "process/fd.h"
#include "process/process.h"

namespace sigpost::process {
namespace {

bool owned_by(int directory_fd, const char* name, uid_t uid) {
  struct stat status {};
  return fstatat(directory_fd, name, &status, 0) == 0 && status.st_uid == uid;
}

// The entry's name as a process number; false when it is not a whole
// non-negative decimal, or too large to be a process number at all.
bool entry_pid(const char* name, int32_t* pid) {
  if (*name == '\0' || strtoimax(name, nullptr, 10) < 0) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const uintmax_t value = strtoumax(name, &end, 10);
  if (errno != 0 || end == name || *end != '\0' || value > INT32_MAX) {
    return false;
  }
  *pid = static_cast<int32_t>(value);
  return true;
}

}  // namespace

lookup_tally find_processes_by_name(signal_request& request, const char* proc_root) {
  lookup_tally tally;
  const unique_dir directory{opendir(proc_root)};
  const uid_t uid = request.all_users ? 0 : getuid();
  if (directory.get() == nullptr) {
    // Never looked up is not delivered: count it, so another target's success
    // cannot hide it.
    warn_after_output(tr("cannot open %s"), proc_root);
    return {1, 1};
  }
  const int directory_fd = dirfd(directory.get());

  bool matched = false;
  while (const dirent* entry = readdir(directory.get())) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
      continue;
    }
    if (!request.all_users && (!is_process_entry(entry) || !owned_by(directory_fd, name, uid))) {
      continue;
    }
    char command[k_name_size];
    stat_line line;
    if (read_process_name(directory.get(), entry, command, &line) != 0 ||
        !command_matches(directory.get(), entry, command, request.target)) {
      continue;
    }
    int32_t pid = 0;
    if (!is_process_entry(entry) || !entry_pid(name, &pid)) {
      continue;
    }
    matched = true;
    request.pid = pid;
    // Its number may pass to another process before the send: the delivery
    // checks that it still stands for the process read here.
    const scanned_process scanned{directory_fd, name, command, stat_start_time(line)};
    const int result = deliver_signal(request, &scanned);
    if (result == k_passed_over) {
      continue;
    }
    ++tally.attempts;
    if (result != 0) {
      ++tally.failures;
    }
  }

  if (!matched) {
    warnx_after_output(tr("cannot find process \"%s\""), request.target);
    ++tally.attempts;
    ++tally.failures;
  } else if (tally.attempts == 0) {
    warnx_after_output(tr("no process \"%s\" handles signal %d"), request.target, request.signal);
    ++tally.attempts;
    ++tally.failures;
  }
  return tally;
}

}  // namespace sigpost::process
