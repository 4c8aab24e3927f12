// SPDX-License-Identifier: GPL-2.0-or-later
// parse_pid_target on arbitrary text: true exactly when the whole text is one
// decimal number (leading white space and a sign allowed) that fits 32 bits,
// and then the value is that number. Checked against strtoll with a range test.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text{reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size)};

  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text.c_str(), &end, 10);
  const bool expected =
      errno == 0 && end != text.c_str() && *end == '\0' && value >= INT32_MIN && value <= INT32_MAX;

  int32_t pid = 12345;
  const bool numeric = sigpost::cli::parse_pid_target(text.c_str(), &pid);
  if (numeric != expected || (numeric && pid != value) || (!numeric && pid != 12345)) {
    fprintf(stderr, "text \"%s\": got %d (pid %d), expected %d (value %lld)\n", text.c_str(), numeric, pid,
            expected, value);
    abort();
  }
  return 0;
}
