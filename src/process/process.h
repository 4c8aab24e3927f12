// SPDX-License-Identifier: GPL-2.0-or-later
// Process targeting and delivery: lookup by command name in the process
// directory, the plain, queued and pid-only deliveries, and follow-up signals.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <dirent.h>
#include <string_view>

#include "base/request.h"

namespace sigpost::process {

inline constexpr const char* k_proc_root = "/proc";

inline constexpr size_t k_name_size = 33;  // 32 characters and the terminating zero

inline constexpr size_t k_stat_line_size = 1024;  // at most 1023 characters of a stat file

// A stat file, as far as it was read: the kernel writes one line, but a
// command name may hold a line break.
struct stat_line {
  char text[k_stat_line_size];
  size_t length = 0;       // all that was read
  size_t line_length = 0;  // up to and including the first line break
};

// What the scan saw of a matched process: enough to tell, once a descriptor
// for its number is open, that the number still stands for that process.
struct scanned_process {
  int directory_fd = -1;             // the process directory, still open
  const char* entry = nullptr;       // the process's entry in it
  const char* command = nullptr;     // the command name the scan read; null: any name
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

struct wait_set;

// Delivers to every process whose command name is exactly request.target
// (only the caller's own unless all_users) and counts the deliveries. A name
// with no match, a process directory that cannot be opened, or processes
// that cannot be read for want of descriptors or memory count as one failed
// attempt; with require_handler, a match that does not catch the signal is
// passed over and not counted, and a name whose every match was passed over
// counts as one failed attempt. proc_root is a seam for tests; waiting as for
// deliver_signal.
lookup_tally find_processes_by_name(signal_request& request, const char* proc_root = k_proc_root,
                                    wait_set* waiting = nullptr);

// False when the process directory at proc_root numbers processes otherwise
// than this process's PID namespace does: its "self" names another number, or
// none while it is a process file system. True when the directory cannot be
// opened (the lookup reports that) or is no process file system and holds no
// "self".
bool proc_is_of_own_pid_namespace(const char* proc_root = k_proc_root);

// True for a negative error number that tells of no descriptor or memory to
// be had, which says nothing about the process being read.
inline bool for_want_of_resources(int error) {
  return error == -EMFILE || error == -ENFILE || error == -ENOMEM;
}

// Reads the command name of the process entry into name; returns 0, or a
// negative error number when the entry is no process or its stat file cannot
// be read. The line read is kept in *line when one is given.
int read_process_name(DIR* directory, const dirent* entry, char (&name)[k_name_size],
                      stat_line* line = nullptr);

// Reads entry's stat file (one read for a real one) into line; returns 0, or
// a negative error number.
int read_stat_line(int directory_fd, const char* entry, stat_line& line);

// The start time of a stat file (field 22, counted after the last ")" of all
// that was read), or empty when the text is too short to hold one.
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
// case reads anything; when its file cannot be opened, *error (if given) is
// set to the negative errno.
bool command_matches(DIR* directory, const dirent* entry, const char* name, const char* target,
                     int* error = nullptr);

// True when a command line, text[0..length) with its arguments ended by zero
// bytes, names target, for a process whose stored name is target's first 15
// characters: the last path component of its first argument (ended within
// PATH_MAX bytes) equals target; or, when the first argument is a path from
// the root whose last component does not begin with the stored name (the
// interpreter of a #! line, not the program itself), that of the script's
// path: the second argument when its last component begins with the stored
// name (the script's file name gives it), else the third (after the #! line's
// optional argument). A text without a zero byte holds no whole argument and
// names nothing.
bool command_line_names_target(const char* text, size_t length, const char* target);

// The signal information a queued send from this process carries: SI_QUEUE,
// this process's number and real user ID, and value as the datum.
siginfo_t queued_signal_info(int32_t signal, int32_t value);

// The signal information of every send on the --timeout path: SI_QUEUE from
// this process, with the queue value or else the first signal as the datum.
siginfo_t follow_up_signal_info(const signal_request& request);

// Performs one delivery to request.pid; returns 0, or a negative value after
// warning that the send failed. For a process found by name, scanned tells
// what the scan saw, and the signal goes to that process only; with
// require_handler it may also return k_passed_over (nothing sent or printed).
// With waiting, the process is signalled through a descriptor and joins that
// set instead, or gives k_already_member (see deliver_and_watch).
inline constexpr int k_passed_over = 2;
inline constexpr int k_already_member = 3;
int deliver_signal(const signal_request& request, const scanned_process* scanned = nullptr,
                   wait_set* waiting = nullptr);

// The verbose line of a send, when request.verbose is set.
void announce_send(const signal_request& request);

// Sends to request.pid with the plain or the queueing call; returns 0, or -1
// after warning that the send failed.
int send_by_number(const signal_request& request);

// 1 when the process whose directory is entry (relative to proc_dir_fd, or a
// path of its own) has a handler for signal, as the SigCgt line of its status
// file shows; 0 when it has none; a negative error number when the file
// cannot be read or holds no such line. One open, one read, one close.
int catches_signal(int proc_dir_fd, const char* entry, int signal);

// For require_handler: 0 when the process catches request.signal. Otherwise
// nothing may be sent: k_passed_over for a process found by name (by_name)
// that does not catch it; -1 after a warning for a number that does not
// catch it, and for a status file that cannot be read (for one that is gone,
// unless pids_only, the warning of a send to a process that has ended).
int check_handler(const signal_request& request, int proc_dir_fd, const char* entry, bool by_name);

// For require_handler and a number typed: check_handler on its status file,
// then, with pidfd (not -1) open for it and unless pids_only, the warning of
// a send to a process that has ended when pidfd shows it ended after the
// read; announces the send once the number passed. Returns as check_handler.
int check_number_handler(const signal_request& request, int pidfd);

// True once the process of pidfd has ended, also while it is a zombie.
bool has_ended(int pidfd);

// Opens a descriptor for request.pid and sends through it once a second read
// of the stat file shows the process the scan saw; returns as deliver_signal
// does, or k_no_descriptor when no descriptor could be had for a reason other
// than the process being gone, or the system lacks the call to send through
// one (nothing has been sent then).
// With require_handler, the process must also catch the signal
// (check_handler, once the descriptor is open), and a send through the open
// descriptor that the system lacks goes by number instead.
inline constexpr int k_no_descriptor = 1;
int send_verified(const signal_request& request, const scanned_process& scanned);

// Warns, once per run, that a send goes ahead unchecked for want of descriptors.
void warn_unchecked_send();

// Opens a descriptor for pid and returns it once a second read of the stat
// file shows the process the scan saw: its start time, and its command name
// unless scanned.command is null (or the read cannot be made for want of
// descriptors or memory: then after warn_unchecked_send); -ESRCH when the process is gone or its number has
// passed to another, or the negative errno of pidfd_open. With checked, whose
// require_handler is set, the status file is read in between, once the
// descriptor is open: a process that does not catch the signal gives
// -ECANCELED, with check_handler's result in *verdict, and one that does is
// announced.
int open_scanned_process(int32_t pid, const scanned_process& scanned, const signal_request* checked = nullptr,
                         int* verdict = nullptr);

// Sends request.signal through pidfd, with the queued signal's information
// when queue_set; returns 0, -1 after warning that the send failed, or
// k_no_descriptor (nothing sent) when the system lacks the call.
int send_through_descriptor(const signal_request& request, int pidfd);

// Sends through a process descriptor, then each follow-up signal whose timeout
// runs out while the process lives. Returns 0; every failure ends the program.
// pidfd, when not -1, is a descriptor already open for request.pid, which this
// takes over in place of opening its own.
int send_with_follow_ups(const signal_request& request, int pidfd = -1);

// --wait: the processes signalled in this run, each held through a process
// descriptor while there is room for one, and the schedule that escalates and
// waits for all of them together.

inline constexpr size_t k_start_time_size = 24;  // field 22 holds at most 20 digits

struct watched_process {
  int32_t pid = 0;
  int pidfd = -1;                // held for the wait; -1 while none is
  const char* target = nullptr;  // as typed, for warnings
  bool ended = false;
  bool failed = false;  // a send after the first failed; counted once
  // The process is the one signalled while its number shows this start
  // time, whatever it is called now; empty while unknown.
  char start_time[k_start_time_size] = {};
};

struct wait_set {
  watched_process* processes = nullptr;  // in the order they were signalled
  size_t count = 0;
  size_t allocated = 0;
  size_t held = 0;      // alive, with a descriptor in the epoll set
  size_t not_held = 0;  // alive as far as is known, without a descriptor
  bool started = false;
  int epoll_fd = -1;  // every held descriptor, until its process ends; made when first needed
  // Where the stat files of processes not held are read again: the
  // directory the names were looked up in.
  const char* proc_root = k_proc_root;
  int32_t self = 0;            // this program's own number: it cannot wait for itself
  siginfo_t follow_up_info{};  // of every send with --timeout steps, made once
  long descriptor_limit = 0;
  bool limit_raised = false;
};

struct wait_outcome {
  int failures = 0;   // processes a later send failed for
  int survivors = 0;  // processes still running when the limit of the wait ran out
};

// Signals request.pid through a process descriptor (for a process found by
// name, only the process scanned saw) and adds it to waiting; with pids_only,
// only adds it. Returns as deliver_signal does; nothing is added on failure.
// A process that is a member already gets nothing more, prints nothing and
// gives k_already_member, which counts as no attempt.
int deliver_and_watch(const signal_request& request, const scanned_process* scanned,
                      wait_set& waiting);

// Runs the --timeout steps for every process in waiting together, each step
// sending only to those still alive, then waits for them to end, up to
// request.wait_limit_ms, and warns about each one still running. Releases
// everything waiting holds.
wait_outcome finish_waiting(const signal_request& request, wait_set& waiting);

}  // namespace sigpost::process
