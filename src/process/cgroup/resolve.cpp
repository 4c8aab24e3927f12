// SPDX-License-Identifier: GPL-2.0-or-later
// A target names a cgroup by an absolute path on a cgroup2 file system, or
// as /proc/PID/cgroup shows it: relative to this process's cgroup namespace
// root. The mount's root field is where the mount's root lies relative to
// that same root, so a path is placed in the mount by its way from a cgroup
// known both ways (an anchor): the mount's root, or, where the mount's root
// lies above the namespace's root ("/.."), this process's own cgroup, found
// in the mount by its id. There are no symbolic links on cgroup2, so ".." is
// worked out on the names alone; one that climbs above the mount's root
// leaves it, and the path names no cgroup there.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

// The next name of rest, which loses it and the '/' after it.
std::string_view next_name(std::string_view& rest) {
  const size_t end = std::min(rest.find('/'), rest.size());
  const std::string_view name(rest.data(), end);
  rest.remove_prefix(std::min(end + 1, rest.size()));
  return name;
}

// A path with "." and inner ".." worked out: ups leading "..", then count
// names joined by '/'.
struct split_path {
  size_t ups = 0;
  size_t count = 0;
  path_buffer names;
};

// 0, or -ENAMETOOLONG when the names kept on the way do not fit.
int split(std::string_view path, split_path& out) {
  out.ups = 0;
  out.count = 0;
  out.names.clear();
  while (!path.empty()) {
    const std::string_view name = next_name(path);
    if (name.empty() || name == ".") {
      continue;
    }
    if (name != "..") {
      const int added = out.names.append_name(name);
      if (added != 0) {
        return added;
      }
      ++out.count;
    } else if (out.count != 0) {
      const size_t slash = out.names.view().rfind('/');
      out.names.truncate(slash == std::string_view::npos ? 0 : slash);
      --out.count;
    } else {
      ++out.ups;
    }
  }
  return 0;
}

bool is_cgroup2(int fd) {
  struct statfs filesystem {};
  return fstatfs(fd, &filesystem) == 0 && filesystem.f_type == CGROUP2_SUPER_MAGIC;
}

bool is_own_pid(std::string_view procs, pid_t pid) {
  char number[16];
  const int length = snprintf(number, sizeof number, "%d", static_cast<int>(pid));
  const std::string_view own(number, static_cast<size_t>(length));
  while (!procs.empty()) {
    const size_t end = std::min(procs.find('\n'), procs.size());
    if (std::string_view(procs.data(), end) == own) {
      return true;
    }
    procs.remove_prefix(std::min(end + 1, procs.size()));
  }
  return false;
}

// How this process's own cgroup is known when it is searched for below the
// mount's root: by its id, or, where the kernel cannot tell a descriptor's
// cgroup id, by this process's number in its cgroup.procs.
struct own_cgroup {
  path_buffer tail;  // its path below the directory searched for
  dev_t device = 0;
  uint64_t id = 0;  // 0: not known
  pid_t pid = 0;
};

