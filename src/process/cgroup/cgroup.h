// SPDX-License-Identifier: GPL-2.0-or-later
// Stopping whole cgroups of the v2 hierarchy: finding the directory a target
// names, reading its members, telling whether a process descriptor's process
// belongs to it, the lock of a step, freezing and thawing it, cgroup.kill
// and the wait for its end through cgroup.events. Nothing here prints:
// every function returns 0 or a negative error number (or one of the k_
// results below), and the caller words the message.
//
// Paths live in buffers of PATH_MAX, lists and file texts in the program's
// own lists (base/list.h), and running out of either is an error number.
#pragma once

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <dirent.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/types.h>
#include <type_traits>
#include <unistd.h>

#include "base/list.h"
#include "process/fd.h"
#include "process/pid_set.h"

namespace sigpost::process::cgroup {

// The room's descriptors and sets are the process room's own.
using process::inode_set;
using process::unique_fd;

// A path of at most PATH_MAX bytes with its terminating NUL, the most the
// kernel takes. What would not fit is refused with -ENAMETOOLONG, and the
// path stays as it was.
class path_buffer {
 public:
  path_buffer() { text_[0] = '\0'; }
  const char* c_str() const { return text_; }
  std::string_view view() const { return {text_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { truncate(0); }
  // Keeps the first size bytes.
  void truncate(size_t size) {
    if (size < size_) {
      size_ = size;
      text_[size_] = '\0';
    }
  }
  [[nodiscard]] int assign(std::string_view text) {
    if (text.size() >= sizeof text_) {
      return -ENAMETOOLONG;
    }
    if (!text.empty()) {
      memmove(text_, text.data(), text.size());
    }
    size_ = text.size();
    text_[size_] = '\0';
    return 0;
  }
  [[nodiscard]] int append(std::string_view text) {
    if (text.size() >= sizeof text_ - size_) {
      return -ENAMETOOLONG;
    }
    if (!text.empty()) {
      memmove(text_ + size_, text.data(), text.size());
    }
    size_ += text.size();
    text_[size_] = '\0';
    return 0;
  }
  // Appends name after a '/', unless the path is empty or ends in one; an
  // empty name adds nothing.
  [[nodiscard]] int append_name(std::string_view name) {
    if (name.empty()) {
      return 0;
    }
    const bool slash = size_ != 0 && text_[size_ - 1] != '/';
    if (name.size() + (slash ? 1 : 0) >= sizeof text_ - size_) {
      return -ENAMETOOLONG;
    }
    if (slash) {
      text_[size_++] = '/';
    }
    return append(name);
  }

 private:
  char text_[PATH_MAX];
  size_t size_ = 0;
};

// A file's text, read whole.
using text_buffer = list<char>;

// Results of resolve besides 0 and a negative error number.
inline constexpr int k_no_mount = 1;   // no cgroup2 file system mounted
inline constexpr int k_no_cgroup = 2;  // the target names no cgroup (under mount.point)
inline constexpr int k_root = 3;       // the target is the root of the mount: every process
// Of place_in_mount: the path starts from a cgroup nearer this namespace's
// root than the anchor's path does (fewer leading ".."), which that anchor
// cannot place: the names in between are not in its paths.
inline constexpr int k_not_placed = 4;
inline constexpr int k_not_cgroup2 = 5;  // an absolute path that exists, off cgroup2, and names no cgroup
inline constexpr int k_threaded = 6;     // a threaded cgroup, which lists no processes of its own

// A cgroup whose place is known two ways: its path as /proc/PID/cgroup shows
// it (relative to this cgroup namespace's root), and its path below the root
// of the mount ("" for the root itself). The mount's own root is one: its
// root field, and "".
struct anchor {
  path_buffer shown;
  path_buffer below_root;
};

// The cgroup2 mount that paths are resolved against: the first of
// /proc/self/mountinfo.
struct cgroup_mount {
  path_buffer point;  // where it is mounted, unescaped
  path_buffer root;   // its root field, unescaped: "/" unless inside a cgroup namespace (then e.g. "/..")
  // This process's own cgroup placed in the mount, found when a path needs
  // it (the mount's root lies above this namespace's root); empty till then.
  anchor self;
};

// A cgroup being stopped.
struct cgroup_dir {
  unique_fd fd;        // the directory, O_DIRECTORY, close-on-exec
  path_buffer path;    // absolute, for messages
  cgroup_mount mount;  // what it was resolved against; point is set once a mount is found
  dev_t device = 0;    // of the cgroup2 file system
  ino_t inode = 0;     // the cgroup's id
  // Inodes (cgroup ids) of the directory and of every directory below it,
  // sorted, as of the last read_members; until then the directory's alone.
  list<ino_t> subtree;
};

// A directory of a subtree that could not be read: its path below the top,
// at paths in the list's text ("" for the top itself), and why.
struct unread_dir {
  size_t path;
  int error;  // negative
};

struct unread_list {
  text_buffer paths;  // each path ends in a NUL
  list<unread_dir> dirs;

  const char* path_of(const unread_dir& dir) const { return paths.data() + dir.path; }
};

// The processes of a cgroup's subtree, in the order the cgroup.procs files
// listed them.
struct cgroup_members {
  list<pid_t> pids;  // 0 for a member this PID namespace cannot see
  size_t unseen = 0;          // how many of pids are 0
  size_t threaded = 0;        // threaded directories skipped: their processes are listed by their domain
  unread_list unread;         // directories whose members could not be read
};

// A look at a subtree taken just before it is frozen, so that the walk inside
// the window does not grow with empty cgroups: the directories found empty,
// which it passes over unlooked at, and for each other directory its count of
// links (2 and one for each subdirectory, on cgroup2) with its subdirectories
// not found empty, which it takes in place of a listing while the count is the
// same. A cgroup made since is listed, and looked at, as usual.
struct surveyed_dir {
  ino_t inode;
  nlink_t links;
  size_t names_begin, names_end;  // in subtree_survey::names
};

struct subtree_survey {
  inode_set empty;
  list<surveyed_dir> dirs;  // sorted by inode
  text_buffer names;                 // each an inode, then a name that ends in a NUL
};

// What a walk of a subtree does in each directory it enters, the top first:
// 0 to go on, 1 to end the walk there, or a negative error number, which
// notes the directory as unread and goes on (-ENOMEM ends the walk).
struct walk_visitor {
  int (*enter)(void* context, int directory, ino_t inode, bool top);
  void* context;
};

// ---------------------------------------------------------------------------
// Small files (files.cpp).

// True for the "." and ".." entries of a directory.
inline bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The next entry of listing that may be a directory below it (not "." or
// ".."), or null at the end, with *error 0, or the negative errno of readdir.
const dirent* next_subdirectory(DIR* listing, int* error);

// read, tried again when a signal interrupts it.
ssize_t read_whole(int fd, char* buffer, size_t size);

// Reads the whole file name (relative to dir_fd, or absolute) into out, in
// place of what it held, not following a symbolic link there; returns 0,
// -ENOMEM when out cannot hold it, or another negative error number.
int read_text(int dir_fd, const char* name, text_buffer& out);

// Writes text (up to its NUL) to the file name (relative to dir_fd) in one
// write; returns 0 or a negative error number.
int write_text(int dir_fd, const char* name, const char* text);

// ---------------------------------------------------------------------------
// Resolving a target (mountinfo.cpp, resolve.cpp). A path that would not
// fit a path_buffer, worked out or on its way there, is -ENAMETOOLONG, as the
// kernel has it for one longer than PATH_MAX.

// The first cgroup2 line of a mountinfo text: 0 with its mount point and root
// field unescaped (octal escapes such as \040) into out; k_no_mount when
// there is none; -ENAMETOOLONG when either does not fit (out as it was).
// Lines that cannot be parsed are passed over.
int parse_mountinfo(std::string_view text, cgroup_mount& out);

// parse_mountinfo on the file at path; a negative error number when it cannot be read.
int read_mountinfo(cgroup_mount& out, const char* path = "/proc/self/mountinfo");

// Where shown (a path as /proc/PID/cgroup shows it; the leading '/' may be
// left out) lies below the mount's root, placed relative to known: 0 with the
// names joined by '/' in out ("" for the mount's root); k_no_cgroup when it
// lies outside the mount (its ".." climb above the mount's root);
// k_not_placed when known cannot tell (see there); -ENAMETOOLONG. Reads
// nothing; out is set only on 0.
int place_in_mount(std::string_view shown, const anchor& known, path_buffer& out);

// Opens the directory that shown names in mount (a lexical place_in_mount
// against the mount's root, or else against this process's own cgroup, found
// once and kept in mount.self), walking down from the mount point one name at
// a time without following symbolic links: 0 with the descriptor in fd and
// the path in path; k_no_cgroup when it names no directory of the mount's
// file system, or a negative error number (fd and path as they were).
int open_shown(cgroup_mount& mount, const char* shown, unique_fd& fd, path_buffer& path);

// Resolves a target into out: an absolute path of a directory on a cgroup2
// file system as it stands, anything else as /proc/PID/cgroup shows paths,
// against the first cgroup2 mount (never against the working directory).
// Returns 0; k_no_mount; k_no_cgroup (out.mount.point names the mount);
// k_root when the directory is the mount's root (by device and inode, not by
// name: out.path names it, and no descriptor is kept); or a negative error
// number.
int resolve(const char* target, cgroup_dir& out);

// ---------------------------------------------------------------------------
// Members (members.cpp, pidfd_info.cpp, membership.cpp).

// Takes out (in place of what it held) for dir's subtree: 0, also when some
// directories could not be read, or -ENOMEM.
int survey_subtree(cgroup_dir& dir, subtree_survey& out);

// Walks dir's subtree depth first, calling visitor in each directory: with
// no recursion and one descriptor on the way (dir.fd, lent to the walk and
// given back), entering only directories of dir's own mount by name, without
// following symbolic links, and no subtree whose cgroup.events shows it
// empty. A directory that cannot be entered, listed or visited is noted in
// unread (when not null) and passed over; one removed meanwhile is passed
// over silently. Returns 1 when the visitor ended the walk, else 0 when
// every directory was read, or the first error met (-ENOMEM: the walk
// stopped there). Should the way back up be lost, dir.fd is opened again by
// dir.path, or left closed when that is no longer dir.
// With survey and record, the walk takes the survey (in place of what it
// held); with survey alone, it goes by it.
int walk_subtree(cgroup_dir& dir, const walk_visitor& visitor, unread_list* unread,
                 subtree_survey* survey = nullptr, bool record = false);

// Reads cgroup.procs of the directory and of every populated directory below
// it into out (appending), and the inodes of those directories into
// dir.subtree, through walk_subtree; a threaded directory's cgroup.procs
// (ENOTSUP) is passed over and counted. Returns 0, or the first error met,
// with out holding what could be read and out.unread what could not;
// -ENOMEM when a list cannot grow. With survey, goes by it (walk_subtree).
int read_members(cgroup_dir& dir, cgroup_members& out, subtree_survey* survey = nullptr);

// The cgroup id of pidfd's process through ioctl PIDFD_GET_INFO: 0 with it in
// id; -ENOTTY or -EINVAL where the system lacks the call (or reports no
// cgroup id); -ESRCH once the process has been reaped; another negative error number.
int cgroup_id_of(int pidfd, uint64_t& id);

// The path of the 0:: line of a /proc/PID/cgroup text into out: 0, -ENOENT
// when there is no such line, or -ENAMETOOLONG (out as it was).
int parse_proc_cgroup(std::string_view text, path_buffer& out);

// parse_proc_cgroup on /proc/self/cgroup; a negative error number when it
// cannot be read.
int read_own_cgroup(path_buffer& out);

// 1 when the process of pidfd (numbered pid in this PID namespace) is in
// dir's subtree, 0 when not, a negative error number when that cannot be
// told (-ESRCH: it has ended). Through cgroup_id_of, or where that is missing
// through is_member_by_proc.
int is_member(const cgroup_dir& dir, int pidfd, pid_t pid);

// The check without the ioctl: the 0:: line of proc_root/PID/cgroup, read
// while pidfd is held and resolved in dir.mount, compared with dir.subtree;
// then pidfd must still show the process alive (else -ESRCH), which makes
// the file read that of pidfd's process. Returns as is_member.
int is_member_by_proc(const cgroup_dir& dir, int pidfd, pid_t pid, const char* proc_root = "/proc");

// 1 when this process itself is in dir's subtree, 0 when not, a negative
// error number when that cannot be told (a directory of the subtree could
// not be read, say). By this process's own cgroup id where the kernel tells
// it, looked for among the subtree's populated directories; else by its
// /proc/self/cgroup, resolved, which the kernel cuts at 4095 bytes.
int contains_self(cgroup_dir& dir);

// ---------------------------------------------------------------------------
// The lock of a signal step (lock.cpp): a file named after the cgroup, in a
// folder that the caller alone may write, so that two runs of one caller do
// not freeze and thaw the same cgroup across each other, and no other user
// can hold the lock: root's folder is /run/sigpost, another user's
// $XDG_RUNTIME_DIR/sigpost, or where that is unset /tmp/sigpost-UID.

inline constexpr int k_lock_timeout_ms = 3000;
inline constexpr size_t k_lock_name_size = 40;

// Where the folders of root and of a user without a runtime folder are made
// (a seam for tests).
struct lock_bases {
  const char* root = "/run";
  const char* shared = "/tmp";
};

// A lock, taken: its file, open and flocked, and where that is named.
struct cgroup_lock {
  unique_fd file;
  path_buffer folder;
  char name[k_lock_name_size] = {};
};

// The lock folder of user uid whose $XDG_RUNTIME_DIR is runtime_dir (null
// when unset; a relative one counts as unset, and root's is not used) into
// out: 0, or -ENAMETOOLONG (out as it was).
int lock_folder_path(uid_t uid, const char* runtime_dir, path_buffer& out, const lock_bases& bases = {});

// Opens the folder at path into out, made with mode 0700 when missing, not
// following a symbolic link at its last name. Returns 0; -EPERM when uid
// does not own it or others may write in it; -ENOTDIR when it is a
// symbolic link or no directory; or another negative error number.
int open_lock_folder(const char* path, uid_t uid, unique_fd& out);

// The name of the lock file of the cgroup whose inode (cgroup id) is inode.
// The cgroup2 hierarchy is one per kernel, so the inode alone names the
// cgroup from every mount and namespace.
void lock_file_name(ino_t inode, char (&out)[k_lock_name_size]);

// 1 when name in the folder folder_fd leads to the file of fd (not
// following a symbolic link), 0 when to another file or none, or a negative
// error number.
int names_file(int folder_fd, const char* name, int fd);

// Called by lock_at after each open of the lock file, before its flock (a
// seam for tests).
using lock_hook = void (*)(int folder_fd, const char* name);

// Takes an exclusive flock on the file name (made with mode 0600 when
// missing) in the folder at folder_path (see open_lock_folder), waiting at
// most timeout_ms for another holder; once held, the name must still lead
// to the file, else it is opened again. Holds two descriptors meanwhile, and
// one once it returns 0 with the lock in held. Returns -EWOULDBLOCK when
// another holder kept it that long, or another negative error number (held
// as it was). Two opens of one file are two holders, also in one process.
int lock_at(const char* folder_path, uid_t uid, const char* name, cgroup_lock& held, int timeout_ms,
            lock_hook opened = nullptr);

// lock_at with the lock folder of this process's effective user and the lock
// file name of dir's cgroup.
int lock(const cgroup_dir& dir, cgroup_lock& held, int timeout_ms = k_lock_timeout_ms);

// Removes the lock file of held, when its name still leads to it, and
// releases the lock; nothing when held holds none.
void unlock(cgroup_lock& held);

// ---------------------------------------------------------------------------
// Freezing, cgroup.kill and the end of a cgroup (freeze.cpp, events.cpp).

inline constexpr int k_freeze_timeout_ms = 100;

struct freeze_state {
  bool was_frozen = false;     // cgroup.freeze read 1 before: thaw leaves it frozen
  bool frozen_before = false;  // frozen, or being frozen, before this freeze: by its own file or from above
  bool wrote = false;          // this freeze wrote 1, which thaw takes back
  bool completed = false;      // cgroup.events showed "frozen 1" within the wait
};

// 1 when a cgroup above dir asks for a freeze (its cgroup.freeze reads 1),
// which holds dir frozen too; 0 when none does; a negative error number when
// that cannot be told. Looked at up to the root of the mount.
int frozen_above(const cgroup_dir& dir);

// Reads cgroup.freeze into state.was_frozen; unless the cgroup is frozen or
// being frozen already (by its own file, or frozen_above), writes 1; then
// waits at most timeout_ms for cgroup.events to show "frozen 1"
// (state.completed). Returns 0, also when the freeze did not complete in
// time, or a negative error number (-ENOENT for the root, which has no
// cgroup.freeze). After a failure past the write, state still tells thaw
// what to take back.
int freeze(const cgroup_dir& dir, freeze_state& state, int timeout_ms = k_freeze_timeout_ms,
           bool frozen_above = false);

// Writes 0 to cgroup.freeze where freeze wrote 1, and nothing elsewhere, so
// that no run leaves frozen what another froze, nor thaws it under the
// other; returns 0 or a negative error number.
int thaw(const cgroup_dir& dir, const freeze_state& state);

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
