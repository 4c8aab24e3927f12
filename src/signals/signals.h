// SPDX-License-Identifier: GPL-2.0-or-later
// Signal vocabulary: the table of names, parsing of signal names and numbers, listings.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace sigpost::signals {

struct signal_name {
  std::string_view name;  // without the SIG prefix, upper case
  int32_t number;
};

// Every search and listing walks this order; the first row of a number is its
// canonical name. Real-time signals have no rows: their range comes from the
// system library at run time.
// clang-format off
inline constexpr std::array<signal_name, 34> signal_names{{
    {"HUP", 1},    {"INT", 2},     {"QUIT", 3},  {"ILL", 4},     {"TRAP", 5},  {"ABRT", 6},
    {"IOT", 6},    {"BUS", 7},     {"FPE", 8},   {"KILL", 9},    {"USR1", 10}, {"SEGV", 11},
    {"USR2", 12},  {"PIPE", 13},   {"ALRM", 14}, {"TERM", 15},   {"STKFLT", 16}, {"CHLD", 17},
    {"CLD", 17},   {"CONT", 18},   {"STOP", 19}, {"TSTP", 20},   {"TTIN", 21}, {"TTOU", 22},
    {"URG", 23},   {"XCPU", 24},   {"XFSZ", 25}, {"VTALRM", 26}, {"PROF", 27}, {"WINCH", 28},
    {"IO", 29},    {"POLL", 29},   {"PWR", 30},  {"SYS", 31},
}};
// clang-format on

// Returns the signal number (0 to 64) that text names, or -1. With
// allow_exit_status, a shell exit status 128+N also names signal N.
int32_t parse_signal_spec(const char* text, bool allow_exit_status);

// Prints the canonical name of number, RT<n> for a real-time signal, or the
// number itself, and a newline, on standard output.
void put_signal_name(int32_t number);

enum class listing_layout { plain, columns };

// Writes every name of the table: a plain list wrapped at 72 characters, or a
// numbered table fitted to output_width().
void list_signals(FILE* stream, listing_layout layout);

// Writes the numbered table for a line of width characters.
void write_signal_table(FILE* stream, int width);

// The width for the table: the terminal of standard output, else COLUMNS,
// else 73. Always at least 1.
int output_width();

// Returns the width COLUMNS holds, or 0 when it is not a whole number above 0.
int parse_columns(const char* text);

// Reports an unknown signal with the table on standard error; exits with 1.
[[noreturn]] void die_unknown_signal(const char* text);

}  // namespace sigpost::signals
