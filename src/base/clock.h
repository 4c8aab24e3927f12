// SPDX-License-Identifier: GPL-2.0-or-later
// The monotonic clock, which every deadline of a run goes by: a change of
// the wall clock moves none of them.
#pragma once

#include <cstdint>
#include <ctime>

namespace sigpost {

inline int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

inline int64_t now_ms() {
  return now_ns() / 1'000'000;
}

}  // namespace sigpost
