// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/cgroup_run.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern "C" {  // this glibc's header leaves it out
#include <sys/pidfd.h>
}

#include "support/child.h"

namespace sigpost_test {

namespace {

// A cgroup2 mount of /proc/self/mountinfo: its mount point as the file
// writes it and as it is, and its root field.
struct cgroup2_line {
  // field is kept for comparing with mountinfo's own text, point for passing to system calls; they
  // differ only when the path holds an escaped character.
  std::string field, point, root;
};

std::string unescaped(std::string_view field) {
  // mountinfo writes space, tab, line break and backslash as \ooo.
  std::string out;
  // An escape is taken only when three more characters follow the backslash. "\040" gives 0 * 64 +
  // 4 * 8 + 0 = 32, a space; i then skips the three digits.
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<cgroup2_line> cgroup2_mounts() {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::vector<cgroup2_line> mounts;
  std::string line;
  while (std::getline(mountinfo, line)) {
    // The number of optional fields before " - " varies, so the file system type is found from the
    // separator, not by counting. The space in "cgroup2 " makes the whole type match.
    const std::size_t separator = line.find(" - ");
    if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0)
      continue;
    std::istringstream fields(line.substr(0, separator));
    std::string id, parent, device, root, point;
    // Splitting at white space is sound here because a space inside a path is still escaped; point
    // is unescaped only afterwards.
    if (fields >> id >> parent >> device >> root >> point)
      mounts.push_back({point, unescaped(point), root});
  }
  return mounts;
}

// What the child does, made before the fork.
struct plan {
  std::string procs;                // the test's cgroup.procs, by its path outside
  std::vector<std::string> mounts;  // every cgroup2 mount point, in mountinfo's order
  std::string point;                // where cgroup2 is mounted again
  std::string point_field;          // point as mountinfo writes it
  std::string inside_procs;         // cgroup.procs of how.inside, through the new mount; empty for none
  std::string own_line;             // the 0:: line of /proc/self/cgroup then
  bool remount = true;
};

// In the child: nothing but system calls from here on.

[[noreturn]] void give_up(const char* what) {
  // Taken before the first write, which could change errno. Callers that found a wrong state
  // rather than a failed call set errno themselves first.
  const char* reason = std::strerror(errno);
  write_all(2, "confine: ", 9);
  write_all(2, what, std::strlen(what));
  write_all(2, ": ", 2);
  write_all(2, reason, std::strlen(reason));
  write_all(2, "\n", 1);
  ::_exit(125);
}

// Hands over the text in one write, since a cgroup file takes each write as a whole request; a
// short write counts as failure.
bool write_text(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const std::size_t size = std::strlen(text);
  const bool written = ::write(fd, text, size) == static_cast<ssize_t>(size);
  ::close(fd);
  return written;
}

// The whole file into buffer, or an empty view.
std::string_view read_text(const char* path, char* buffer, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  std::size_t used = 0;
  // Reads on until end of file, as a proc file may come in several pieces. An error other than
  // EINTR drops what was read, so a partial file is never checked as if it were whole.
  for (ssize_t got; used < size && (got = ::read(fd, buffer + used, size - used)) != 0;) {
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      used = 0;
      break;
    }
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return used < size ? std::string_view(buffer, used) : std::string_view();  // a full buffer may be cut short
}

// The index'th field (from 0) of a mountinfo line, fields split at spaces.
std::string_view field_of(std::string_view line, int index) {
  // Counts from 0: in "36 35 0:30 / /mnt rw", index 3 gives "/" and index 4 gives "/mnt". Too few
  // fields give an empty view.
  for (int i = 0; i < index; ++i) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos)
      return {};
    line.remove_prefix(space + 1);
  }
  return line.substr(0, line.find(' '));
}

