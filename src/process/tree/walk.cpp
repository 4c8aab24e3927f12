// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

// This system library's header lacks C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}

#include "base/diagnostics.h"
#include "process/pidfd_info.h"
#include "process/tree/proc_reads.h"
#include "process/tree/walk.h"

namespace sigpost::process::tree {
namespace {

bool gone(int error) {
  return error == -ESRCH || error == -ENOENT;
}

struct children_context {
  process_tree* tree;
  size_t parent;
  taken_visitor on_taken;
  void* context;
  int error = 0;
};

void visit_child(void* context, int32_t child) {
  auto& c = *static_cast<children_context*>(context);
  char state = 0;
  const int taken = take_child(*c.tree, c.parent, child, &state);
  if (taken > 0) {
    if (c.on_taken != nullptr) {
      c.on_taken(c.context, c.tree->members.size() - 1, state);
    }
  } else if (taken < 0 && c.error == 0) {
    c.error = taken;
  }
}

}  // namespace

int take_child(process_tree& t, size_t parent, int32_t child, char* state) {
  if (child == t.self) {
    return 0;
  }
  // A number listed again: the member it stands for, unless that one has
  // ended and the number passed on.
  if (const long known = t.index.find(child); known >= 0 && alive(t, static_cast<size_t>(known))) {
    return 0;
  }
  const int opened = pidfd_open(child, 0);
  if (opened < 0) {
    return errno == ESRCH ? 0 : -errno;
  }
  unique_fd pidfd{opened};
  int32_t ppid = -1;
  if (t.parents == parent_source::pidfd_info) {
    const int asked = pidfd_parent(pidfd.get(), ppid);
    if (asked == -ENOTTY || asked == -EINVAL) {
      t.parents = parent_source::stat_file;
    } else if (asked != 0) {
      return asked == -ESRCH ? 0 : asked;
    }
  }
  // Read after the open: the number stands for the descriptor's process
  // while that one shows alive after the read.
  const process_path entry{t.proc_root, child};
  stat_fields fields;
  if (const int read = read_stat_fields(AT_FDCWD, entry.text, fields); read != 0) {
    return gone(read) ? 0 : read;
  }
  if (t.parents == parent_source::stat_file) {
    ppid = fields.ppid;
  }
  // Done with under an earlier root: neither it nor what it started is a
  // member of a later one, as long as the number is still its own.
  if (const long known = t.index.find(child); known >= 0 && t.members[static_cast<size_t>(known)].retired) {
    const member& done = t.members[static_cast<size_t>(known)];
    if (done.inode != 0 ? inode_of(t, pidfd.get()) == done.inode : done.start_time == fields.start_time) {
      return 0;
    }
  }
  if (has_ended(pidfd.get())) {
    return 0;
  }
  // Parent alive after the child's parent was read: its number was its own
  // then, so a child of that number is its child.
  if (ppid != t.members[parent].pid || !alive(t, parent) ||
      fields.start_time < t.members[parent].start_time) {
    return 0;
  }
  member m;
  m.pid = child;
  m.start_time = fields.start_time;
  m.target = t.members[parent].target;
  m.inode = inode_of(t, pidfd.get());
  if (keep_descriptor(t, pidfd.get())) {
    m.pidfd = std::move(pidfd);
  }
  const size_t at = t.members.size();
  t.members.push_back(std::move(m));
  if (t.index.set(child, at) != 0) {
    out_of_memory(sizeof(member_index));
  }
  if (state != nullptr) {
    *state = fields.state;
  }
  return 1;
}

int take_children(process_tree& t, size_t i, bool* all_stopped, taken_visitor on_taken, void* context) {
  children_context c{&t, i, on_taken, context};
  const int read = read_children(t.proc_root, t.members[i].pid, all_stopped, visit_child, &c);
  return read != 0 ? read : c.error;
}

void walk(process_tree& t, size_t from, notes& out) {
  // The list grows as the walk goes: what it takes is walked in turn.
  for (size_t i = from; i < t.members.size(); ++i) {
    if (!alive(t, i)) {
      continue;
    }
    const int error = take_children(t, i, nullptr, nullptr, nullptr);
    if (error != 0 && !gone(error) && alive(t, i)) {
      out.add({note_kind::children_unread, t.members[i].pid, -error, t.members[i].target});
    }
  }
}

}  // namespace sigpost::process::tree
