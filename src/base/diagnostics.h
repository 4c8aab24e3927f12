// SPDX-License-Identifier: GPL-2.0-or-later
// Diagnostics on standard error that come after what standard output holds.
#pragma once

#include <cstddef>

namespace sigpost {

// Flushes standard output, so that what it holds reaches its reader before a
// wait or a diagnostic; errno is left as it was. Remembers why the first of
// these flushes failed, for the check at exit; a pipe without reader does not
// end the program here.
void flush_output();

// errno of the first flush_output that failed, or 0 when none failed.
int output_flush_error();

// Raises the SIGPIPE that a flush_output into a pipe without reader held back,
// if there was one; for the check at exit, where such a pipe ends the program.
void raise_held_sigpipe();

// What must happen before the program stops for want of memory and prints
// so (a frozen cgroup thawed); one at a time, null for none.
void set_before_out_of_memory(void (*cleanup)());

// Ends the program for want of memory: the cleanup first, then the
// untranslated "cannot allocate %zu bytes" filled with bytes, status 1.
[[noreturn]] void out_of_memory(size_t bytes);

// The system library's warn, warnx, err and errx, after flush_output.
[[gnu::format(printf, 1, 2)]] void warn_after_output(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void warnx_after_output(const char* format, ...);
[[noreturn, gnu::format(printf, 2, 3)]] void err_after_output(int status, const char* format, ...);
[[noreturn, gnu::format(printf, 2, 3)]] void errx_after_output(int status, const char* format, ...);

}  // namespace sigpost
