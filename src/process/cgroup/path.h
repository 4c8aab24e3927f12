// SPDX-License-Identifier: GPL-2.0-or-later
// The paths of the cgroup room: buffers of PATH_MAX, the most the kernel
// takes, never copied whole.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace sigpost::process::cgroup {

// A path of at most PATH_MAX bytes with its terminating NUL, the most the
// kernel takes. What would not fit is refused with -ENAMETOOLONG, and the
// path stays as it was.
class path_buffer {
 public:
  path_buffer() { text_[0] = '\0'; }
  // 4 KiB each: copied only on purpose, through copy_from; moving one copies
  // the bytes it holds.
  path_buffer(const path_buffer&) = delete;
  path_buffer& operator=(const path_buffer&) = delete;
  path_buffer(path_buffer&& other) noexcept { copy_from(other); }
  path_buffer& operator=(path_buffer&& other) noexcept {
    copy_from(other);
    return *this;
  }
  ~path_buffer() = default;
  void copy_from(const path_buffer& other) {
    memmove(text_, other.text_, other.size_ + 1);
    size_ = other.size_;
  }
  const char* c_str() const { return text_; }
  std::string_view view() const { return {text_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { truncate(0); }
  // Keeps the first size bytes.
  void truncate(size_t size) {
    if (size < size_) {
      size_ = size;
      text_[size_] = '\0';
    }
  }
  [[nodiscard]] int assign(std::string_view text) {
    if (text.size() >= sizeof text_) {
      return -ENAMETOOLONG;
    }
    if (!text.empty()) {
      memmove(text_, text.data(), text.size());
    }
    size_ = text.size();
    text_[size_] = '\0';
    return 0;
  }
  [[nodiscard]] int append(std::string_view text) {
    if (text.size() >= sizeof text_ - size_) {
      return -ENAMETOOLONG;
    }
    if (!text.empty()) {
      memmove(text_ + size_, text.data(), text.size());
    }
    size_ += text.size();
    text_[size_] = '\0';
    return 0;
  }
  // Appends name after a '/', unless the path is empty or ends in one; an
  // empty name adds nothing.
  [[nodiscard]] int append_name(std::string_view name) {
    if (name.empty()) {
      return 0;
    }
    const bool slash = size_ != 0 && text_[size_ - 1] != '/';
    if (name.size() + (slash ? 1 : 0) >= sizeof text_ - size_) {
      return -ENAMETOOLONG;
    }
    if (slash) {
      text_[size_++] = '/';
    }
    return append(name);
  }

 private:
  char text_[PATH_MAX];
  size_t size_ = 0;
};

}  // namespace sigpost::process::cgroup
