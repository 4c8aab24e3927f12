// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/shown.h"

#include <cerrno>
#include <cstdlib>

#include "base/diagnostics.h"

namespace sigpost {
namespace {

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// How many bytes c takes once shown.
size_t shown_size(unsigned char c) {
  if (is_control(c)) {
    return 4;
  }
  return c == '\\' ? 2 : 1;
}

}  // namespace

// Works in two passes: the first measures the shown size, the second writes it. When there is
// nothing to escape, text_ keeps pointing at the caller's string, which must then outlive this
// object.
shown::shown(const char* text) : text_(text == nullptr ? "" : text) {
  size_t given = 0;
  size_t size = 1;  // the terminating zero
  for (const char* at = text_; *at != '\0'; ++at) {
    ++given;
    size += shown_size(static_cast<unsigned char>(*at));
  }
  // Each escaped byte adds at least one to size, so equality means the text has none.
  if (size == given + 1) {
    return;
  }
  // Kept for the warn family, which reads it after the arguments are made.
  const int saved = errno;
  char* to = inline_;
  // 63 control characters need 253 bytes and stay inline; 64 need 257 and go to the heap.
  if (size > sizeof inline_) {
    allocated_ = static_cast<char*>(malloc(size));
    if (allocated_ == nullptr) {
      out_of_memory(size);
    }
    to = allocated_;
  }
  char* out = to;
  for (const char* at = text_; *at != '\0'; ++at) {
    const auto c = static_cast<unsigned char>(*at);
    // For 0x1b the three shifts give 0, 3 and 3, hence "\033".
    if (is_control(c)) {
      *out++ = '\\';
      *out++ = static_cast<char>('0' + ((c >> 6) & 7));
      *out++ = static_cast<char>('0' + ((c >> 3) & 7));
      *out++ = static_cast<char>('0' + (c & 7));
    } else if (c == '\\') {
      *out++ = '\\';
      *out++ = '\\';
    } else {
      *out++ = *at;
    }
  }
  *out = '\0';
  text_ = to;
  errno = saved;
}

shown::~shown() {
  const int saved = errno;
  free(allocated_);
  errno = saved;
}

}  // namespace sigpost
