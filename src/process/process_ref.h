// SPDX-License-Identifier: GPL-2.0-or-later
// A reference to one process: its number, a process descriptor while one is
// open, and what identifies it beyond the number. A number may pass to
// another process once its own has ended; a descriptor refers to one process
// for its lifetime, and is trusted only after a read of the stat file, made
// while it is open, shows the process meant.
//
// Two rules identify a process. Before its first send it must show the
// command name and start time the scan read. Once it has been signalled and
// is waited for, its number and start time alone say it is the same process:
// it may rename itself or exec meanwhile.
#pragma once

#include <csignal>
#include <cstdint>
#include <string_view>

#include "base/request.h"
#include "process/fd.h"
#include "process/proc_files.h"

namespace sigpost::process {

struct process_ref {
  int32_t pid = 0;
  unique_fd pidfd;                           // open while held or being sent to
  char command[k_name_size] = {};            // as the scan read it; unused once waited for
  char start_time[k_start_time_size] = {};   // empty while unknown
};

// A process as the scan found it.
process_ref process_ref_found(int32_t pid, const char* command, std::string_view start_time);

// Opens a descriptor for ref.pid into ref.pidfd; returns 0 or the negative
// errno of pidfd_open.
int process_ref_open(process_ref& ref);

enum class identity { same, changed, unknown };

// With ref.pidfd open: whether a read of the stat file (entry relative to
// directory_fd, or a path of its own) shows ref's command name and start
// time, unknown when it cannot be read for want of descriptors or memory.
identity process_ref_verify(const process_ref& ref, int directory_fd, const char* entry);

// Reads ref's start time from its stat file under proc_root, with ref.pidfd
// open so that the file is that process's; false when it cannot be read.
bool process_ref_remember(process_ref& ref, const char* proc_root);

enum class reacquired { alive, ended, gone, unknown };

// For a process waited for and not held: opens a descriptor for ref.pid and
// keeps it in ref.pidfd (alive) once the stat file under proc_root shows
// ref's start time; ended when the process has ended but is still there, gone
// when it has been reaped or its number stands for another, unknown (with
// the negative errno in *error) when no descriptor can be had now.
reacquired process_ref_reacquire(process_ref& ref, const char* proc_root, int* error);

// True once the process of pidfd has ended, also while it is a zombie.
bool has_ended(int pidfd);

enum class number_held { yes, no, unknown };

// Whether the process of pidfd still holds its number, so that the number
// stands for it alone: yes while it runs and, once ended, until it is reaped;
// unknown when the system cannot tell (no call to send through a descriptor).
number_held holds_its_number(int pidfd);

// Warns, once per run, that a send goes ahead unchecked for want of descriptors.
void warn_unchecked_send();

// How a send went.
enum class send_result {
  sent,
  failed,          // warned already
  passed_over,     // with --require-handler: does not catch the signal; nothing sent or printed
  already_member,  // with --wait: reached before, through another target; nothing sent or printed
  stopped,         // on the --timeout path: a failure that ends the run, left to the command line
  handed_over,     // with --tree: the root of a tree, whose members are counted with it
};


}  // namespace sigpost::process
