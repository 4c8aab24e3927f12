// SPDX-License-Identifier: GPL-2.0-or-later
// The members of a cgroup: the walk of its subtree, the look taken before a
// freeze, the processes of each cgroup.procs, and whether a process (this
// one included) belongs to the subtree. Nothing here prints.
#pragma once

#include <cstdint>
#include <string_view>
#include <sys/types.h>

#include "base/list.h"
#include "process/cgroup/files.h"
#include "process/cgroup/mount.h"
#include "process/pid_set.h"

namespace sigpost::process::cgroup {

using process::inode_set;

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

// Members (members.cpp, membership.cpp).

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

// The path of the 0:: line of a /proc/PID/cgroup text into out: 0, -ENOENT
// when there is no such line, or -ENAMETOOLONG (out as it was).
int parse_proc_cgroup(std::string_view text, path_buffer& out);

// parse_proc_cgroup on /proc/self/cgroup; a negative error number when it
// cannot be read.
int read_own_cgroup(path_buffer& out);

// 1 when the process of pidfd (numbered pid in this PID namespace) is in
// dir's subtree, 0 when not, a negative error number when that cannot be
// told (-ESRCH: it has ended). Through pidfd_cgroup_id, or where that is missing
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

}  // namespace sigpost::process::cgroup
