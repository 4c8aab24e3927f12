// SPDX-License-Identifier: GPL-2.0-or-later
// A process directory numbers processes as the PID namespace it was mounted
// for does. Seen from another namespace (after unsharing the PID namespace
// without mounting a new one), its numbers are not the caller's: the number
// of a process found there names nothing, or another process, here; and a
// descriptor opened for it cannot tell. Its "self" entry shows which
// numbering it uses.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "process/fd.h"
#include "process/process.h"

namespace sigpost::process {

bool proc_is_of_own_pid_namespace(const char* proc_root) {
  const unique_fd directory{open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // The lookup reports a directory that cannot be opened.
  if (directory.get() < 0) {
    return true;
  }
  char text[16];
  const ssize_t length = readlinkat(directory.get(), "self", text, sizeof text - 1);
  if (length < 0) {
    // A process file system shows no "self" to a process outside its
    // namespace. Any other directory without one shows no process numbers
    // at all (an empty stand-in, a made-up tree) and is scanned as it is.
    struct statfs filesystem {};
    return errno == ENOENT && fstatfs(directory.get(), &filesystem) == 0 &&
           filesystem.f_type != PROC_SUPER_MAGIC;
  }
  text[length] = '\0';
  char* end = nullptr;
  errno = 0;
  const long number = strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && number == getpid();
}

}  // namespace sigpost::process