// 1 when own.tail below directory is this process's cgroup, 0 when not, or
// a negative error number.
int is_own_cgroup(int directory, const own_cgroup& own) {
  if (own.id != 0) {
    struct stat status {};
    return fstatat(directory, own.tail.empty() ? "." : own.tail.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                   status.st_dev == own.device && status.st_ino == own.id
               ? 1
               : 0;
  }
  path_buffer file;
  int result = file.assign(own.tail.view());
  if (result == 0) {
    result = file.append_name("cgroup.procs");
  }
  if (result != 0) {
    return result;
  }
  text_buffer procs;
  result = read_text(directory, file.c_str(), procs);
  if (result == -ENOMEM) {
    return result;
  }
  return result == 0 && is_own_pid(procs.view(), own.pid) ? 1 : 0;
}

// Looks depth levels below directory for the one whose own.tail is this
// process's cgroup: 1 with the names on the way there appended to found, 0
// when there is none, or a negative error number (found as it was but for 1).
int search_own(int directory, size_t depth, const own_cgroup& own, path_buffer& found) {
  if (depth == 0) {
    return is_own_cgroup(directory, own);
  }
  const int listing_fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) {
    return -errno;
  }
  DIR* listing = fdopendir(listing_fd);
  if (listing == nullptr) {
    const int error = errno;
    close(listing_fd);
    return -error;
  }
  const size_t before = found.size();
  int result = 0;
  while (result == 0) {
    const dirent* entry = next_subdirectory(listing, &result);
    if (entry == nullptr) {
      break;
    }
    const unique_fd child{
        openat(dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (child.get() < 0) {
      // One gone meanwhile, or not a directory after all, is passed over.
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
        result = -errno;
      }
      continue;
    }
    result = found.append_name(entry->d_name);
    if (result == 0) {
      result = search_own(child.get(), depth - 1, own, found);
    }
    if (result != 1) {
      found.truncate(before);
    }
  }
  closedir(listing);
  return result;
}

// Places this process's own cgroup in the mount, into mount.self; 0,
// k_no_cgroup when it is not there, or a negative error number.
int find_self(cgroup_mount& mount, int mount_fd, dev_t device) {
  path_buffer shown;
  int result = read_own_cgroup(shown);
  if (result != 0) {
    return result;
  }
  split_path own_path, root;
  result = split(shown.view(), own_path);
  if (result == 0) {
    result = split(mount.root.view(), root);
  }
  if (result != 0) {
    return result;
  }
  // Only where the mount's root is an ancestor of this namespace's root
  // does the own cgroup tell what the root field leaves out: the names
  // between the two.
  if (root.count != 0 || own_path.ups >= root.ups) {
    return k_no_cgroup;
  }
  own_cgroup own;
  own.tail.copy_from(own_path.names);
  own.device = device;
  own.pid = getpid();
  const unique_fd self{pidfd_open(own.pid, 0)};
  if (self.get() >= 0 && pidfd_cgroup_id(self.get(), own.id) != 0) {
    own.id = 0;
  }
  path_buffer below_root;
  result = search_own(mount_fd, root.ups - own_path.ups, own, below_root);
  if (result <= 0) {
    return result == 0 ? k_no_cgroup : result;
  }
  result = below_root.append_name(own.tail.view());
  if (result != 0) {
    return result;
  }
  mount.self.shown.copy_from(shown);
  mount.self.below_root.copy_from(below_root);
  return 0;
}

}  // namespace

int place_in_mount(std::string_view shown, const anchor& known, path_buffer& out) {
  split_path path, from, base;
  int result = split(shown, path);
  if (result == 0) {
    result = split(known.shown.view(), from);
  }
  if (result == 0) {
    result = split(known.below_root.view(), base);
  }
  if (result != 0) {
    return result;
  }
  if (base.ups != 0) {
    return -EINVAL;
  }
  if (path.ups < from.ups) {
    return k_not_placed;
  }
  // The way from the anchor to the path: up to where both start (and to
  // where they part, when they start at the same place), then down.
  size_t common = 0;
  std::string_view path_rest = path.names.view();
  std::string_view from_rest = from.names.view();
  if (path.ups == from.ups) {
    while (!path_rest.empty() && !from_rest.empty()) {
      std::string_view path_after = path_rest, from_after = from_rest;
      if (next_name(path_after) != next_name(from_after)) {
        break;
      }
      path_rest = path_after;
      from_rest = from_after;
      ++common;
    }
  }
  const size_t climb = from.count - common + (path.ups - from.ups);
  if (climb > base.count) {
    return k_no_cgroup;
  }
  path_buffer placed;
  std::string_view base_rest = base.names.view();
  for (size_t kept = 0; kept < base.count - climb && result == 0; ++kept) {
    result = placed.append_name(next_name(base_rest));
  }
  while (!path_rest.empty() && result == 0) {
    result = placed.append_name(next_name(path_rest));
  }
  if (result != 0) {
    return result;
  }
  out.copy_from(placed);
  return 0;
}

