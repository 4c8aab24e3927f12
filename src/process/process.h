// SPDX-License-Identifier: GPL-2.0-or-later
// Process targeting and delivery: lookup by command name in the process
// directory, the plain, queued and pid-only deliveries, and follow-up signals.
#pragma once

#include <csignal>
#include <cstddef>
#include <dirent.h>
#include <string_view>

#include "base/request.h"

namespace sigpost::process {

inline constexpr size_t k_name_size = 33;  // 32 characters and the terminating zero

inline constexpr size_t k_stat_line_size = 1024;  // at most 1023 characters of the first line

// The first line of a stat file, as far as it was read.
struct stat_line {
  char text[k_stat_line_size];
  size_t length = 0;
};

// What the scan saw of a matched process: enough to tell, once a descriptor
// for its number is open, that the number still stands for that process.
struct scanned_process {
  int directory_fd = -1;             // the process directory, still open
  const char* entry = nullptr;       // the process's entry in it
  const char* command = nullptr;     // the command name the scan read
  std::string_view start_time = {};  // from the scan's line; empty when it had none
};

struct lookup_tally {
  int attempts = 0;
  int failures = 0;
};

// True for a directory entry that may be a process: a directory (or of unknown
// type) whose name begins with a digit.
inline bool is_process_entry(const dirent* entry) {
  return (entry->d_type == DT_UNKNOWN || entry->d_type == DT_DIR) && entry->d_name[0] >= '0' &&
         entry->d_name[0] <= '9';
}

// Delivers to every process whose command name is exactly request.target
// (only the caller's own unless all_users) and counts the deliveries. A name
// with no match, or a process directory that cannot be opened, counts as one
// failed attempt. proc_root is a seam for tests.
lookup_tally find_processes_by_name(signal_request& request, const char* proc_root = "/proc");

// Reads the command name of the process entry into name; returns 0, or a
// negative error number when the entry is no process or its stat file cannot
// be read. The line read is kept in *line when one is given.
int read_process_name(DIR* directory, const dirent* entry, char (&name)[k_name_size],
                      stat_line* line = nullptr);

// Reads the first line of entry's stat file (one read for a real one) into
// line; returns 0, or a negative error number.
int read_stat_line(int directory_fd, const char* entry, stat_line& line);

// The start time of a stat line (field 22, counted after the last ")"), or
// empty when the line is too short to hold one.
std::string_view stat_start_time(const stat_line& line);

// Extracts the command name from the first line of a stat file, text[0..length)
// (ending early at a zero byte), into name. Never fails.
void extract_process_name(const char* text, size_t length, char (&name)[k_name_size]);

// Linux keeps this many characters of a command name (TASK_COMM_LEN less the
// terminating zero).
inline constexpr size_t k_command_name_limit = 15;

// True when a process whose stored command name is name answers to target:
// the names are equal, or target is longer than a command name can be, name
// is its first 15 characters and the process's command line names target
// (command_line_names_target on one read of its cmdline file). Only that last
// case reads anything.
bool command_matches(DIR* directory, const dirent* entry, const char* name, const char* target);

// True when a command line, text[0..length) with its arguments ended by zero
// bytes, names target: the last path component of its first argument (ended
// within PATH_MAX bytes) equals target; or, when the first argument is a path
// from the root (the interpreter of a #! line), that of the script's path:
// the second argument when its last component begins with target's first 15
// characters (the script's file name gives the stored name), else the third
// (after the #! line's optional argument). A text without a zero byte holds
// no whole argument and names nothing.
bool command_line_names_target(const char* text, size_t length, const char* target);

// The signal information a queued send from this process carries: SI_QUEUE,
// this process's number and real user ID, and value as the datum.
siginfo_t queued_signal_info(int32_t signal, int32_t value);

// Performs one delivery to request.pid; returns 0, or a negative value after
// warning that the send failed. For a process found by name, scanned tells
// what the scan saw, and the signal goes to that process only.
int deliver_signal(const signal_request& request, const scanned_process* scanned = nullptr);

// Opens a descriptor for request.pid and sends through it once a second read
// of the stat file shows the process the scan saw; returns as deliver_signal
// does, or k_no_descriptor when no descriptor could be had for a reason other
// than the process being gone, or the system lacks the call to send through
// one (nothing has been sent then).
inline constexpr int k_no_descriptor = 1;
int send_verified(const signal_request& request, const scanned_process& scanned);

// Sends through a process descriptor, then each follow-up signal whose timeout
// runs out while the process lives. Returns 0; every failure ends the program.
// pidfd, when not -1, is a descriptor already open for request.pid, which this
// takes over in place of opening its own.
int send_with_follow_ups(const signal_request& request, int pidfd = -1);

}  // namespace sigpost::process
