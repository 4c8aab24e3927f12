// SPDX-License-Identifier: GPL-2.0-or-later
// The members of a cgroup are those of its cgroup.procs and of every
// directory below it, read through descriptors relative to the directory, so
// that a rename or a symbolic link on the way cannot lead the walk elsewhere.
// Only directories of the cgroup's own file system are read: one of another
// file system mounted inside could list any numbers.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "process/cgroup/cgroup.h"

namespace sigpost::process::cgroup {
namespace {

bool for_want_of_resources(int error) {
  return error == -EMFILE || error == -ENFILE || error == -ENOMEM;
}

int add_member(pid_t pid, cgroup_members& out) {
  const int added = out.pids.push_back(pid);
  if (added == 0 && pid == 0) {
    ++out.unseen;
  }
  return added;
}

// Appends the numbers of directory's cgroup.procs, one a line; -ENOTSUP
// (EOPNOTSUPP) for a threaded directory.
int read_procs(int directory, cgroup_members& out) {
  const unique_fd file{openat(directory, "cgroup.procs", O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.get() < 0) {
    return -errno;
  }
  char buffer[8192];
  long number = 0;
  bool digits = false;
  for (;;) {
    const ssize_t got = read_whole(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      return -errno;
    }
    if (got == 0) {
      break;
    }
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (c >= '0' && c <= '9' && number <= (INT_MAX - 9) / 10) {
        number = number * 10 + (c - '0');
        digits = true;
      } else if (c == '\n' && digits) {
        const int added = add_member(static_cast<pid_t>(number), out);
        if (added != 0) {
          return added;
        }
        number = 0;
        digits = false;
      } else {
        return -EINVAL;
      }
    }
  }
  return digits ? add_member(static_cast<pid_t>(number), out) : 0;
}

// Reads the members of directory, one below the top, then those of every
// directory below it (of the top's subdirectories alone, when top: its own
// were read before); directory is read from (and closed) through its own
// stream.
int walk(int directory, dev_t device, cgroup_members& out, growing_array<ino_t>& subtree, bool top) {
  DIR* listing = fdopendir(directory);
  if (listing == nullptr) {
    const int error = errno;
    close(directory);
    return -error;
  }
  int result = top ? 0 : read_procs(dirfd(listing), out);
  if (result == -ENOTSUP) {
    // A threaded directory: its domain's cgroup.procs, read already, lists
    // the processes of the whole threaded subtree.
    ++out.threaded;
    result = 0;
  } else if (result == -ENOENT || result == -ENODEV) {
    result = 0;  // removed since it was listed
  }
  while (result == 0) {
    const dirent* entry = next_subdirectory(listing, &result);
    if (entry == nullptr) {
      break;
    }
    const int child = openat(dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (for_want_of_resources(-errno)) {
        result = -errno;
      }
      continue;
    }
    struct stat status {};
    if (fstat(child, &status) != 0 || status.st_dev != device) {
      close(child);
      continue;
    }
    result = subtree.push_back(status.st_ino);
    if (result != 0) {
      close(child);
      break;
    }
    result = walk(child, device, out, subtree, false);
  }
  closedir(listing);
  return result;
}

}  // namespace

int read_members(cgroup_dir& dir, cgroup_members& out) {
  growing_array<ino_t> subtree;
  int result = subtree.push_back(dir.inode);
  if (result != 0) {
    return result;
  }
  // Its own members first, and through its descriptor, before the listing
  // is open: the frozen step holds the lock's descriptor beside it, and a
  // cgroup without subdirectories then needs one more at a time.
  result = read_procs(dir.fd.get(), out);
  if (result != 0) {
    return result;
  }
  // A descriptor of its own, so that each walk lists the directory from its
  // start: a duplicate would share the position of the last one.
  const int listing = openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) {
    return -errno;
  }
  result = walk(listing, dir.device, out, subtree, true);
  std::sort(subtree.begin(), subtree.end());
  dir.subtree = std::move(subtree);
  return result;
}

}  // namespace sigpost::process::cgroup
