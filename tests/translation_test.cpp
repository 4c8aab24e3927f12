// SPDX-License-Identifier: GPL-2.0-or-later
// Under a German locale the program speaks German from its catalogue, keeps the
// help's column layout, and leaves signal names, numbers and listings alone.
#include <clocale>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include <locale.h>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace {

using sigpost_test::run_program;
using sigpost_test::run_result;
using sigpost_test::run_sigpost;

// Runs the program in a German setting and checks what it prints. Each test runs once per entry of
// k_settings, through a fixture that skips where the catalogue or the locale is missing and
// otherwise hands the entry's environment to run_german(). Some tests expect literal German text;
// others take a run_sigpost() run as the reference for what must stay the same or change. The free
// functions split the help into lines and measure them for the layout comparison.
struct german_setting {
  const char* label;
  const char* locale;  // must exist on the machine
  std::vector<std::string> env;
};

// Two ways users get German messages: a German locale, or the LANGUAGE
// priority list on top of C.UTF-8 (glibc ignores LANGUAGE under plain C).
const german_setting k_settings[] = {
    {"de_DE", "de_DE.UTF-8", {"LC_ALL=de_DE.UTF-8"}},
    {"LANGUAGE", "C.UTF-8", {"LANG=C.UTF-8", "LANGUAGE=de"}},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the struct's namespace;
// otherwise a parameter is printed as raw bytes.
void PrintTo(const german_setting& setting, std::ostream* os) { *os << setting.label; }

class translation : public testing::TestWithParam<german_setting> {
 protected:
  // A skip here returns from SetUp(), and gtest then leaves out the test body.
  void SetUp() override {
    if (!SIGPOST_HAVE_CATALOGUES) {
      GTEST_SKIP() << "built without msgfmt, so there is no catalogue";
    }
    // newlocale() only probes: it gives null for a locale that is not installed and leaves the
    // test process's own locale alone.
    locale_t probe = newlocale(LC_ALL_MASK, GetParam().locale, nullptr);
    if (probe == nullptr) {
      GTEST_SKIP() << "locale " << GetParam().locale
                   << " is missing (.ci/prepare/10-locale.sh generates it)";
    }
    freelocale(probe);
  }

  run_result run_german(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"sigpost"};
    argv.insert(argv.end(), args.begin(), args.end());
    sigpost_test::run_options options;
    options.env = GetParam().env;
    return run_program(SIGPOST_LOCALE_BINARY, argv, options);
  }
};

struct diagnostic_case {
  std::vector<std::string> args;
  std::string err;
};

TEST_P(translation, diagnostics_are_german) {
  const std::string missing = sigpost_test::unique_name("nosuch");
  const diagnostic_case cases[] = {
      {{}, "sigpost: zu wenige Argumente\n"},
      {{"-s", "KILL"}, "sigpost: zu wenige Argumente\n"},
      {{"-l", "9", "10"}, "sigpost: zu viele Argumente\n"},
      {{"-l", "65"}, "sigpost: unbekanntes Signal: 65\n"},
      {{"-p", "-s", "9"}, "sigpost: --pid und --signal schließen einander aus\n"},
      {{"-q"}, "sigpost: Option »-q« erfordert ein Argument\n"},
      {{"-FOO"}, "sigpost: ungültiger Signalname oder ungültige Signalnummer: FOO\n"},
      // The "%s: '%s'" shape itself is not translated, only its prefix.
      {{"-q", "12x", "1"}, "sigpost: ungültiges Argument: '12x'\n"},
      // Signal 0 sends nothing, and the name matches no process anyway.
      {{"-s", "0", missing}, "sigpost: Prozess »" + missing + "« nicht gefunden\n"},
      {{"-H", "-s", "KILL", missing},
       "sigpost: --require-handler kann nicht mit Signal 9 verwendet werden: es kann nicht abgefangen werden\n"},
      {{"-T", "-C", missing}, "sigpost: --tree und --cgroup schließen einander aus\n"},
  };
  for (const diagnostic_case& c : cases) {
    const run_result r = run_german(c.args);
    // Expectations, not assertions, so one wrong row does not hide the rest; the printed arguments
    // tell which it was.
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 1) << testing::PrintToString(c.args);
  }
}

TEST_P(translation, unknown_signal_report_keeps_the_table) {
  // The table comes from a run of its own, so only the heading is spelled out here and the rest of
  // err must match byte for byte.
  const run_result table = run_sigpost({"-L"});
  ASSERT_EQ(table.exit_code, 0);
  const run_result r = run_german({"-s", "FOO", "1"});
  EXPECT_EQ(r.err, "sigpost: unbekanntes Signal FOO; gültige Signale:\n" + table.out);
  EXPECT_EQ(r.exit_code, 1);
}

