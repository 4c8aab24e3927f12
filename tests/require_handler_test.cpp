// SPDX-License-Identifier: GPL-2.0-or-later
// --require-handler: a process receives the first signal only when it catches
// it, as the SigCgt line of its status file shows; with --pid only those are
// listed, and --pid may then name a signal. Receivers that install handlers
// show their signals as caught; every receiver records what it takes, so one
// that was passed over is seen to get nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "listing_texts.h"
#include "process/process.h"
#include "process/proc_files.h"
#include "support/fake_proc.h"
#include "support/harness.h"

namespace {

using namespace sigpost_test;
namespace process = sigpost::process;

// ---------------------------------------------------------------------------
// Reading SigCgt

const std::string k_status_head = "Name:\tworker\nState:\tS (sleeping)\nPid:\t7\nSigQ:\t0/1000\n";

// The mask goes in as plain text, unchecked, so the cases can also hand over malformed ones such
// as "zz" or "01 x". A CapInh line follows it, so the mask is not at the end of the file; the case
// for a last line without a break builds its own text.
std::string status_with_caught(const std::string& mask) {
  return k_status_head + "SigPnd:\t0000000000000000\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n" +
         "SigCgt:\t" + mask + "\nCapInh:\t0000000000000000\n";
}

// One status file and the answer expected from it. An empty string and nullopt differ: the first
// makes a file without any lines, which gives -ENODATA, the second makes no file, which gives
// -ENOENT.
struct status_case {
  const char* label;
  std::optional<std::string> status;  // nullopt: no status file
  int signal;
  int result;  // 1, 0 or the negative error number
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the type;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const status_case& c, std::ostream* out) {
  *out << c.label;
}

class catches_signal_test : public testing::TestWithParam<status_case> {};

// Signal n is bit n - 1 of the hexadecimal mask. 4a03 has bits 0, 1, 9, 11 and 14 set, so signals
// 1, 2, 10, 12 and 15 are caught; 200000000 is bit 33, signal 34, and 8000000000000000 is bit 63,
// signal 64.
TEST_P(catches_signal_test, tests_the_signals_bit_in_sig_cgt) {
  const status_case& c = GetParam();
  fake_proc tree;
  tree.add_process("7", "7 (worker) S\n");
  // The process is added in either case, so with nullopt its entry is there and just the status
  // file is absent.
  if (c.status) {
    tree.add_file("7/status", *c.status);
  }
  // Stands in for an open /proc: the name "7" in the next check is looked up relative to this
  // descriptor.
  const int directory = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0) << strerror(errno);
  // EXPECT rather than ASSERT, so that a mismatch still runs on to the close below.
  EXPECT_EQ(process::catches_signal(directory, "7", c.signal), c.result);
  // The same through a path of its own, as for a number typed.
  EXPECT_EQ(process::catches_signal(AT_FDCWD, (tree.root() + "/7").c_str(), c.signal), c.result);
  close(directory);
}

// The label becomes part of the test's name, so it must be unique within the list and hold nothing
// but letters, digits and underscores. The same holds for the two lists further down.
INSTANTIATE_TEST_SUITE_P(
    files, catches_signal_test,
    testing::Values(
        status_case{"hup_caught", status_with_caught("0000000000000001"), SIGHUP, 1},
        status_case{"hup_among_others", status_with_caught("0000000000004a03"), SIGHUP, 1},
        status_case{"neighbour_bit_only", status_with_caught("0000000000000002"), SIGHUP, 0},
        status_case{"usr1_caught", status_with_caught("0000000000000200"), SIGUSR1, 1},
        status_case{"nothing_caught", status_with_caught("0000000000000000"), SIGTERM, 0},
        status_case{"last_real_time_signal", status_with_caught("8000000000000000"), 64, 1},
        status_case{"first_real_time_signal", status_with_caught("0000000200000000"), 34, 1},
        // Blocked and ignored signals are not caught.
        status_case{"blocked_and_ignored_are_not_caught",
                    k_status_head + "SigBlk:\tffffffffffffffff\nSigIgn:\tffffffffffffffff\nSigCgt:\t0\n", SIGHUP,
                    0},
        status_case{"last_line_without_a_break", k_status_head + "SigCgt:\t0000000000000001", SIGHUP, 1},
        status_case{"no_sig_cgt_line", k_status_head, SIGHUP, -ENODATA},
        status_case{"sig_cgt_not_hexadecimal", status_with_caught("zz"), SIGHUP, -ENODATA},
        status_case{"sig_cgt_with_trailing_text", status_with_caught("01 x"), SIGHUP, -ENODATA},
        status_case{"empty_file", std::string(), SIGHUP, -ENODATA},
        status_case{"no_status_file", std::nullopt, SIGHUP, -ENOENT}),
    [](const testing::TestParamInfo<status_case>& param) { return std::string(param.param.label); });

