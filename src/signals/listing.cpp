// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/shown.h"
#include "signals/signals.h"

namespace sigpost::signals {
namespace {

constexpr size_t k_plain_line_limit = 72;
constexpr int k_item_width = 11;
constexpr int k_default_width = 73;

// Position counts a space before every name, also the first on a line where none is written, so it
// runs one ahead and a line of names holds at most 71 characters.
void write_plain_list(FILE* stream) {
  size_t position = 0;
  for (const signal_name& row : signal_names) {
    const size_t length = row.name.size() + 1;
    if (position + length > k_plain_line_limit) {
      fputc('\n', stream);
      position = length;
    } else {
      if (position != 0) {
        fputc(' ', stream);
      }
      position += length;
    }
    fwrite(row.name.data(), 1, row.name.size(), stream);
  }
  // Joins the last line without a width check, so that line may pass the limit.
  fputs(" RT<N> RTMIN+<N> RTMAX-<N>\n", stream);
}

}  // namespace

void write_signal_table(FILE* stream, int width) {
  const int limit = width - 1;
  int position = 0;
  auto item = [&](int number, std::string_view name) {
    // With the default width of 73 the limit is 72: six items take 66, and a seventh would need
    // 77, so it starts a new line. Below a width of 12 even the first item is preceded by a
    // newline.
    if (limit < position + k_item_width) {
      fputc('\n', stream);
      position = 0;
    }
    position += k_item_width;
    // Two digits, a space and a name padded to eight make up k_item_width; the two must change
    // together.
    fprintf(stream, "%2d %-8.*s", number, static_cast<int>(name.size()), name.data());
  };
  for (const signal_name& row : signal_names) {
    item(row.number, row.name);
  }
  item(SIGRTMIN, "RTMIN");
  item(SIGRTMAX, "RTMAX");
  fputc('\n', stream);
}

void list_signals(FILE* stream, listing_layout layout) {
  if (layout == listing_layout::plain) {
    write_plain_list(stream);
  } else {
    write_signal_table(stream, output_width());
  }
}

// Returns 0 for text that is not wholly a positive int, such as "80x" or an empty string.
int parse_columns(const char* text) {
  // strtol leaves errno alone on success, so an old value would look like an overflow.
  errno = 0;
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0 || value > INT_MAX) {
    return 0;
  }
  return static_cast<int>(value);
}

int output_width() {
  // Standard output's terminal, also when the table goes to standard error.
  winsize size{};
  // A terminal that reports zero columns does not know its size, so COLUMNS is tried next.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col != 0) {
    return size.ws_col;
  }
  if (const char* columns = getenv("COLUMNS"); columns != nullptr) {
    if (const int width = parse_columns(columns); width > 0) {
      return width;
    }
  }
  return k_default_width;
}

void die_unknown_signal(const char* text) {
  warnx_after_output(tr("unknown signal %s; valid signals:"), shown(text).c_str());
  list_signals(stderr, listing_layout::columns);
  exit(EXIT_FAILURE);
}

}  // namespace sigpost::signals
