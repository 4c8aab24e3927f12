// SPDX-License-Identifier: GPL-2.0-or-later
// -C against subtrees shaped to defeat it, and at the edges of the program's
// resources: nests deeper than its open-file limit or its stack, paths
// longer than PATH_MAX, a mount inside the subtree, directories it may not
// read, members it may not signal, a thaw it may not write, and descriptor
// limits that leave room for next to nothing. Every run is confined
// (support/cgroup_run.h): the test's cgroup is the root it sees.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/cgroup_fixture.h"
#include "support/cgroup_messages.h"
#include "support/cgroup_run.h"
#include "support/harness.h"

namespace {

using namespace sigpost_test;

constexpr int k_bound_ms = 10000;
// A run that should end by itself; the harness SIGKILLs it after this.
constexpr int k_run_ms = 20000;

std::string inside_message(const std::string& target) {
  return warning("sigpost runs inside cgroup " + target);
}

std::string refused_message(pid_t pid, const std::string& target) {
  return warning("sending signal to pid " + std::to_string(pid) + " in cgroup " + target +
                 " failed: " + std::strerror(EPERM));
}

receiver start_member(test_cgroup& own, const std::string& sub, const receiver_options& options = {}) {
  receiver started = start_receiver(options);
  own.move_in(started.pid(), sub);
  return started;
}

// The signal numbers a receiver took before this call.
std::vector<int> taken(receiver& r) {
  return signals_of(r.received_so_far(k_bound_ms));
}

bool ended_by_kill(receiver& r) {
  return killed_by(r.wait_exit(k_bound_ms), SIGKILL);
}

// A chain of depth nested directories named name below top, a directory
// the test made, made and removed through descriptors alone: neither its
// depth nor the length of its path is bounded by PATH_MAX, and the test
// holds one descriptor for it, its deepest level's. Declared after the
// test_cgroup, it goes first: it ends every process of top through
// top's cgroup.kill, then removes itself from the bottom up.
class cgroup_chain {
 public:
  cgroup_chain(const test_cgroup& own, std::string top, std::string name, int depth)
      : own_(own), top_(std::move(top)), name_(std::move(name)) {
    unique_fd at{::open((own_.path() + "/" + top_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!at) {
      ADD_FAILURE() << "open " << top_ << ": " << std::strerror(errno);
      return;
    }
    for (; depth_ < depth; ++depth_) {
      if (::mkdirat(at.get(), name_.c_str(), 0755) != 0) {
        ADD_FAILURE() << "mkdir at level " << depth_ + 1 << ": " << std::strerror(errno);
        break;
      }
      unique_fd below{::openat(at.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      if (!below) {
        ADD_FAILURE() << "open at level " << depth_ + 1 << ": " << std::strerror(errno);
        ::unlinkat(at.get(), name_.c_str(), AT_REMOVEDIR);
        break;
      }
      at = std::move(below);
    }
    bottom_ = std::move(at);
  }
  cgroup_chain(const cgroup_chain&) = delete;
  cgroup_chain& operator=(const cgroup_chain&) = delete;

  ~cgroup_chain() {
    const unique_fd kill{::open((own_.path() + "/" + top_ + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC)};
    EXPECT_TRUE(kill && ::write(kill.get(), "1", 1) == 1)
        << "cgroup.kill of " << top_ << ": " << std::strerror(errno);
    EXPECT_TRUE(own_.wait_event(top_, "populated 0", k_bound_ms)) << top_ << " did not empty";
    unique_fd at = std::move(bottom_);
    for (; depth_ > 0 && at; --depth_) {
      at.reset(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // The kernel may take a few milliseconds to let go of a cgroup whose
      // last process just ended.
      bool removed = false;
      for (int attempt = 0; attempt < 200 && !removed; ++attempt) {
        removed = ::unlinkat(at.get(), name_.c_str(), AT_REMOVEDIR) == 0;
        if (!removed && errno != EBUSY) {
          break;
        }
        if (!removed) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      if (!removed) {
        ADD_FAILURE() << "cannot remove level " << depth_ << " below " << top_ << ": "
                      << std::strerror(errno);
        return;
      }
    }
  }

  // The deepest level, or -1.
  int bottom() const { return bottom_.get(); }
  int depth() const { return depth_; }

  // Moves pid, a child of the test, into the deepest level.
  void move_in(pid_t pid) const {
    const unique_fd procs{::openat(bottom_.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC)};
    const std::string number = std::to_string(pid);
    if (!procs || ::write(procs.get(), number.data(), number.size()) != static_cast<ssize_t>(number.size())) {
      ADD_FAILURE() << "moving " << pid << " to the bottom of " << top_ << ": " << std::strerror(errno);
    }
  }

 private:
  const test_cgroup& own_;
  std::string top_, name_;
  int depth_ = 0;
  unique_fd bottom_;
};

// Hands sub, a directory the test made, to the other user as a delegated
// subtree is handed: the directory and the files that delegation covers.
void delegate(const test_cgroup& own, const std::string& sub) {
  for (const char* file : {"", "/cgroup.procs", "/cgroup.freeze", "/cgroup.kill", "/cgroup.subtree_control",
                           "/cgroup.threads"}) {
    const std::string path = own.path() + "/" + sub + file;
    if (::chown(path.c_str(), k_other_uid, k_other_uid) != 0) {
      ADD_FAILURE() << "chown " << path << ": " << std::strerror(errno);
    }
  }
}

run_options as_other_user() {
  return {.timeout_ms = k_run_ms, .in_child = become_other_user, .as_another_user = true};
}

// ---------------------------------------------------------------------------
// Depth and length.

// A subtree's owner may nest its cgroups deeper than the program has
// descriptors, or stack for a walk that recurses: the first step still
// reaches the top and the bottom alike, and the stop ends both.
TEST(cgroup_hostile, a_nest_deeper_than_the_descriptors_or_the_stack_is_reached_to_its_bottom) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  struct nest_case {
    const char* label;
    int depth;
    unsigned descriptors;
    rlim_t stack_bytes;  // 0: as it is
  };
  const nest_case cases[] = {
      {"more levels than descriptors", 300, 64, 0},
      // Descriptors enough, but a recursion this deep would overrun a
      // quarter of a megabyte of stack.
      {"deeper than a recursion fits in the stack", 1200, 4096, 256 * 1024},
  };
  for (const nest_case& c : cases) {
    SCOPED_TRACE(c.label);
    test_cgroup own;
    own.make("svc");
    const cgroup_chain chain(own, "svc", "d", c.depth);
    ASSERT_EQ(chain.depth(), c.depth);
    run_options options{.timeout_ms = k_run_ms};
    options.in_child = [c] {
      limit_descriptors(c.descriptors);
      if (c.stack_bytes != 0) {
        const rlimit stack{c.stack_bytes, c.stack_bytes};
        ::setrlimit(RLIMIT_STACK, &stack);
      }
    };
    for (const bool kill : {false, true}) {
      SCOPED_TRACE(kill ? "TERM, then KILL" : "USR1");
      receiver top = start_member(own, "svc");
      receiver bottom = start_receiver();
      chain.move_in(bottom.pid());
      const std::vector<std::string> args =
          kill ? std::vector<std::string>{"-C", "--timeout", "0", "KILL", "--wait=5000", "svc"}
               : std::vector<std::string>{"-C", "-s", "USR1", "svc"};
      const run_result run = run_confined(own, args, options);
      EXPECT_EQ(run.exit_code, 0) << describe(run);
      EXPECT_EQ(run.err, "");
      for (receiver* r : {&top, &bottom}) {
        if (kill) {
          EXPECT_TRUE(ended_by_kill(*r)) << "pid " << r->pid();
        } else {
          EXPECT_EQ(taken(*r), std::vector<int>{SIGUSR1}) << "pid " << r->pid();
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Low descriptor limits.

// At each limit, a KILL after a timeout ends every member of one target and
// of four, with --wait (one schedule for all) and without (one target after
// the other), in the time the steps take.
TEST(cgroup_limits, kill_after_a_timeout_ends_every_member_at_low_descriptor_limits) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  const std::vector<std::string> all{"t0", "t1", "t2", "t3"};
  for (const std::string& target : all) {
    own.make(target);
    own.make(target + "/c");
  }
  for (const unsigned limit : {6U, 8U, 10U, 12U}) {
    for (const std::size_t count : {std::size_t{1}, all.size()}) {
      for (const bool wait : {true, false}) {
        const std::vector<std::string> targets(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
        std::vector<std::string> args{"-C", "--timeout", "300", "KILL"};
        if (wait) {
          args.push_back("--wait=5000");
        }
        args.insert(args.end(), targets.begin(), targets.end());
        SCOPED_TRACE("limit " + std::to_string(limit) + ": " + testing::PrintToString(args));
        std::vector<receiver> members;
        for (const std::string& target : targets) {
          members.push_back(start_member(own, target + "/c"));
        }
        const run_result run = run_confined(
            own, args, {.timeout_ms = k_run_ms, .in_child = [limit] { limit_descriptors(limit); }});
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 0) << describe(run);
        EXPECT_EQ(run.err, "");
        for (receiver& m : members) {
          EXPECT_TRUE(ended_by_kill(m)) << "pid " << m.pid();
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The program inside the target.

// With six descriptors, the program in a cgroup below the target still
// knows itself inside: it writes neither cgroup.freeze nor cgroup.kill,
// ends the other member, and lives.
TEST(cgroup_hostile, a_run_inside_at_six_descriptors_spares_itself) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("svc");
  own.make("svc/child");
  own.make("svc/other");
  receiver other = start_member(own, "svc/other");
  cgroup_file_watch watch(own, {"svc/cgroup.freeze", "svc/cgroup.kill"}, IN_MODIFY);
  const run_result run = run_confined(own, {"-C", "-s", "KILL", "svc"},
                                      {.timeout_ms = k_run_ms, .in_child = [] { limit_descriptors(6); }},
                                      {.inside = "svc/child"});
  EXPECT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(sorted_lines(run.err), sorted({inside_message("svc"), frozen_message("svc")}));
  EXPECT_TRUE(ended_by_kill(other));
  EXPECT_EQ(watch.drain(), std::vector<std::string>{});
}

// The program in a cgroup whose path is longer than the 4095 bytes that
// /proc/self/cgroup shows: it knows itself inside by its cgroup id, and
// lives.
TEST(cgroup_hostile, a_run_inside_a_cgroup_with_a_path_longer_than_path_max_spares_itself) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("top");
  const cgroup_chain chain(own, "top", std::string(250, 'n'), 20);
  ASSERT_EQ(chain.depth(), 20);
  receiver beside = start_member(own, "top");
  // The confinement checks its cgroup before the move, which its own check
  // of /proc/self/cgroup could not follow.
  const int bottom = chain.bottom();
  run_options options{.timeout_ms = k_run_ms};
  options.in_child = [bottom] {
    const int procs = ::openat(bottom, "cgroup.procs", O_WRONLY | O_CLOEXEC);
    if (procs < 0 || ::write(procs, "0", 1) != 1) {
      ::_exit(125);
    }
    ::close(procs);
  };
  const run_result run = run_confined(own, {"-C", "-s", "KILL", "top"}, options);
  EXPECT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(sorted_lines(run.err), sorted({inside_message("top"), frozen_message("top")}));
  EXPECT_TRUE(ended_by_kill(beside));
}

// ---------------------------------------------------------------------------
// What the subtree's owner can put in the way.

// Another cgroup bind-mounted onto a directory of the subtree is not the
// subtree: its members are not signalled.
TEST(cgroup_hostile, a_cgroup_bind_mounted_inside_the_subtree_is_not_walked) {
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("svc");
  own.make("svc/child");
  own.make("other");
  receiver own_member = start_member(own, "svc");
  receiver outsider = start_member(own, "other");
  // In the program's own mount namespace, where the test's cgroup is mounted
  // again at the same place.
  const std::string from = own.mount_point() + "/other";
  const std::string onto = own.mount_point() + "/svc/child";
  run_options options{.timeout_ms = k_run_ms};
  options.in_child = [from, onto] {
    if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(125);
    }
  };
  const run_result run = run_confined(own, {"-C", "-s", "USR1", "svc"}, options);
  EXPECT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(taken(own_member), std::vector<int>{SIGUSR1});
  EXPECT_EQ(taken(outsider), std::vector<int>{});
}

// Whether the process pid, a child of the test, has a file whose path ends
// in suffix open.
bool holds_open(pid_t pid, const std::string& suffix) {
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unread;
    const std::string target = std::filesystem::read_symlink(entry.path(), unread).string();
    if (target.size() >= suffix.size() &&
        target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

// Writes 0 to sub's cgroup.freeze as root when it goes, whatever the test's
// assertions did.
struct thaw_on_exit {
  test_cgroup& own;
  std::string sub;
  ~thaw_on_exit() {
    const unique_fd freeze{::open((own.path() + "/" + sub + "/cgroup.freeze").c_str(), O_WRONLY | O_CLOEXEC)};
    EXPECT_TRUE(freeze && ::write(freeze.get(), "0", 1) == 1)
        << "thawing " << sub << ": " << std::strerror(errno);
  }
};

// The user the subtree was delegated to loses cgroup.freeze while the
// program holds the cgroup frozen (held with SIGSTOP right after its
// freeze): the thaw fails, and the program says so and fails.
TEST(cgroup_hostile, a_thaw_that_fails_is_reported_and_fails) {
  SIGPOST_REQUIRE_SECOND_USER();
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("del");
  delegate(own, "del");
  receiver theirs = start_member(own, "del", {.change_uid = true, .uid = k_other_uid});
  const thaw_on_exit thaw{own, "del"};
  const std::string freeze_file = own.path() + "/del/cgroup.freeze";
  // A member that takes no time to freeze leaves a short window: the
  // program is often past its thaw's open before it stops, and is tried
  // again then.
  constexpr int k_attempts = 20;
  bool held = false;
  std::size_t seen = 0;
  for (int attempt = 0; attempt < k_attempts && !held; ++attempt) {
    cgroup_file_watch watch(own, {"del/cgroup.freeze"}, IN_MODIFY);
    background_run run(own, sigpost_with({"-C", "-s", "USR1", "/del"}), as_other_user());
    ASSERT_TRUE(run.started());
    ASSERT_EQ(watch.next(k_bound_ms, run.pidfd()), "del/cgroup.freeze written")
        << "no freeze: " << describe(run.finish());
    // Held before its thaw, the one write of 0, has opened the file: then
    // the open is refused. It may also have ended by now.
    held = run.signal(SIGSTOP) && run.wait_stopped(k_bound_ms) && own.read("del", "cgroup.freeze") == "1\n" &&
           !holds_open(run.pid(), "/cgroup.freeze");
    if (held) {
      EXPECT_EQ(::chown(freeze_file.c_str(), 0, 0), 0) << std::strerror(errno);
    }
    run.signal(SIGCONT);
    const run_result result = run.finish();
    EXPECT_FALSE(result.timed_out);
    if (held) {
      EXPECT_EQ(result.exit_code, 64) << describe(result);
      EXPECT_EQ(result.err, warning("cannot thaw cgroup /del: " + std::string(std::strerror(EACCES))));
      EXPECT_EQ(own.read("del", "cgroup.freeze"), "1\n");
    } else {
      EXPECT_EQ(result.exit_code, 0) << describe(result);
    }
    ++seen;
  }
  EXPECT_TRUE(held) << "the program was never held inside its frozen window in " << k_attempts << " runs";
  own.write("del", "cgroup.freeze", "0");
  EXPECT_TRUE(own.wait_event("del", "frozen 0", k_bound_ms)) << own.read("del", "cgroup.events");
  EXPECT_EQ(signals_of(theirs.wait_for(seen, k_bound_ms)), std::vector<int>(seen, SIGUSR1));
}

// Members of root's that the user may not signal, and no cgroup.kill the
// user may write: nothing any step would send can reach them, so the run
// fails at once instead of waiting out its timeout.
TEST(cgroup_hostile, a_target_whose_every_send_is_refused_fails_at_once) {
  SIGPOST_REQUIRE_SECOND_USER();
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  own.make("refuse");
  own.make("refuse/below");
  receiver above = start_member(own, "refuse");
  receiver below = start_member(own, "refuse/below");
  const auto start = std::chrono::steady_clock::now();
  const run_result run =
      run_confined(own, {"-C", "--timeout", "5000", "KILL", "--wait=10000", "refuse"}, as_other_user());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(4)) << "it waited for a timeout that could change nothing";
  EXPECT_EQ(run.exit_code, 1) << describe(run);
  EXPECT_EQ(sorted_lines(run.err), sorted({frozen_message("refuse"), refused_message(above.pid(), "refuse"),
                                           refused_message(below.pid(), "refuse")}));
  EXPECT_EQ(taken(above), std::vector<int>{});
  EXPECT_EQ(taken(below), std::vector<int>{});
}

// A directory of the subtree the user may not read is warned about by its
// path, and the rest is signalled; a target none of whose members could be
// read is not called empty. The subtrees are the user's, delegated, but for
// a directory of root's with mode 000. The program finds its own cgroup from
// below, so that directory does not keep it from telling that it runs
// outside: it freezes as usual.
TEST(cgroup_hostile, a_directory_that_cannot_be_read_is_named_and_the_rest_signalled) {
  SIGPOST_REQUIRE_SECOND_USER();
  SIGPOST_REQUIRE_CGROUP_CONFINEMENT();
  test_cgroup own;
  const receiver_options theirs{.change_uid = true, .uid = k_other_uid};
  own.make("cg");
  own.make("cg/locked");
  own.make("cg/open");
  own.make("shut");
  own.make("shut/locked");
  delegate(own, "cg");
  delegate(own, "shut");
  receiver hidden = start_member(own, "cg/locked", theirs);
  receiver seen = start_member(own, "cg/open", theirs);
  receiver hidden_alone = start_member(own, "shut/locked", theirs);
  for (const char* locked : {"cg/locked", "shut/locked"}) {
    ASSERT_EQ(::chmod((own.path() + "/" + locked).c_str(), 0), 0) << std::strerror(errno);
  }
  const std::string denied = std::strerror(EACCES);
  const auto warnings = [&denied](const std::string& target) {
    return std::vector<std::string>{warning("cannot read the members of cgroup " + target + "/locked: " + denied)};
  };

  // The directory that cannot be read is a delivery that cannot be told to
  // have worked; the members that could be read were all signalled.
  const run_result partly = run_confined(own, {"-C", "-s", "USR1", "cg"}, as_other_user());
  EXPECT_EQ(partly.exit_code, 64) << describe(partly);
  EXPECT_EQ(sorted_lines(partly.err), warnings("cg"));
  EXPECT_EQ(taken(seen), std::vector<int>{SIGUSR1});
  EXPECT_EQ(taken(hidden), std::vector<int>{});

  const run_result unread = run_confined(own, {"-C", "-s", "USR1", "shut"}, as_other_user());
  EXPECT_EQ(unread.exit_code, 1) << describe(unread);
  EXPECT_EQ(sorted_lines(unread.err), warnings("shut"));
  EXPECT_EQ(taken(hidden_alone), std::vector<int>{});
}

}  // namespace
