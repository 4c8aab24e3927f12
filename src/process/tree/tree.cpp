// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

// This system library's header lacks C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}

#include "base/diagnostics.h"
#include "process/tree/proc_reads.h"
#include "process/tree/tree.h"

#include "process/send.h"

namespace sigpost::process::tree {
namespace {

// The file system of process descriptors that give each process an inode of
// its own, never reused while the system runs.
constexpr long k_pidfs_magic = 0x50494446;

void mark_ended(member& m) {
  m.ended = true;
  m.pidfd.reset();
}

// A descriptor for member m: its own, or one opened for this use into
// opened, trusted once it shows m's inode, or, without one, once the stat
// file read after the open shows m's start time (a later process of the
// number started later). -ESRCH once m has ended (marked so), or the
// negative errno of the open when there is none to be had.
int descriptor_of(process_tree& t, member& m, unique_fd& opened) {
  if (m.ended) {
    return -ESRCH;
  }
  if (m.pidfd) {
    return m.pidfd.get();
  }
  const int fd = pidfd_open(m.pid, 0);
  if (fd < 0) {
    const int error = -errno;
    if (error == -ESRCH) {
      mark_ended(m);
    }
    return error;
  }
  opened.reset(fd);
  if (m.inode != 0) {
    if (inode_of(t, fd) != m.inode) {
      opened.reset();
      mark_ended(m);
      return -ESRCH;
    }
    return fd;
  }
  const process_path entry{t.proc_root, m.pid};
  stat_fields fields;
  const int read = read_stat_fields(AT_FDCWD, entry.text, fields);
  if (read == -EMFILE || read == -ENFILE || read == -ENOMEM) {
    opened.reset();
    return read;
  }
  // A number that now stands for a process of another start time: m ended.
  if (read != 0 || fields.start_time != m.start_time) {
    opened.reset();
    mark_ended(m);
    return -ESRCH;
  }
  return fd;
}

}  // namespace

uint64_t inode_of(process_tree& t, int fd) {
  if (t.pidfs < 0) {
    struct statfs system {};
    if (fstatfs(fd, &system) != 0) {
      return 0;
    }
    t.pidfs = system.f_type == k_pidfs_magic ? 1 : 0;
  }
  struct stat status {};
  if (t.pidfs == 0 || fstat(fd, &status) != 0) {
    return 0;
  }
  return status.st_ino;
}

bool keep_descriptor(process_tree& t, int fd) {
  return descriptor_budget_room_for(t.budget, fd);
}

root_added add_root(process_tree& t, process_ref&& root, const char* target, size_t* place) {
  if (t.self == 0) {
    t.self = getpid();
  }
  if (root.pid == t.self) {
    return root_added::self;
  }
  member m;
  m.pid = root.pid;
  m.target = target;
  if (!parse_decimal(root.start_time, m.start_time)) {
    return root_added::ended;
  }
  if (const long known = t.index.find(root.pid); known >= 0) {
    const member& seen = t.members[static_cast<size_t>(known)];
    // Retired, it is the same process while its start time is.
    if ((seen.retired && seen.start_time == m.start_time) || alive(t, static_cast<size_t>(known))) {
      if (place != nullptr) {
        *place = static_cast<size_t>(known);
      }
      return root_added::member_already;
    }
  }
  if (root.pidfd) {
    if (has_ended(root.pidfd.get())) {
      return root_added::ended;
    }
    m.inode = inode_of(t, root.pidfd.get());
    if (keep_descriptor(t, root.pidfd.get())) {
      m.pidfd = std::move(root.pidfd);
    }
  }
  const size_t at = t.members.size();
  t.members.push_back(std::move(m));
  if (t.index.set(root.pid, at) != 0) {
    out_of_memory(sizeof(member_index));
  }
  if (place != nullptr) {
    *place = at;
  }
  return root_added::added;
}

bool alive(process_tree& t, size_t i) {
  member& m = t.members[i];
  if (m.ended) {
    return false;
  }
  if (m.pidfd) {
    if (has_ended(m.pidfd.get())) {
      mark_ended(m);
      return false;
    }
    return true;
  }
  unique_fd opened;
  const int fd = descriptor_of(t, m, opened);
  if (fd == -ESRCH) {
    return false;
  }
  // No descriptor to be had now says nothing about the process.
  if (fd < 0) {
    return true;
  }
  if (has_ended(fd)) {
    mark_ended(m);
    return false;
  }
  return true;
}

int send(process_tree& t, size_t i, int32_t signal, const siginfo_t* info) {
  member& m = t.members[i];
  unique_fd opened;
  const int fd = descriptor_of(t, m, opened);
  if (fd < 0) {
    return fd;
  }
  siginfo_t copy{};
  if (info != nullptr) {
    copy = *info;
    copy.si_signo = signal;
  }
  const int error = send_through(fd, signal, info != nullptr ? &copy : nullptr);
  if (error == 0) {
    return 0;
  }
  if (error == -ESRCH) {
    mark_ended(m);
  }
  return error;
}

void retire_all(process_tree& t) {
  for (member& m : t.members) {
    m.retired = true;
    mark_ended(m);
  }
}

bool all_ended(process_tree& t) {
  for (size_t i = 0; i < t.members.size(); ++i) {
    if (alive(t, i)) {
      return false;
    }
  }
  return true;
}

size_t survivors(process_tree& t, list<int32_t>* into) {
  size_t count = 0;
  for (size_t i = 0; i < t.members.size(); ++i) {
    if (alive(t, i)) {
      ++count;
      if (into != nullptr) {
        into->push_back(int32_t{t.members[i].pid});
      }
    }
  }
  return count;
}

}  // namespace sigpost::process::tree
