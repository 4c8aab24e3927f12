// SPDX-License-Identifier: GPL-2.0-or-later
// The end of a cgroup: cgroup.kill, and cgroup.events, which shows
// "populated 0" once no process is left below. Nothing here prints.
#pragma once

#include <string_view>

#include "process/cgroup/mount.h"

namespace sigpost::process::cgroup {

// Writes 1 to cgroup.kill: SIGKILL for every process of the subtree, forks
// racing it included; does not wait. Returns 0 or a negative error number
// (-ENOENT for the root, which has none).
int write_kill(const cgroup_dir& dir);

// Opens cgroup.events for reading into out, to be kept open and polled for
// POLLPRI (EPOLLPRI); returns 0 or a negative error number.
int open_events(const cgroup_dir& dir, unique_fd& out);

// The value of key ("populated", "frozen") in a cgroup.events text: 0 or 1,
// or -EINVAL when the text holds no such line with one of those values.
int events_value(std::string_view text, std::string_view key);

// Read the events file again from its start: 1 populated (frozen), 0 not,
// -ENODEV once the directory was removed, or another negative error number.
int read_populated(int events_fd);
int read_frozen(int events_fd);

}  // namespace sigpost::process::cgroup
