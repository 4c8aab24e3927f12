// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/child.h"
#include "support/harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace sigpost_test {

namespace {

void complain(const char* what) {
  std::fprintf(stderr, "in_pid_namespace: %s: %s\n", what, std::strerror(errno));
}

// PID 1 of the new namespace.
int run_as_init(const std::function<std::string()>& body, int result_fd) {
  // Out of the test's process group and session: a signal to group 0 sent in
  // here must not reach the test runner outside.
  if (::setsid() < 0) {
    complain("setsid");
    return 1;
  }
  // Private first, so mounting /proc anew stays inside this mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    complain("making mounts private");
    return 1;
  }
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    complain("mounting /proc");
    return 1;
  }
  std::string result;
  try {
    result = body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "in_pid_namespace: body threw: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "in_pid_namespace: body threw\n");
    return 1;
  }
  write_all(result_fd, result.data(), result.size());
  return 0;
}

// unshare(CLONE_NEWPID) puts only later children in the new namespace, so this
// helper stays outside and the init it forks runs the body. The helper enforces
// the timeout: SIGKILL to the init takes the whole namespace down.
int run_helper(const std::function<std::string()>& body, int result_fd, int timeout_ms) {
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
    complain("unshare");
    return 1;
  }
  const pid_t init = ::fork();
  if (init < 0)
    return 1;
  if (init == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);  // the namespace dies with the helper
    ::_exit(run_as_init(body, result_fd));
  }
  auto status = wait_child(init, timeout_ms);
  if (!status) {
    std::fprintf(stderr, "in_pid_namespace: body overran %d ms\n", timeout_ms);
    ::kill(init, SIGKILL);
    wait_child(init, 5000);
    return 1;
  }
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? 0 : 1;
}

}  // namespace

std::optional<std::string> in_pid_namespace(const std::function<std::string()>& body, int timeout_ms) {
  pipe_fds result = make_pipe();
  const pid_t helper = ::fork();
  if (helper < 0)
    return std::nullopt;
  if (helper == 0) {
    result.read.reset();
    ::_exit(run_helper(body, result.write.get(), timeout_ms));
  }
  child_guard guard(helper);
  result.write.reset();

  // Read while the body runs: a big result must not block its writer.
  std::string data;
  const auto deadline = after_ms(timeout_ms + 6000);
  for (;;) {
    if (clock_type::now() >= deadline)
      return std::nullopt;
    pollfd fd{result.read.get(), POLLIN, 0};
    if (::poll(&fd, 1, ms_until(deadline)) <= 0)
      continue;
    char buffer[65536];
    ssize_t n = ::read(result.read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  const auto status = wait_child(helper, 6000);
  if (!status)
    return std::nullopt;
  guard.pid = -1;
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return std::nullopt;
  return data;
}

bool namespaces_available() {
  static const bool available = [] {
    if (::geteuid() != 0)
      return false;
    const auto seen = in_pid_namespace([] { return std::to_string(::getpid()); }, 10000);
    return seen && *seen == "1";
  }();
  return available;
}

}  // namespace sigpost_test
