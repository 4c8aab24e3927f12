// SPDX-License-Identifier: GPL-2.0-or-later
// The listings as the program prints them, written out by hand, for the tests
// that compare listings byte for byte. The tables assume the real-time range
// 34 to 64 of Linux with glibc; tests check that before using them.
#pragma once

#include <csignal>
#include <string>
#include <vector>

namespace sigpost_test {

inline bool realtime_range_is_34_to_64() {
  return SIGRTMIN == 34 && SIGRTMAX == 64;
}

inline const std::string k_plain_list =
    "HUP INT QUIT ILL TRAP ABRT IOT BUS FPE KILL USR1 SEGV USR2 PIPE ALRM\n"
    "TERM STKFLT CHLD CLD CONT STOP TSTP TTIN TTOU URG XCPU XFSZ VTALRM PROF\n"
    "WINCH IO POLL PWR SYS RT<N> RTMIN+<N> RTMAX-<N>\n";

// Width 73, the default: six items a line, each line ending in its last
// item's padding.
inline const std::string k_table_default =
    " 1 HUP     "
    " 2 INT     "
    " 3 QUIT    "
    " 4 ILL     "
    " 5 TRAP    "
    " 6 ABRT    "
    "\n"
    " 6 IOT     "
    " 7 BUS     "
    " 8 FPE     "
    " 9 KILL    "
    "10 USR1    "
    "11 SEGV    "
    "\n"
    "12 USR2    "
    "13 PIPE    "
    "14 ALRM    "
    "15 TERM    "
    "16 STKFLT  "
    "17 CHLD    "
    "\n"
    "17 CLD     "
    "18 CONT    "
    "19 STOP    "
    "20 TSTP    "
    "21 TTIN    "
    "22 TTOU    "
    "\n"
    "23 URG     "
    "24 XCPU    "
    "25 XFSZ    "
    "26 VTALRM  "
    "27 PROF    "
    "28 WINCH   "
    "\n"
    "29 IO      "
    "29 POLL    "
    "30 PWR     "
    "31 SYS     "
    "34 RTMIN   "
    "64 RTMAX   "
    "\n";

// Width 80: seven items a line, RTMAX alone on the last.
inline const std::string k_table_80 =
    " 1 HUP     "
    " 2 INT     "
    " 3 QUIT    "
    " 4 ILL     "
    " 5 TRAP    "
    " 6 ABRT    "
    " 6 IOT     "
    "\n"
    " 7 BUS     "
    " 8 FPE     "
    " 9 KILL    "
    "10 USR1    "
    "11 SEGV    "
    "12 USR2    "
    "13 PIPE    "
    "\n"
    "14 ALRM    "
    "15 TERM    "
    "16 STKFLT  "
    "17 CHLD    "
    "17 CLD     "
    "18 CONT    "
    "19 STOP    "
    "\n"
    "20 TSTP    "
    "21 TTIN    "
    "22 TTOU    "
    "23 URG     "
    "24 XCPU    "
    "25 XFSZ    "
    "26 VTALRM  "
    "\n"
    "27 PROF    "
    "28 WINCH   "
    "29 IO      "
    "29 POLL    "
    "30 PWR     "
    "31 SYS     "
    "34 RTMIN   "
    "\n"
    "64 RTMAX   "
    "\n";

// The 36 items of the table, cut out of the default table.
inline std::vector<std::string> table_items() {
  std::vector<std::string> items;
  std::string::size_type at = 0;
  while (at < k_table_default.size()) {
    if (k_table_default[at] == '\n') {
      ++at;
      continue;
    }
    items.push_back(k_table_default.substr(at, 11));
    at += 11;
  }
  return items;
}

}  // namespace sigpost_test
