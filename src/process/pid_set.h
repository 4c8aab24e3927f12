// SPDX-License-Identifier: GPL-2.0-or-later
// A set of process numbers with constant look-up, for the processes a step
// has signalled already: inside a frozen window a look-up per member must
// not grow with the members. Open addressing on malloc, grown by doubling
// at half full; numbers are positive, so 0 marks a free slot.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/types.h>
#include <utility>

namespace sigpost::process {

class pid_set {
 public:
  pid_set() = default;
  pid_set(const pid_set&) = delete;
  pid_set& operator=(const pid_set&) = delete;
  pid_set(pid_set&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  pid_set& operator=(pid_set&& other) noexcept {
    if (this != &other) {
      free(slots_);
      slots_ = std::exchange(other.slots_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~pid_set() { free(slots_); }

  size_t size() const { return size_; }
  bool contains(pid_t pid) const {
    if (pid <= 0 || capacity_ == 0) {
      return false;
    }
    for (size_t i = slot_of(pid);; i = (i + 1) & (capacity_ - 1)) {
      if (slots_[i] == pid) {
        return true;
      }
      if (slots_[i] == 0) {
        return false;
      }
    }
  }
  // 1 when added, 0 when it was there (or is no process number), -ENOMEM
  // when the set cannot grow, leaving it as it was.
  [[nodiscard]] int insert(pid_t pid) {
    if (pid <= 0 || contains(pid)) {
      return 0;
    }
    if ((size_ + 1) * 2 > capacity_) {
      const int grown = grow();
      if (grown != 0) {
        return grown;
      }
    }
    place(pid);
    ++size_;
    return 1;
  }

 private:
  size_t slot_of(pid_t pid) const {
    // Fibonacci hashing spreads the consecutive numbers of a fork burst.
    return static_cast<size_t>((static_cast<uint64_t>(pid) * 0x9E3779B97F4A7C15ULL) >> 32) & (capacity_ - 1);
  }
  void place(pid_t pid) {
    size_t i = slot_of(pid);
    while (slots_[i] != 0) {
      i = (i + 1) & (capacity_ - 1);
    }
    slots_[i] = pid;
  }
  int grow() {
    const size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    if (capacity > SIZE_MAX / sizeof(pid_t)) {
      return -ENOMEM;
    }
    auto* slots = static_cast<pid_t*>(calloc(capacity, sizeof(pid_t)));
    if (slots == nullptr) {
      return -ENOMEM;
    }
    pid_t* old = std::exchange(slots_, slots);
    const size_t old_capacity = std::exchange(capacity_, capacity);
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old[i] != 0) {
        place(old[i]);
      }
    }
    free(old);
    return 0;
  }

  pid_t* slots_ = nullptr;
  size_t capacity_ = 0;  // a power of two, or 0
  size_t size_ = 0;
};

}  // namespace sigpost::process
