// SPDX-License-Identifier: GPL-2.0-or-later
// Command names longer than Linux keeps: the stored name is only the first 15
// characters, so the whole name is looked for in the process's first argument,
// or, for a script started through its #! line, in the script's path.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "process/fd.h"
#include "process/proc_files.h"

namespace sigpost::process {
namespace {

// A first argument is looked for in this many bytes: as long as a path can
// be, and its zero byte.
constexpr size_t k_first_argument_size = PATH_MAX;
// The kernel reads this much of a #! line, interpreter and its one optional
// argument included; the script's path comes after them.
constexpr size_t k_interpreter_line_size = 256;
constexpr size_t k_command_line_size = k_interpreter_line_size + PATH_MAX;

bool may_be_cut_form_of(const char* name, const char* target) {
  return strnlen(name, k_command_name_limit + 1) == k_command_name_limit &&
         strncmp(name, target, k_command_name_limit) == 0 && target[k_command_name_limit] != '\0';
}

// One read: the arguments that may name the target come first, and longer
// ones would not fit the buffer anyway.
bool first_argument_names_target(DIR* directory, const dirent* entry, const char* target, int* error) {
  char path[64];
  if (snprintf(path, sizeof path, "%s/cmdline", entry->d_name) >= static_cast<int>(sizeof path)) {
    return false;
  }
  const unique_fd fd{openat(dirfd(directory), path, O_RDONLY | O_CLOEXEC)};
  if (fd.get() < 0) {
    if (error != nullptr) {
      *error = -errno;
    }
    return false;
  }
  char text[k_command_line_size];
  const ssize_t got = read(fd.get(), text, sizeof text);
  return got > 0 && command_line_names_target(text, static_cast<size_t>(got), target);
}

// The argument that starts at text, when its zero byte lies before end, and
// the last component of its path.
struct argument {
  const char* text = nullptr;
  const char* last = nullptr;
  const char* next = nullptr;  // where the argument after it starts
};

bool take_argument(const char* text, const char* end, argument* taken) {
  if (text >= end) {
    return false;
  }
  const auto* zero = static_cast<const char*>(memchr(text, '\0', static_cast<size_t>(end - text)));
  if (zero == nullptr) {
    return false;
  }
  const char* slash = strrchr(text, '/');
  *taken = {text, slash != nullptr ? slash + 1 : text, zero + 1};
  return true;
}

// Whether text begins with the stored name of a process that may answer to
// target: target's first 15 characters, which is all command_matches asks about.
bool begins_with_stored_name(const char* text, const char* target) {
  return strncmp(text, target, k_command_name_limit) == 0;
}

}  // namespace

bool command_line_names_target(const char* text, size_t length, const char* target) {
  const char* const end = text + length;
  argument first;
  if (!take_argument(text, text + std::min(length, k_first_argument_size), &first)) {
    return false;
  }
  if (strcmp(first.last, target) == 0) {
    return true;
  }
  // Started through a #! line, the process runs the interpreter named there,
  // which comes first as written (a path from the root, in practice), then
  // that line's one optional argument if it has one, then the script as it
  // was started, whose file name the stored command name was taken from.
  // A first argument whose file name begins with the stored name is the
  // program itself, and what follows are its own arguments.
  argument second;
  if (first.text[0] != '/' || begins_with_stored_name(first.last, target) ||
      !take_argument(first.next, end, &second)) {
    return false;
  }
  if (begins_with_stored_name(second.last, target)) {
    return strcmp(second.last, target) == 0;
  }
  argument third;
  return take_argument(second.next, end, &third) && strcmp(third.last, target) == 0;
}

bool command_matches(DIR* directory, const dirent* entry, const char* name, const char* target, int* error) {
  if (strcmp(name, target) == 0) {
    return true;
  }
  return may_be_cut_form_of(name, target) && first_argument_names_target(directory, entry, target, error);
}

}  // namespace sigpost::process
