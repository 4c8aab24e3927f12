// SPDX-License-Identifier: GPL-2.0-or-later
// Sets of numbers, and numbers with a value each, with constant look-up:
// for the processes a step has signalled already, the cgroups it found empty
// and where each member of a tree stands. Inside a frozen window, or while a
// tree is held stopped, a look-up per member must not grow with the members.
// Open addressing on malloc, grown by doubling at half full; the numbers kept
// are positive, so 0 marks a free slot.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/types.h>
#include <type_traits>
#include <utility>

namespace sigpost::process {

// Nothing kept beside a number: the table as a set.
struct no_value {};

template <typename T, typename V = no_value>
class number_table {
 public:
  number_table() = default;
  number_table(const number_table&) = delete;
  number_table& operator=(const number_table&) = delete;
  number_table(number_table&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  number_table& operator=(number_table&& other) noexcept {
    if (this != &other) {
      free(slots_);
      slots_ = std::exchange(other.slots_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~number_table() { free(slots_); }

  size_t size() const { return size_; }
  // Keeps the memory for what comes next.
  void clear() {
    for (size_t i = 0; i < capacity_; ++i) {
      slots_[i] = slot{};
    }
    size_ = 0;
  }
  bool contains(T number) const { return find(number) != nullptr; }
  // The value kept with number, or nullptr when it is not there.
  const V* find(T number) const {
    const slot* found = lookup(number);
    return found != nullptr ? &found->value : nullptr;
  }
  // 1 when added, 0 when it was there (its value kept) or is not kept (0,
  // or negative), -ENOMEM when the table cannot grow, leaving it as it was.
  [[nodiscard]] int insert(T number, V value = {}) {
    if (!kept(number) || contains(number)) {
      return 0;
    }
    if ((size_ + 1) * 2 > capacity_) {
      const int grown = grow();
      if (grown != 0) {
        return grown;
      }
    }
    place(slot{number, value});
    ++size_;
    return 1;
  }
  // As insert, but a number there takes the new value.
  [[nodiscard]] int assign(T number, V value) {
    if (slot* found = const_cast<slot*>(lookup(number)); found != nullptr) {
      found->value = value;
      return 0;
    }
    return insert(number, value);
  }

 private:
  struct slot {
    T key;
    [[no_unique_address]] V value;
  };
  // A set's slot is its number alone.
  static_assert(!std::is_empty_v<V> || sizeof(slot) == sizeof(T));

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
  const slot* lookup(T number) const {
    if (!kept(number) || capacity_ == 0) {
      return nullptr;
    }
    for (size_t i = slot_of(number);; i = (i + 1) & (capacity_ - 1)) {
      if (slots_[i].key == number) {
        return &slots_[i];
      }
      if (slots_[i].key == 0) {
        return nullptr;
      }
    }
  }
  void place(slot entry) {
    size_t i = slot_of(entry.key);
    while (slots_[i].key != 0) {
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
      if (old[i].key != 0) {
        place(old[i]);
      }
    }
    free(old);
    return 0;
  }

  slot* slots_ = nullptr;
  size_t capacity_ = 0;  // a power of two, or 0
  size_t size_ = 0;
};

template <typename T>
using number_set = number_table<T>;

using pid_set = number_set<pid_t>;
using inode_set = number_set<ino_t>;

}  // namespace sigpost::process
