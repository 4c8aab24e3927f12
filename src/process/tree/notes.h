// SPDX-License-Identifier: GPL-2.0-or-later
// What a step of a tree would print, kept until the tree runs again: nothing
// may be printed while members are held stopped (a reader of the output may
// be among them). The caller words each note; the texts meant are below.
#pragma once

#include <cstdint>

#include "base/list.h"

namespace sigpost::process::tree {

enum class note_kind {
  sent,            // the step's signal went to pid: "sending signal %d to pid %d" with --verbose
  send_failed,     // the send to pid failed with error
  stopped_before,  // once per member and run: "pid %d was stopped before this run: it acts on the signal once
                   // continued"
  cannot_stop,     // once per member and run: "pid %d cannot be stopped: processes it starts may escape"
  inside_tree,     // once per run: "sigpost runs inside the tree of %s", filled with target
  children_unread,  // the children of pid could not be read, with error
  spared,           // with -H: pid does not catch the signal; nothing sent
  handler_unread,   // with -H: whether pid catches the signal cannot be told, with error
};

struct note {
  note_kind kind;
  int32_t pid = 0;
  int error = 0;                 // positive, as errno
  const char* target = nullptr;  // the root's target the member was found from
};

struct notes {
  list<note> added;
  // Ends the program when no memory is left, once the tree is continued.
  void add(const note& entry) { added.push_back(note{entry}); }
};

}  // namespace sigpost::process::tree
