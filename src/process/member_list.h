// SPDX-License-Identifier: GPL-2.0-or-later
// A list that grows by doubling and moves its elements, on malloc: the
// containers of the C++ library would bring its exception machinery, and
// with it a dependency beyond the system library, into the program.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

#include "base/diagnostics.h"

namespace sigpost::process {

template <typename T>
class member_list {
 public:
  member_list() = default;
  member_list(const member_list&) = delete;
  member_list& operator=(const member_list&) = delete;
  member_list(member_list&& other) noexcept
      : items_(std::exchange(other.items_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  member_list& operator=(member_list&& other) noexcept {
    if (this != &other) {
      clear();
      items_ = std::exchange(other.items_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~member_list() { clear(); }

  // Ends the program when no memory is left, as every allocation here does.
  T& push_back(T&& item) {
    if (size_ == capacity_) {
      grow();
    }
    new (items_ + size_) T(std::move(item));
    return items_[size_++];
  }
  void clear() {
    for (size_t i = 0; i < size_; ++i) {
      items_[i].~T();
    }
    free(items_);
    items_ = nullptr;
    size_ = capacity_ = 0;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  T* begin() { return items_; }
  T* end() { return items_ + size_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + size_; }

 private:
  void grow() {
    const size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    const size_t bytes = capacity * sizeof(T);
    auto* grown = static_cast<T*>(malloc(bytes));
    if (grown == nullptr) {
      out_of_memory(bytes);
    }
    for (size_t i = 0; i < size_; ++i) {
      new (grown + i) T(std::move(items_[i]));
      items_[i].~T();
    }
    free(items_);
    items_ = grown;
    capacity_ = capacity;
  }

  T* items_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace sigpost::process
