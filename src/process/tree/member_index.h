// SPDX-License-Identifier: GPL-2.0-or-later
// Where each process number of a tree stands among its members: constant
// look-up, since each child read from a children file is looked up while
// the tree is held stopped. Open addressing on malloc, grown by doubling at
// half full; numbers are positive, so 0 marks a free slot.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace sigpost::process::tree {

class member_index {
 public:
  member_index() = default;
  member_index(const member_index&) = delete;
  member_index& operator=(const member_index&) = delete;
  member_index(member_index&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  member_index& operator=(member_index&& other) noexcept {
    if (this != &other) {
      free(slots_);
      slots_ = std::exchange(other.slots_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~member_index() { free(slots_); }

  // The place of the member last given pid, or -1 for none.
  long find(int32_t pid) const {
    if (pid <= 0 || capacity_ == 0) {
      return -1;
    }
    for (size_t i = slot_of(pid);; i = (i + 1) & (capacity_ - 1)) {
      if (slots_[i].pid == pid) {
        return static_cast<long>(slots_[i].place);
      }
      if (slots_[i].pid == 0) {
        return -1;
      }
    }
  }
  // Makes pid stand for the member at place (a number passed to a new
  // member replaces the ended one); 0, or -ENOMEM when the index cannot
  // grow, leaving it as it was.
  [[nodiscard]] int set(int32_t pid, size_t place) {
    if (pid <= 0) {
      return -EINVAL;
    }
    if (slot* found = lookup(pid); found != nullptr) {
      found->place = place;
      return 0;
    }
    if ((size_ + 1) * 2 > capacity_) {
      if (const int grown = grow(); grown != 0) {
        return grown;
      }
    }
    put({pid, place});
    ++size_;
    return 0;
  }

 private:
  struct slot {
    int32_t pid;
    size_t place;
  };

  size_t slot_of(int32_t pid) const {
    // Fibonacci hashing spreads the consecutive numbers of a fork burst.
    return static_cast<size_t>((static_cast<uint64_t>(pid) * 0x9E3779B97F4A7C15ULL) >> 32) & (capacity_ - 1);
  }
  slot* lookup(int32_t pid) {
    if (capacity_ == 0) {
      return nullptr;
    }
    for (size_t i = slot_of(pid);; i = (i + 1) & (capacity_ - 1)) {
      if (slots_[i].pid == pid) {
        return &slots_[i];
      }
      if (slots_[i].pid == 0) {
        return nullptr;
      }
    }
  }
  void put(slot entry) {
    size_t i = slot_of(entry.pid);
    while (slots_[i].pid != 0) {
      i = (i + 1) & (capacity_ - 1);
    }
    slots_[i] = entry;
  }
  int grow() {
    const size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    if (capacity > SIZE_MAX / sizeof(slot)) {
      return -ENOMEM;
    }
    auto* slots = static_cast<slot*>(calloc(capacity, sizeof(slot)));
    if (slots == nullptr) {
      return -ENOMEM;
    }
    slot* old = std::exchange(slots_, slots);
    const size_t old_capacity = std::exchange(capacity_, capacity);
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old[i].pid != 0) {
        put(old[i]);
      }
    }
    free(old);
    return 0;
  }

  slot* slots_ = nullptr;
  size_t capacity_ = 0;  // a power of two, or 0
  size_t size_ = 0;
};

}  // namespace sigpost::process::tree
