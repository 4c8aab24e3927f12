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
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

// This system library's header lacks C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}

#include "process/cgroup/cgroup.h"

namespace sigpost::process::cgroup {
namespace {

// A path with "." and inner ".." worked out: ups leading "..", then names.
struct split_path {
  size_t ups = 0;
  std::vector<std::string_view> names;
};

split_path split(std::string_view path) {
  split_path out;
  while (!path.empty()) {
    const size_t end = std::min(path.find('/'), path.size());
    const std::string_view name = path.substr(0, end);
    path.remove_prefix(std::min(end + 1, path.size()));
    if (name.empty() || name == ".") {
      continue;
    }
    if (name != "..") {
      out.names.push_back(name);
    } else if (!out.names.empty()) {
      out.names.pop_back();
    } else {
      ++out.ups;
    }
  }
  return out;
}

std::string join(const std::vector<std::string_view>& names, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < names.size(); ++i) {
    if (!out.empty()) {
      out += '/';
    }
    out += names[i];
  }
  return out;
}

bool is_cgroup2(int fd) {
  struct statfs filesystem {};
  return fstatfs(fd, &filesystem) == 0 && filesystem.f_type == CGROUP2_SUPER_MAGIC;
}

bool is_own_pid(std::string_view procs, pid_t pid) {
  const std::string number = std::to_string(pid);
  while (!procs.empty()) {
    const size_t end = std::min(procs.find('\n'), procs.size());
    if (procs.substr(0, end) == number) {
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
  std::string tail;  // its path below the directory searched for
  dev_t device = 0;
  uint64_t id = 0;  // 0: not known
  pid_t pid = 0;
};

bool is_own_cgroup(int directory, const own_cgroup& own) {
  if (own.id != 0) {
    struct stat status {};
    return fstatat(directory, own.tail.empty() ? "." : own.tail.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           status.st_dev == own.device && status.st_ino == own.id;
  }
  std::string procs;
  const std::string file = own.tail.empty() ? "cgroup.procs" : own.tail + "/cgroup.procs";
  return read_text(directory, file.c_str(), procs) == 0 && is_own_pid(procs, own.pid);
}

// Looks depth levels below directory for the one whose own.tail is this
// process's cgroup; 1 with its path (below the search's start) in found, 0
// when there is none, a negative error number.
int search_own(int directory, size_t depth, const own_cgroup& own, std::string& found) {
  if (depth == 0) {
    return is_own_cgroup(directory, own) ? 1 : 0;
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
  int result = 0;
  while (result == 0) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      result = errno != 0 ? -errno : 0;
      break;
    }
    if ((entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) || is_dot_entry(entry->d_name)) {
      continue;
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
    std::string below;
    result = search_own(child.get(), depth - 1, own, below);
    if (result == 1) {
      found = below.empty() ? std::string(entry->d_name) : std::string(entry->d_name) + '/' + below;
    }
  }
  closedir(listing);
  return result;
}

// Places this process's own cgroup in the mount, into mount.self; 0,
// k_no_cgroup when it is not there, or a negative error number.
int find_self(cgroup_mount& mount, int mount_fd, dev_t device) {
  std::string shown;
  int result = read_own_cgroup(shown);
  if (result != 0) {
    return result;
  }
  const split_path own_path = split(shown);
  const split_path root = split(mount.root);
  // Only where the mount's root is an ancestor of this namespace's root
  // does the own cgroup tell what the root field leaves out: the names
  // between the two.
  if (!root.names.empty() || own_path.ups >= root.ups) {
    return k_no_cgroup;
  }
  own_cgroup own;
  own.tail = join(own_path.names);
  own.device = device;
  own.pid = getpid();
  const unique_fd self{pidfd_open(own.pid, 0)};
  if (self.get() >= 0 && cgroup_id_of(self.get(), own.id) != 0) {
    own.id = 0;
  }
  std::string above;
  result = search_own(mount_fd, root.ups - own_path.ups, own, above);
  if (result <= 0) {
    return result == 0 ? k_no_cgroup : result;
  }
  mount.self.shown = shown;
  mount.self.below_root = own.tail.empty() ? above : above + '/' + own.tail;
  return 0;
}

}  // namespace

int place_in_mount(std::string_view shown, const anchor& known, std::string& out) {
  const split_path path = split(shown);
  const split_path from = split(known.shown);
  const split_path base = split(known.below_root);
  if (base.ups != 0) {
    return -EINVAL;
  }
  if (path.ups < from.ups) {
    return k_not_placed;
  }
  // The way from the anchor to the path: up to where both start (and to
  // where they part, when they start at the same place), then down.
  size_t common = 0;
  if (path.ups == from.ups) {
    while (common < path.names.size() && common < from.names.size() &&
           path.names[common] == from.names[common]) {
      ++common;
    }
  }
  const size_t climb = from.names.size() - common + (path.ups - from.ups);
  if (climb > base.names.size()) {
    return k_no_cgroup;
  }
  std::vector<std::string_view> placed(base.names.begin(), base.names.end() - static_cast<ptrdiff_t>(climb));
  placed.insert(placed.end(), path.names.begin() + static_cast<ptrdiff_t>(common), path.names.end());
  out = join(placed);
  return 0;
}

int open_shown(cgroup_mount& mount, const char* shown, unique_fd& fd, std::string& path) {
  unique_fd directory{open(mount.point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.get() < 0) {
    return -errno;
  }
  std::string below;
  int result = place_in_mount(shown, anchor{mount.root, ""}, below);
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
  for (const std::string_view name : split(below).names) {
    const std::string component(name);
    unique_fd next{
        openat(directory.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (next.get() < 0) {
      return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? k_no_cgroup : -errno;
    }
    directory = std::move(next);
  }
  if (!is_cgroup2(directory.get())) {
    return k_no_cgroup;
  }
  path = mount.point;
  if (!below.empty()) {
    if (path.empty() || path.back() != '/') {
      path += '/';
    }
    path += below;
  }
  fd = std::move(directory);
  return 0;
}

int resolve(const char* target, cgroup_dir& out) {
  int result = read_mountinfo(out.mount);
  if (result != 0) {
    return result;
  }
  unique_fd directory;
  std::string path;
  if (target[0] == '/') {
    unique_fd as_typed{open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (as_typed.get() >= 0 && is_cgroup2(as_typed.get())) {
      directory = std::move(as_typed);
      path = target;
    }
  }
  if (directory.get() < 0) {
    result = open_shown(out.mount, target, directory, path);
    if (result != 0) {
      return result;
    }
  }
  struct stat status {};
  struct stat mount_root {};
  if (fstat(directory.get(), &status) != 0 || stat(out.mount.point.c_str(), &mount_root) != 0) {
    return -errno;
  }
  out.path = path;
  if (status.st_dev == mount_root.st_dev && status.st_ino == mount_root.st_ino) {
    return k_root;
  }
  out.fd = std::move(directory);
  out.device = status.st_dev;
  out.inode = status.st_ino;
  out.subtree.assign(1, status.st_ino);
  return 0;
}

}  // namespace sigpost::process::cgroup
