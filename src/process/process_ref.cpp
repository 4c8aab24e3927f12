// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// This system library's header lacks C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/shown.h"
#include "process/process_ref.h"
#include "process/send.h"

namespace sigpost::process {
namespace {

// Ties a process number to one particular process, so that a reused number can be told apart. A
// reference records a start time, and the command name too when found by lookup; a fresh stat read
// is compared with these, and a pidfd carries the signal. process_ref_send does no comparing
// itself, so opening and checking must come before it.
void copy_text(char* to, size_t size, std::string_view text) {
  // Keeps room for the zero byte: with size 24, a 30-character text is cut to 23.
  const size_t length = text.size() < size ? text.size() : size - 1;
  if (length > 0) {  // an empty view may have no data at all
    memcpy(to, text.data(), length);
  }
  to[length] = '\0';
}

identity compare(const process_ref& ref, int directory_fd, const char* entry, bool by_name) {
  stat_line line;
  if (const int error = read_stat_line(directory_fd, entry, line); error != 0) {
    // Out of descriptors or memory says nothing about the process.
    return for_want_of_resources(error) ? identity::unknown : identity::changed;
  }
  if (stat_start_time(line) != ref.start_time) {
    return identity::changed;
  }
  // A process can change its name through exec yet keep its start time, so the name counts only
  // when the caller asks.
  if (!by_name) {
    return identity::same;
  }
  char command[k_name_size];
  extract_process_name(line.text, line.line_length, command);
  return strcmp(command, ref.command) == 0 ? identity::same : identity::changed;
}

}  // namespace

process_ref process_ref_found(int32_t pid, const char* command, std::string_view start_time) {
  process_ref ref;
  ref.pid = pid;
  copy_text(ref.command, sizeof ref.command, command);
  copy_text(ref.start_time, sizeof ref.start_time, start_time);
  return ref;
}

int process_ref_open(process_ref& ref) {
  const int fd = pidfd_open(ref.pid, 0);
  if (fd < 0) {
    return -errno;
  }
  // Reached only on success, so a failed open leaves any earlier descriptor in place.
  ref.pidfd.reset(fd);
  return 0;
}

identity process_ref_verify(const process_ref& ref, int directory_fd, const char* entry) {
  return compare(ref, directory_fd, entry, true);
}

bool process_ref_remember(process_ref& ref, const char* proc_root) {
  const process_path entry{proc_root, ref.pid};
  stat_line line;
  if (read_stat_line(AT_FDCWD, entry.text, line) != 0) {
    return false;
  }
  copy_text(ref.start_time, sizeof ref.start_time, stat_start_time(line));
  return true;
}

reacquired process_ref_reacquire(process_ref& ref, const char* proc_root, int* error) {
  // Open before comparing: the descriptor pins one process, while a number checked first could
  // pass to another before the open.
  if (const int opened = process_ref_open(ref); opened != 0) {
    *error = opened;
    return opened == -ESRCH ? reacquired::gone : reacquired::unknown;
  }
  const process_path entry{proc_root, ref.pid};
  // A read that cannot be made for want of descriptors or memory leaves the
  // descriptor unchecked: no worse than a send by number.
  const identity seen = compare(ref, AT_FDCWD, entry.text, false);
  if (seen == identity::changed) {
    ref.pidfd.reset();
    return reacquired::gone;
  }
  if (seen == identity::unknown) {
    warn_unchecked_send();
  }
  // A process not yet reaped still has its stat file and start time, so the comparison alone would
  // take it for alive.
  if (has_ended(ref.pidfd.get())) {
    ref.pidfd.reset();
    return reacquired::ended;
  }
  return reacquired::alive;
}

void warn_unchecked_send() {
  static bool warned = false;
  if (!warned) {
    warned = true;
    warnx_after_output("%s", tr("cannot check processes before sending: too few file descriptors"));
  }
}

bool has_ended(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  // The zero timeout makes this a check without waiting; a failed poll returns -1 and counts as
  // not ended.
  return poll(&entry, 1, 0) > 0;
}

number_held holds_its_number(int pidfd) {
  // The null signal reaches a zombie as a running process, and nothing once
  // it is reaped; it sends nothing, and a refusal still shows it there.
  const int sent = send_through(pidfd, 0, nullptr);
  if (sent == 0 || sent == -EPERM) {
    return number_held::yes;
  }
  return sent == -ESRCH ? number_held::no : number_held::unknown;
}


}  // namespace sigpost::process
