// SPDX-License-Identifier: GPL-2.0-or-later
// A cgroup of the test's own, directly below the root of the cgroup2 mount:
// made with a random name, holding only processes the test forked, and
// thawed, emptied and removed when it goes out of scope, whatever the test's
// assertions did. Tests freeze and end only what owns() accepts.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace sigpost_test {

class test_cgroup {
 public:
  // Empty when a test cgroup can be made, else the reason to skip.
  static std::string unavailable();

  test_cgroup();  // a gtest failure when it cannot be made
  test_cgroup(const test_cgroup&) = delete;
  test_cgroup& operator=(const test_cgroup&) = delete;
  ~test_cgroup();

  const std::string& mount_point() const { return mount_point_; }
  const std::string& name() const { return name_; }  // below the mount's root
  const std::string& path() const { return path_; }  // absolute

  // Makes the directory sub ("a", "a/b") below the test's cgroup and returns
  // its absolute path; it is removed with the rest.
  std::string make(const std::string& sub);
  // Removes the directory sub made before; a gtest failure when it cannot.
  void remove(const std::string& sub);
  // Moves pid, which must be a child of this process, into sub ("" for the
  // test's cgroup itself).
  void move_in(pid_t pid, const std::string& sub = "");
  // Moves one thread of this process's child into sub, a threaded directory.
  void move_thread_in(pid_t tid, const std::string& sub);
  // Writes text to file of sub; files of the test's own directories only.
  void write(const std::string& sub, const std::string& file, const std::string& text);
  std::string read(const std::string& sub, const std::string& file) const;
  // True once cgroup.events of sub has the line line ("frozen 1"), woken by
  // the file's POLLPRI; false when timeout_ms passed first.
  bool wait_event(const std::string& sub, const std::string& line, int timeout_ms) const;

  // True for the test's cgroup and the directories made below it.
  bool owns(dev_t device, ino_t inode) const;

 private:
  struct directory {
    std::string sub;
    dev_t device;
    ino_t inode;
  };
  std::string at(const std::string& sub) const;  // absolute path of a made directory
  void empty();

  std::string mount_point_, name_, path_;
  std::vector<directory> made_;  // in the order made; the test's cgroup first
};

}  // namespace sigpost_test

#define SIGPOST_REQUIRE_CGROUP()                                                   \
  do {                                                                             \
    const std::string cgroup_missing = ::sigpost_test::test_cgroup::unavailable(); \
    if (!cgroup_missing.empty())                                                   \
      GTEST_SKIP() << cgroup_missing;                                              \
  } while (false)
