// SPDX-License-Identifier: GPL-2.0-or-later
// The one growable list of the program: members, pids, cgroups, notes, logs,
// the --timeout steps and file texts.
//
// A list of its own rather than std::vector: the C++ library's containers
// throw when an allocation fails, which brings the unwinder and its
// libraries into a program that needs the system library alone (about
// 155 KB of text, and start-up instructions the C floor does not spend),
// and without a handler they abort, skipping the exit-time work that thaws
// a frozen cgroup. Here a list that cannot grow says -ENOMEM (the try_
// forms, for callers that go on or thaw first) or ends the program through
// out_of_memory, which does that work before it prints.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/diagnostics.h"

namespace sigpost {

template <typename T>
class list {
 public:
  list() = default;
  list(const list&) = delete;
  list& operator=(const list&) = delete;
  list(list&& other) noexcept
      : items_(std::exchange(other.items_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  list& operator=(list&& other) noexcept {
    if (this != &other) {
      release();
      items_ = std::exchange(other.items_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~list() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return items_; }
  const T* data() const { return items_; }
  T* begin() { return items_; }
  T* end() { return items_ + size_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + size_; }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  T& back() { return items_[size_ - 1]; }
  const T& back() const { return items_[size_ - 1]; }
  // The text of a list of char.
  std::string_view view() const
    requires std::is_same_v<T, char>
  {
    return {items_, size_};
  }

  // 0, or -ENOMEM when the list cannot grow, leaving it as it was.
  [[nodiscard]] int try_push_back(T&& item) {
    if (size_ == capacity_) {
      if (const int grown = grow(1); grown != 0) {
        return grown;
      }
    }
    new (items_ + size_) T(std::move(item));
    ++size_;
    return 0;
  }
  [[nodiscard]] int try_push_back(const T& item)
    requires std::is_trivially_copyable_v<T>
  {
    T copy = item;
    return try_push_back(std::move(copy));
  }
  // items must not lie in this list: growing may move it.
  [[nodiscard]] int try_append(const T* items, size_t count)
    requires std::is_trivially_copyable_v<T>
  {
    if (count > capacity_ - size_) {
      if (const int grown = grow(count); grown != 0) {
        return grown;
      }
    }
    if (count != 0) {
      memcpy(static_cast<void*>(items_ + size_), items, count * sizeof(T));
    }
    size_ += count;
    return 0;
  }
  // As try_push_back, but a list that cannot grow ends the program.
  T& push_back(T&& item) {
    if (try_push_back(std::move(item)) != 0) {
      out_of_memory(sizeof(T));
    }
    return back();
  }
  T& push_back(const T& item)
    requires std::is_trivially_copyable_v<T>
  {
    T copy = item;
    return push_back(std::move(copy));
  }

  // Keeps the first size elements, and the memory for what comes next.
  void truncate(size_t size) {
    while (size_ > size) {
      items_[--size_].~T();
    }
  }
  void clear() { truncate(0); }

 private:
  // Room for count more elements: doubling from 16, as far as sizes go.
  int grow(size_t count) {
    constexpr size_t k_most = PTRDIFF_MAX / sizeof(T);
    if (count > k_most - size_) {
      return -ENOMEM;
    }
    const size_t needed = size_ + count;
    size_t capacity = std::max<size_t>(capacity_, 16);
    while (capacity < needed) {
      capacity = capacity > k_most / 2 ? k_most : capacity * 2;
    }
    T* grown = nullptr;
    if constexpr (std::is_trivially_copyable_v<T>) {
      grown = static_cast<T*>(realloc(static_cast<void*>(items_), capacity * sizeof(T)));
      if (grown == nullptr) {
        return -ENOMEM;
      }
    } else {
      grown = static_cast<T*>(malloc(capacity * sizeof(T)));
      if (grown == nullptr) {
        return -ENOMEM;
      }
      for (size_t i = 0; i < size_; ++i) {
        new (grown + i) T(std::move(items_[i]));
        items_[i].~T();
      }
      free(static_cast<void*>(items_));
    }
    items_ = grown;
    capacity_ = capacity;
    return 0;
  }
  void release() {
    clear();
    free(static_cast<void*>(items_));
    items_ = nullptr;
    capacity_ = 0;
  }

  T* items_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace sigpost
