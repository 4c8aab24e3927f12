// SPDX-License-Identifier: GPL-2.0-or-later
// What the tree reads of a process: fields of a stat file, the children of
// each of its threads, and its parent through its own descriptor. For the
// tree's own files; every function returns 0 or a negative error number.
#pragma once

#include <cstdint>

#include "process/proc_files.h"

namespace sigpost::process::tree {

struct stat_fields {
  char state = 0;           // field 3
  int32_t ppid = 0;         // field 4
  uint64_t start_time = 0;  // field 22
};

// The fields of a stat file as read; false when it holds no such fields.
bool parse_stat_fields(const stat_line& line, stat_fields& fields);

// Reads the stat file of entry (a process's or a thread's directory,
// relative to directory_fd or a path of its own) into fields.
int read_stat_fields(int directory_fd, const char* entry, stat_fields& fields);

// True for the state of a thread that can fork no more until it is
// continued: stopped, stopped by its tracer, or ending.
inline bool cannot_fork(char state) {
  return state == 'T' || state == 't' || state == 'Z' || state == 'X';
}

// Calls visit(context, child) for each number in the children file of each
// thread of process pid under proc_root, thread by thread in the order of
// its task directory, each file in its own order. With all_stopped given,
// each thread's state is read before its children, and *all_stopped is set
// false for one that could still fork (or whose state cannot be read). A
// thread that ends meanwhile has no children to list; the first error of
// opening the task directory or a children file is returned, the rest read.
using child_visitor = void (*)(void* context, int32_t child);
int read_children(const char* proc_root, int32_t pid, bool* all_stopped, child_visitor visit, void* context);


}  // namespace sigpost::process::tree
