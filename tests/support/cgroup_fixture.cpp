// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/cgroup_fixture.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/harness.h"

namespace sigpost_test {

namespace {

// Gives a test a cgroup of its own to fill with directories and child processes, and takes it down
// again afterwards. The list made_ ties the methods together: a directory enters it once mkdir and
// stat have both worked, and writing, removal, ownership checks and teardown go by it. Teardown
// first thaws and kills through empty(), then removes directories newest first, because the kernel
// refuses to remove a cgroup that has live members or child cgroups. Misuse and failed system
// calls are mostly reported as gtest failures rather than thrown.
constexpr int k_empty_timeout_ms = 10000;
// With the pause below, 200 tries of 5 ms each wait about one second in all.
constexpr int k_rmdir_attempts = 200;
constexpr auto k_rmdir_pause = std::chrono::milliseconds(5);

// The mount point of the first cgroup2 mount, read here on its own rather
// than by the code the tests check; empty when there is none.
std::string first_cgroup2_mount() {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    // The number of optional fields before " - " varies, so the file system type is found from
    // this separator. The blank in "cgroup2 " makes the type match as a whole word.
    const std::size_t separator = line.find(" - ");
    if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0)
      continue;
    std::istringstream fields(line.substr(0, separator));
    std::string field, point;
    // The fifth field is the mount point; it is returned as mountinfo writes it, escapes included.
    for (int i = 0; i < 5 && fields >> field; ++i)
      point = field;
    return point;
  }
  return {};
}

// A file that cannot be opened reads as an empty text, which is how the callers see a process that
// is gone.
std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The parent's number from a stat file: the fourth field, after the last ")".
pid_t parent_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in the parentheses may itself contain blanks and ")", so the search runs from
  // the end: "12 (a) b) S 7 ..." gives state S and parent 7.
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos)
    return -1;
  char state = 0;
  int parent = -1;
  return std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent) == 2 ? parent : -1;
}

// A thread has no parent entry of its own to go by here, so its process is looked up first. For a
// thread that is gone the result is -1, for which parent_of() finds no stat file and gives -1 too,
// so the check in move_thread_in() refuses it.
pid_t thread_group_of(pid_t tid) {
  std::istringstream status(read_file("/proc/" + std::to_string(tid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Tgid:", 0) == 0)
      return static_cast<pid_t>(std::stoi(line.substr(5)));
  }
  return -1;
}

bool rmdir_retrying(const std::string& path) {
  // The kernel may take a few milliseconds to let go of a cgroup whose last
  // process just ended.
  for (int attempt = 0; attempt < k_rmdir_attempts; ++attempt) {
    // A directory that is already gone counts as removed.
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT)
      return true;
    // Only EBUSY can pass with time; any other error ends the tries at once, with errno left for
    // the caller's message.
    if (errno != EBUSY)
      return false;
    std::this_thread::sleep_for(k_rmdir_pause);
  }
  return false;
}

// An empty result means a test cgroup can be made. The last step makes a real directory, since
// cgroup.freeze and cgroup.kill exist only in cgroups below the root and cannot be looked for at
// the mount point itself.
std::string probe() {
  if (::geteuid() != 0)
    return "needs a writable cgroup2 mount: only root may make a cgroup here";
  const std::string point = first_cgroup2_mount();
  if (point.empty())
    return "needs a writable cgroup2 mount: no cgroup2 file system is mounted";
  struct statvfs filesystem {};
  if (::statvfs(point.c_str(), &filesystem) != 0 || (filesystem.f_flag & ST_RDONLY) != 0)
    return "needs a writable cgroup2 mount: " + point + " is read-only";
  const std::string trial = point + "/" + unique_name("sigpost");
  if (::mkdir(trial.c_str(), 0755) != 0)
    return "needs a writable cgroup2 mount: mkdir " + trial + ": " + std::strerror(errno);
  const bool complete = ::access((trial + "/cgroup.freeze").c_str(), F_OK) == 0 &&
                        ::access((trial + "/cgroup.kill").c_str(), F_OK) == 0;
  rmdir_retrying(trial);
  return complete ? "" : "needs a writable cgroup2 mount with cgroup.freeze and cgroup.kill";
}

}  // namespace

std::string test_cgroup::unavailable() {
  // Probed once per process; later tests get the same answer without making another trial
  // directory.
  static const std::string reason = probe();
  return reason;
}

test_cgroup::test_cgroup() : mount_point_(first_cgroup2_mount()), name_(unique_name("sigpost")) {
  path_ = mount_point_ + "/" + name_;
  struct stat status {};
  // On failure made_ stays empty, so the destructor returns at once and write() refuses every
  // directory.
  if (mount_point_.empty() || ::mkdir(path_.c_str(), 0755) != 0 || ::stat(path_.c_str(), &status) != 0) {
    ADD_FAILURE() << "cannot make the test's cgroup " << path_ << ": " << std::strerror(errno);
    return;
  }
  // The empty name stands for the test's cgroup itself, as at("") gives path_.
  made_.push_back({"", status.st_dev, status.st_ino});
}

test_cgroup::~test_cgroup() {
  if (made_.empty())
    return;
  empty();
  // Newest first, so that "a/b", which can only be made after "a", is removed before it.
  for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
    const std::string path = at(made->sub);
    EXPECT_TRUE(rmdir_retrying(path)) << "cannot remove " << path << ": " << std::strerror(errno);
  }
}

