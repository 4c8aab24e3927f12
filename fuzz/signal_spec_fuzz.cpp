// SPDX-License-Identifier: GPL-2.0-or-later
// parse_signal_spec on arbitrary text, in both modes. Whatever the text, the
// result is -1 or a signal number from 0 to 64, and the name the program would
// print for a valid result parses back to the same number.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "signals/signals.h"

namespace {

void check(bool condition, const char* what, const std::string& text) {
  if (!condition) {
    fprintf(stderr, "property violated: %s; text \"%s\"\n", what, text.c_str());
    abort();
  }
}

// The name put_signal_name prints for number, without its newline.
std::string printed_name(int32_t number) {
  for (const auto& row : sigpost::signals::signal_names) {
    if (row.number == number) {
      return std::string{row.name};
    }
  }
  if (number >= SIGRTMIN && number <= SIGRTMAX) {
    return "RT" + std::to_string(number - SIGRTMIN);
  }
  return std::to_string(number);
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

bool starts_with_sig(const std::string& text) {
  return ascii_upper(text.substr(0, 3)) == "SIG";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The program only ever sees zero-terminated arguments.
  const std::string text{reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size)};
  const int32_t plain = sigpost::signals::parse_signal_spec(text.c_str(), false);
  const int32_t status = sigpost::signals::parse_signal_spec(text.c_str(), true);

  check(plain == -1 || (plain >= 0 && plain <= 64), "plain result out of range", text);
  check(status == -1 || (status >= 0 && status <= 64), "exit-status result out of range", text);

  // Exit statuses only widen the numeric form: 128+N for N from 0 to 64.
  if (plain != -1) {
    check(status == plain, "exit-status mode changed a valid result", text);
  } else if (status != -1) {
    check(text[0] >= '0' && text[0] <= '9', "exit-status mode accepted a non-number", text);
    check(strtol(text.c_str(), nullptr, 10) == status + 128, "exit status is not 128+N", text);
  }

  for (const int32_t number : {plain, status}) {
    if (number != -1) {
      const std::string name = printed_name(number);
      check(sigpost::signals::parse_signal_spec(name.c_str(), false) == number,
            ("printed name " + name + " does not parse back").c_str(), text);
    }
  }

  // Letter case never matters.
  check(sigpost::signals::parse_signal_spec(ascii_upper(text).c_str(), false) == plain,
        "letter case changed the result", text);

  // A SIG prefix in front of a name changes nothing; a number never takes one.
  if (!text.empty() && !(text[0] >= '0' && text[0] <= '9') && !starts_with_sig(text)) {
    const std::string prefixed = "sIg" + text;
    check(sigpost::signals::parse_signal_spec(prefixed.c_str(), false) == plain,
          "a SIG prefix changed the result", text);
  }
  return 0;
}
