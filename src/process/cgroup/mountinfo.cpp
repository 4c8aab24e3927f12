// SPDX-License-Identifier: GPL-2.0-or-later
// The cgroup2 mount, from /proc/self/mountinfo: one line per mount, fields
// parted by single spaces, "-" ending the optional fields, then the file
// system type. Space, tab, line break and backslash in a path are written as
// octal escapes.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>

#include "process/cgroup/files.h"
#include "process/cgroup/mount.h"

namespace sigpost::process::cgroup {
namespace {

constexpr size_t k_root_field = 3;
constexpr size_t k_point_field = 4;
constexpr size_t k_first_optional_field = 6;

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

// Unescapes field into out: 0, or -ENAMETOOLONG when it does not fit.
int unescape(std::string_view field, path_buffer& out) {
  out.clear();
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c == '\\' && field.size() - i >= 4 && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      c = static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    }
    const int added = out.append(std::string_view(&c, 1));
    if (added != 0) {
      return added;
    }
  }
  return 0;
}

// The root field, mount point and file system type of one line; false when
// the line lacks any of them.
bool parse_line(std::string_view line, std::string_view& root, std::string_view& point,
                std::string_view& type) {
  size_t index = 0;
  bool separator_seen = false;
  while (!line.empty()) {
    const size_t end = std::min(line.find(' '), line.size());
    const std::string_view field(line.data(), end);
    line.remove_prefix(std::min(end + 1, line.size()));
    if (field.empty()) {
      continue;
    }
    if (separator_seen) {
      type = field;
      return true;
    }
    if (index == k_root_field) {
      root = field;
    } else if (index == k_point_field) {
      point = field;
    } else if (index >= k_first_optional_field && field == "-") {
      separator_seen = true;
    }
    ++index;
  }
  return false;
}

}  // namespace

int parse_mountinfo(std::string_view text, cgroup_mount& out) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line(text.data(), end);
    text.remove_prefix(std::min(end + 1, text.size()));
    std::string_view root, point, type;
    if (parse_line(line, root, point, type) && type == "cgroup2" && !root.empty() && !point.empty()) {
      path_buffer unescaped_point, unescaped_root;
      int result = unescape(point, unescaped_point);
      if (result == 0) {
        result = unescape(root, unescaped_root);
      }
      if (result != 0) {
        return result;
      }
      out.point.copy_from(unescaped_point);
      out.root.copy_from(unescaped_root);
      out.self.shown.clear();
      out.self.below_root.clear();
      return 0;
    }
  }
  return k_no_mount;
}

int read_mountinfo(cgroup_mount& out, const char* path) {
  text_buffer text;
  const int read = read_text(AT_FDCWD, path, text);
  return read != 0 ? read : parse_mountinfo(text.view(), out);
}

}  // namespace sigpost::process::cgroup
