// SPDX-License-Identifier: GPL-2.0-or-later
// The files of a cgroup directory and of /proc are small and read whole;
// the control files take one write each.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "process/cgroup/files.h"
#include "process/fd.h"

namespace sigpost::process::cgroup {

using process::unique_fd;

int read_text(int dir_fd, const char* name, text_buffer& out) {
  const unique_fd file{openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.get() < 0) {
    return -errno;
  }
  out.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = read_whole(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      return -errno;
    }
    if (got == 0) {
      return 0;
    }
    const int added = out.try_append(buffer, static_cast<size_t>(got));
    if (added != 0) {
      return added;
    }
  }
}

int write_text(int dir_fd, const char* name, const char* text) {
  const unique_fd file{openat(dir_fd, name, O_WRONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.get() < 0) {
    return -errno;
  }
  const size_t size = strlen(text);
  ssize_t written = 0;
  do {
    written = write(file.get(), text, size);
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    return -errno;
  }
  // A control file takes its value whole or not at all.
  return static_cast<size_t>(written) == size ? 0 : -EIO;
}

const dirent* next_subdirectory(DIR* listing, int* error) {
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      *error = errno != 0 ? -errno : 0;
      return nullptr;
    }
    if ((entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) && !is_dot_entry(entry->d_name)) {
      return entry;
    }
  }
}

ssize_t read_whole(int fd, char* buffer, size_t size) {
  ssize_t got = 0;
  do {
    got = read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace sigpost::process::cgroup
