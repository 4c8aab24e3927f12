// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/cgroup_messages.h"

#include <algorithm>
#include <sstream>

namespace sigpost_test {

// Builds warning lines with prefix and newline, and sorts lines of text so that two outputs
// compare equal whatever order they came in.
std::string warning(const std::string& text) {
  return "sigpost: " + text + "\n";
}

std::string frozen_message(const std::string& target) {
  return warning("cgroup " + target + " cannot be frozen: members forked during the stop may escape");
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // The newline is put back even on a last line that had none: "b\na" gives "a\n", "b\n".
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line + "\n");
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace sigpost_test