// The child's view holds: its own cgroup, and no cgroup2 mount but the one made
// here, whose root is the test's cgroup.
void check_view(const plan& p) {
  // Static, so that the child needs neither the heap nor a megabyte of stack. Both reads share it:
  // the views into the first file are void once the second is read.
  static char buffer[1 << 20];
  std::string_view cgroup = read_text("/proc/self/cgroup", buffer, sizeof buffer);
  bool own_found = false;
  while (!cgroup.empty()) {
    const std::string_view line = cgroup.substr(0, cgroup.find('\n'));
    own_found = own_found || line == p.own_line;
    // A last line without a newline has no character after it to drop, hence the minimum.
    cgroup.remove_prefix(std::min(cgroup.size(), line.size() + 1));
  }
  if (!own_found) {
    errno = EPERM;
    give_up("/proc/self/cgroup does not show the test's cgroup as the root");
  }
  // An empty result has to stop the child: with remount false, a file that could not be read would
  // otherwise pass as one without cgroup2 mounts.
  std::string_view mountinfo = read_text("/proc/self/mountinfo", buffer, sizeof buffer);
  if (mountinfo.empty())
    give_up("reading /proc/self/mountinfo");
  int seen = 0;
  while (!mountinfo.empty()) {
    const std::string_view line = mountinfo.substr(0, mountinfo.find('\n'));
    mountinfo.remove_prefix(std::min(mountinfo.size(), line.size() + 1));
    const std::size_t separator = line.find(" - ");
    if (separator == std::string_view::npos || line.substr(separator + 3, 8) != "cgroup2 ")
      continue;
    ++seen;
    // With remount false any cgroup2 mount is one too many. Otherwise root "/" shows that the
    // mount starts at the namespace's root, and the mount point is compared in its escaped form,
    // as the line holds it.
    if (!p.remount || field_of(line, 3) != "/" || field_of(line, 4) != p.point_field) {
      errno = EPERM;
      give_up("a cgroup2 mount other than the test's cgroup is in view");
    }
  }
  // The loop above rejects wrong mounts but not a missing one, nor the right one mounted twice.
  if (seen != (p.remount ? 1 : 0)) {
    errno = ENOENT;
    give_up("the test's cgroup is not mounted again");
  }
}

