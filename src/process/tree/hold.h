// SPDX-License-Identifier: GPL-2.0-or-later
// One signal step for a tree, held still. Every member is stopped with
// SIGSTOP through its descriptor, from the roots down, each stopped member's
// children read and stopped in turn, and every member's children read again
// until every member stopped shows stopped and a whole pass finds none new: a
// stopped process cannot fork, so the tree is then closed. Then the step's
// signal goes to every member, and SIGCONT to every member the step stopped.
//
// Signals that would end or stop this program are held back while members
// are stopped, and every way out continues what the step stopped, an exit for
// want of memory included.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "process/tree/notes.h"
#include "process/tree/tree.h"

namespace sigpost::process::tree {

struct step_order {
  int32_t signal = SIGTERM;
  const siginfo_t* info = nullptr;  // null for a plain send; its si_signo is set for each send
  bool require_handler = false;     // -H, in the first step: members that do not catch it are passed over
};

struct step_tally {
  size_t members = 0;    // live members the step's signal was meant for
  size_t sent = 0;       // sends of the step's signal that went
  size_t failed = 0;     // sends refused, and members whose handlers could not be read
  size_t spared = 0;     // with -H: members that do not catch the signal
  size_t stopped = 0;    // members this step stopped
  size_t continued = 0;  // members this step continued again
  int passes = 0;        // reads of the whole tree while it was held
  bool closed = true;    // every member stopped showed stopped, and a last pass found none new
};

// The step of order for t: the hold, then the sends, then the continue.
// For KILL and STOP nothing is continued (but a member whose KILL could not
// be sent); TSTP, TTIN and TTOU are sent after the continue, since SIGCONT
// discards a pending stop. A member stopped before the step stays stopped
// (noted once per run, unless the signal is CONT, which continues it); one
// this program may not stop, or one of this program's ancestors, is still
// walked and signalled. Signal 0 stops nothing: the tree is walked, and the
// signal sent to every live member. Notes say what the caller is to print.
void run_step(process_tree& t, const step_order& order, notes& out, step_tally& tally);

}  // namespace sigpost::process::tree
