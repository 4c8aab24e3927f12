// SPDX-License-Identifier: GPL-2.0-or-later
// The messages that more than one place has to say, each written once: the
// lines of --verbose on standard output, and the diagnostics on standard
// error. Every function takes the error it reports as an argument (a
// negative error number, whose text then follows the message, or 0 for
// none), and shows echoed arguments with their control characters escaped.
#pragma once

#include <cstdint>

namespace sigpost::report {

// Standard output: the lines of --verbose.
void sending(int32_t signal, int32_t pid);
void sending_later(int32_t signal, int32_t pid);  // a --timeout step's

// Standard error.
void send_failed(const char* target, int error);
void pidfd_open_failed(int32_t pid, int error);
void handler_unknown(const char* target, int32_t signal, int error);
void still_running(int32_t pid);
void cgroup_unread(const char* path, int error);
void cgroup_unopened(const char* target, int error);
void write_error(int error);

// The prefix of a value that is no whole decimal number.
const char* argument_error();

// The stops of the command line and of the --timeout path, status 1.
[[noreturn]] void not_enough_arguments();
[[noreturn]] void missing_value(const char* option);

// A stop that the --timeout path asks for, met deep in a delivery and made by
// the command line, which ends the program then.
enum class stop_kind { none, pidfd_open, pidfd_send_signal, poll, epoll_wait };

struct stop {
  stop_kind kind = stop_kind::none;
  int error = 0;    // negative
  int32_t pid = 0;  // of pidfd_open's
};

[[noreturn]] void stop_now(const stop& made);

}  // namespace sigpost::report
