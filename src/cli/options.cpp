// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cli/cli.h"
#include "base/diagnostics.h"
#include "base/i18n.h"
#include "signals/signals.h"

namespace sigpost::cli {
namespace {

[[noreturn]] void die_exclusive(const char* second) {
  errx_after_output(EXIT_FAILURE, tr("%s and %s are mutually exclusive"), "--pid", second);
}

[[noreturn]] void convert_to_name(const char* text) {
  const int32_t number = signals::parse_signal_spec(text, true);
  if (number < 0) {
    errx_after_output(EXIT_FAILURE, tr("unknown signal: %s"), text);
  }
  signals::put_signal_name(number);
  exit(EXIT_SUCCESS);
}

[[noreturn]] void list_and_exit(signals::listing_layout layout) {
  signals::list_signals(stdout, layout);
  exit(EXIT_SUCCESS);
}

int32_t signal_or_die(const char* text) {
  const int32_t number = signals::parse_signal_spec(text, false);
  if (number < 0) {
    signals::die_unknown_signal(text);
  }
  return number;
}

void append_follow_up(signal_request& request, const char* timeout, const char* signal) {
  auto* entry = static_cast<follow_up*>(malloc(sizeof(follow_up)));
  if (entry == nullptr) {
    err_after_output(EXIT_FAILURE, "cannot allocate %zu bytes", sizeof(follow_up));
  }
  *entry = follow_up{};
  // Linked before the values are read, so an entry is never lost to a stop below.
  if (request.follow_ups.last == nullptr) {
    request.follow_ups.first = entry;
  } else {
    request.follow_ups.last->next = entry;
  }
  request.follow_ups.last = entry;
  entry->timeout_ms = parse_int32_or_die(timeout, tr("argument error"));
  entry->signal = signal_or_die(signal);
}

// A limit in milliseconds: a whole decimal number, 0 or more.
int32_t wait_limit_or_die(const char* text) {
  const int32_t limit = parse_int32_or_die(text, tr("argument error"));
  if (limit < 0) {
    errx_after_output(EXIT_FAILURE, "%s: '%s'", tr("argument error"), text);
  }
  return limit;
}

// What the walk of the options makes of each one: how many value arguments
// follow it, or that it ends the program there. Every option the walk knows
// stands here; the -<signal> form and the joined forms of -l and -w are told
// apart in handler_required_among.
constexpr int k_ends_the_run = -1;

struct option_shape {
  std::string_view short_form;  // empty when there is none
  std::string_view long_form;
  int values;
};

constexpr option_shape k_option_shapes[] = {
    {"-v", "--version", k_ends_the_run},
    {"-V", "", k_ends_the_run},
    {"-h", "--help", k_ends_the_run},
    {"", "--verbose", 0},
    {"-a", "--all", 0},
    {"-H", "--require-handler", 0},
    {"-l", "--list", k_ends_the_run},
    {"-L", "--table", k_ends_the_run},
    {"-p", "--pid", 0},
    {"-s", "--signal", 1},
    {"-q", "--queue", 1},
    {"", "--timeout", 2},
    {"-w", "--wait", 0},
};

const option_shape* shape_of(std::string_view a) {
  for (const option_shape& shape : k_option_shapes) {
    if (a == shape.short_form || a == shape.long_form) {
      return &shape;
    }
  }
  return nullptr;
}

// True when the walk of the options will meet -H as an option, wherever it
// stands among them. Only the shape of the command line counts here (which
// arguments are options, which their values, where the options end), so that
// every fault is still reported by the walk itself, in its order.
bool handler_required_among(int argc, char** argv) {
  bool signal_chosen = false;
  for (int i = 1; i < argc;) {
    const std::string_view a{argv[i]};
    if (a.empty() || a[0] != '-' || a == "--" || a.starts_with("--list=") || a.starts_with("-l=")) {
      return false;
    }
    if (a.starts_with("--wait=") || a.starts_with("-w=")) {
      ++i;
      continue;
    }
    const option_shape* shape = shape_of(a);
    if (shape == nullptr) {
      // The -<signal> form; once a signal is chosen, a dash starts the targets.
      if (signal_chosen) {
        return false;
      }
      signal_chosen = true;
      ++i;
      continue;
    }
    if (shape->short_form == "-H") {
      return true;
    }
    if (shape->values == k_ends_the_run) {
      return false;
    }
    signal_chosen = signal_chosen || shape->short_form == "-s";
    i += 1 + shape->values;
  }
  return false;
}

// No process can catch these: with -H nothing could ever receive them.
void refuse_uncatchable(int32_t signal) {
  if (signal == 0 || signal == SIGKILL || signal == SIGSTOP) {
    errx_after_output(EXIT_FAILURE, tr("%s cannot be used with signal %d: it cannot be caught"),
                      "--require-handler", signal);
  }
}

}  // namespace

int32_t parse_int32_or_die(const char* text, const char* prefix) {
  errno = 0;
  if (text == nullptr || *text == '\0') {
    errx_after_output(EXIT_FAILURE, "%s: '%s'", prefix, text == nullptr ? "" : text);
  }
  char* end = nullptr;
  const intmax_t value = strtoimax(text, &end, 10);
  if (errno != 0) {
    if (errno == ERANGE) {
      err_after_output(EXIT_FAILURE, "%s: '%s'", prefix, text);
    }
    errx_after_output(EXIT_FAILURE, "%s: '%s'", prefix, text);
  }
  if (end == text || *end != '\0') {
    errx_after_output(EXIT_FAILURE, "%s: '%s'", prefix, text);
  }
  if (value < INT32_MIN || value > INT32_MAX) {
    errno = ERANGE;
    err_after_output(EXIT_FAILURE, "%s: '%s'", prefix, text);
  }
  return static_cast<int32_t>(value);
}

namespace {

// Options count only before the first target; each argument is matched
// against the forms below in this order, and the order decides which of
// several faults is reported.
int walk_options(int argc, char** argv, signal_request& request) {
  // With -H, --pid lists the processes that the chosen signal would reach.
  const bool pid_takes_a_signal = handler_required_among(argc, argv);
  int i = 1;
  while (i < argc) {
    const char* arg = argv[i];
    const std::string_view a{arg};
    const int following = argc - i - 1;

    if (a.empty() || a[0] != '-') {
      return i;
    }
    if (a == "--") {
      return i + 1;
    }
    if (a == "-v" || a == "-V" || a == "--version") {
      show_version();
    }
    if (a == "-h" || a == "--help") {
      show_usage();
    }
    if (a == "--verbose") {
      request.verbose = true;
      ++i;
      continue;
    }
    if (a == "-a" || a == "--all") {
      request.all_users = true;
      ++i;
      continue;
    }
    if (a == "-H" || a == "--require-handler") {
      request.require_handler = true;
      ++i;
      continue;
    }
    if (a == "-l" || a == "--list") {
      if (following == 0) {
        list_and_exit(signals::listing_layout::plain);
      }
      if (following > 1) {
        errx_after_output(EXIT_FAILURE, "%s", tr("too many arguments"));
      }
      convert_to_name(argv[i + 1]);
    }
    if (a.starts_with("--list=") || a.starts_with("-l=")) {
      convert_to_name(strchr(arg, '=') + 1);
    }
    if (a == "-L" || a == "--table") {
      list_and_exit(signals::listing_layout::columns);
    }
    if (a == "-p" || a == "--pid") {
      request.pids_only = true;
      if (request.signal_set && !pid_takes_a_signal) {
        die_exclusive("--signal");
      }
      if (request.queue_set) {
        die_exclusive("--queue");
      }
      ++i;
      continue;
    }
    if (a == "-s" || a == "--signal") {
      if (following < 1) {
        errx_after_output(EXIT_FAILURE, "%s", tr("not enough arguments"));
      }
      request.signal_set = true;
      if (request.pids_only && !pid_takes_a_signal) {
        die_exclusive("--signal");
      }
      request.signal = signal_or_die(argv[i + 1]);
      i += 2;
      continue;
    }
    if (a == "-q" || a == "--queue") {
      if (following < 1) {
        errx_after_output(EXIT_FAILURE, tr("option '%s' requires an argument"), arg);
      }
      if (request.pids_only) {
        die_exclusive("--queue");
      }
      request.queue_value = parse_int32_or_die(argv[i + 1], tr("argument error"));
      request.queue_set = true;
      i += 2;
      continue;
    }
    if (a == "--timeout") {
      request.follow_ups_set = true;
      if (following < 2) {
        errx_after_output(EXIT_FAILURE, tr("option '%s' requires an argument"), arg);
      }
      append_follow_up(request, argv[i + 1], argv[i + 2]);
      i += 3;
      continue;
    }

    if (a == "-w" || a == "--wait") {
      request.wait = true;
      ++i;
      continue;
    }
    if (a.starts_with("--wait=") || a.starts_with("-w=")) {
      request.wait = true;
      request.wait_limit_ms = wait_limit_or_die(strchr(arg, '=') + 1);
      ++i;
      continue;
    }

    // The -<signal> form; once a signal is chosen, a dash starts the targets.
    if (request.signal_set) {
      return i;
    }
    const int32_t number = signals::parse_signal_spec(arg + 1, false);
    if (number < 0) {
      errx_after_output(EXIT_FAILURE, tr("invalid signal name or number: %s"), arg + 1);
    }
    request.signal = number;
    request.signal_set = true;
    if (request.pids_only && !pid_takes_a_signal) {
      die_exclusive("--signal");
    }
    ++i;
  }
  return i;
}

}  // namespace

int parse_options(int argc, char** argv, signal_request& request) {
  const int first = walk_options(argc, argv, request);
  if (request.require_handler) {
    refuse_uncatchable(request.signal);
  }
  return first;
}

}  // namespace sigpost::cli