// Output that is only names and numbers is the same in every language.
TEST_P(translation, names_and_numbers_stay_untranslated) {
  const std::vector<std::string> cases[] = {
      {"-l"}, {"-L"}, {"-l", "137"}, {"-l", "RTMIN+2"}, {"-l", "32"}, {"-p", "4242", "1"},
  };
  for (const std::vector<std::string>& args : cases) {
    // This run serves only as the reference for out; should both runs fail alike, the checks on r
    // still notice.
    const run_result c = run_sigpost(args);
    const run_result r = run_german(args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "") << testing::PrintToString(args);
    EXPECT_EQ(r.exit_code, 0) << testing::PrintToString(args);
  }
}

TEST_P(translation, verbose_line_is_german_and_the_number_is_not) {
  const run_result r = run_german({"--verbose", "-p", "4242"});
  EXPECT_EQ(r.out, "Signal 15 wird an PID 4242 gesendet\n4242\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_P(translation, version_line) {
  const run_result english = run_sigpost({"-V"});
  const std::string prefix = "sigpost from ";
  // The replacement below cuts prefix.size() characters from the start, which is right only if the
  // prefix is there.
  ASSERT_EQ(english.out.rfind(prefix, 0), 0U) << english.out;
  std::string expected = english.out;
  expected.replace(0, prefix.size(), "sigpost aus ");
  // 8 is the length of " (with: ". If that is absent, find() gives npos and replace() throws,
  // which fails the test.
  expected.replace(expected.find(" (with: "), 8, " (mit: ");
  EXPECT_EQ(run_german({"-V"}).out, expected);
}

// Each newline closes a line and the remainder is added even when empty, so "a\nb\n" gives "a",
// "b" and "".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Characters on screen, counting a UTF-8 sequence once.
std::size_t display_width(const std::string& line) {
  std::size_t width = 0;
  for (const unsigned char c : line) {
    // Continuation bytes are 10xxxxxx and are not counted: "für" is 66 C3 BC 72, and BC & C0 is
    // 80, so the width is 3.
    width += (c & 0xC0) != 0x80;
  }
  return width;
}

// Where a line's description starts: after the leading spaces for a
// continuation line, after the first run of two spaces for an option line.
std::size_t description_column(const std::string& line) {
  const std::size_t text = line.find_first_not_of(' ');
  // Descriptions start at 24, so text from there on is a continuation line. A line without text
  // gives npos.
  if (text == std::string::npos || text >= 24) {
    return text;
  }
  // For " -C, --cgroup" and its padding, text is 1, the gap is found at 13 and the description at
  // 24. A line without two adjacent spaces gives npos, which still compares equal between the
  // languages.
  const std::size_t gap = line.find("  ", text);
  return gap == std::string::npos ? gap : line.find_first_not_of(' ', gap);
}

TEST_P(translation, help_is_german_in_the_english_layout) {
  const run_result english = run_sigpost({"-h"});
  const run_result german = run_german({"-h"});
  ASSERT_EQ(german.exit_code, 0);
  EXPECT_EQ(german.err, "");
  EXPECT_EQ(german.out.rfind("\nAufruf:\n sigpost [Optionen] <PID>|<Name>...\n sigpost -C [Optionen] <Cgroup>...\n", 0),
            0U)
      << german.out;
  EXPECT_NE(german.out.find(" -C, --cgroup           Ziele sind cgroup-v2-Pfade: die ganze Cgroup beenden\n"
                            " -T, --tree             jedem Prozess und allen Nachkommen das Signal senden\n"),
            std::string::npos)
      << german.out;
  // The padding of these two lines is the program's, not the translator's.
  EXPECT_NE(german.out.find(" -h, --help             diese Hilfe anzeigen\n"
                            " -V, --version          Versionsinformation anzeigen\n"
                            "\nWeitere Informationen finden Sie in sigpost(1).\n"),
            std::string::npos)
      << german.out;

  const std::vector<std::string> en = split_lines(english.out);
  const std::vector<std::string> de = split_lines(german.out);
  ASSERT_EQ(de.size(), en.size()) << german.out;
  for (std::size_t i = 0; i < en.size(); ++i) {
    EXPECT_EQ(en[i].empty(), de[i].empty()) << "line " << i << ": " << de[i];
    if (en[i].empty()) {
      continue;
    }
    // Each non-empty help line has to differ from the English, so a line that reads the same in
    // both languages fails here.
    EXPECT_NE(de[i], en[i]) << "untranslated line " << i;
    EXPECT_EQ(description_column(de[i]), description_column(en[i])) << "line " << i << ": " << de[i];
    // 79 characters fit an 80-column terminal; counting bytes would charge an umlaut twice.
    EXPECT_LE(display_width(de[i]), 79U) << "line " << i << ": " << de[i];
  }
}

INSTANTIATE_TEST_SUITE_P(german, translation, testing::ValuesIn(k_settings),
                         [](const testing::TestParamInfo<german_setting>& param_info) {
                           // The label becomes the test name's suffix, where gtest takes only
                           // letters, digits and underscores and wants no duplicates; new labels
                           // have to keep to that.
                           return std::string(param_info.param.label);
                         });

}  // namespace
