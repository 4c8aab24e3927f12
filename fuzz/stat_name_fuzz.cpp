// SPDX-License-Identifier: GPL-2.0-or-later
// extract_process_name on arbitrary stat lines. The input is copied to a heap
// block of exactly its size, without a terminating zero, so that reading one
// byte past the length is caught; the name is written to a heap block of
// exactly 33 bytes for the same reason. The stored name always ends with a
// zero within 33 bytes and equals the text between the first run of "(" and
// the next ")", cut to 32 characters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "process/process.h"
#include "process/proc_files.h"

namespace {

using sigpost::process::k_name_size;

std::string_view expected_name(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  const size_t open = text.find('(');
  if (open == std::string_view::npos) {
    return {};
  }
  text.remove_prefix(open);
  const size_t start = text.find_first_not_of('(');
  if (start == std::string_view::npos) {
    return {};
  }
  text.remove_prefix(start);
  return text.substr(0, text.find(')')).substr(0, k_name_size - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto* text = static_cast<char*>(malloc(size == 0 ? 1 : size));
  memcpy(text, data, size);
  auto* name = reinterpret_cast<char(*)[k_name_size]>(malloc(k_name_size));
  memset(*name, 'x', k_name_size);

  sigpost::process::extract_process_name(text, size, *name);

  const size_t length = strnlen(*name, k_name_size);
  if (length == k_name_size) {
    fprintf(stderr, "name not zero-terminated within %zu bytes\n", k_name_size);
    abort();
  }
  const std::string_view expected = expected_name({text, size});
  if (std::string_view{*name, length} != expected) {
    fprintf(stderr, "name \"%s\", expected \"%.*s\"\n", *name, static_cast<int>(expected.size()),
            expected.data());
    abort();
  }
  free(name);
  free(text);
  return 0;
}