// ---------------------------------------------------------------------------
// The command line: -H wherever it stands among the options lets --pid name a
// signal; without it, or where it is no option, everything stays as it was.

const std::string k_nobody = "sigpost-nobody";

// A command line and the exact standard error and exit status it must give. No receivers are
// started for these: the name they aim at is meant to match no process, so an accepted command
// line shows itself by the "cannot find process" report.
struct command_case {
  const char* label;
  std::vector<std::string> args;
  std::string err;
  int status;
};

void PrintTo(const command_case& c, std::ostream* out) {
  *out << testing::PrintToString(c.args);
}

// The message names --pid first whatever the order typed: "-q 5 -H -p" and "-p -H -q 5" both
// expect "--pid and --queue".
std::string exclusive(const char* second) {
  return std::string("sigpost: --pid and ") + second + " are mutually exclusive\n";
}

// Takes the number because the message shows the number, not the spelling: "-s KILL", with SIGKILL
// being 9, expects "signal 9", and "-s kill" expects the same.
std::string uncatchable(int signal) {
  return "sigpost: --require-handler cannot be used with signal " + std::to_string(signal) +
         ": it cannot be caught\n";
}

const std::string k_not_found = "sigpost: cannot find process \"" + k_nobody + "\"\n";

class require_handler_options : public testing::TestWithParam<command_case> {};

// Standard output must stay empty in every case, also in the one that holds -L, since there the
// conflict is reported in place of the table.
TEST_P(require_handler_options, parse_as_expected) {
  const command_case& c = GetParam();
  const run_result r = run_sigpost(c.args);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.exit_code, c.status);
}

// Position decides what a word is. In "-p -1 -H" the -1 is the signal, so -H is still an option
// and the lookup goes ahead. In "-p -s HUP -9 -H" the signal is already chosen, so -9 is a target
// and ends the options; -H is then a target too, and the conflict of --pid with --signal stands.
INSTANTIATE_TEST_SUITE_P(
    command_lines, require_handler_options,
    testing::Values(
        command_case{"pid_handler_signal", {"-p", "-H", "-s", "HUP", k_nobody}, k_not_found, 1},
        command_case{"signal_pid_handler", {"-s", "HUP", "-p", "--require-handler", k_nobody}, k_not_found, 1},
        command_case{"pid_signal_form_handler", {"-p", "-1", "-H", k_nobody}, k_not_found, 1},
        command_case{"handler_after_every_kind_of_option",
                     {"-p", "-s", "HUP", "--verbose", "-a", "--timeout", "5", "KILL", "--all", "-H", k_nobody},
                     k_not_found,
                     1},
        // Where -H is no option, the conflict is reported as it always was.
        command_case{"handler_after_the_end_of_options", {"-p", "-s", "HUP", "--", "-H"}, exclusive("--signal"), 1},
        command_case{"handler_as_the_value_of_signal", {"-p", "-s", "-H", k_nobody}, exclusive("--signal"), 1},
        command_case{"handler_after_a_listing", {"-p", "-s", "HUP", "-L", "-H"}, exclusive("--signal"), 1},
        command_case{"handler_as_a_target", {"-s", "HUP", "-p", k_nobody, "-H"}, exclusive("--signal"), 1},
        command_case{"handler_after_a_dash_target", {"-p", "-s", "HUP", "-9", "-H"}, exclusive("--signal"), 1},
        // The queue stays refused with --pid.
        command_case{"pid_handler_queue", {"-p", "-H", "-q", "5", k_nobody}, exclusive("--queue"), 1},
        command_case{"queue_handler_pid", {"-q", "5", "-H", "-p", k_nobody}, exclusive("--queue"), 1},
        // With the conflict allowed, the next fault is the one reported.
        command_case{"pid_unknown_signal_handler",
                     {"-p", "-s", "FOO", "-H", k_nobody},
                     "sigpost: unknown signal FOO; valid signals:\n" + k_table_default,
                     1},
        command_case{"kill", {"-H", "-s", "KILL", k_nobody}, uncatchable(SIGKILL), 1},
        command_case{"zero_before_the_option", {"-s", "0", "-H", k_nobody}, uncatchable(0), 1},
        command_case{"stop_form", {"-H", "-STOP", k_nobody}, uncatchable(SIGSTOP), 1},
        command_case{"uncatchable_without_a_target", {"-H", "-s", "kill"}, uncatchable(SIGKILL), 1},
        command_case{"default_signal", {"-H", k_nobody}, k_not_found, 1},
        // Only the first signal must be caught.
        command_case{"follow_up_kill", {"-H", "-s", "HUP", "--timeout", "10", "KILL", k_nobody}, k_not_found, 1},
        command_case{"no_target", {"-H"}, "sigpost: not enough arguments\n", 1}),
    [](const testing::TestParamInfo<command_case>& param) { return std::string(param.param.label); });

