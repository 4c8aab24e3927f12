// SPDX-License-Identifier: GPL-2.0-or-later
// Command-line driver: option parsing, dispatch over the targets, help and
// version, and the check of the standard streams at exit.
#pragma once

#include <cstdint>

#include "base/request.h"

namespace sigpost::cli {

// Fills the request from the leading options of argv and returns the index of
// the first target (argc when there is none). Does not return for help,
// version, listings, conversions and usage errors.
int parse_options(int argc, char** argv, signal_request& request);

// Converts the value of --queue or a --timeout; ends the program with
// "<prefix>: '<text>'" when it is not a whole decimal 32-bit integer.
int32_t parse_int32_or_die(const char* text, const char* prefix);

// True, with *pid set, when text is a whole decimal number that fits 32 bits
// (leading white space and a sign allowed, nothing after it).
bool parse_pid_target(const char* text, int32_t* pid);

// Signals every target from argv[first] on; returns the exit status:
// 0 all delivered, 1 none delivered (or nothing attempted), 64 some failed;
// 124 when --wait gave up on a process still running.
int dispatch_targets(signal_request& request, int argc, char** argv, int first);

// Ends the program with a usage error when a target from argv[first] on is a
// process group or every process (0 or below), which option cannot serve.
// With groups_allowed, 0 and -1 alone are refused.
void refuse_group_targets(const char* option, int argc, char** argv, int first, bool groups_allowed = false);

// Frees the --timeout entries of the request.
void release_follow_ups(signal_request& request);

// Print their text on standard output and exit with status 0.
[[noreturn]] void show_usage();
[[noreturn]] void show_version();

// At-exit check: output that could not be written turns the status into 1.
void check_output_at_exit();

}  // namespace sigpost::cli
