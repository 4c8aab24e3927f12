// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "process/fd.h"
#include "process/proc_files.h"

namespace sigpost::process {
namespace {

constexpr size_t k_name_length = k_name_size - 1;
constexpr int k_start_time_field = 22;
constexpr int k_first_field_after_name = 3;  // the state, right after the last ")"

bool is_separator(char c) {
  return c == ' ' || c == '\n';
}

}  // namespace

std::string_view stat_field(const stat_line& line, int wanted) {
  std::string_view rest{line.text, strnlen(line.text, line.length)};
  // The command name may hold ")" and spaces; the fields after it cannot.
  const size_t name_end = rest.rfind(')');
  if (name_end == std::string_view::npos || wanted < k_first_field_after_name) {
    return {};
  }
  rest.remove_prefix(name_end + 1);
  for (int field = k_first_field_after_name;; ++field) {
    while (!rest.empty() && is_separator(rest.front())) {
      rest.remove_prefix(1);
    }
    if (rest.empty()) {
      return {};
    }
    size_t size = 0;
    while (size < rest.size() && !is_separator(rest[size])) {
      ++size;
    }
    if (field == wanted) {
      return rest.substr(0, size);
    }
    rest.remove_prefix(size);
  }
}

std::string_view stat_start_time(const stat_line& line) {
  return stat_field(line, k_start_time_field);
}

void extract_process_name(const char* text, size_t length, char (&name)[k_name_size]) {
  name[0] = '\0';
  const char* const end = text + strnlen(text, length);
  const auto* open = static_cast<const char*>(memchr(text, '(', static_cast<size_t>(end - text)));
  if (open == nullptr) {
    return;
  }
  const char* start = open + 1;
  while (start < end && *start == '(') {
    ++start;
  }
  if (start == end || *start == ')') {
    return;
  }
  const auto* close = static_cast<const char*>(memchr(start, ')', static_cast<size_t>(end - start)));
  size_t size = static_cast<size_t>((close != nullptr ? close : end) - start);
  if (size > k_name_length) {
    size = k_name_length;
  }
  memcpy(name, start, size);
  name[size] = '\0';
}

// One read gives the whole of a stat file; the loop only matters for files
// that arrive in pieces, and stops at a read that ends a line, as the
// kernel's single line does. A name may hold a line break, so the start time
// is looked for in everything read, the name only in the first line.
int read_stat_line(int directory_fd, const char* entry, stat_line& line) {
  char path[k_stat_line_size];
  snprintf(path, sizeof path, "%s/stat", entry);
  const unique_fd fd{openat(directory_fd, path, O_RDONLY | O_CLOEXEC)};
  if (fd.get() < 0) {
    return -errno;
  }

  size_t length = 0;
  while (length < k_stat_line_size - 1) {
    const ssize_t got = read(fd.get(), line.text + length, k_stat_line_size - 1 - length);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -errno;
    }
    if (got == 0) {
      break;
    }
    length += static_cast<size_t>(got);
    if (line.text[length - 1] == '\n') {
      break;
    }
  }
  if (length == 0) {
    return -ENODATA;
  }
  const auto* newline = static_cast<const char*>(memchr(line.text, '\n', length));
  line.length = length;
  line.line_length = newline != nullptr ? static_cast<size_t>(newline - line.text) + 1 : length;
  return 0;
}

int read_process_name(DIR* directory, const dirent* entry, char (&name)[k_name_size], stat_line* line) {
  if (!is_process_entry(entry)) {
    return -EINVAL;
  }
  stat_line own;
  stat_line& read_line = line != nullptr ? *line : own;
  if (const int error = read_stat_line(dirfd(directory), entry->d_name, read_line); error != 0) {
    return error;
  }
  extract_process_name(read_line.text, read_line.line_length, name);
  return 0;
}

}  // namespace sigpost::process