// ---------------------------------------------------------------------------
// Five receivers of one name in a fresh namespace: c0, c1 and c2 catch SIGHUP,
// p0 and p1 catch nothing. They start in the order c0 p0 c1 p1 c2, which is
// also the order of their numbers, and so of the process directory.

constexpr pid_t k_missing = 3999999;

// One run of the program against the five receivers, with what it must print and what each
// receiver must get. The numbers are not known until the receivers run, so the texts hold
// placeholders that fill() replaces.
struct delivery_case {
  const char* label;
  // "{c0}" ... "{p1}" stand for the receivers' numbers, "{name}" for their
  // name, "{missing}" for a number no process has, "{me}" for the program's.
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  // A receiver without an entry must get nothing. Entries with the same key keep the order they
  // were written in, so two lines for "c0" also state the order of arrival.
  std::multimap<std::string, std::string> gets;  // receiver -> "signo code value sender"
};

// Prints the arguments with their placeholders, as the case states them, not the numbers of a
// particular run.
void PrintTo(const delivery_case& c, std::ostream* out) {
  *out << testing::PrintToString(c.args);
}

// The first letter has a meaning: the test installs a SIGHUP handler for names that begin with 'c'
// and for no others. A new name must keep to this, and its place in the list sets when it starts.
const char* const k_receivers[] = {"c0", "p0", "c1", "p1", "c2"};

// Replaces each known placeholder wherever it occurs: with c0 = 12 and c1 = 14, "{c0}\n{c1}\n"
// becomes "12\n14\n". A placeholder without a value stays as it is, so {me} is left alone until
// the program's number is known.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string braced = "{" + key + "}";
    // The search starts again from the front after each replacement, so a value must never contain
    // its own placeholder, or the loop would not end.
    for (size_t at; (at = text.find(braced)) != std::string::npos;) {
      text.replace(at, braced.size(), value);
    }
  }
  return text;
}

// SIGHUP sent by a plain kill: SI_USER is 0 on Linux, so the text is "1 0 0 {me}", the middle 0
// being the code and the next one the value.
const std::string k_hup = "1 " + std::to_string(SI_USER) + " 0 {me}";

// A signal sent with a value: SI_QUEUE is -1 on Linux, so queued(SIGHUP, 7) gives "1 -1 7 {me}".
// The differing code is what tells it from a plain kill.
std::string queued(int signo, int value) {
  return std::to_string(signo) + " " + std::to_string(SI_QUEUE) + " " + std::to_string(value) + " {me}";
}

// Takes the receiver's key, such as "p0", and leaves it in braces; the number is put in when the
// test fills the expected standard error.
std::string no_handler(const std::string& receiver, int signal) {
  return "sigpost: process {" + receiver + "} does not handle signal " + std::to_string(signal) + "\n";
}