int open_shown(cgroup_mount& mount, const char* shown, unique_fd& fd, path_buffer& path) {
  unique_fd directory{open(mount.point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.get() < 0) {
    return -errno;
  }
  anchor mount_root;
  mount_root.shown.copy_from(mount.root);
  path_buffer below;
  int result = place_in_mount(shown, mount_root, below);
  if (result == k_not_placed) {
    if (mount.self.shown.empty()) {
      struct stat status {};
      if (fstat(directory.get(), &status) != 0) {
        return -errno;
      }
      result = find_self(mount, directory.get(), status.st_dev);
    } else {
      result = 0;
    }
    if (result == 0) {
      result = place_in_mount(shown, mount.self, below);
    }
    if (result == k_not_placed) {
      result = k_no_cgroup;
    }
  }
  if (result != 0) {
    return result;
  }
  // One name at a time, so that no symbolic link (of a file system mounted
  // inside, say) is followed on the way.
  std::string_view rest = below.view();
  while (!rest.empty()) {
    const std::string_view name = next_name(rest);
    char component[NAME_MAX + 1];
    if (name.size() >= sizeof component) {
      return -ENAMETOOLONG;
    }
    memcpy(component, name.data(), name.size());
    component[name.size()] = '\0';
    unique_fd next{openat(directory.get(), component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (next.get() < 0) {
      return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? k_no_cgroup : -errno;
    }
    directory = std::move(next);
  }
  if (!is_cgroup2(directory.get())) {
    return k_no_cgroup;
  }
  path_buffer full;
  result = full.assign(mount.point.view());
  if (result == 0 && !below.empty()) {
    if (full.empty() || full.view().back() != '/') {
      result = full.append("/");
    }
    if (result == 0) {
      result = full.append(below.view());
    }
  }
  if (result != 0) {
    return result;
  }
  path.copy_from(full);
  fd = std::move(directory);
  return 0;
}

int resolve(const char* target, cgroup_dir& out, cgroup_mount& mount) {
  int result = mount.point.empty() ? read_mountinfo(mount) : 0;
  if (result != 0) {
    return result;
  }
  out.mount = &mount;
  unique_fd directory;
  path_buffer path;
  // An absolute path that stands for something off cgroup2 (a v1 hierarchy,
  // a file): said so, unless it names a cgroup of the mount as well.
  bool off_cgroup2 = false;
  if (target[0] == '/') {
    // Looked at without opening it for reading, whatever it is.
    const unique_fd found{open(target, O_PATH | O_CLOEXEC)};
    if (found.get() < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
      return -errno;
    }
    struct stat status {};
    if (found.get() >= 0 && fstat(found.get(), &status) == 0) {
      if (!is_cgroup2(found.get())) {
        off_cgroup2 = true;
      } else if (S_ISDIR(status.st_mode)) {
        unique_fd as_typed{openat(found.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (as_typed.get() < 0) {
          return -errno;
        }
        result = path.assign(target);
        if (result != 0) {
          return result;
        }
        directory = std::move(as_typed);
      }
    }
  }
  if (directory.get() < 0) {
    result = open_shown(mount, target, directory, path);
    if (result == k_no_cgroup && off_cgroup2) {
      return k_not_cgroup2;
    }
    if (result != 0) {
      return result;
    }
  }
  struct stat status {};
  struct stat mount_root {};
  if (fstat(directory.get(), &status) != 0 || stat(mount.point.c_str(), &mount_root) != 0) {
    return -errno;
  }
  out.path.copy_from(path);
  if (status.st_dev == mount_root.st_dev && status.st_ino == mount_root.st_ino) {
    return k_root;
  }
  // Its processes are listed by the domain above it.
  text_buffer type;
  if (read_text(directory.get(), "cgroup.type", type) == 0 && type.view() == "threaded\n") {
    return k_threaded;
  }
  out.subtree.clear();
  result = out.subtree.try_push_back(status.st_ino);
  if (result != 0) {
    return result;
  }
  out.fd = std::move(directory);
  out.device = status.st_dev;
  out.inode = status.st_ino;
  return 0;
}

}  // namespace sigpost::process::cgroup
