// SPDX-License-Identifier: GPL-2.0-or-later
// --require-handler: whether a process catches a signal, from the SigCgt line
// of its status file, which holds one bit for each signal with a handler.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "process/fd.h"
#include "process/proc_files.h"

namespace sigpost::process {
namespace {

// The whole status file of a process fits (SigCgt comes well before the lists
// of allowed CPUs and memory nodes, which grow with the machine).
constexpr size_t k_status_size = 4096;
constexpr char k_caught_line[] = "\nSigCgt:";
// An entry name of a directory (at most 255 bytes), or /proc/<pid>, and "/status".
constexpr size_t k_path_size = 320;

// The value of the SigCgt line, once text holds the whole line: up to its
// line break, or to the end of a file read whole.
const char* caught_mask(const char* text, bool whole) {
  const char* line = strstr(text, k_caught_line);
  if (line == nullptr || (!whole && strchr(line + 1, '\n') == nullptr)) {
    return nullptr;
  }
  return line + sizeof k_caught_line - 1;
}

}  // namespace

int catches_signal(int proc_dir_fd, const char* entry, int signal) {
  char path[k_path_size];
  if (snprintf(path, sizeof path, "%s/status", entry) >= static_cast<int>(sizeof path)) {
    return -ENAMETOOLONG;
  }
  const unique_fd fd{openat(proc_dir_fd, path, O_RDONLY | O_CLOEXEC)};
  if (fd.get() < 0) {
    return -errno;
  }
  // One read holds the whole file; more are made only for a file that
  // arrives in pieces, and only until the line is complete.
  char text[k_status_size];
  text[0] = '\0';
  size_t length = 0;
  const char* mask = nullptr;
  while (mask == nullptr && length < sizeof text - 1) {
    const ssize_t got = read(fd.get(), text + length, sizeof text - 1 - length);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return -errno;
    }
    if (got == 0) {
      mask = caught_mask(text, true);
      break;
    }
    length += static_cast<size_t>(got);
    text[length] = '\0';
    mask = caught_mask(text, false);
  }
  if (mask == nullptr) {
    return -ENODATA;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long bits = strtoull(mask, &end, 16);
  if (errno != 0 || end == mask || (*end != '\n' && *end != '\0')) {
    return -ENODATA;
  }
  return signal >= 1 && signal <= 64 && ((bits >> (signal - 1)) & 1U) != 0 ? 1 : 0;
}

}  // namespace sigpost::process
