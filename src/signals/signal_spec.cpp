// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "signals/signals.h"

namespace sigpost::signals {
namespace {

// ASCII only: letter case must not depend on the user's locale.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Drops prefix from the front of text, ignoring letter case; false if absent.
bool skip_prefix(std::string_view& text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) {
      return false;
    }
  }
  // Reached only on a full match: after a failure text is unchanged, so the caller can try another
  // prefix.
  text.remove_prefix(prefix.size());
  return true;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && skip_prefix(a, b);
}

int32_t parse_numeric(const char* text, bool allow_exit_status) {
  errno = 0;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  // 143 becomes 15. 65 to 127 lack the 128 bit and stay too large; 255 becomes 127 and is refused
  // below.
  if (allow_exit_status && value > 64 && (value & 128) != 0) {
    value -= 128;
  }
  // No check for missing digits is needed: parse_signal_spec comes here only when the first
  // character is one.
  if (errno != 0 || *end != '\0' || value < 0 || value > 64) {
    return -1;
  }
  return static_cast<int32_t>(value);
}

// RTMIN+<n>, RTMAX-<n> and RT<n>, with the RT already dropped. What follows the
// number is not looked at.
int32_t parse_realtime(std::string_view rest) {
  // max- is tried only when min+ is absent; with neither, as in RT5, the offset counts up from
  // SIGRTMIN.
  const bool downwards = !skip_prefix(rest, "min+") && skip_prefix(rest, "max-");
  // Keeps out the blanks and signs that strtol would accept, as in RTMIN+-1.
  if (rest.empty() || !is_digit(rest.front())) {
    return -1;
  }
  errno = 0;
  char* end = nullptr;
  // Relies on the view reaching the end of the caller's null-terminated text, since strtol knows
  // nothing of the view's size.
  const long offset = strtol(rest.data(), &end, 10);
  if (end == rest.data() || errno != 0 || offset < 0) {
    return -1;
  }
  const long low = SIGRTMIN;
  const long high = SIGRTMAX;
  // With a range of 34 to 64, RTMAX-30 gives 34 and an offset of 31 is refused.
  if (offset > high - low) {
    return -1;
  }
  return static_cast<int32_t>(downwards ? high - offset : low + offset);
}

}  // namespace

int32_t parse_signal_spec(const char* text, bool allow_exit_status) {
  if (is_digit(text[0])) {
    return parse_numeric(text, allow_exit_status);
  }
  std::string_view rest{text};
  skip_prefix(rest, "sig");
  if (skip_prefix(rest, "rt")) {
    return parse_realtime(rest);
  }
  for (const signal_name& row : signal_names) {
    if (equal_ignoring_case(rest, row.name)) {
      return row.number;
    }
  }
  return -1;
}

void put_signal_name(int32_t number) {
  for (const signal_name& row : signal_names) {
    // The first match wins: 6 prints ABRT, not IOT.
    if (row.number == number) {
      printf("%.*s\n", static_cast<int>(row.name.size()), row.name.data());
      return;
    }
  }
  if (number >= SIGRTMIN && number <= SIGRTMAX) {
    printf("RT%d\n", number - SIGRTMIN);
    return;
  }
  printf("%d\n", number);
}

}  // namespace sigpost::signals
