// SPDX-License-Identifier: GPL-2.0-or-later
// The signal vocabulary: which texts name which signal numbers, and the name
// printed back for a number.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>

#include "listing_texts.h"
#include "signals/signals.h"

namespace {

using sigpost::signals::parse_signal_spec;
using sigpost::signals::put_signal_name;

// Tests the signal vocabulary in both directions: parse_signal_spec turns a text into a number,
// put_signal_name prints a number as a name. Rows of text_case and name_case feed two
// parameterized tests, and -1 is the expected number for a refused text. Since names are printed
// rather than returned, printed_name() captures stdout around the call. Expectations tied to the
// real-time range are skipped on a system where that range is not 34 to 64. The last test joins
// the two directions by printing what an alias parsed to.
struct text_case {
  const char* text;
  // Handed on as the second argument; with it "137" gives 9, without it -1.
  bool allow_exit_status;
  // -1 means the text is refused; 0 is a proper answer, given for "0" and for "128" as an exit
  // status.
  int expected;
  bool realtime;  // the expectation assumes the real-time range 34 to 64
};

// gtest finds this by argument-dependent lookup when it shows a parameter; without it a failure
// would show the bytes of the struct.
void PrintTo(const text_case& c, std::ostream* os) {
  *os << '"' << c.text << (c.allow_exit_status ? "\" as exit status" : "\"");
}

class signal_text_test : public testing::TestWithParam<text_case> {};

TEST_P(signal_text_test, gives_the_signal_number_or_minus_one) {
  const text_case& c = GetParam();
  // SIGRTMIN and SIGRTMAX may be decided at run time, so the check sits in the test body;
  // GTEST_SKIP then leaves the body before the comparison.
  if (c.realtime && !sigpost_test::realtime_range_is_34_to_64()) {
    GTEST_SKIP() << "real-time range is " << SIGRTMIN << " to " << SIGRTMAX;
  }
  EXPECT_EQ(parse_signal_spec(c.text, c.allow_exit_status), c.expected)
      << '"' << c.text << "\" allow_exit_status=" << c.allow_exit_status;
}

// Letter case does not matter and one "SIG" may stand in front, but not two. A number must be the
// whole text: a sign, a blank or a trailing letter gives -1. 64 is the highest accepted, and the
// twenty-digit row is too big for 64 bits, so it must be refused rather than wrap round to a valid
// number.
INSTANTIATE_TEST_SUITE_P(
    names_and_numbers, signal_text_test,
    testing::Values(text_case{"TERM", false, 15, false}, text_case{"term", false, 15, false},
                    text_case{"SIGTERM", false, 15, false}, text_case{"sigTerm", false, 15, false},
                    text_case{"15", false, 15, false}, text_case{"0", false, 0, false},
                    text_case{"64", false, 64, false}, text_case{"65", false, -1, false},
                    text_case{"-1", false, -1, false}, text_case{"+1", false, -1, false},
                    text_case{" 1", false, -1, false}, text_case{"1 ", false, -1, false},
                    text_case{"9x", false, -1, false}, text_case{"99999999999999999999", false, -1, false},
                    text_case{"", false, -1, false}, text_case{"sig", false, -1, false},
                    text_case{"SIG", false, -1, false}, text_case{"SIGSIGTERM", false, -1, false},
                    text_case{"KIL", false, -1, false}, text_case{"KILLX", false, -1, false},
                    text_case{"KILL", false, 9, false}, text_case{"sys", false, 31, false},
                    text_case{"IOT", false, 6, false}, text_case{"CLD", false, 17, false},
                    text_case{"POLL", false, 29, false}, text_case{"SigIot", false, 6, false},
                    text_case{"xfsz", false, 25, false}));

// A shell exit status 128+N names signal N, but only for conversions.
INSTANTIATE_TEST_SUITE_P(
    exit_statuses, signal_text_test,
    testing::Values(text_case{"128", true, 0, false}, text_case{"137", true, 9, false},
                    text_case{"143", true, 15, false}, text_case{"192", true, 64, false},
                    text_case{"193", true, -1, false}, text_case{"200", true, -1, false},
                    text_case{"127", true, -1, false}, text_case{"65", true, -1, false},
                    text_case{"64", true, 64, false}, text_case{"9", true, 9, false},
                    text_case{"384", true, -1, false}, text_case{"137x", true, -1, false},
                    text_case{"99999999999999999999", true, -1, false}, text_case{"TERM", true, 15, false},
                    text_case{"128", false, -1, false}, text_case{"137", false, -1, false},
                    text_case{"192", false, -1, false}));

// RTMIN+n and RTn count up from 34, RTMAX-n counts down from 64, with n from 0 to 30: RT2 is 34 +
// 2 = 36 and RTMAX-30 is 64 - 30 = 34. The offset cannot be left out or carry a sign or blank of
// its own. Text after its digits is let through, so "RTMIN+1x" is 35, while "9x" in the first
// table is refused.
INSTANTIATE_TEST_SUITE_P(
    realtime, signal_text_test,
    testing::Values(text_case{"RTMIN+0", false, 34, true}, text_case{"rtmax-0", false, 64, true},
                    text_case{"RT2", false, 36, true}, text_case{"SIGRTMAX-1", false, 63, true},
                    text_case{"sigrtmin+30", false, 64, true}, text_case{"RTMAX-30", false, 34, true},
                    text_case{"RT30", false, 64, true}, text_case{"RT0", false, 34, true},
                    text_case{"RTMIN+31", false, -1, true}, text_case{"RTMAX-31", false, -1, true},
                    text_case{"RT31", false, -1, true}, text_case{"RTMIN", false, -1, true},
                    text_case{"RTMAX", false, -1, true}, text_case{"RT", false, -1, true},
                    text_case{"SIGRT", false, -1, true}, text_case{"RTMIN+1x", false, 35, true},
                    text_case{"RTMAX-2 and more", false, 62, true}, text_case{"RTMIN+-1", false, -1, true},
                    text_case{"RTMIN++1", false, -1, true}, text_case{"RTMIN+ 1", false, -1, true},
                    text_case{"RTMAX--1", false, -1, true}, text_case{"RT-1", false, -1, true},
                    text_case{"RT+1", false, -1, true}, text_case{"RT 1", false, -1, true},
                    text_case{"RTMIN+99999999999999999999", false, -1, true},
                    text_case{"RTMIN-1", false, -1, true}, text_case{"RTMAX+1", false, -1, true}));

struct name_case {
  int number;
  std::string printed;
};

// The first flush writes out text still buffered from before, which would otherwise land in the
// capture. The second pushes the name out of the buffer before the captured text is fetched.
std::string printed_name(int number) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  put_signal_name(number);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

void PrintTo(const name_case& c, std::ostream* os) {
  *os << c.number;
}

class put_signal_name_test : public testing::TestWithParam<name_case> {};

TEST_P(put_signal_name_test, prints_the_canonical_name_rt_offset_or_number) {
  const name_case& c = GetParam();
  // The whole output is compared, so the name must be followed by one line break and nothing else.
  EXPECT_EQ(printed_name(c.number), c.printed + "\n") << c.number;
}

// 0 and 32 are neither in the table nor real-time signals; the aliases print
// their first name.
INSTANTIATE_TEST_SUITE_P(fixed, put_signal_name_test,
                         testing::Values(name_case{0, "0"}, name_case{1, "HUP"}, name_case{6, "ABRT"},
                                         name_case{9, "KILL"}, name_case{17, "CHLD"}, name_case{29, "IO"},
                                         name_case{31, "SYS"}, name_case{32, "32"}, name_case{-3, "-3"}));

TEST(put_signal_name, counts_real_time_signals_from_sigrtmin) {
  if (!sigpost_test::realtime_range_is_34_to_64()) {
    GTEST_SKIP() << "real-time range is " << SIGRTMIN << " to " << SIGRTMAX;
  }
  // With SIGRTMIN at 34, number 64 is printed as RT30. 33 and 65 lie just outside the range at
  // either end and come out as plain numbers.
  for (const name_case& c : {name_case{SIGRTMIN, "RT0"}, name_case{SIGRTMIN + 1, "RT1"},
                             name_case{SIGRTMAX, "RT30"}, name_case{33, "33"}, name_case{65, "65"}}) {
    EXPECT_EQ(printed_name(c.number), c.printed + "\n") << c.number;
  }
}

// Every alias reads back as its canonical name: the round trip -l performs.
TEST(put_signal_name, aliases_read_back_as_their_canonical_name) {
  for (const auto& [alias, canonical] : {std::pair{"IOT", "ABRT\n"}, std::pair{"CLD", "CHLD\n"},
                                         std::pair{"POLL", "IO\n"}, std::pair{"SIGIOT", "ABRT\n"}}) {
    // "IOT" parses to 6, and 6 prints as ABRT. The expected texts here already contain the line
    // break.
    EXPECT_EQ(printed_name(parse_signal_spec(alias, true)), canonical) << alias;
  }
}

}  // namespace
