// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/diagnostics.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

namespace sigpost {
namespace {

int first_flush_error = 0;
bool sigpipe_held = false;
void (*release_on_exit)() = nullptr;

void release_now() {
  if (void (*release)() = release_on_exit; release != nullptr) {
    release_on_exit = nullptr;
    release();
  }
}

}  // namespace

void flush_output() {
  if (__fpending(stdout) == 0) {
    return;
  }
  const int saved = errno;
  // A standard output closed at start lends its number to the next descriptor
  // opened, such as a process descriptor; the output then waits for the exit,
  // where the check accepts the missing output. Every descriptor the program
  // opens is close-on-exec, and none it was started with can be.
  const int descriptor_flags = fcntl(STDOUT_FILENO, F_GETFD);
  if (descriptor_flags < 0 || (descriptor_flags & FD_CLOEXEC) != 0) {
    errno = saved;
    return;
  }
  // A reader that went away used to end the program at exit, after every
  // signal had been sent; a flush during the run must not end it earlier.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t before;
  sigprocmask(SIG_BLOCK, &pipe_only, &before);
  // A stream that already failed keeps its own story for the check at exit.
  const bool was_sound = ferror(stdout) == 0;
  errno = 0;
  if (fflush(stdout) != 0) {
    const int error = errno;
    if (was_sound && first_flush_error == 0) {
      first_flush_error = error;
    }
    // Taken off the pending set, so that the mask can be restored; one that
    // was blocked already stays as the caller left it.
    const timespec no_wait{};
    if (error == EPIPE && sigismember(&before, SIGPIPE) == 0 &&
        sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {
      sigpipe_held = true;
    }
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  errno = saved;
}

int output_flush_error() {
  return first_flush_error;
}

void raise_held_sigpipe() {
  if (sigpipe_held) {
    raise(SIGPIPE);
  }
}

void set_release_on_exit(void (*release)()) {
  static bool registered = false;
  if (release != nullptr && !registered) {
    registered = atexit(release_now) == 0;
  }
  release_on_exit = release;
}

void out_of_memory(size_t bytes) {
  release_now();
  err_error(EXIT_FAILURE, -ENOMEM, "cannot allocate %zu bytes", bytes);
}

// C-style variadics on purpose: only they carry the printf format check to
// the callers and hand the arguments on to the system library's v-functions.
void warn_after_output(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  flush_output();
  va_list arguments;
  va_start(arguments, format);
  vwarn(format, arguments);
  va_end(arguments);
}

void warnx_after_output(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  flush_output();
  va_list arguments;
  va_start(arguments, format);
  vwarnx(format, arguments);
  va_end(arguments);
}

void err_after_output(int status, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  flush_output();
  va_list arguments;
  va_start(arguments, format);
  verr(status, format, arguments);
  // cppcheck-suppress va_end_missing ; verr ends the program
}

namespace {

// The one place an error number becomes errno, for the system library's
// warnings to append its text.
[[gnu::format(printf, 2, 0)]] void vwarn_error_as_is(int error, const char* format, va_list arguments) {
  if (error < 0) {
    errno = -error;
    vwarn(format, arguments);
  } else {
    vwarnx(format, arguments);
  }
}

}  // namespace

void vwarn_error(int error, const char* format, va_list arguments) {
  flush_output();
  vwarn_error_as_is(error, format, arguments);
}

void verr_error(int status, int error, const char* format, va_list arguments) {
  flush_output();
  if (error < 0) {
    errno = -error;
    verr(status, format, arguments);
  }
  verrx(status, format, arguments);
}

void warn_error(int error, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list arguments;
  va_start(arguments, format);
  vwarn_error(error, format, arguments);
  va_end(arguments);
}

void warn_error_as_is(int error, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list arguments;
  va_start(arguments, format);
  vwarn_error_as_is(error, format, arguments);
  va_end(arguments);
}

void err_error(int status, int error, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list arguments;
  va_start(arguments, format);
  verr_error(status, error, format, arguments);
  // cppcheck-suppress va_end_missing ; verr_error ends the program
}

void errx_after_output(int status, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  flush_output();
  va_list arguments;
  va_start(arguments, format);
  verrx(status, format, arguments);
  // cppcheck-suppress va_end_missing ; verrx ends the program
}

}  // namespace sigpost
