// SPDX-License-Identifier: GPL-2.0-or-later
// The end of a cgroup: cgroup.kill, and cgroup.events, which shows
// "populated 0" once no process is left below. The events file is read
// again from its start on every wake of a poll (POLLPRI), since a wake may
// come without the change looked for; reading it also clears the wake.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "process/cgroup/events.h"
#include "process/cgroup/files.h"

namespace sigpost::process::cgroup {
namespace {

int read_value(int events_fd, std::string_view key) {
  char text[256];
  ssize_t got = 0;
  do {
    got = pread(events_fd, text, sizeof text, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return -errno;
  }
  return events_value(std::string_view(text, static_cast<size_t>(got)), key);
}

}  // namespace

int write_kill(const cgroup_dir& dir) {
  return write_text(dir.fd.get(), "cgroup.kill", "1");
}

int open_events(const cgroup_dir& dir, unique_fd& out) {
  const int fd = openat(dir.fd.get(), "cgroup.events", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return -errno;
  }
  out.reset(fd);
  return 0;
}

int events_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line(text.data(), end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.size() == key.size() + 2 && std::string_view(line.data(), key.size()) == key &&
        line[key.size()] == ' ') {
      const char value = line.back();
      if (value == '0' || value == '1') {
        return value - '0';
      }
    }
  }
  return -EINVAL;
}

int read_populated(int events_fd) {
  return read_value(events_fd, "populated");
}

int read_frozen(int events_fd) {
  return read_value(events_fd, "frozen");
}

}  // namespace sigpost::process::cgroup
