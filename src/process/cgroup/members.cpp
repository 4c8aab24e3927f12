// SPDX-License-Identifier: GPL-2.0-or-later
// The members of a cgroup are those of its cgroup.procs and of every
// directory below it. Whoever owns the subtree can shape it, so the walk
// holds up against its shape: it recurses nowhere and holds one descriptor
// on the directory in hand (and one more for a moment), so that neither the
// stack nor the open-file limit bounds the depth; it enters only directories
// of the cgroup's own mount (a bind mount inside could list any numbers);
// and it does not descend into a subtree whose cgroup.events shows it empty,
// so that empty cgroups add next to nothing to a frozen window.
//
// It moves down by name and back up by "..": a cgroup directory cannot be
// moved to another parent (the kernel refuses such a rename), so ".." is the
// directory it came from, which the inode it kept confirms.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "process/cgroup/events.h"
#include "process/cgroup/files.h"
#include "process/cgroup/members.h"

namespace sigpost::process::cgroup {
namespace {

constexpr size_t k_listing_buffer = 65536;

bool openat2_missing = false;

// Opens path below directory without leaving its mount or following a
// symbolic link, where the kernel has openat2 (Linux 5.6); elsewhere as
// openat with O_NOFOLLOW, which leaves the mount check to the device.
int open_beneath(int directory, const char* path, int flags) {
  if (!openat2_missing) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = 0;
    do {
      fd = syscall(SYS_openat2, directory, path, &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0 || errno != ENOSYS) {
      return static_cast<int>(fd);
    }
    openat2_missing = true;
  }
  return openat(directory, path, flags | O_CLOEXEC | O_NOFOLLOW);
}

int add_member(pid_t pid, cgroup_members& out) {
  const int added = out.pids.try_push_back(pid);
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

// 0 when the cgroup.events of the subdirectory name of directory shows it
// empty, 1 when populated or when that cannot be told (the walk then looks
// inside), or a negative error number that keeps the walk out: -ENOENT once
// it is gone, -EXDEV for another mount, -ENOTDIR, -ELOOP, -EACCES.
int subtree_populated(int directory, const char* name) {
  char path[NAME_MAX + sizeof "/cgroup.events"];
  const int length = snprintf(path, sizeof path, "%s/cgroup.events", name);
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
    return -ENAMETOOLONG;
  }
  const unique_fd events{open_beneath(directory, path, O_RDONLY)};
  if (events.get() < 0) {
    // Gone, or no events file at all: the look inside tells.
    return errno == ENOENT ? 1 : -errno;
  }
  const int populated = read_populated(events.get());
  return populated == 0 ? 0 : 1;
}

// One directory on the way down: where its subdirectories' names start in
// the walk's list of names, the next of them to look at, its inode, and
// where its name starts in the walk's path.
struct level {
  size_t names_begin;
  size_t next;
  ino_t inode;
  size_t path_begin;
  nlink_t links;  // 2 and one for each subdirectory, on cgroup2
};

struct walk_state {
  cgroup_dir& dir;
  const walk_visitor& visitor;
  unread_list* unread;
  subtree_survey* survey;  // taken (record) or used
  bool record;
  list<level> levels;
  text_buffer names;  // each an inode, then a name that ends in a NUL
  text_buffer path;   // below the top, for messages; no NUL
  unique_fd cursor;   // the directory in hand: the top, lent by dir, at level 0
  int first_error = 0;
};

// Notes a directory that could not be read (name below the one in hand, or
// null for that one itself); only a want of memory stops the walk.
int note_unread(walk_state& walk, const char* name, int error) {
  if (walk.first_error == 0) {
    walk.first_error = error;
  }
  if (error == -ENOMEM) {
    return error;
  }
  if (walk.unread == nullptr) {
    return 0;
  }
  unread_dir entry{walk.unread->paths.size(), error};
  int result = walk.unread->paths.try_append(walk.path.data(), walk.path.size());
  if (result == 0 && name != nullptr) {
    const std::string_view below(name);
    result = walk.unread->paths.try_append("/", walk.path.empty() ? 0 : 1);
    if (result == 0) {
      result = walk.unread->paths.try_append(below.data(), below.size());
    }
  }
  if (result == 0) {
    result = walk.unread->paths.try_push_back('\0');
  }
  if (result == 0) {
    result = walk.unread->dirs.try_push_back(entry);
  }
  return result;
}

// The survey's record of the directory inode, or null.
const surveyed_dir* surveyed(const subtree_survey& survey, ino_t inode) {
  const auto* found = std::lower_bound(survey.dirs.begin(), survey.dirs.end(), inode,
                                       [](const surveyed_dir& dir, ino_t wanted) { return dir.inode < wanted; });
  return found != survey.dirs.end() && found->inode == inode ? found : nullptr;
}

// Lists the subdirectories of the directory in hand into walk.names, but
// those known to be empty. A directory whose subdirectories are those the
// survey saw (the same count of links) is listed from the survey's record.
int list_subdirectories(walk_state& walk) {
  const level& here = walk.levels[walk.levels.size() - 1];
  if (walk.survey != nullptr && !walk.record) {
    if (const surveyed_dir* seen = surveyed(*walk.survey, here.inode); seen != nullptr && seen->links == here.links) {
      return walk.names.try_append(walk.survey->names.data() + seen->names_begin, seen->names_end - seen->names_begin);
    }
  }
  if (lseek(walk.cursor.get(), 0, SEEK_SET) < 0) {
    return -errno;
  }
  // Large, for a directory of many cgroups in few reads; one walk at a time.
  alignas(dirent64) static char buffer[k_listing_buffer];
  const inode_set* skipped = walk.survey != nullptr && !walk.record ? &walk.survey->empty : nullptr;
  for (;;) {
    const long got = syscall(SYS_getdents64, walk.cursor.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -errno;
    }
    if (got == 0) {
      return 0;
    }
    for (long offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      if ((entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) || is_dot_entry(entry->d_name) ||
          (skipped != nullptr && skipped->contains(entry->d_ino))) {
        continue;
      }
      const ino_t inode = entry->d_ino;
      int added = walk.names.try_append(reinterpret_cast<const char*>(&inode), sizeof inode);
      if (added == 0) {
        added = walk.names.try_append(entry->d_name, strlen(entry->d_name) + 1);
      }
      if (added != 0) {
        return added;
      }
    }
  }
}

// Enters the directory in hand, whose inode is inode: the visitor first,
// then its list of subdirectories. Returns 0, 1 when the visitor ended the
// walk, or -ENOMEM.
int enter(walk_state& walk, ino_t inode, nlink_t links, size_t path_begin) {
  const size_t names_begin = walk.names.size();
  int result = walk.levels.try_push_back(level{names_begin, names_begin, inode, path_begin, links});
  if (result != 0) {
    return result;
  }
  result = walk.visitor.enter(walk.visitor.context, walk.cursor.get(), inode, walk.levels.size() == 1);
  if (result == 1 || result == -ENOMEM) {
    return result;
  }
  if (result < 0) {
    // A directory removed since it was listed has nothing left to read.
    if (result != -ENOENT && result != -ENODEV) {
      result = note_unread(walk, nullptr, result);
      if (result != 0) {
        return result;
      }
    }
    return 0;
  }
  result = list_subdirectories(walk);
  if (result == -ENOMEM) {
    return result;
  }
  if (result < 0) {
    walk.names.truncate(names_begin);
    return note_unread(walk, nullptr, result);
  }
  return 0;
}

// Takes the walk one directory down, into name below the one in hand:
// 0 when it is there (or the name was passed over), 1 when the visitor
// ended the walk, or -ENOMEM.
int go_down(walk_state& walk, size_t at, ino_t listed, const char* name) {
  const int populated = subtree_populated(walk.cursor.get(), name);
  if (populated == 0 && walk.record) {
    if (walk.survey->empty.insert(listed) < 0) {
      return -ENOMEM;
    }
    // Left out of the record of the directory in hand.
    const ino_t none = 0;
    memcpy(walk.names.data() + at, &none, sizeof none);
  }
  if (populated == 0 || populated == -EXDEV || populated == -ENOTDIR ||
      populated == -ELOOP) {
    return 0;
  }
  if (populated < 0) {
    return note_unread(walk, name, populated);
  }
  unique_fd child{open_beneath(walk.cursor.get(), name, O_RDONLY | O_DIRECTORY)};
  if (child.get() < 0) {
    const int error = -errno;
    if (error == -ENOENT || error == -EXDEV || error == -ENOTDIR || error == -ELOOP) {
      return 0;
    }
    return note_unread(walk, name, error);
  }
  struct stat status {};
  if (fstat(child.get(), &status) != 0) {
    return note_unread(walk, name, -errno);
  }
  if (status.st_dev != walk.dir.device) {
    return 0;
  }
  const size_t path_begin = walk.path.size();
  int result = walk.path.try_append("/", walk.path.empty() ? 0 : 1);
  if (result == 0) {
    result = walk.path.try_append(name, strlen(name));
  }
  if (result != 0) {
    return result;
  }
  walk.cursor = std::move(child);
  return enter(walk, status.st_ino, status.st_nlink, path_begin);
}

// Keeps the record of the directory in hand, whose subdirectories have all
// been looked at, for the survey: its links, and its subdirectories not found
// empty.
int record_level(walk_state& walk) {
  if (!walk.record) {
    return 0;
  }
  const level& here = walk.levels[walk.levels.size() - 1];
  surveyed_dir dir{here.inode, here.links, walk.survey->names.size(), 0};
  for (size_t at = here.names_begin; at < walk.names.size();) {
    ino_t listed = 0;
    memcpy(&listed, walk.names.data() + at, sizeof listed);
    const size_t size = sizeof listed + strlen(walk.names.data() + at + sizeof listed) + 1;
    if (listed != 0) {
      const int added = walk.survey->names.try_append(walk.names.data() + at, size);
      if (added != 0) {
        return added;
      }
    }
    at += size;
  }
  dir.names_end = walk.survey->names.size();
  return walk.survey->dirs.try_push_back(dir);
}

// Takes the walk back up to the directory above the one in hand; false when
// ".." is not the directory it came from, or cannot be opened.
bool go_up(walk_state& walk) {
  const level left = walk.levels[walk.levels.size() - 1];
  walk.names.truncate(left.names_begin);
  walk.path.truncate(left.path_begin);
  walk.levels.truncate(walk.levels.size() - 1);
  if (walk.levels.empty()) {
    return true;
  }
  unique_fd parent{openat(walk.cursor.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  struct stat status {};
  if (parent.get() < 0 || fstat(parent.get(), &status) != 0 || status.st_dev != walk.dir.device ||
      status.st_ino != walk.levels[walk.levels.size() - 1].inode) {
    return false;
  }
  walk.cursor = std::move(parent);
  return true;
}

// The top again, by its path, when the way back up was lost.
void reopen_top(cgroup_dir& dir) {
  unique_fd top{open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  struct stat status {};
  if (top.get() >= 0 && fstat(top.get(), &status) == 0 && status.st_dev == dir.device &&
      status.st_ino == dir.inode) {
    dir.fd = std::move(top);
  }
}

}  // namespace

int walk_subtree(cgroup_dir& dir, const walk_visitor& visitor, unread_list* unread, subtree_survey* survey,
                 bool record) {
  if (dir.fd.get() < 0) {
    return -EBADF;
  }
  struct stat top {};
  if (fstat(dir.fd.get(), &top) != 0) {
    return -errno;
  }
  if (record) {
    survey->empty.clear();
    survey->dirs.clear();
    survey->names.clear();
  }
  walk_state walk{dir, visitor, unread, survey, record && survey != nullptr, {}, {}, {}, std::move(dir.fd)};
  // The top is lent to the walk, which moves it down and brings it back, so
  // that one descriptor serves every level.
  int result = enter(walk, dir.inode, top.st_nlink, 0);
  bool lost = false;
  while (result == 0 && !walk.levels.empty()) {
    level& here = walk.levels[walk.levels.size() - 1];
    if (here.next < walk.names.size()) {
      ino_t listed = 0;
      memcpy(&listed, walk.names.data() + here.next, sizeof listed);
      const size_t at = here.next;
      const char* name = walk.names.data() + at + sizeof listed;
      here.next += sizeof listed + strlen(name) + 1;
      result = go_down(walk, at, listed, name);
      continue;
    }
    result = record_level(walk);
    if (result != 0 || walk.levels.size() == 1) {
      break;
    }
    if (!go_up(walk)) {
      lost = true;
      break;
    }
  }
  if (walk.levels.size() <= 1 && !lost) {
    dir.fd = std::move(walk.cursor);
  } else {
    walk.cursor.reset();
    reopen_top(dir);
    if (result == 0 && lost) {
      result = note_unread(walk, nullptr, -ESTALE);
    }
  }
  if (walk.record) {
    std::sort(survey->dirs.begin(), survey->dirs.end(),
              [](const surveyed_dir& a, const surveyed_dir& b) { return a.inode < b.inode; });
  }
  if (result == 1) {
    return 1;
  }
  return result != 0 ? result : walk.first_error;
}

namespace {

struct member_reading {
  cgroup_members& out;
  list<ino_t>& subtree;
};

int read_directory(void* context, int directory, ino_t inode, bool top) {
  auto& reading = *static_cast<member_reading*>(context);
  int result = reading.subtree.try_push_back(inode);
  if (result != 0) {
    return result;
  }
  result = read_procs(directory, reading.out);
  // A threaded directory: its domain's cgroup.procs, read already, lists
  // the processes of the whole threaded subtree.
  if (result == -ENOTSUP && !top) {
    ++reading.out.threaded;
    return 0;
  }
  return result;
}

}  // namespace

int read_members(cgroup_dir& dir, cgroup_members& out, subtree_survey* survey) {
  list<ino_t> subtree;
  member_reading reading{out, subtree};
  const int result = walk_subtree(dir, walk_visitor{read_directory, &reading}, &out.unread, survey, false);
  std::sort(subtree.begin(), subtree.end());
  // The top alone, until a walk has read it.
  if (!subtree.empty() || dir.subtree.empty()) {
    dir.subtree = std::move(subtree);
  }
  return result < 0 ? result : 0;
}

int survey_subtree(cgroup_dir& dir, subtree_survey& out) {
  const walk_visitor look{[](void*, int, ino_t, bool) { return 0; }, nullptr};
  const int result = walk_subtree(dir, look, nullptr, &out, true);
  return result == -ENOMEM ? result : 0;
}

}  // namespace sigpost::process::cgroup
