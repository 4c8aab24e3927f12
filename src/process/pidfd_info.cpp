// SPDX-License-Identifier: GPL-2.0-or-later
// A file of its own, since the kernel's pidfd header clashes with the system
// library's fcntl.h here.
#include "process/pidfd_info.h"

#include <cerrno>
#include <cstdint>
#include <sys/ioctl.h>

#if __has_include(<linux/pidfd.h>)
#include <linux/pidfd.h>
#endif

namespace sigpost::process {
namespace {

#ifdef PIDFD_GET_INFO
using info_type = pidfd_info;
constexpr unsigned long k_get_info = PIDFD_GET_INFO;
constexpr uint64_t k_info_pid = PIDFD_INFO_PID;
constexpr uint64_t k_info_cgroup_id = PIDFD_INFO_CGROUPID;
#else
// The first layout of the ioctl's record (Linux 6.13), which later kernels
// still take: its size travels in the request number.
struct info_type {
  uint64_t mask;
  uint64_t cgroupid;
  uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  uint32_t spare0;
};
static_assert(sizeof(info_type) == 64);
constexpr unsigned long k_get_info = _IOWR(0xFF, 11, info_type);
constexpr uint64_t k_info_pid = 1U << 0;
constexpr uint64_t k_info_cgroup_id = 1U << 2;
#endif

// The record with the field of wanted filled in: 0, or -errno; -EINVAL
// where the kernel answers without it (a kernel built without cgroups has
// no cgroup id).
int ask(int pidfd, uint64_t wanted, info_type& info) {
  info.mask = wanted;
  if (ioctl(pidfd, k_get_info, &info) != 0) {
    return -errno;
  }
  return (info.mask & wanted) != 0 ? 0 : -EINVAL;
}

}  // namespace

int pidfd_cgroup_id(int pidfd, uint64_t& id) {
  info_type info{};
  const int asked = ask(pidfd, k_info_cgroup_id, info);
  if (asked == 0) {
    id = info.cgroupid;
  }
  return asked;
}

int pidfd_parent(int pidfd, int32_t& ppid) {
  info_type info{};
  const int asked = ask(pidfd, k_info_pid, info);
  if (asked == 0) {
    ppid = static_cast<int32_t>(info.ppid);
  }
  return asked;
}

}  // namespace sigpost::process
