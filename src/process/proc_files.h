// SPDX-License-Identifier: GPL-2.0-or-later
// Readers of the files of a process directory: the command name and start
// time in stat, the whole long name in cmdline, the caught signals in status.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string_view>

namespace sigpost::process {

inline constexpr const char* k_proc_root = "/proc";

inline constexpr size_t k_name_size = 33;  // 32 characters and the terminating zero

inline constexpr size_t k_stat_line_size = 1024;  // at most 1023 characters of a stat file

inline constexpr size_t k_start_time_size = 24;  // field 22 holds at most 20 digits

// The path of a process's directory, "<root>/<pid>", for its files read
// without holding the directory open.
struct process_path {
  process_path(const char* root, int32_t pid) { snprintf(text, sizeof text, "%s/%d", root, pid); }
  char text[k_stat_line_size];
};

// A stat file, as far as it was read: the kernel writes one line, but a
// command name may hold a line break.
struct stat_line {
  char text[k_stat_line_size];
  size_t length = 0;       // all that was read
  size_t line_length = 0;  // up to and including the first line break
};

// A decimal number as /proc writes it (a field of stat, a directory's name):
// digits only. False for an empty text, any other character, or a number
// beyond the type's range.
inline bool parse_decimal(std::string_view text, uint64_t& value) {
  if (text.empty()) {
    return false;
  }
  uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || result > (UINT64_MAX - 9) / 10) {
      return false;
    }
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  value = result;
  return true;
}

inline bool parse_decimal(std::string_view text, int32_t& value) {
  uint64_t wide = 0;
  if (!parse_decimal(text, wide) || wide > static_cast<uint64_t>(INT32_MAX)) {
    return false;
  }
  value = static_cast<int32_t>(wide);
  return true;
}

// True for a directory entry that may be a process: a directory (or of unknown
// type) whose name begins with a digit.
inline bool is_process_entry(const dirent* entry) {
  return (entry->d_type == DT_UNKNOWN || entry->d_type == DT_DIR) && entry->d_name[0] >= '0' &&
         entry->d_name[0] <= '9';
}

// True for a negative error number that tells of no descriptor or memory to
// be had, which says nothing about the process being read.
inline bool for_want_of_resources(int error) {
  return error == -EMFILE || error == -ENFILE || error == -ENOMEM;
}

// Reads the command name of the process entry into name; returns 0, or a
// negative error number when the entry is no process or its stat file cannot
// be read. The file read is kept in *line when one is given.
int read_process_name(DIR* directory, const dirent* entry, char (&name)[k_name_size],
                      stat_line* line = nullptr);

// Reads entry's stat file (one read for a real one) into line; returns 0, or
// a negative error number.
int read_stat_line(int directory_fd, const char* entry, stat_line& line);

// Field wanted of a stat file (3 the state, 5 the process group, counted after
// the last ")" of all that was read), or empty when the text is too short to
// hold it.
std::string_view stat_field(const stat_line& line, int wanted);
inline constexpr int k_state_field = 3;
inline constexpr int k_parent_field = 4;
inline constexpr int k_process_group_field = 5;

// The start time of a stat file (field 22), or empty when the text is too
// short to hold one.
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

// 1 when the process whose directory is entry (relative to proc_dir_fd, or a
// path of its own) has a handler for signal, as the SigCgt line of its status
// file shows; 0 when it has none; a negative error number when the file
// cannot be read or holds no such line. One open, one read, one close.
int catches_signal(int proc_dir_fd, const char* entry, int signal);

}  // namespace sigpost::process
