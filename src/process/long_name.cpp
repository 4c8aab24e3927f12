// SPDX-License-Identifier: GPL-2.0-or-later
// Command names longer than Linux keeps: the stored name is only the first 15
// characters, so the whole name is looked for in the process's first argument.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "process/fd.h"
#include "process/process.h"

namespace sigpost::process {
namespace {

// Room for a first argument as long as a path can be, and its zero byte.
constexpr size_t k_command_line_size = PATH_MAX;

bool may_be_cut_form_of(const char* name, const char* target) {
  return strnlen(name, k_command_name_limit + 1) == k_command_name_limit &&
         strncmp(name, target, k_command_name_limit) == 0 && target[k_command_name_limit] != '\0';
}

// One read: the first argument comes first, and a longer one would not fit
// the buffer anyway.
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

}  // namespace

bool command_line_names_target(const char* text, size_t length, const char* target) {
  const auto* end = static_cast<const char*>(memchr(text, '\0', length));
  if (end == nullptr) {
    return false;
  }
  const char* slash = strrchr(text, '/');
  const char* last = slash != nullptr ? slash + 1 : text;
  return strcmp(last, target) == 0;
}

bool command_matches(DIR* directory, const dirent* entry, const char* name, const char* target, int* error) {
  if (strcmp(name, target) == 0) {
    return true;
  }
  return may_be_cut_form_of(name, target) && first_argument_names_target(directory, entry, target, error);
}

}  // namespace sigpost::process
