// SPDX-License-Identifier: GPL-2.0-or-later
// Owning wrappers for the descriptors and directory streams of the lookup.
#pragma once

#include <dirent.h>
#include <unistd.h>

namespace sigpost::process {

class unique_fd {
 public:
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

class unique_dir {
 public:
  explicit unique_dir(DIR* dir) : dir_(dir) {}
  unique_dir(const unique_dir&) = delete;
  unique_dir& operator=(const unique_dir&) = delete;
  ~unique_dir() {
    if (dir_ != nullptr) {
      closedir(dir_);
    }
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

}  // namespace sigpost::process