// The target is quoted as typed, not as parsed, so " -0" keeps its space and its sign.
std::string group_refused(const std::string& target) {
  return "sigpost: --require-handler cannot be used with target " + target + ": not a single process\n";
}

std::vector<delivery_case> delivery_cases() {
  const std::multimap<std::string, std::string> hup_to_catchers{{"c0", k_hup}, {"c1", k_hup}, {"c2", k_hup}};
  // Exit status 64 stands where one target succeeded and another failed, 1 where none succeeded.
  // With --timeout both signals are queued and carry the number of the first as their value, so
  // the follow-up USR2 arrives with the value of SIGHUP, 1.
  return {
      {"name_reaches_the_catchers_only", {"-H", "-s", "HUP", "{name}"}, "", "", 0, hup_to_catchers},
      {"verbose_lines_for_the_catchers_only",
       {"--verbose", "--require-handler", "--signal", "hup", "{name}"},
       "sending signal 1 to pid {c0}\nsending signal 1 to pid {c1}\nsending signal 1 to pid {c2}\n",
       "",
       0,
       hup_to_catchers},
      {"pid_lists_the_catchers", {"-p", "-H", "-s", "HUP", "{name}"}, "{c0}\n{c1}\n{c2}\n", "", 0, {}},
      {"pid_after_the_signal_lists_the_catchers", {"-s", "HUP", "-p", "-H", "{name}"}, "{c0}\n{c1}\n{c2}\n", "", 0, {}},
      {"no_catcher", {"-H", "-s", "USR2", "{name}"}, "", "sigpost: no process \"{name}\" handles signal 12\n", 1, {}},
      {"no_catcher_to_list",
       {"-p", "-H", "-s", "USR2", "{name}"},
       "",
       "sigpost: no process \"{name}\" handles signal 12\n",
       1,
       {}},
      {"name_and_a_number_without_handler",
       {"-H", "-s", "HUP", "{name}", "{p1}"},
       "",
       no_handler("p1", SIGHUP),
       64,
       hup_to_catchers},
      {"number_that_catches", {"-H", "-s", "HUP", "{c1}"}, "", "", 0, {{"c1", k_hup}}},
      {"number_without_handler", {"-H", "-s", "HUP", "{p0}"}, "", no_handler("p0", SIGHUP), 1, {}},
      {"queued_to_numbers",
       {"-H", "-s", "HUP", "-q", "7", "{c1}", "{p1}"},
       "",
       no_handler("p1", SIGHUP),
       64,
       {{"c1", queued(SIGHUP, 7)}}},
      {"pid_with_numbers", {"-p", "-H", "-s", "HUP", "{p0}", "{c2}"}, "{c2}\n", no_handler("p0", SIGHUP), 64, {}},
      {"missing_number",
       {"-H", "-s", "HUP", "{missing}"},
       "",
       "sigpost: sending signal to {missing} failed: " + std::string(strerror(ESRCH)) + "\n",
       1,
       {}},
      {"missing_number_to_list",
       {"-p", "-H", "-s", "HUP", "{missing}"},
       "",
       "sigpost: cannot tell whether {missing} handles signal 1: " + std::string(strerror(ESRCH)) + "\n",
       1,
       {}},
      // The follow-up goes on as without -H, to the processes that got the first.
      {"follow_ups_as_without",
       {"-H", "-s", "HUP", "--timeout", "0", "USR2", "{name}"},
       "",
       "",
       0,
       {{"c0", queued(SIGHUP, SIGHUP)},
        {"c0", queued(SIGUSR2, SIGHUP)},
        {"c1", queued(SIGHUP, SIGHUP)},
        {"c1", queued(SIGUSR2, SIGHUP)},
        {"c2", queued(SIGHUP, SIGHUP)},
        {"c2", queued(SIGUSR2, SIGHUP)}}},
      {"follow_up_to_a_number",
       {"-H", "-s", "HUP", "--timeout", "0", "USR2", "{c2}", "{p0}"},
       "",
       no_handler("p0", SIGHUP),
       64,
       {{"c2", queued(SIGHUP, SIGHUP)}, {"c2", queued(SIGUSR2, SIGHUP)}}},
      // Refused before anything is sent.
      {"group_zero", {"-H", "-s", "HUP", "{c0}", "0"}, "", group_refused("0"), 1, {}},
      {"every_process", {"-H", "-s", "HUP", "--", "-1"}, "", group_refused("-1"), 1, {}},
      {"group_after_a_name", {"-H", "-s", "HUP", "{name}", "-7"}, "", group_refused("-7"), 1, {}},
      {"group_as_typed", {"-p", "-H", "-s", "HUP", "{c0}", " -0"}, "", group_refused(" -0"), 1, {}},
      {"uncatchable", {"-H", "-s", "STOP", "{c0}", "{name}"}, "", uncatchable(SIGSTOP), 1, {}},
  };
}

