// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/child.h"
#include "support/harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fcntl.h>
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
int run_as_init(const std::function<std::string()>& body, int result_fd, proc_view proc) {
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
  if (proc == proc_view::own && ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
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

bool write_file(const char* path, const std::string& text) {
  const unique_fd fd(::open(path, O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// An ordinary user may make PID and mount namespaces inside a user namespace
// of its own, where it is user and group 0. Its own ids are the only ones it
// may map, and a gid map needs setgroups denied first.
bool enter_user_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) {
    complain("unshare(CLONE_NEWUSER)");
    return false;
  }
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    complain("mapping the user namespace");
    return false;
  }
  return true;
}

// unshare(CLONE_NEWPID) puts only later children in the new namespace, so this
// helper stays outside and the init it forks runs the body. The helper enforces
// the timeout: SIGKILL to the init takes the whole namespace down.
int run_helper(const std::function<std::string()>& body, int result_fd, int timeout_ms, proc_view proc) {
  // Real root keeps its real identity, so bodies can still make processes of
  // other users.
  if (::geteuid() != 0 && !enter_user_namespace())
    return 1;
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
    complain("unshare");
    return 1;
  }
  const pid_t init = ::fork();
  if (init < 0)
    return 1;
  if (init == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);  // the namespace dies with the helper
    ::_exit(run_as_init(body, result_fd, proc));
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

std::optional<std::string> in_pid_namespace(const std::function<std::string()>& body, int timeout_ms,
                                            proc_view proc) {
  pipe_fds result = make_pipe();
  const pid_t helper = ::fork();
  if (helper < 0)
    return std::nullopt;
  if (helper == 0) {
    result.read.reset();
    ::_exit(run_helper(body, result.write.get(), timeout_ms, proc));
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

std::string namespaces_missing() {
  static const std::string missing = []() -> std::string {
    if (::geteuid() != 0) {
      // Asked apart, so the reason can name it.
      const pid_t probe = ::fork();
      if (probe < 0)
        return "needs PID namespaces (fork failed)";
      if (probe == 0)
        ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
      const auto status = wait_child(probe, 5000);
      if (!status) {
        ::kill(probe, SIGKILL);
        wait_child(probe, 5000);
        return "needs PID namespaces (probing for user namespaces timed out)";
      }
      if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return "needs PID namespaces (unprivileged user namespaces are disabled)";
    }
    const auto seen = in_pid_namespace([] { return std::to_string(::getpid()); }, 10000);
    if (!seen || *seen != "1")
      return ::geteuid() == 0 ? "needs PID namespaces (a probe namespace failed as root)"
                              : "needs PID namespaces (a probe namespace failed in a user namespace)";
    return "";
  }();
  return missing;
}

bool namespaces_available() {
  return namespaces_missing().empty();
}

}  // namespace sigpost_test
