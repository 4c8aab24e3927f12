// SPDX-License-Identifier: GPL-2.0-or-later
// The parent of a process descriptor's process, through the descriptor
// itself. A file of its own, since the kernel's pidfd header clashes with the
// system library's fcntl.h here.
#include <cerrno>
#include <cstdint>
#include <sys/ioctl.h>

#if __has_include(<linux/pidfd.h>)
#include <linux/pidfd.h>
#endif

#include "process/tree/proc_reads.h"

namespace sigpost::process::tree {
namespace {

#ifdef PIDFD_GET_INFO
using info_type = pidfd_info;
constexpr unsigned long k_get_info = PIDFD_GET_INFO;
constexpr uint64_t k_info_pid = PIDFD_INFO_PID;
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
#endif

}  // namespace

int parent_of(int pidfd, int32_t& ppid) {
  info_type info{};
  info.mask = k_info_pid;
  if (ioctl(pidfd, k_get_info, &info) != 0) {
    return -errno;
  }
  if ((info.mask & k_info_pid) == 0) {
    return -EINVAL;
  }
  ppid = static_cast<int32_t>(info.ppid);
  return 0;
}

}  // namespace sigpost::process::tree
