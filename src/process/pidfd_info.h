// SPDX-License-Identifier: GPL-2.0-or-later
// What the kernel tells of a process descriptor's process through the
// descriptor itself (ioctl PIDFD_GET_INFO, Linux 6.13): no number that could
// pass to another process meanwhile. Each returns 0 with the answer, -ENOTTY
// or -EINVAL where the system lacks the call (or does not report that
// field), -ESRCH once the process has been reaped, or another negative errno.
#pragma once

#include <cstdint>

namespace sigpost::process {

int pidfd_cgroup_id(int pidfd, uint64_t& id);
int pidfd_parent(int pidfd, int32_t& ppid);

}  // namespace sigpost::process
