// SPDX-License-Identifier: GPL-2.0-or-later
// One object on the heap without operator new, whose failure would throw
// and bring the unwinder (see list.h): made in memory from malloc, ending
// the program through out_of_memory when there is none, and given back
// with release_object.
#pragma once

#include <cstdlib>
#include <new>
#include <utility>

#include "base/diagnostics.h"

namespace sigpost {

template <typename T, typename... Args>
T* make_object(Args&&... args) {
  void* place = malloc(sizeof(T));
  if (place == nullptr) {
    out_of_memory(sizeof(T));
  }
  return new (place) T{std::forward<Args>(args)...};
}

template <typename T>
void release_object(T* object) {
  object->~T();
  free(object);
}

}  // namespace sigpost
