// SPDX-License-Identifier: GPL-2.0-or-later
// The files of a cgroup directory and of /proc, small and read whole, and the
// control files, which take one write each. Nothing here prints: every
// function returns 0 or a negative error number.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include "base/list.h"

namespace sigpost::process::cgroup {

// A file's text, read whole.
using text_buffer = list<char>;

// Small files (files.cpp).

// True for the "." and ".." entries of a directory.
inline bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The next entry of listing that may be a directory below it (not "." or
// ".."), or null at the end, with *error 0, or the negative errno of readdir.
const dirent* next_subdirectory(DIR* listing, int* error);

// read, tried again when a signal interrupts it.
ssize_t read_whole(int fd, char* buffer, size_t size);

// Reads the whole file name (relative to dir_fd, or absolute) into out, in
// place of what it held, not following a symbolic link there; returns 0,
// -ENOMEM when out cannot hold it, or another negative error number.
int read_text(int dir_fd, const char* name, text_buffer& out);

// Writes text (up to its NUL) to the file name (relative to dir_fd) in one
// write; returns 0 or a negative error number.
int write_text(int dir_fd, const char* name, const char* text);

}  // namespace sigpost::process::cgroup
