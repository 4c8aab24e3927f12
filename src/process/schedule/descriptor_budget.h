// SPDX-License-Identifier: GPL-2.0-or-later
// Descriptors are held below the open-file limit less a reserve, so that the
// scan of the process directory, the reads of a walk and the sends keep room
// to work; beyond it a member is known by number and start time.
#pragma once

namespace sigpost::process {

struct descriptor_budget {
  long limit = -1;      // the open-file limit; negative until read
  long reserve = 8;     // what the scan, a second read of a stat file and one passing descriptor need, with room to spare
  bool raised = false;  // the soft limit is raised to the hard one once per run
};

// Reads the open-file limit into budget.
void descriptor_budget_read(descriptor_budget& budget);

// Whether fd may be held: it lies below the limit less the reserve, raising
// the soft limit once when it does not. Reads the limit first if need be.
bool descriptor_budget_room_for(descriptor_budget& budget, int fd);

// Raises the soft open-file limit to the hard one, once per run; true when
// that made more descriptors available.
bool descriptor_budget_raise(descriptor_budget& budget);

}  // namespace sigpost::process
