// SPDX-License-Identifier: GPL-2.0-or-later
// Freezing a cgroup for a signal step, under a lock of this caller's own
// (lock.cpp), and thawing it where this run froze it. Nothing here prints.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "process/cgroup/mount.h"
#include "process/cgroup/path.h"

namespace sigpost::process::cgroup {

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

}  // namespace sigpost::process::cgroup