class require_handler_delivery : public testing::TestWithParam<delivery_case> {};

// Checks both sides of a run, what the program printed and what every receiver recorded, so a
// signal sent to a wrong process shows even when the output is right.
TEST_P(require_handler_delivery, reaches_only_processes_that_catch_the_signal) {
  SIGPOST_REQUIRE_NAMESPACES();
  const delivery_case& c = GetParam();
  // The body reports through its returned text instead of gtest assertions: empty means that all
  // matched, while no value at all means that the run itself failed.
  const std::optional<std::string> report = in_pid_namespace([&c] {
    const std::string name = unique_name("hdl");
    std::map<std::string, receiver> receivers;
    std::map<std::string, std::string> values{{"name", name}, {"missing", std::to_string(k_missing)}};
    for (const std::string key : k_receivers) {
      // All five share one name, so "{name}" matches them all and the handler alone sets them
      // apart.
      receiver_options options{.name = name};
      if (key[0] == 'c') {
        options.catches = {SIGHUP};
      }
      receivers.emplace(key, start_receiver(options));
      // Recorded before the arguments are filled, since they may name any receiver by its number.
      values[key] = std::to_string(receivers.at(key).pid());
    }
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
      args.push_back(fill(arg, values));
    }
    const traced_run run = run_traced(args);
    // Known only once the program has run, so "{me}" works in the expected texts but not in the
    // arguments.
    values["me"] = std::to_string(run.pid);

    std::string mismatches;
    const std::string out = fill(c.out, values);
    const std::string err = fill(c.err, values);
    // A mismatch is noted and the receivers are still checked, so one failure shows the output and
    // the deliveries together.
    if (run.result.exit_code != c.status || run.result.out != out || run.result.err != err) {
      mismatches += "status " + std::to_string(run.result.exit_code) + ", out " +
                    testing::PrintToString(run.result.out) + ", err " + testing::PrintToString(run.result.err) +
                    "; expected status " + std::to_string(c.status) + ", out " + testing::PrintToString(out) +
                    ", err " + testing::PrintToString(err) + "\n";
    }
    for (const std::string key : k_receivers) {
      std::vector<std::string> expected;
      const auto [first, last] = c.gets.equal_range(key);
      for (auto at = first; at != last; ++at) {
        expected.push_back(fill(at->second, values));
      }
      receiver& rx = receivers.at(key);
      // Delivery may lag behind the program's exit, so this waits up to 5000 ms for the expected
      // count before the record is read.
      rx.wait_for(expected.size(), 5000);
      std::vector<std::string> seen;
      for (const received_signal& s : rx.received_so_far()) {
        seen.push_back(std::to_string(s.signo) + " " + std::to_string(s.code) + " " + std::to_string(s.value) +
                       " " + std::to_string(s.sender));
      }
      // Compares whole lists, so a missing signal, an extra one or a wrong order all count; for a
      // receiver that was passed over the expected list is empty.
      if (seen != expected) {
        mismatches += key + " received " + testing::PrintToString(seen) + ", expected " +
                      testing::PrintToString(expected) + "\n";
      }
    }
    return mismatches;
  });
  // Must be an ASSERT: the next line dereferences the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(report) << "the namespace run failed";
  EXPECT_EQ(*report, "");
}

INSTANTIATE_TEST_SUITE_P(targets, require_handler_delivery, testing::ValuesIn(delivery_cases()),
                         [](const testing::TestParamInfo<delivery_case>& param) {
                           return std::string(param.param.label);
                         });

}  // namespace
