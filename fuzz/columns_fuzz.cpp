// SPDX-License-Identifier: GPL-2.0-or-later
// parse_columns on arbitrary COLUMNS values: 0 unless the whole text is one
// decimal number from 1 to INT_MAX (leading white space and a sign allowed),
// and then that number. Checked against strtoll with a range test.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "signals/signals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text{reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size)};

  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text.c_str(), &end, 10);
  const bool whole = errno == 0 && end != text.c_str() && *end == '\0' && value >= 1 && value <= INT_MAX;
  const long long expected = whole ? value : 0;

  const int width = sigpost::signals::parse_columns(text.c_str());
  if (width != expected) {
    fprintf(stderr, "COLUMNS \"%s\": got %d, expected %lld\n", text.c_str(), width, expected);
    abort();
  }
  return 0;
}
