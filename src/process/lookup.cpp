// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/shown.h"
#include "process/delivery.h"
#include "process/fd.h"
#include "process/process.h"

namespace sigpost::process {
namespace {

// 1 when the entry belongs to uid, 0 when not or when it has gone, or the
// negative errno.
int owned_by(int directory_fd, const char* name, uid_t uid) {
  struct stat status {};
  if (fstatat(directory_fd, name, &status, 0) != 0) {
    return -errno;
  }
  return status.st_uid == uid ? 1 : 0;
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

delivery_tally find_processes_by_name(signal_request& request, const char* proc_root, schedule* waiting) {
  delivery_tally tally;
  const unique_dir directory{opendir(proc_root)};
  const uid_t uid = request.all_users ? 0 : getuid();
  if (directory.get() == nullptr) {
    // Never looked up is not delivered: count it, so another target's success
    // cannot hide it.
    warn_error(-errno, tr("cannot open %s"), proc_root);
    return {1, 1, {}};
  }
  const int directory_fd = dirfd(directory.get());

  bool matched = false;
  bool unread = false;
  bool reached_member = false;  // with --wait: a match that is in the set already
  // Once per target: the tally counts the target, not the processes missed.
  // A process that has ended, or an entry that is none, is skipped silently.
  const auto note_unread = [&request, &tally, &unread](int error) {
    if (!for_want_of_resources(error) || unread) {
      return;
    }
    unread = true;
    warn_error(error, tr("cannot read every process for \"%s\""), shown(request.target).c_str());
    ++tally.attempts;
    ++tally.failures;
  };
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(directory.get());
    if (entry == nullptr) {
      note_unread(-errno);
      break;
    }
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
      continue;
    }
    if (!request.all_users) {
      if (!is_process_entry(entry)) {
        continue;
      }
      if (const int owned = owned_by(directory_fd, name, uid); owned != 1) {
        note_unread(owned);
        continue;
      }
    }
    char command[k_name_size];
    stat_line line;
    if (const int error = read_process_name(directory.get(), entry, command, &line); error != 0) {
      note_unread(error);
      continue;
    }
    int error = 0;
    if (!command_matches(directory.get(), entry, command, request.target, &error)) {
      note_unread(error);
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
    const send_result result = deliver_found(request, process_ref_found(pid, command, stat_start_time(line)),
                                             {directory_fd, name, proc_root}, waiting, tally.stop);
    if (result == send_result::stopped) {
      return tally;
    }
    if (result == send_result::passed_over) {
      continue;
    }
    if (result == send_result::already_member || result == send_result::handed_over) {
      reached_member = true;
      continue;
    }
    ++tally.attempts;
    if (result != send_result::sent) {
      ++tally.failures;
    }
  }

  // A target already counted as failed is not reported missing as well.
  if (!matched && !unread) {
    warnx_after_output(tr("cannot find process \"%s\""), shown(request.target).c_str());
    ++tally.attempts;
    ++tally.failures;
  } else if (tally.attempts == 0 && !reached_member) {
    warnx_after_output(tr("no process \"%s\" handles signal %d"), shown(request.target).c_str(),
                       request.signal);
    ++tally.attempts;
    ++tally.failures;
  }
  return tally;
}

}  // namespace sigpost::process
