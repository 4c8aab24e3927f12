// SPDX-License-Identifier: GPL-2.0-or-later
// Stopping whole cgroups of the v2 hierarchy: finding the directory a target
// names, reading its members, telling whether a process descriptor's process
// belongs to it, freezing and thawing it, cgroup.kill and the wait for its
// end through cgroup.events. Nothing here prints: every function returns 0 or
// a negative error number (or one of the k_ results below), and the caller
// words the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sigpost::process::cgroup {

// Owns a descriptor; movable, so that a cgroup_dir can be handed on. The
// shape of the movable one of process/fd.h, which this branch's copy of that
// header has not got yet.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Results of resolve besides 0 and a negative error number.
inline constexpr int k_no_mount = 1;   // no cgroup2 file system mounted
inline constexpr int k_no_cgroup = 2;  // the target names no cgroup (under mount.point)
inline constexpr int k_root = 3;       // the target is the root of the mount: every process
// Of place_in_mount: the path starts from a cgroup nearer this namespace's
// root than the anchor's path does (fewer leading ".."), which that anchor
// cannot place: the names in between are not in its paths.
inline constexpr int k_not_placed = 4;

// A cgroup whose place is known two ways: its path as /proc/PID/cgroup shows
// it (relative to this cgroup namespace's root), and its path below the root
// of the mount ("" for the root itself). The mount's own root is one: its
// root field, and "".
struct anchor {
  std::string shown;
  std::string below_root;
};

// The cgroup2 mount that paths are resolved against: the first of
// /proc/self/mountinfo.
struct cgroup_mount {
  std::string point;  // where it is mounted, unescaped
  std::string root;   // its root field, unescaped: "/" unless inside a cgroup namespace (then e.g. "/..")
  // This process's own cgroup placed in the mount, found when a path needs
  // it (the mount's root lies above this namespace's root); empty till then.
  anchor self;
};

// A cgroup being stopped.
struct cgroup_dir {
  unique_fd fd;        // the directory, O_DIRECTORY, close-on-exec
  std::string path;    // absolute, for messages
  cgroup_mount mount;  // what it was resolved against; point is set once a mount is found
  dev_t device = 0;    // of the cgroup2 file system
  ino_t inode = 0;     // the cgroup's id
  // Inodes (cgroup ids) of the directory and of every directory below it,
  // sorted, as of the last read_members; until then the directory's alone.
  std::vector<ino_t> subtree;
};

// The processes of a cgroup's subtree, in the order the cgroup.procs files
// listed them.
struct cgroup_members {
  std::vector<pid_t> pids;  // 0 for a member this PID namespace cannot see
  size_t unseen = 0;        // how many of pids are 0
  size_t threaded = 0;      // threaded directories skipped: their processes are listed by their domain
};

// ---------------------------------------------------------------------------
// Small files (files.cpp).

// True for the "." and ".." entries of a directory.
inline bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads the whole file name (relative to dir_fd, or absolute) into out, not
// following a symbolic link there; returns 0 or a negative error number.
int read_text(int dir_fd, const char* name, std::string& out);

// Writes text (up to its NUL) to the file name (relative to dir_fd) in one
// write; returns 0 or a negative error number.
int write_text(int dir_fd, const char* name, const char* text);

// ---------------------------------------------------------------------------
// Resolving a target (mountinfo.cpp, resolve.cpp).

// The first cgroup2 line of a mountinfo text: 0 with its mount point and root
// field unescaped (octal escapes such as \040) into out; k_no_mount when
// there is none. Lines that cannot be parsed are passed over.
int parse_mountinfo(std::string_view text, cgroup_mount& out);

// parse_mountinfo on the file at path; a negative error number when it cannot be read.
int read_mountinfo(cgroup_mount& out, const char* path = "/proc/self/mountinfo");

// Where shown (a path as /proc/PID/cgroup shows it; the leading '/' may be
// left out) lies below the mount's root, placed relative to known: 0 with the
// names joined by '/' in out ("" for the mount's root); k_no_cgroup when it
// lies outside the mount (its ".." climb above the mount's root);
// k_not_placed when known cannot tell (see there). Reads nothing.
int place_in_mount(std::string_view shown, const anchor& known, std::string& out);

// Opens the directory that shown names in mount (a lexical place_in_mount
// against the mount's root, or else against this process's own cgroup, found
// once and kept in mount.self), walking down from the mount point one name at
// a time without following symbolic links: 0 with the descriptor in fd and
// the path in path; k_no_cgroup when it names no directory of the mount's
// file system, or a negative error number.
int open_shown(cgroup_mount& mount, const char* shown, unique_fd& fd, std::string& path);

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

// Reads cgroup.procs of the directory and of every directory below it into
// out (appending), and the subtree's inodes into dir.subtree. Walks through
// descriptors relative to dir.fd and follows no symbolic link; a threaded
// directory's cgroup.procs (ENOTSUP) is passed over and counted; a directory
// removed meanwhile, or another file system mounted there, is passed over.
// Returns 0, or a negative error number (out holds what was read).
int read_members(cgroup_dir& dir, cgroup_members& out);

// The cgroup id of pidfd's process through ioctl PIDFD_GET_INFO: 0 with it in
// id; -ENOTTY or -EINVAL where the system lacks the call (or reports no
// cgroup id); -ESRCH once the process has been reaped; another negative error number.
int cgroup_id_of(int pidfd, uint64_t& id);

// The path of the 0:: line of a /proc/PID/cgroup text into out: 0, or
// -ENOENT when there is no such line.
int parse_proc_cgroup(std::string_view text, std::string& out);

// parse_proc_cgroup on /proc/self/cgroup; a negative error number when it
// cannot be read.
int read_own_cgroup(std::string& out);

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

// 1 when this process itself is in dir's subtree (its /proc/self/cgroup, resolved),
// 0 when not, a negative error number when that cannot be told.
int contains_self(const cgroup_dir& dir);

// ---------------------------------------------------------------------------
// Freezing, cgroup.kill and the end of a cgroup (freeze.cpp, events.cpp).

inline constexpr int k_lock_timeout_ms = 3000;
inline constexpr int k_freeze_timeout_ms = 100;

// Takes an exclusive flock on dir.fd, so that two runs do not freeze and thaw
// the same cgroup across each other; waits at most timeout_ms for another
// holder. Returns 0, -EWOULDBLOCK when the other holder kept it that long,
// or another negative error number. Another cgroup_dir of the same directory
// is another holder, also in this process.
int lock(const cgroup_dir& dir, int timeout_ms = k_lock_timeout_ms);

// Releases lock's flock; returns 0 or a negative error number.
int unlock(const cgroup_dir& dir);

struct freeze_state {
  bool was_frozen = false;  // cgroup.freeze read 1 before: thaw leaves it frozen
  bool completed = false;   // cgroup.events showed "frozen 1" within the wait
};

// Reads cgroup.freeze into state.was_frozen, writes 1 and waits at most
// timeout_ms for cgroup.events to show "frozen 1" (state.completed). Returns
// 0, also when the freeze did not complete in time, or a negative error
// number (-ENOENT for the root, which has no cgroup.freeze). After a failure
// past the read, state still holds what thaw is to write back.
int freeze(const cgroup_dir& dir, freeze_state& state, int timeout_ms = k_freeze_timeout_ms);

// Writes back to cgroup.freeze what freeze read there; returns 0 or a
// negative error number.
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
