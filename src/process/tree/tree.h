// SPDX-License-Identifier: GPL-2.0-or-later
// A process tree (-T): one or more roots and their descendants, each a member
// for the whole run once found, also after it is re-parented away from the
// tree. A member is known by its process descriptor, or, beyond the
// descriptors the run may hold, by its number and what tells it from a later
// process of that number, checked again at every use: the inode of its
// descriptors where the kernel gives each process one of its own (Linux
// 6.9), else its start time. This program itself is never a member; a descendant of two
// roots is one member.
//
// Nothing here prints: functions return 0 or a negative error number, and
// what is to be warned about goes into the notes (notes.h) that the caller
// prints once the tree runs again.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "process/fd.h"
#include "base/list.h"
#include "process/proc_files.h"
#include "process/process_ref.h"
#include "process/schedule/descriptor_budget.h"
#include "process/tree/member_index.h"

namespace sigpost::process::tree {

// Where a child's parent is read: through the child's own descriptor
// (PIDFD_GET_INFO, Linux 6.13), or, on kernels before it, from field 4 of its
// stat file read after the descriptor was opened.
enum class parent_source { pidfd_info, stat_file };

struct member {
  int32_t pid = 0;
  unique_fd pidfd;               // closed beyond the descriptors held, and once it has ended
  uint64_t start_time = 0;       // field 22 of stat, in clock ticks since boot
  uint64_t inode = 0;            // of its descriptors, never another process's; 0 where the kernel has none
  const char* target = nullptr;  // of the root it was found from, as typed: for messages
  bool ended = false;            // seen ended; a member never comes back
  bool retired = false;          // done with: the steps of an earlier root went to it
  // Once per run.
  bool noted_stopped_before = false;
  bool noted_cannot_stop = false;
  bool left_stopped = false;  // a STOP step of this run left it stopped: not stopped "before this run"
  // Of the step in hand.
  bool looked_at = false;     // whether this step stops it is decided
  bool held = false;          // this step stopped it, and continues it
  bool seen_stopped = false;  // every thread of it showed stopped since this step stopped it
  bool continued = false;     // this step's SIGCONT went to it
  bool signalled = false;     // this step's signal went to it
  bool ancestor = false;      // this program runs below it: signalled, never stopped
  bool noted_unread = false;  // its children could not be read: noted once in the step
};

struct process_tree {
  list<member> members;  // in the order found: each root, then what the walk found below
  member_index index;           // each number to the member that holds it last
  const char* proc_root = k_proc_root;
  parent_source parents =
      parent_source::pidfd_info;  // falls back to the stat file when the kernel lacks the call
  // Descriptors beyond it are not kept (the member is then known by number
  // and start time). The reserve is for what a walk opens at once: a task
  // directory, a stat or children file, a child's descriptor being checked,
  // with room to spare. A test may set it.
  descriptor_budget budget{-1, 16, false};
  int pidfs = -1;             // whether descriptors carry an inode of their process's own; -1 until seen
  bool noted_inside = false;  // "sigpost runs inside the tree of %s" noted
  int32_t self = 0;           // this program's number, once a root was added
};

enum class root_added {
  added,
  member_already,  // a descendant of a root added before: one member
  self,            // this program: never a member
  ended,           // ended before it could be added
};

// Adds a root: root.pidfd open (or, beyond the descriptors, closed) and
// root.start_time read while it was open, as process_ref_open and
// process_ref_remember leave it. Its place in t.members is *place when added
// or a member already.
root_added add_root(process_tree& t, process_ref&& root, const char* target, size_t* place = nullptr);

// Whether member i has not ended, marking it ended (and closing its
// descriptor) once it has: a descriptor that polls readable, or a number
// that no longer stands for the member's process.
bool alive(process_tree& t, size_t i);

// Sends signal to member i, with info (its si_signo set to signal; null for
// a plain send); 0, -ESRCH once it has ended (marked so), or the negative
// errno of the send.
int send(process_tree& t, size_t i, int32_t signal, const siginfo_t* info);

// The inode that tells fd's process from every other, or 0 where the
// kernel's process descriptors share one.
uint64_t inode_of(process_tree& t, int fd);

// Whether a descriptor numbered fd may be kept for a member: below the
// open-file limit less a reserve, raising the soft limit once when it is not.
bool keep_descriptor(process_tree& t, int fd);

// Ends every member as far as this run goes: one process at a time, a
// root's steps are over, and neither it nor what it started is a member of
// a later root. A retired member that is a later root is one already.
void retire_all(process_tree& t);

// True once every member found so far has ended, as for the end of --wait.
bool all_ended(process_tree& t);

// The members still running, in the order found: their count, and their
// numbers appended to *into when given.
size_t survivors(process_tree& t, list<int32_t>* into = nullptr);

}  // namespace sigpost::process::tree
