// SPDX-License-Identifier: GPL-2.0-or-later
// The lock of a signal step. A flock on the cgroup's own directory could be
// taken by any user who can open it, and would hold up every step of root's
// stop. So the lock is a file in a folder that the caller alone may write,
// where no other user can open it: runs of one caller exclude each other,
// runs of different callers do not meet here at all.
//
// The file is removed when the step is done with it. Unlinking a name that a
// second run has opened but not yet locked would leave that run holding a
// lock on a file nobody else can reach, beside a third run holding the new
// one; so a name is unlinked only by the holder of its file's lock, and a
// run that has taken a lock checks that the name still leads to its file,
// and opens it again when not.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "process/cgroup/freeze.h"
#include "process/cgroup/path.h"

namespace sigpost::process::cgroup {
namespace {

constexpr int k_longest_lock_pause_ms = 50;
// A folder removed between its mkdir and its open is made again, a few times.
constexpr int k_folder_attempts = 3;

void pause_ms(int ms) {
  timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Takes the flock on fd by deadline; pause is the next interval to wait,
// kept across the files of one lock_at.
int flock_by(int fd, int64_t deadline, int& pause) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      return -errno;
    }
    const int64_t left = deadline - now_ms();
    if (left <= 0) {
      return -EWOULDBLOCK;
    }
    // flock has no bounded wait, and a timer's signal would reach the whole
    // program: tried again at a short interval that grows.
    pause_ms(static_cast<int>(std::min<int64_t>(pause, left)));
    pause = std::min(pause * 2, k_longest_lock_pause_ms);
  }
}

int open_folder(const char* path) {
  return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int lock_folder_path(uid_t uid, const char* runtime_dir, path_buffer& out, const lock_bases& bases) {
  path_buffer path;
  int result = 0;
  if (uid == 0) {
    result = path.assign(bases.root);
    if (result == 0) {
      result = path.append_name("sigpost");
    }
  } else if (runtime_dir != nullptr && runtime_dir[0] == '/') {
    // A folder of its own there: the user's other programs keep their
    // files in the same place, and the names here are the program's alone.
    result = path.assign(runtime_dir);
    if (result == 0) {
      result = path.append_name("sigpost");
    }
  } else {
    char name[32];
    snprintf(name, sizeof name, "sigpost-%ju", static_cast<uintmax_t>(uid));
    result = path.assign(bases.shared);
    if (result == 0) {
      result = path.append_name(name);
    }
  }
  if (result == 0) {
    result = out.assign(path.view());
  }
  return result;
}

int open_lock_folder(const char* path, uid_t uid, unique_fd& out) {
  for (int attempt = 0; attempt < k_folder_attempts; ++attempt) {
    unique_fd folder{open_folder(path)};
    if (!folder) {
      if (errno != ENOENT) {
        return -errno;
      }
      // Another run may make it at the same moment: either mkdir will do.
      if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        return -errno;
      }
      continue;
    }
    struct stat status {};
    if (fstat(folder.get(), &status) != 0) {
      return -errno;
    }
    // Whoever else could write here could swap the lock file for one they hold.
    if (status.st_uid != uid || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return -EPERM;
    }
    out = std::move(folder);
    return 0;
  }
  return -ENOENT;
}

void lock_file_name(ino_t inode, char (&out)[k_lock_name_size]) {
  snprintf(out, sizeof out, "cgroup-%ju.lock", static_cast<uintmax_t>(inode));
}

int names_file(int folder_fd, const char* name, int fd) {
  struct stat held {};
  struct stat named {};
  if (fstat(fd, &held) != 0) {
    return -errno;
  }
  if (fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : -errno;
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? 1 : 0;
}

int lock_at(const char* folder_path, uid_t uid, const char* name, cgroup_lock& held, int timeout_ms,
            lock_hook opened) {
  const int64_t deadline = now_ms() + std::max(timeout_ms, 0);
  cgroup_lock taken;
  int result = taken.folder.assign(folder_path);
  if (result != 0) {
    return result;
  }
  if (snprintf(taken.name, sizeof taken.name, "%s", name) >= static_cast<int>(sizeof taken.name)) {
    return -ENAMETOOLONG;
  }
  unique_fd folder;
  result = open_lock_folder(folder_path, uid, folder);
  if (result != 0) {
    return result;
  }
  int pause = 1;
  for (;;) {
    // The file of a try before is closed first: two descriptors at most, the folder's and this.
    taken.file.reset();
    taken.file.reset(openat(folder.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!taken.file) {
      return -errno;
    }
    if (opened != nullptr) {
      opened(folder.get(), name);
    }
    result = flock_by(taken.file.get(), deadline, pause);
    if (result != 0) {
      return result;
    }
    // The holder before may have removed the name meanwhile, and another
    // run made it anew: that file is the lock now.
    result = names_file(folder.get(), name, taken.file.get());
    if (result < 0) {
      return result;
    }
    if (result == 1) {
      break;
    }
    if (now_ms() >= deadline) {
      return -EWOULDBLOCK;
    }
  }
  held = std::move(taken);
  return 0;
}

int lock(const cgroup_dir& dir, cgroup_lock& held, int timeout_ms) {
  const uid_t uid = geteuid();
  path_buffer folder;
  // Not taken from the environment of a program run with more rights than its caller's.
  const int result = lock_folder_path(uid, secure_getenv("XDG_RUNTIME_DIR"), folder);
  if (result != 0) {
    return result;
  }
  char name[k_lock_name_size];
  lock_file_name(dir.inode, name);
  return lock_at(folder.c_str(), uid, name, held, timeout_ms);
}

void unlock(cgroup_lock& held) {
  if (!held.file) {
    return;
  }
  // Unlinked while the lock is held, and only when the name still leads to
  // its file; a file left behind is taken again by the next run.
  const unique_fd folder{open_folder(held.folder.c_str())};
  if (folder && names_file(folder.get(), held.name, held.file.get()) == 1) {
    unlinkat(folder.get(), held.name, 0);
  }
  held.file.reset();
}

}  // namespace sigpost::process::cgroup