// With a slash put on both sides, one search finds ".." at the start, in the middle or at the end:
// "a/.." becomes "/a/../" and is refused, while "a..b" passes.
std::string test_cgroup::at(const std::string& sub) const {
  // Only names below the test's cgroup: no way up, no way from the root.
  const bool below =
      sub.empty() || (sub.front() != '/' && ("/" + sub + "/").find("/../") == std::string::npos);
  if (!below) {
    ADD_FAILURE() << "not below the test's cgroup: " << sub;
    return path_ + "/nonexistent";
  }
  return sub.empty() ? path_ : path_ + "/" + sub;
}

// Makes one level only, so "a" must exist before "a/b". After a failure the path is still
// returned, but it is not recorded.
std::string test_cgroup::make(const std::string& sub) {
  const std::string path = at(sub);
  struct stat status {};
  if (::mkdir(path.c_str(), 0755) != 0 || ::stat(path.c_str(), &status) != 0) {
    ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
    return path;
  }
  made_.push_back({sub, status.st_dev, status.st_ino});
  return path;
}

void test_cgroup::remove(const std::string& sub) {
  for (auto made = made_.begin(); made != made_.end(); ++made) {
    // The empty name is turned away here, which leaves the test's cgroup itself to the destructor.
    if (made->sub == sub && !sub.empty()) {
      EXPECT_TRUE(rmdir_retrying(at(sub))) << "rmdir " << at(sub) << ": " << std::strerror(errno);
      made_.erase(made);
      return;
    }
  }
  ADD_FAILURE() << "not made by the test: " << sub;
}

void test_cgroup::move_in(pid_t pid, const std::string& sub) {
  // A child not yet waited for keeps its number, so the number cannot pass to another process
  // between this check and the write.
  if (parent_of(pid) != ::getpid()) {
    ADD_FAILURE() << "process " << pid << " is not a child of the test";
    return;
  }
  write(sub, "cgroup.procs", std::to_string(pid));
}

void test_cgroup::move_thread_in(pid_t tid, const std::string& sub) {
  if (parent_of(thread_group_of(tid)) != ::getpid()) {
    ADD_FAILURE() << "thread " << tid << " is not of a child of the test";
    return;
  }
  write(sub, "cgroup.threads", std::to_string(tid));
}

void test_cgroup::write(const std::string& sub, const std::string& file, const std::string& text) {
  bool own = false;
  for (const directory& made : made_)
    own = own || made.sub == sub;
  // sub must equal a recorded name exactly, and file may not contain a slash, so the path cannot
  // lead out of a recorded directory.
  if (!own || file.find('/') != std::string::npos) {
    ADD_FAILURE() << "not a file of the test's cgroup: " << sub << " " << file;
    return;
  }
  const std::string path = at(sub) + "/" + file;
  const unique_fd fd{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
  // The text goes out in a single write, as a control file takes each write as one request; a
  // short count is a failure.
  if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    ADD_FAILURE() << "write " << text << " to " << path << ": " << std::strerror(errno);
}

std::string test_cgroup::read(const std::string& sub, const std::string& file) const {
  return read_file(at(sub) + "/" + file);
}

bool test_cgroup::wait_event(const std::string& sub, const std::string& line, int timeout_ms) const {
  const unique_fd events{::open((at(sub) + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC)};
  if (!events)
    return false;
  const auto deadline = after_ms(timeout_ms);
  for (;;) {
    // Read again on every wake: a wake may come without the change.
    char text[256];
    const ssize_t got = ::pread(events.get(), text, sizeof text - 1, 0);
    if (got < 0)
      return false;
    // Line breaks around both sides make the match cover a whole line, the first one included:
    // "frozen 1" does not match inside "frozen 10".
    if (("\n" + std::string(text, static_cast<std::size_t>(got))).find("\n" + line + "\n") != std::string::npos)
      return true;
    // The descriptor stays open between rounds because the kernel reports changes since its last
    // read; a change that comes between the read and the poll still wakes it.
    pollfd change{events.get(), POLLPRI, 0};
    // A poll that times out returns 0, so the file is read once more before the deadline ends the
    // loop.
    if (ms_until(deadline) == 0 || ::poll(&change, 1, ms_until(deadline)) < 0)
      return false;
  }
}

bool test_cgroup::owns(dev_t device, ino_t inode) const {
  for (const directory& made : made_) {
    if (made.device == device && made.inode == inode)
      return true;
  }
  return false;
}

void test_cgroup::empty() {
  for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
    const unique_fd fd{::open((at(made->sub) + "/cgroup.freeze").c_str(), O_WRONLY | O_CLOEXEC)};
    if (fd)
      (void)!::write(fd.get(), "0", 1);
  }
  const unique_fd events{::open((path_ + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC)};
  if (!events)
    return;
  const auto deadline = after_ms(k_empty_timeout_ms);
  bool killed = false;
  for (;;) {
    char text[256];
    const ssize_t got = ::pread(events.get(), text, sizeof text - 1, 0);
    if (got < 0)
      return;
    text[got] = '\0';
    // "populated" counts the cgroups below as well, so the top file answers for every directory
    // made.
    if (std::strstr(text, "populated 0") != nullptr)
      return;
    if (!killed) {
      // Only what the test moved in, and what that forked, is in here.
      const unique_fd kill_file{::open((path_ + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC)};
      // Tried again on the next round if the write failed, and left alone once it has worked. The
      // kill reaches the cgroups below too.
      killed = kill_file && ::write(kill_file.get(), "1", 1) == 1;
    }
    pollfd change{events.get(), POLLPRI, 0};
    if (ms_until(deadline) == 0 || ::poll(&change, 1, ms_until(deadline)) < 0) {
      ADD_FAILURE() << "the test's cgroup " << path_ << " did not empty";
      return;
    }
  }
}

}  // namespace sigpost_test
