// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "process/fd.h"
#include "process/tree/proc_reads.h"

namespace sigpost::process::tree {
namespace {

// Reads a children file: numbers each followed by a space. Parsed as it
// comes, so that a process with many children needs no buffer of its own.
void read_children_file(int fd, child_visitor visit, void* context) {
  char buffer[4096];
  uint64_t number = 0;
  bool in_number = false;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (c >= '0' && c <= '9') {
        number = number * 10 + static_cast<uint64_t>(c - '0');
        in_number = number <= INT32_MAX;
        if (!in_number) {
          number = 0;
        }
      } else {
        if (in_number) {
          visit(context, static_cast<int32_t>(number));
        }
        number = 0;
        in_number = false;
      }
    }
  }
  if (in_number) {
    visit(context, static_cast<int32_t>(number));
  }
}

// A thread that ended meanwhile: nothing of it is left to read.
bool gone(int error) {
  return error == -ENOENT || error == -ESRCH;
}

}  // namespace

bool parse_stat_fields(const stat_line& line, stat_fields& fields) {
  stat_fields read;
  const std::string_view state = stat_field(line, k_state_field);
  if (state.empty() || !parse_decimal(stat_field(line, k_parent_field), read.ppid) ||
      !parse_decimal(stat_start_time(line), read.start_time)) {
    return false;
  }
  read.state = state[0];
  fields = read;
  return true;
}

int read_stat_fields(int directory_fd, const char* entry, stat_fields& fields) {
  stat_line line;
  if (const int error = read_stat_line(directory_fd, entry, line); error != 0) {
    return error;
  }
  return parse_stat_fields(line, fields) ? 0 : -EINVAL;
}

int read_children(const char* proc_root, int32_t pid, bool* all_stopped, child_visitor visit, void* context) {
  char path[k_stat_line_size];
  snprintf(path, sizeof path, "%s/%d/task", proc_root, pid);
  const int task_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (task_fd < 0) {
    return -errno;
  }
  DIR* opened = fdopendir(task_fd);
  if (opened == nullptr) {
    const int error = -errno;
    close(task_fd);
    return error;
  }
  const unique_dir task{opened};
  int error = 0;
  while (const dirent* entry = readdir(task.get())) {
    if (!is_process_entry(entry)) {
      continue;
    }
    if (all_stopped != nullptr) {
      stat_fields thread;
      // A thread read as stopped lists every child it forked: its fork, if
      // one was under way, ended before it stopped.
      const int read = read_stat_fields(dirfd(task.get()), entry->d_name, thread);
      if (read == 0 ? !cannot_fork(thread.state) : !gone(read)) {
        *all_stopped = false;
      }
    }
    char children[sizeof entry->d_name + sizeof "/children"];
    snprintf(children, sizeof children, "%s/children", entry->d_name);
    const unique_fd file{openat(dirfd(task.get()), children, O_RDONLY | O_CLOEXEC)};
    if (file.get() >= 0) {
      read_children_file(file.get(), visit, context);
    } else if (errno == ENOENT && error == 0 && faccessat(dirfd(task.get()), entry->d_name, F_OK, 0) == 0) {
      // The thread is there, its children file is not: a kernel without them.
      error = -EOPNOTSUPP;
    } else if (!gone(-errno) && error == 0) {
      error = -errno;
    }
  }
  return error;
}

}  // namespace sigpost::process::tree
