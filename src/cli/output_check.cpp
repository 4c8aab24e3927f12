// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <cstdio>
#include <err.h>
#include <unistd.h>

#include "cli/cli.h"
#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/report.h"

namespace sigpost::cli {
namespace {

// Returns false when something written to the stream may not have left the
// process; errno then tells why (0 when only the error indicator says so).
bool stream_is_sound(FILE* stream) {
  errno = 0;
  if (ferror(stream) != 0 || fflush(stream) != 0) {
    return false;
  }
  const int fd = fileno(stream);
  if (fd < 0) {
    return false;
  }
  // A duplicate's close reports errors of a descriptor that stdio never closes.
  const int copy = dup(fd);
  return copy >= 0 && close(copy) == 0;
}

}  // namespace

void check_output_at_exit() {
  raise_held_sigpipe();
  if (!stream_is_sound(stdout)) {
    // A flush before a wait or a diagnostic may have met the failure first and
    // left only the error indicator; its errno still says why.
    const int error = errno != 0 ? errno : output_flush_error();
    // No standard output at all, or a reader that went away: nothing to report.
    if (error != EBADF && error != EPIPE) {
      report::write_error(-error);
      _exit(1);
    }
  }
  if (!stream_is_sound(stderr) && errno != EBADF) {
    _exit(1);
  }
}

}  // namespace sigpost::cli
