// SPDX-License-Identifier: GPL-2.0-or-later
// Owning wrappers for descriptors and directory streams.
#pragma once

#include <dirent.h>
#include <unistd.h>

namespace sigpost::process {

// Each object owns one descriptor or directory stream and closes it on destruction, so early
// returns cannot leak it. Copying is deleted because two owners would close the same handle twice;
// only descriptors can be moved.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    // Emptying other first makes self-move harmless: fd_ is already -1 when reset runs, so nothing
    // is closed and the number is stored back.
    reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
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
