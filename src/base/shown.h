// SPDX-License-Identifier: GPL-2.0-or-later
// An argument as a message shows it: what the user typed is echoed on a
// terminal, where its control characters would act instead of showing.
#pragma once

#include <cstddef>

namespace sigpost {

// text as a message echoes it: each control character (a byte below 0x20, and
// 0x7f) as a backslash and three octal digits, "\033", and a backslash as two;
// every other byte, UTF-8 included, as given. A text with neither is shown as
// it is, byte for byte. Meant as a temporary inside the call that prints it:
// warnx(format, shown(argument).c_str()). errno is left as it was; running
// out of memory ends the program.
class shown {
 public:
  explicit shown(const char* text);
  shown(const shown&) = delete;
  shown& operator=(const shown&) = delete;
  ~shown();

  const char* c_str() const { return text_; }

 private:
  static constexpr size_t k_inline_size = 256;

  const char* text_;
  char* allocated_ = nullptr;
  char inline_[k_inline_size];
};

}  // namespace sigpost
