// SPDX-License-Identifier: GPL-2.0-or-later
// Where each process number of a tree stands among its members: constant
// look-up, since each child read from a children file is looked up while
// the tree is held stopped.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "process/pid_set.h"

namespace sigpost::process::tree {

class member_index {
 public:
  // The place of the member last given pid, or -1 for none.
  long find(int32_t pid) const {
    const size_t* place = places_.find(pid);
    return place != nullptr ? static_cast<long>(*place) : -1;
  }
  // Makes pid stand for the member at place (a number passed to a new
  // member replaces the ended one); 0, or -ENOMEM when the index cannot
  // grow, leaving it as it was.
  [[nodiscard]] int set(int32_t pid, size_t place) {
    if (pid <= 0) {
      return -EINVAL;
    }
    const int made = places_.assign(pid, place);
    return made < 0 ? made : 0;
  }

 private:
  number_table<int32_t, size_t> places_;
};

}  // namespace sigpost::process::tree
