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
#include "base/report.h"
#include "base/shown.h"
#include "signals/signals.h"

namespace sigpost::cli {
namespace {

[[noreturn]] void die_exclusive(const char* second) {
  errx_after_output(EXIT_FAILURE, tr("%s and %s are mutually exclusive"), "--pid", second);
}

[[noreturn]] void convert_to_name(const char* text) {
  const int32_t number = signals::parse_signal_spec(text, true);
  if (number < 0) {
    errx_after_output(EXIT_FAILURE, tr("unknown signal: %s"), shown(text).c_str());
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
  // In the list before the values are read, so an entry is never lost to a stop below.
  request.follow_ups.push_back(follow_up{});
  follow_up& entry = request.follow_ups.back();
  entry.timeout_ms = parse_int32_or_die(timeout, report::argument_error());
  entry.signal = signal_or_die(signal);
}

// A limit in milliseconds: a whole decimal number, 0 or more.
int32_t wait_limit_or_die(const char* text) {
  const int32_t limit = parse_int32_or_die(text, report::argument_error());
  if (limit < 0) {
    errx_after_output(EXIT_FAILURE, "%s: '%s'", report::argument_error(), shown(text).c_str());
  }
  return limit;
}

// One walk over the options at a time: the arguments, where it stands, and
// what it fills in.
struct walk {
  int argc;
  char** argv;
  int at;
  signal_request& request;
  bool pid_takes_a_signal;  // with -H, --pid lists the processes that the chosen signal would reach

  const char* arg() const { return argv[at]; }
  int following() const { return argc - at - 1; }
};

// What an option does: it fills in the request and returns how many
// arguments it took, itself included, or ends the program. joined is the
// value of a "<form>=<value>" argument, or null.
using option_action = int (*)(walk& w, const char* joined);

constexpr int k_ends_the_run = -1;

struct option {
  std::string_view short_form;  // empty when there is none
  std::string_view long_form;
  int values;   // value arguments after it, or k_ends_the_run
  bool joins;   // also written "<form>=<value>"
  option_action act;
};

int set_flag(bool signal_request::*flag, walk& w) {
  w.request.*flag = true;
  return 1;
}

constexpr option k_options[] = {
    {"-v", "--version", k_ends_the_run, false, [](walk&, const char*) -> int { show_version(); }},
    {"-V", "", k_ends_the_run, false, [](walk&, const char*) -> int { show_version(); }},
    {"-h", "--help", k_ends_the_run, false, [](walk&, const char*) -> int { show_usage(); }},
    {"", "--verbose", 0, false, [](walk& w, const char*) { return set_flag(&signal_request::verbose, w); }},
    {"-a", "--all", 0, false, [](walk& w, const char*) { return set_flag(&signal_request::all_users, w); }},
    {"-H", "--require-handler", 0, false,
     [](walk& w, const char*) { return set_flag(&signal_request::require_handler, w); }},
    {"-l", "--list", k_ends_the_run, true,
     [](walk& w, const char* joined) -> int {
       if (joined != nullptr) {
         convert_to_name(joined);
       }
       if (w.following() == 0) {
         list_and_exit(signals::listing_layout::plain);
       }
       if (w.following() > 1) {
         errx_after_output(EXIT_FAILURE, "%s", tr("too many arguments"));
       }
       convert_to_name(w.argv[w.at + 1]);
     }},
    {"-L", "--table", k_ends_the_run, false,
     [](walk&, const char*) -> int { list_and_exit(signals::listing_layout::columns); }},
    {"-p", "--pid", 0, false,
     [](walk& w, const char*) {
       w.request.pids_only = true;
       if (w.request.signal_set && !w.pid_takes_a_signal) {
         die_exclusive("--signal");
       }
       if (w.request.queue_set) {
         die_exclusive("--queue");
       }
       return 1;
     }},
    {"-s", "--signal", 1, false,
     [](walk& w, const char*) {
       if (w.following() < 1) {
         report::not_enough_arguments();
       }
       w.request.signal_set = true;
       if (w.request.pids_only && !w.pid_takes_a_signal) {
         die_exclusive("--signal");
       }
       w.request.signal = signal_or_die(w.argv[w.at + 1]);
       return 2;
     }},
    {"-q", "--queue", 1, false,
     [](walk& w, const char*) {
       if (w.following() < 1) {
         report::missing_value(w.arg());
       }
       if (w.request.pids_only) {
         die_exclusive("--queue");
       }
       w.request.queue_value = parse_int32_or_die(w.argv[w.at + 1], report::argument_error());
       w.request.queue_set = true;
       return 2;
     }},
    {"", "--timeout", 2, false,
     [](walk& w, const char*) {
       w.request.follow_ups_set = true;
       if (w.following() < 2) {
         report::missing_value(w.arg());
       }
       append_follow_up(w.request, w.argv[w.at + 1], w.argv[w.at + 2]);
       return 3;
     }},
    {"-C", "--cgroup", 0, false, [](walk& w, const char*) { return set_flag(&signal_request::cgroup, w); }},
    {"-T", "--tree", 0, false, [](walk& w, const char*) { return set_flag(&signal_request::tree, w); }},
    {"-w", "--wait", 0, true,
     [](walk& w, const char* joined) {
       w.request.wait = true;
       if (joined != nullptr) {
         w.request.wait_limit_ms = wait_limit_or_die(joined);
       }
       return 1;
     }},
};

// The option an argument is, and in *joined the value written after its
// "=", if any; null for none (the -<signal> form, or a target).
const option* option_of(std::string_view a, const char** joined) {
  *joined = nullptr;
  for (const option& o : k_options) {
    if (a == o.short_form || a == o.long_form) {
      return &o;
    }
  }
  for (const option& o : k_options) {
    for (const std::string_view form : {o.short_form, o.long_form}) {
      if (o.joins && !form.empty() && a.size() > form.size() && a.starts_with(form) && a[form.size()] == '=') {
        *joined = a.data() + form.size() + 1;
        return &o;
      }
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
    if (a.empty() || a[0] != '-' || a == "--") {
      return false;
    }
    const char* joined = nullptr;
    const option* o = option_of(a, &joined);
    if (o == nullptr) {
      // The -<signal> form; once a signal is chosen, a dash starts the targets.
      if (signal_chosen) {
        return false;
      }
      signal_chosen = true;
      ++i;
      continue;
    }
    if (o->short_form == "-H") {
      return true;
    }
    if (o->values == k_ends_the_run) {
      return false;
    }
    signal_chosen = signal_chosen || o->short_form == "-s";
    i += 1 + (joined != nullptr ? 0 : o->values);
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
    errx_after_output(EXIT_FAILURE, "%s: '%s'", prefix, shown(text).c_str());
  }
  char* end = nullptr;
  const intmax_t value = strtoimax(text, &end, 10);
  if (errno != 0) {
    if (errno == ERANGE) {
      err_after_output(EXIT_FAILURE, "%s: '%s'", prefix, shown(text).c_str());
    }
    errx_after_output(EXIT_FAILURE, "%s: '%s'", prefix, shown(text).c_str());
  }
  if (end == text || *end != '\0') {
    errx_after_output(EXIT_FAILURE, "%s: '%s'", prefix, shown(text).c_str());
  }
  if (value < INT32_MIN || value > INT32_MAX) {
    err_error(EXIT_FAILURE, -ERANGE, "%s: '%s'", prefix, shown(text).c_str());
  }
  return static_cast<int32_t>(value);
}

namespace {

// Options count only before the first target, and each one is handled as
// it comes, so that the first fault on the line is the one reported.
int walk_options(int argc, char** argv, signal_request& request) {
  walk w{argc, argv, 1, request, handler_required_among(argc, argv)};
  while (w.at < argc) {
    const std::string_view a{w.arg()};
    if (a.empty() || a[0] != '-') {
      return w.at;
    }
    if (a == "--") {
      return w.at + 1;
    }
    const char* joined = nullptr;
    if (const option* o = option_of(a, &joined); o != nullptr) {
      w.at += o->act(w, joined);
      continue;
    }

    // The -<signal> form; once a signal is chosen, a dash starts the targets.
    if (request.signal_set) {
      return w.at;
    }
    const int32_t number = signals::parse_signal_spec(w.arg() + 1, false);
    if (number < 0) {
      errx_after_output(EXIT_FAILURE, tr("invalid signal name or number: %s"), shown(w.arg() + 1).c_str());
    }
    request.signal = number;
    request.signal_set = true;
    if (request.pids_only && !w.pid_takes_a_signal) {
      die_exclusive("--signal");
    }
    ++w.at;
  }
  return w.at;
}

}  // namespace

int parse_options(int argc, char** argv, signal_request& request) {
  const int first = walk_options(argc, argv, request);
  if (request.tree && request.cgroup) {
    errx_after_output(EXIT_FAILURE, tr("%s and %s are mutually exclusive"), "--tree", "--cgroup");
  }
  if (request.require_handler) {
    refuse_uncatchable(request.signal);
  }
  return first;
}

}  // namespace sigpost::cli