// The order of the steps matters: join the cgroup, take the namespaces, cut propagation, unmount,
// mount again, go down into the inner cgroup, then check. A step that fails ends the child through
// give_up, so returning means that the confinement holds.
void enter(const plan& p) {
  // A member of the test's cgroup first: the namespace is rooted where its
  // maker is.
  if (!write_text(p.procs.c_str(), "0"))
    give_up("moving into the test's cgroup");
  if (::unshare(CLONE_NEWCGROUP | CLONE_NEWNS) != 0)
    give_up("unshare");
  // The new mount namespace starts with the propagation of the old one; without this, the unmounts
  // below could reach the mounts outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    give_up("making mounts private");
  // Last listed first, so that a mount made on top of or below an earlier one goes before it.
  for (auto point = p.mounts.rbegin(); point != p.mounts.rend(); ++point) {
    // EINVAL: gone already with a mount above it.
    if (::umount2(point->c_str(), MNT_DETACH) != 0 && errno != EINVAL)
      give_up("unmounting cgroup2");
  }
  // Made from inside the new cgroup namespace, so its root directory is the test's cgroup. p.procs
  // is an outside path and is of no use from here on.
  if (p.remount &&
      ::mount("cgroup2", p.point.c_str(), "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    give_up("mounting cgroup2 again");
  // Only after unshare: moving earlier would root the namespace at the inner cgroup. The path
  // leads through the new mount, so it must exist by now.
  if (!p.inside_procs.empty() && !write_text(p.inside_procs.c_str(), "0"))
    give_up("moving into the cgroup to run in");
  check_view(p);
}

// Tries the namespace and mount steps of enter in a child that then exits, so the test process
// keeps its own view. Returns an empty string on success, else the reason to skip.
std::string probe() {
  std::string missing = test_cgroup::unavailable();
  if (!missing.empty())
    return missing;
  const std::vector<cgroup2_line> mounts = cgroup2_mounts();
  if (mounts.empty())
    return "needs a writable cgroup2 mount: none in /proc/self/mountinfo";
  const std::string point = mounts.front().point;
  pipe_fds reason = make_pipe();
  const pid_t child = ::fork();
  if (child < 0)
    return "needs a writable cgroup2 mount: fork failed";
  if (child == 0) {
    const char* step = "unshare";
    bool done = ::unshare(CLONE_NEWCGROUP | CLONE_NEWNS) == 0;
    // step is set just before each call, and && stops at the first failure, so step and errno both
    // belong to the call that failed.
    done = done && (step = "making mounts private",
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    done = done && (step = "unmounting it", ::umount2(point.c_str(), MNT_DETACH) == 0);
    done = done && (step = "mounting it again", ::mount("cgroup2", point.c_str(), "cgroup2",
                                                        MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0);
    if (!done) {
      const char* error = std::strerror(errno);
      write_all(reason.write.get(), step, std::strlen(step));
      write_all(reason.write.get(), ": ", 2);
      write_all(reason.write.get(), error, std::strlen(error));
    }
    ::_exit(done ? 0 : 1);
  }
  // With the parent's write end closed, the read below meets end of file instead of blocking when
  // the child wrote nothing.
  reason.write.reset();
  const std::optional<int> status = wait_child(child, 10000);
  if (!status) {
    ::kill(child, SIGKILL);
    // Reaps the killed probe, so that no zombie is left to the tests.
    wait_child(child, 5000);
    return "needs a writable cgroup2 mount that a cgroup namespace can mount again: the probe hung";
  }
  // One byte less is read than the array holds, so text stays terminated by a zero.
  char text[256] = {};
  (void)!::read(reason.read.get(), text, sizeof text - 1);
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return std::string("needs a writable cgroup2 mount that a cgroup namespace can mount again: ") + text;
  return "";
}

}  // namespace

std::string confinement_unavailable() {
  // Probed once per test process, on the first call; later calls get the same answer, a failure
  // included.
  static const std::string reason = probe();
  return reason;
}

// Does all allocation and path building in the test process, where a gtest failure is still seen.
// Such a failure does not stop here: the function is returned all the same, and check_view decides
// in the child.
std::function<void()> confine(const test_cgroup& own, const confinement& how) {
  plan p;
  p.procs = own.path() + "/cgroup.procs";
  const std::vector<cgroup2_line> mounts = cgroup2_mounts();
  for (const cgroup2_line& mount : mounts)
    p.mounts.push_back(mount.point);
  if (!mounts.empty()) {
    p.point = mounts.front().point;
    p.point_field = mounts.front().field;
  }
  if (p.point.empty() || p.point_field != own.mount_point())
    ADD_FAILURE() << "the first cgroup2 mount is not the test cgroup's: " << own.mount_point();
  // The slashes added on both sides let one search find ".." as a whole component anywhere: "..",
  // "a/.." and "a/../b" are refused, while "a..b" passes.
  if (!how.inside.empty()) {
    // As a directory of the test's own, below it and nowhere else.
    if (how.inside.front() == '/' || ("/" + how.inside + "/").find("/../") != std::string::npos)
      ADD_FAILURE() << "not below the test's cgroup: " << how.inside;
    else
      p.inside_procs = p.point + "/" + how.inside + "/cgroup.procs";
  }
  // The path as seen from the new namespace: "0::/" when inside is empty, "0::/a/b" for "a/b".
  p.own_line = "0::/" + how.inside;
  p.remount = how.remount;
  return [p = std::move(p)] { enter(p); };
}

run_options confined(const test_cgroup& own, run_options options, const confinement& how) {
  // confine runs now, while the lambda is made, and only its result is called after the fork. The
  // caller's in_child comes second because it may give up the rights that confining needs.
  options.in_child = [confined = confine(own, how), inner = std::move(options.in_child)] {
    confined();
    if (inner)
      inner();
  };
  return options;
}

background_run::background_run(const test_cgroup& own, runner run, run_options options,
                               const confinement& how) {
  // The child reports its number, then waits until the test holds a
  // descriptor for it: before that, its number alone does not name it safely.
  pipe_fds report = make_pipe();
  pipe_fds go = make_pipe();
  const int report_fd = report.write.get();
  const int go_read = go.read.get();
  const int go_write = go.write.get();
  // Confined first and wrapped afterwards, so the child reports and waits before it joins the
  // test's cgroup or takes any namespace.
  options = confined(own, std::move(options), how);
  // The child closes its copy of the write end; holding it, it could never see end of file on go
  // if the test went away. End of file lets it go on just as the byte does.
  options.in_child = [report_fd, go_read, go_write, then = std::move(options.in_child)] {
    ::close(go_write);
    const pid_t self = ::getpid();
    write_all(report_fd, reinterpret_cast<const char*>(&self), sizeof self);
    char byte = 0;
    while (::read(go_read, &byte, 1) < 0 && errno == EINTR) {
    }
    then();
  };
  thread_ = std::thread([this, run = std::move(run), options = std::move(options)] {
    // An exception leaving the thread would end the whole test process, so it becomes the result's
    // err text, with exit_code left at -1.
    try {
      result_ = run(options);
    } catch (const std::exception& e) {
      result_.err = std::string("the run failed: ") + e.what();
    }
  });
  // Waits at most 10 s for the report. The child is held in its read meanwhile, so the number
  // still names it when pidfd_open is called.
  pollfd reported{report.read.get(), POLLIN, 0};
  pid_t pid = -1;
  if (::poll(&reported, 1, 10000) == 1 &&
      ::read(report.read.get(), &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid) && pid > 0) {
    pid_ = pid;
    pidfd_ = pidfd_open(pid, 0);
  }
  if (pidfd_ < 0)
    ADD_FAILURE() << "the run's child was not seen before it execs";
  // Sent even when no descriptor was obtained, so that the child does not sit in its read until
  // the run times out.
  write_all(go.write.get(), "g", 1);
}

// Kills before joining, as the join would otherwise last until the program ends by itself. The
// descriptor is closed last because signal needs it.
background_run::~background_run() {
  if (thread_.joinable()) {
    signal(SIGKILL);
    thread_.join();
  }
  if (pidfd_ >= 0)
    ::close(pidfd_);
}

bool background_run::signal(int signo) const {
  return pidfd_ >= 0 && pidfd_send_signal(pidfd_, signo, nullptr, 0) == 0;
}

bool background_run::wait_stopped(int timeout_ms) const {
  if (pidfd_ < 0)
    return false;
  const auto deadline = after_ms(timeout_ms);
  for (;;) {
    // Zeroed for each try: with WNOHANG and nothing to report, si_pid stays 0, which is how "not
    // yet" is told from a stop or an end.
    siginfo_t info{};
    // WNOWAIT: the run's own wait still collects the end.
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0)
      return false;
    // WEXITED is among the states waited for, so a program that ended gives false at once instead
    // of using up the timeout.
    if (info.si_pid != 0)
      return info.si_code == CLD_STOPPED;
    if (ms_until(deadline) == 0)
      return false;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// The thread writes result_ without a lock; joining first is what makes reading it sound. A second
// call skips the join and returns the same result.
run_result background_run::finish() {
  if (thread_.joinable())
    thread_.join();
  return result_;
}

cgroup_file_watch::cgroup_file_watch(const test_cgroup& own, const std::vector<std::string>& files,
                                     std::uint32_t mask)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (!fd_) {
    ADD_FAILURE() << "inotify_init1: " << std::strerror(errno);
    return;
  }
  for (const std::string& file : files) {
    const std::string path = own.path() + "/" + file;
    // Events carry only the watch number, so it is stored with the file name for fill to look up.
    // A file that cannot be watched fails the test, but the others are still watched.
    const int watch = ::inotify_add_watch(fd_.get(), path.c_str(), mask);
    if (watch < 0)
      ADD_FAILURE() << "inotify_add_watch " << path << ": " << std::strerror(errno);
    else
      watches_.emplace_back(watch, file);
  }
}

bool cgroup_file_watch::fill(int timeout_ms, int ended) {
  pollfd ready[2] = {{fd_.get(), POLLIN, 0}, {ended, POLLIN, 0}};
  // Without an ended descriptor only the first entry is polled. When both are ready the events are
  // still read, so those queued before the run ended are not lost; ended alone gives false.
  if (!fd_ || ::poll(ready, ended >= 0 ? 2 : 1, timeout_ms) <= 0 || ready[0].revents == 0)
    return false;
  alignas(inotify_event) char buffer[4096];
  // The descriptor is non-blocking, so this empties the kernel's queue and stops when read fails
  // with EAGAIN.
  for (ssize_t got; (got = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Events vary in size: the fixed part plus len bytes of name. Stepping by the fixed size
      // alone would misread the next event after one with a name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      for (const auto& [watch, file] : watches_) {
        // Skips kinds of event that have no text here, such as IN_IGNORED when a watch goes away.
        if (watch != event->wd || (event->mask & (IN_MODIFY | IN_ACCESS)) == 0)
          continue;
        queued_.push_back(file + ((event->mask & IN_MODIFY) != 0 ? " written" : " read"));
      }
    }
  }
  return true;
}

std::optional<std::string> cgroup_file_watch::next(int timeout_ms, int ended) {
  const auto deadline = after_ms(timeout_ms);
  // fill may return true without queuing anything, so the queue is tested again each round. Once
  // the deadline has passed, the poll gets 0 ms and still picks up what is already there.
  while (queued_.empty() && fill(ms_until(deadline), ended)) {
  }
  if (queued_.empty())
    return std::nullopt;
  std::string first = std::move(queued_.front());
  queued_.erase(queued_.begin());
  return first;
}

std::vector<std::string> cgroup_file_watch::drain() {
  // Moves what the kernel holds behind what earlier calls left in queued_, without waiting; the
  // exchange then leaves the queue empty.
  fill(0);
  return std::exchange(queued_, {});
}

bool thawed_by_a_write(cgroup_file_watch& watch, const test_cgroup& own, const std::string& sub,
                       int timeout_ms, int ended) {
  // One deadline for the whole search, so unrelated events do not extend it. The events passed
  // over are taken from the watch and will not come from a later next.
  const auto deadline = after_ms(timeout_ms);
  const std::string written = sub + "/cgroup.freeze written";
  for (;;) {
    const std::optional<std::string> event = watch.next(ms_until(deadline), ended);
    if (!event)
      return false;
    // The event tells only that something was written, so the content decides: the write that
    // froze sub leaves "1\n" and the loop goes on.
    if (*event == written && own.read(sub, "cgroup.freeze") == "0\n")
      return true;
  }
}

}  // namespace sigpost_test
