// SPDX-License-Identifier: GPL-2.0-or-later
// Freezing a cgroup for the step of reading and signalling its members, so
// that none forks or moves meanwhile. The freeze is asynchronous: it has
// completed once cgroup.events shows "frozen 1", which is waited for a short
// while only; a member stuck where it cannot be frozen leaves it incomplete.
// A cgroup frozen before stays frozen: thawing writes back what was read.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "process/cgroup/events.h"
#include "process/cgroup/files.h"
#include "process/cgroup/freeze.h"

namespace sigpost::process::cgroup {
namespace {

constexpr int64_t k_freeze_look_ms = 1;

}  // namespace

int frozen_above(const cgroup_dir& dir) {
  unique_fd at{openat(dir.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ino_t inode = dir.inode;
  text_buffer freeze;
  while (at.get() >= 0) {
    struct stat status {};
    if (fstat(at.get(), &status) != 0 || status.st_dev != dir.device || status.st_ino == inode) {
      return 0;
    }
    inode = status.st_ino;
    // The root has no cgroup.freeze: the top of the way up.
    const int result = read_text(at.get(), "cgroup.freeze", freeze);
    if (result != 0) {
      return result == -ENOENT ? 0 : result;
    }
    if (freeze.view() == "1\n") {
      return 1;
    }
    at.reset(openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return -errno;
}

int freeze(const cgroup_dir& dir, freeze_state& state, int timeout_ms, bool frozen_above) {
  state = {};
  text_buffer before;
  int result = read_text(dir.fd.get(), "cgroup.freeze", before);
  if (result != 0) {
    return result;
  }
  if (before.view() != "0\n" && before.view() != "1\n") {
    return -EINVAL;
  }
  state.was_frozen = before[0] == '1';
  // Frozen by its own file or from above, or on its way there: waited for,
  // and neither written nor written back. Told by the files that ask for a
  // freeze, not by cgroup.events, whose "frozen 1" outlasts a thaw for a
  // moment, until every member has run again.
  state.frozen_before = state.was_frozen || frozen_above;
  if (!state.frozen_before) {
    result = write_text(dir.fd.get(), "cgroup.freeze", "1");
    if (result != 0) {
      return result;
    }
    state.wrote = true;
  }
  // A change that comes before the open shows in the first read, and that
  // read sets the file's wake to changes after it.
  unique_fd events;
  result = open_events(dir, events);
  if (result != 0) {
    return result;
  }
  const int64_t deadline = now_ms() + std::max(timeout_ms, 0);
  for (;;) {
    // The time is taken before the read, so that the last look comes after
    // the deadline, however long this program was held (stopped) before it.
    const int64_t left = deadline - now_ms();
    result = read_frozen(events.get());
    if (result < 0) {
      return result;
    }
    if (result == 1) {
      state.completed = true;
      return 0;
    }
    if (left <= 0) {
      return 0;
    }
    // The kernel holds back a change notice that comes within 10 ms of the
    // one before, and the write has just sent one: looked at again each
    // millisecond as well, so that the window does not wait on the notice.
    pollfd change{events.get(), POLLPRI, 0};
    if (poll(&change, 1, static_cast<int>(std::min<int64_t>(left, k_freeze_look_ms))) < 0 && errno != EINTR) {
      return -errno;
    }
  }
}

int thaw(const cgroup_dir& dir, const freeze_state& state) {
  if (!state.wrote) {
    return 0;
  }
  return write_text(dir.fd.get(), "cgroup.freeze", "0");
}

}  // namespace sigpost::process::cgroup
