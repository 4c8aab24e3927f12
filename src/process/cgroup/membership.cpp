// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a process belongs to a cgroup's subtree: its cgroup id (the inode
// of its cgroup's directory) among the inodes read with the members. Where
// the kernel cannot tell a descriptor's cgroup id, the process's
// /proc/PID/cgroup is read instead, and the descriptor, held all along,
// shows afterwards that the number still stood for its process then.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

// This system library's header lacks C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}

#include "process/cgroup/files.h"
#include "process/cgroup/members.h"
#include "process/cgroup/mount.h"
#include "process/pidfd_info.h"

namespace sigpost::process::cgroup {
namespace {

bool in_subtree(const cgroup_dir& dir, uint64_t id) {
  if (dir.subtree.empty()) {
    return id == dir.inode;
  }
  return std::binary_search(dir.subtree.begin(), dir.subtree.end(), static_cast<ino_t>(id));
}

// 1 when shown, a path as /proc/PID/cgroup shows it, names a cgroup of dir's
// subtree, 0 when not, a negative error number.
int shown_in_subtree(const cgroup_dir& dir, const path_buffer& shown) {
  cgroup_mount& mount = *dir.mount;
  unique_fd directory;
  path_buffer path;
  const int result = open_shown(mount, shown.c_str(), directory, path);
  if (result == k_no_cgroup) {
    return 0;
  }
  if (result != 0) {
    return result < 0 ? result : -EINVAL;
  }
  struct stat status {};
  if (fstat(directory.get(), &status) != 0) {
    return -errno;
  }
  return status.st_dev == dir.device && in_subtree(dir, status.st_ino) ? 1 : 0;
}

// 1 when the directory of this process's cgroup (its id, as the kernel
// tells it) lies below dir, 0 when not, a negative error number when that
// directory cannot be found by /proc/self/cgroup (the kernel cuts the path at
// 4095 bytes). A cgroup's directory cannot move to another parent, so its
// way up by ".." is its place.
int self_below(const cgroup_dir& dir, uint64_t id) {
  path_buffer shown;
  int result = read_own_cgroup(shown);
  if (result != 0) {
    return result;
  }
  cgroup_mount& mount = *dir.mount;
  unique_fd at;
  path_buffer path;
  result = open_shown(mount, shown.c_str(), at, path);
  if (result != 0) {
    return result < 0 ? result : -ENOENT;
  }
  struct stat status {};
  struct stat root {};
  if (fstat(at.get(), &status) != 0 || stat(dir.mount->point.c_str(), &root) != 0) {
    return -errno;
  }
  // Not the directory the kernel says this process is in: a path cut short.
  if (status.st_dev != dir.device || status.st_ino != id) {
    return -ESTALE;
  }
  for (;;) {
    if (status.st_ino == dir.inode) {
      return 1;
    }
    if (status.st_ino == root.st_ino) {
      return 0;
    }
    unique_fd parent{openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const ino_t below = status.st_ino;
    if (parent.get() < 0 || fstat(parent.get(), &status) != 0) {
      return -errno;
    }
    if (status.st_dev != dir.device || status.st_ino == below) {
      return 0;
    }
    at = std::move(parent);
  }
}

}  // namespace

int parse_proc_cgroup(std::string_view text, path_buffer& out) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line(text.data(), end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.size() >= 3 && std::string_view(line.data(), 3) == "0::") {
      line.remove_prefix(3);
      return out.assign(line);
    }
  }
  return -ENOENT;
}

int read_own_cgroup(path_buffer& out) {
  text_buffer text;
  const int result = read_text(AT_FDCWD, "/proc/self/cgroup", text);
  return result != 0 ? result : parse_proc_cgroup(text.view(), out);
}

int is_member(const cgroup_dir& dir, int pidfd, pid_t pid) {
  uint64_t id = 0;
  const int result = pidfd_cgroup_id(pidfd, id);
  if (result == 0) {
    return in_subtree(dir, id) ? 1 : 0;
  }
  if (result == -ENOTTY || result == -EINVAL) {
    return is_member_by_proc(dir, pidfd, pid);
  }
  return result;
}

int is_member_by_proc(const cgroup_dir& dir, int pidfd, pid_t pid, const char* proc_root) {
  char name[PATH_MAX];
  const int length = snprintf(name, sizeof name, "%s/%d/cgroup", proc_root, static_cast<int>(pid));
  if (length < 0 || static_cast<size_t>(length) >= sizeof name) {
    return -ENAMETOOLONG;
  }
  text_buffer text;
  int result = read_text(AT_FDCWD, name, text);
  if (result == -ENOENT || result == -ESRCH) {
    return -ESRCH;
  }
  if (result == 0) {
    path_buffer shown;
    result = parse_proc_cgroup(text.view(), shown);
    if (result == 0) {
      result = shown_in_subtree(dir, shown);
    }
  }
  // The file read was that of pidfd's process only if it still lives now.
  pollfd ended{pidfd, POLLIN, 0};
  const int ready = poll(&ended, 1, 0);
  if (ready < 0) {
    return -errno;
  }
  if (ready > 0) {
    return (ended.revents & POLLNVAL) != 0 ? -EBADF : -ESRCH;
  }
  return result;
}

int contains_self(cgroup_dir& dir) {
  uint64_t id = 0;
  int result = -ENOSYS;
  {
    const unique_fd self{pidfd_open(getpid(), 0)};
    result = self.get() >= 0 ? pidfd_cgroup_id(self.get(), id) : -errno;
  }
  if (result == 0) {
    if (id == dir.inode) {
      return 1;
    }
    // From its own directory up, where /proc/self/cgroup names it whole.
    if (const int above = self_below(dir, id); above >= 0) {
      return above;
    }
    // Else from the top down: only a populated directory can hold this
    // process, and the walk looks into no other.
    const walk_visitor find{[](void* wanted, int, ino_t inode, bool) {
                              return inode == *static_cast<const uint64_t*>(wanted) ? 1 : 0;
                            },
                            &id};
    return walk_subtree(dir, find, nullptr);
  }
  if (result != -ENOTTY && result != -EINVAL && result != -ENOSYS) {
    return result;
  }
  // No cgroup id to be had: this process's own line, placed among the
  // inodes of the subtree.
  list<ino_t> subtree;
  const walk_visitor collect{[](void* inodes, int, ino_t inode, bool) {
                               return static_cast<list<ino_t>*>(inodes)->try_push_back(inode);
                             },
                             &subtree};
  result = walk_subtree(dir, collect, nullptr);
  if (result != 0) {
    return result < 0 ? result : -EINVAL;
  }
  std::sort(subtree.begin(), subtree.end());
  dir.subtree = std::move(subtree);
  path_buffer shown;
  result = read_own_cgroup(shown);
  return result != 0 ? result : shown_in_subtree(dir, shown);
}

}  // namespace sigpost::process::cgroup
