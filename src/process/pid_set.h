// SPDX-License-Identifier: GPL-2.0-or-later
// A set of numbers with constant look-up, for the processes a step has
// signalled already and the cgroups it found empty: inside a frozen window a
// look-up per member must not grow with the members. Open addressing on
// malloc, grown by doubling at half full; the numbers kept are positive, so 0
// marks a free slot.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/types.h>
#include <type_traits>
#include <utility>

namespace sigpost::process {

template <typename T>
class number_set {
 public:
  number_set() = default;
  number_set(const number_set&) = delete;
  number_set& operator=(const number_set&) = delete;
  number_set(number_set&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  number_set& operator=(number_set&& other) noexcept {
    if (this != &other) {
      free(slots_);
      slots_ = std::exchange(other.slots_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~number_set() { free(slots_); }

  size_t size() const { return size_; }
  // Keeps the memory for what comes next.
  void clear() {
    for (size_t i = 0; i < capacity_; ++i) {
      slots_[i] = 0;
    }
    size_ = 0;
  }
  bool contains(T number) const {
    if (!kept(number) || capacity_ == 0) {
      return false;
    }
    for (size_t i = slot_of(number);; i = (i + 1) & (capacity_ - 1)) {
      if (slots_[i] == number) {
        return true;
      }
      if (slots_[i] == 0) {
        return false;
      }
    }
  }
  // 1 when added, 0 when it was there (or is 0, or negative), -ENOMEM
  // when the set cannot grow, leaving it as it was.
  [[nodiscard]] int insert(T number) {
    if (!kept(number) || contains(number)) {
      return 0;
    }
    if ((size_ + 1) * 2 > capacity_) {
      const int grown = grow();
      if (grown != 0) {
        return grown;
      }
    }
    place(number);
    ++size_;
    return 1;
  }

 private:
  static bool kept(T number) {
    if constexpr (std::is_signed_v<T>) {
      return number > 0;
    } else {
      return number != 0;
    }
  }
  size_t slot_of(T number) const {
    // Fibonacci hashing spreads the consecutive numbers of a fork burst.
    return static_cast<size_t>((static_cast<uint64_t>(number) * 0x9E3779B97F4A7C15ULL) >> 32) & (capacity_ - 1);
  }
  void place(T number) {
    size_t i = slot_of(number);
    while (slots_[i] != 0) {
      i = (i + 1) & (capacity_ - 1);
    }
    slots_[i] = number;
  }
  int grow() {
    const size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    if (capacity > SIZE_MAX / sizeof(T)) {
      return -ENOMEM;
    }
    auto* slots = static_cast<T*>(calloc(capacity, sizeof(T)));
    if (slots == nullptr) {
      return -ENOMEM;
    }
    T* old = std::exchange(slots_, slots);
    const size_t old_capacity = std::exchange(capacity_, capacity);
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old[i] != 0) {
        place(old[i]);
      }
    }
    free(old);
    return 0;
  }

  T* slots_ = nullptr;
  size_t capacity_ = 0;  // a power of two, or 0
  size_t size_ = 0;
};

using pid_set = number_set<pid_t>;
using inode_set = number_set<ino_t>;

}  // namespace sigpost::process
