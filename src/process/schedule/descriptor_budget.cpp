// SPDX-License-Identifier: GPL-2.0-or-later
#include <climits>
#include <sys/resource.h>

#include "process/schedule/descriptor_budget.h"

namespace sigpost::process {

void descriptor_budget_read(descriptor_budget& budget) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > static_cast<rlim_t>(LONG_MAX)) {
    budget.limit = LONG_MAX;
    return;
  }
  budget.limit = static_cast<long>(limit.rlim_cur);
}

bool descriptor_budget_raise(descriptor_budget& budget) {
  if (budget.raised) {
    return false;
  }
  budget.raised = true;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
    return false;
  }
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return false;
  }
  descriptor_budget_read(budget);
  return true;
}

// Descriptors are handed out lowest first, so one numbered within the reserve
// means that the descriptors below it are all taken.
bool descriptor_budget_room_for(descriptor_budget& budget, int fd) {
  if (budget.limit < 0) {
    descriptor_budget_read(budget);
  }
  return fd < budget.limit - budget.reserve ||
         (descriptor_budget_raise(budget) && fd < budget.limit - budget.reserve);
}

}  // namespace sigpost::process
