// SPDX-License-Identifier: GPL-2.0-or-later
// Where a target lies: the cgroup2 mount that paths are resolved against,
// read once per run, and the directory a target names, resolved, opened and
// known by its device and inode. Nothing here prints: every function returns
// 0, a negative error number, or one of the k_ results below.
#pragma once

#include <string_view>
#include <sys/types.h>

#include "base/list.h"
#include "process/cgroup/path.h"
#include "process/fd.h"

namespace sigpost::process::cgroup {

// The room's descriptors are the process room's own.
using process::unique_fd;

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
  cgroup_mount* mount = nullptr;  // the run's, which it was resolved against
  dev_t device = 0;    // of the cgroup2 file system
  ino_t inode = 0;     // the cgroup's id
  // Inodes (cgroup ids) of the directory and of every directory below it,
  // sorted, as of the last read_members; until then the directory's alone.
  list<ino_t> subtree;
};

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
// mount is the run's, read from /proc/self/mountinfo by the first resolve
// and kept for the others; out refers to it. Returns 0; k_no_mount;
// k_no_cgroup (mount.point names the mount); k_root when the directory is the
// mount's root (by device and inode, not by name: out.path names it, and no
// descriptor is kept); or a negative error number.
int resolve(const char* target, cgroup_dir& out, cgroup_mount& mount);

}  // namespace sigpost::process::cgroup
