// SPDX-License-Identifier: GPL-2.0-or-later
// Diagnostics on standard error that come after what standard output holds.
#pragma once

#include <cstdarg>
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

// What must happen on every way out while the program holds others still (a
// frozen cgroup thawed, a stopped tree continued): before it stops for want
// of memory and prints so, and at exit. One at a time, null for none.
void set_release_on_exit(void (*release)());

// Ends the program for want of memory: the release first, then the
// untranslated "cannot allocate %zu bytes" filled with bytes, status 1.
[[noreturn]] void out_of_memory(size_t bytes);

// warn_after_output for a negative error number (its text follows the
// message), warnx_after_output for 0: the error is an argument, as the
// calls that failed return it, never set aside in errno by the caller.
[[gnu::format(printf, 2, 3)]] void warn_error(int error, const char* format, ...);
// The same without flush_output first, for the check at exit.
[[gnu::format(printf, 2, 3)]] void warn_error_as_is(int error, const char* format, ...);
// As warn_error and err_error, for a message that says either, with its
// arguments in a va_list.
[[gnu::format(printf, 2, 0)]] void vwarn_error(int error, const char* format, va_list arguments);
[[noreturn, gnu::format(printf, 3, 0)]] void verr_error(int status, int error, const char* format,
                                                       va_list arguments);
// The same, ending the program with status, as err and errx do.
[[noreturn, gnu::format(printf, 3, 4)]] void err_error(int status, int error, const char* format, ...);

// The system library's warn, warnx, err and errx, after flush_output.
[[gnu::format(printf, 1, 2)]] void warn_after_output(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void warnx_after_output(const char* format, ...);
[[noreturn, gnu::format(printf, 2, 3)]] void err_after_output(int status, const char* format, ...);
[[noreturn, gnu::format(printf, 2, 3)]] void errx_after_output(int status, const char* format, ...);

}  // namespace sigpost
