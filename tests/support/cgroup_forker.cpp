// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/cgroup_forker.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child.h"

namespace sigpost_test {

namespace {

void sleep_until(clock_type::time_point end) {
  for (int left; (left = ms_until(end)) > 0;) {
    const timespec pause{left / 1000, (left % 1000) * 1'000'000L};
    ::nanosleep(&pause, nullptr);
  }
}

[[noreturn]] void run_forker(int go, int reports) {
  reset_signals_for_exec(false);
  ::signal(SIGTERM, SIG_IGN);
  // Its children share its group, by which the destructor tells them from
  // the test's other children once they are the test's.
  ::setpgid(0, 0);
  char byte = 0;
  if (::read(go, &byte, 1) != 1)
    ::_exit(0);
  const auto end = after_ms(forker::k_lifetime_ms);
  for (std::size_t made = 0; made < forker::k_most && ms_until(end) > 0; ++made) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(reports);
      sleep_until(end);
      ::_exit(0);
    }
    if (child > 0)
      write_all(reports, reinterpret_cast<const char*>(&child), sizeof child);
    const timespec pause{0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
  sleep_until(end);
  ::_exit(0);
}

// The group of a process, from its stat file: the fifth field, the second after the last ")".
pid_t group_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(file, stat);
  const std::size_t end = stat.rfind(')');
  char state = 0;
  int parent = 0, group = -1;
  if (end == std::string::npos ||
      std::sscanf(stat.c_str() + end + 1, " %c %d %d", &state, &parent, &group) != 3)
    return -1;
  return group;
}

// This process's children, of every thread.
std::vector<pid_t> children_of_self() {
  std::vector<pid_t> children;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;)
      children.push_back(child);
  }
  return children;
}

}  // namespace

forker::forker() {
  ::prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    ADD_FAILURE() << "cannot become a child subreaper";
  pipe_fds go = make_pipe();
  pipe_fds reports = make_pipe();
  pid_ = ::fork();
  if (pid_ < 0)
    throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) {
    go.write.reset();
    reports.read.reset();
    run_forker(go.read.get(), reports.write.get());
  }
  ::setpgid(pid_, pid_);  // from both sides, so that it holds whichever runs first
  go_ = std::move(go.write);
  reports_ = std::move(reports.read);
  ::fcntl(reports_.get(), F_SETFL, ::fcntl(reports_.get(), F_GETFL) | O_NONBLOCK);
}

forker::~forker() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);  // not yet reaped, so it is still the forker
    status_ = wait_child(pid_, 5000);
  }
  if (status_) {
    // Reaped: every child it left has been handed to this process, the
    // subreaper, and stays unreaped until here.
    for (const pid_t child : children_of_self()) {
      if (group_of(child) != pid_)
        continue;
      ::kill(child, SIGKILL);
      if (!wait_child(child, 5000))
        ADD_FAILURE() << "a child of the forker did not end: " << child;
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_);
}

bool forker::start(std::size_t count, int timeout_ms) {
  write_all(go_.get(), "g", 1);
  const auto deadline = after_ms(timeout_ms);
  while (forked() < count) {
    pollfd report{reports_.get(), POLLIN, 0};
    if (ms_until(deadline) == 0 || ::poll(&report, 1, ms_until(deadline)) < 0 ||
        (report.revents & (POLLIN | POLLHUP)) == POLLHUP)  // it ended
      return false;
  }
  return true;
}

std::size_t forker::forked() {
  char buffer[4096];
  for (ssize_t got; (got = ::read(reports_.get(), buffer, sizeof buffer)) > 0;)
    reported_bytes_ += static_cast<std::size_t>(got);
  return reported_bytes_ / sizeof(pid_t);
}

std::optional<int> forker::wait_exit(int timeout_ms) {
  if (!status_ && pid_ > 0)
    status_ = wait_child(pid_, timeout_ms);
  return status_;
}

}  // namespace sigpost_test
