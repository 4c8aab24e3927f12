// SPDX-License-Identifier: GPL-2.0-or-later
// Finding the members below a member: the children files of its threads,
// each child checked through its own descriptor before it is taken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "process/tree/notes.h"
#include "process/tree/tree.h"

namespace sigpost::process::tree {

// Takes child, a number read from the children file of member parent, as a
// member once its descriptor is open, the kernel confirms (through the
// descriptor, or from its stat file read after the open) that its parent is
// parent's number while parent is still alive, and it started no earlier
// than parent. Returns 1 when taken (the last of t.members; *state, when
// given, is its state as read before anything was sent to it), 0 when not:
// this program, a member already, ended, or another's child (a number that
// passed to another process); or a negative error number when that cannot
// be told now.
int take_child(process_tree& t, size_t parent, int32_t child, char* state = nullptr);

// Called for each member take_children takes, with its place and state.
using taken_visitor = void (*)(void* context, size_t place, char state);

// Reads the children of member i and takes each that is not a member yet.
// With all_stopped given, it is set false unless every thread of the member
// showed stopped before its children were read. Returns 0, or the first
// negative error number of reading the children or of a child that could
// not be told; the other children are taken all the same.
int take_children(process_tree& t, size_t i, bool* all_stopped, taken_visitor on_taken, void* context);

// The walk without stopping (-p, signal 0): from the member at place from
// on, every live member's children are read once and taken, breadth first
// in children-file order, each process once. A later walk from 0 reads the
// children of every live member again, so that it finds what started since.
void walk(process_tree& t, size_t from, notes& out);

}  // namespace sigpost::process::tree
