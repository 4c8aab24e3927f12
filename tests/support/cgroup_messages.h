// SPDX-License-Identifier: GPL-2.0-or-later
// What runs of -C print on standard error, as the tests expect it, and the
// lines of a run's output in an order of their own, for the messages whose
// order across members is not fixed.
#pragma once

#include <string>
#include <vector>

namespace sigpost_test {

// text as one warning line of the program.
std::string warning(const std::string& text);

// The warning that target cannot be frozen.
std::string frozen_message(const std::string& target);

// The lines of text, each with its newline, sorted.
std::vector<std::string> sorted_lines(const std::string& text);

std::vector<std::string> sorted(std::vector<std::string> lines);

}  // namespace sigpost_test
