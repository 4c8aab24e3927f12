// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/shown.h"

namespace sigpost::report {

void sending(int32_t signal, int32_t pid) {
  // The line goes into standard output's buffer; the warnings below flush it first, so it reaches
  // the reader ahead of them. The compiler checks the arguments against the msgid only, so a
  // translation must keep both %d conversions, signal before pid.
  printf(tr("sending signal %d to pid %d\n"), signal, pid);
}

void sending_later(int32_t signal, int32_t pid) {
  printf(tr("timeout, sending signal %d to pid %d\n"), signal, pid);
}

void send_failed(const char* target, int error) {
  // error is a negated errno or 0: -3 becomes errno 3 and adds ": No such process", while 0 adds
  // nothing.
  warn_error(error, tr("sending signal to %s failed"), shown(target).c_str());
}

namespace {

// A message that warns, or ends the program when ending.
[[gnu::format(printf, 3, 4)]] void say(bool ending, int error, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list arguments;
  va_start(arguments, format);
  if (ending) {
    // Does not return, so va_end below is needed on the warning path alone.
    verr_error(EXIT_FAILURE, error, format, arguments);
  }
  vwarn_error(error, format, arguments);
  va_end(arguments);
}

void say_pidfd_open_failed(bool ending, int32_t pid, int error) {
  // One msgid serves both the warning and the fatal stop, so their wording cannot drift apart.
  say(ending, error, tr("pidfd_open() failed: %d"), pid);
}

}  // namespace

void pidfd_open_failed(int32_t pid, int error) {
  say_pidfd_open_failed(false, pid, error);
}

void handler_unknown(const char* target, int32_t signal, int error) {
  warn_error(error, tr("cannot tell whether %s handles signal %d"), shown(target).c_str(), signal);
}

void still_running(int32_t pid) {
  warn_error(0, tr("pid %d still running"), pid);
}

void cgroup_unread(const char* path, int error) {
  warn_error(error, tr("cannot read the members of cgroup %s"), shown(path).c_str());
}

void cgroup_unopened(const char* target, int error) {
  warn_error(error, tr("cannot open cgroup %s"), shown(target).c_str());
}

void write_error(int error) {
  // The check at exit has settled the output already: nothing to flush first.
  warn_error_as_is(error, "%s", tr("write error"));
}

const char* argument_error() {
  return tr("argument error");
}

void not_enough_arguments() {
  // Passed through "%s", so a percent sign in a translation prints as it stands.
  err_error(EXIT_FAILURE, 0, "%s", tr("not enough arguments"));
}

void missing_value(const char* option) {
  err_error(EXIT_FAILURE, 0, tr("option '%s' requires an argument"), shown(option).c_str());
}

void stop_now(const stop& made) {
  switch (made.kind) {
    case stop_kind::pidfd_open:
      // Ends the program inside say, whose type does not tell the compiler so; hence the break,
      // unlike the err_error cases.
      say_pidfd_open_failed(true, made.pid, made.error);
      break;
    case stop_kind::pidfd_send_signal:
      err_error(EXIT_FAILURE, made.error, "%s", tr("pidfd_send_signal() failed"));
    case stop_kind::poll:
      err_error(EXIT_FAILURE, made.error, "%s", tr("poll() failed"));
    case stop_kind::epoll_wait:
    case stop_kind::none:
      break;
  }
  // A stop of kind none ends here too, with this message.
  err_error(EXIT_FAILURE, made.error, "%s", tr("epoll_wait() failed"));
}

}  // namespace sigpost::report
