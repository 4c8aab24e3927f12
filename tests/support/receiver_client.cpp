// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/child.h"
#include "support/harness.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>

namespace sigpost_test {

receiver::receiver(pid_t pid, unique_fd out) : pid_(pid), out_(std::move(out)) {}

receiver::receiver(receiver&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      partial_(std::move(other.partial_)),
      ready_(other.ready_),
      received_(std::move(other.received_)),
      status_(other.status_) {}

receiver& receiver::operator=(receiver&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::move(other.out_);
    partial_ = std::move(other.partial_);
    ready_ = other.ready_;
    received_ = std::move(other.received_);
    status_ = other.status_;
  }
  return *this;
}

receiver::~receiver() {
  kill_and_reap();
}

void receiver::kill_and_reap() {
  // An unreaped child keeps its number, so this cannot hit another process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    status_ = wait_child(pid_, 5000);
  }
  pid_ = -1;
}

bool receiver::read_lines(int timeout_ms) {
  if (!out_)
    return false;
  pollfd fd{out_.get(), POLLIN, 0};
  if (::poll(&fd, 1, timeout_ms) <= 0)
    return true;
  char buffer[4096];
  ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN))
    return true;
  if (n <= 0) {
    out_.reset();
    return false;
  }
  partial_.append(buffer, static_cast<std::size_t>(n));
  for (std::size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1)) {
    const std::string line = partial_.substr(0, end);
    if (!ready_) {
      ready_ = line == "ready";
      continue;
    }
    received_signal got;
    long long ns = 0;
    if (std::sscanf(line.c_str(), "%d %d %d %d %lld", &got.signo, &got.code, &got.value, &got.sender, &ns) !=
        5)
      throw std::runtime_error("receiver wrote an odd line: " + line);
    got.at = clock_type::time_point(std::chrono::nanoseconds(ns));
    received_.push_back(got);
  }
  return true;
}

std::vector<received_signal> receiver::wait_for(std::size_t count, int timeout_ms) {
  const auto deadline = after_ms(timeout_ms);
  while (received_.size() < count && clock_type::now() < deadline && read_lines(ms_until(deadline))) {
  }
  return received_;
}

std::vector<received_signal> receiver::received_so_far(int settle_ms) {
  const auto deadline = after_ms(settle_ms);
  while (clock_type::now() < deadline && read_lines(ms_until(deadline))) {
  }
  return received_;
}

std::optional<int> receiver::wait_exit(int timeout_ms) {
  if (!status_ && pid_ > 0)
    status_ = wait_child(pid_, timeout_ms);
  if (status_) {
    const auto deadline = after_ms(1000);
    while (clock_type::now() < deadline && read_lines(ms_until(deadline))) {
    }
  }
  return status_;
}

receiver start_receiver_at(const std::string& program, const receiver_options& options) {
  std::vector<std::string> argv{options.argv0.empty() ? "sigpost_receiver" : options.argv0, "--lifetime-ms",
                                std::to_string(options.lifetime_ms)};
  if (!options.name.empty())
    argv.insert(argv.end(), {"--name", options.name});
  if (options.exit_on_first)
    argv.push_back("--exit-on-first");
  for (const int signo : options.catches)
    argv.insert(argv.end(), {"--catch", std::to_string(signo)});
  // Another user may not be able to reach the build tree.
  const exec_args exec(options.change_uid ? reachable_copy(program) : program, argv, {"LC_ALL=C"});
  unique_fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  pipe_fds out = make_pipe();

  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(null_in.get(), 0);
    ::dup2(out.write.get(), 1);
    reset_signals_for_exec(false);
    if (options.change_uid &&
        (::setgroups(0, nullptr) != 0 || ::setgid(options.uid) != 0 || ::setuid(options.uid) != 0)) {
      std::perror("sigpost_receiver: changing uid");
      ::_exit(126);
    }
    exec.exec();
  }
  receiver started(pid, std::move(out.read));
  out.write.reset();
  const auto deadline = after_ms(5000);
  while (!started.ready_ && clock_type::now() < deadline && started.read_lines(ms_until(deadline))) {
  }
  if (!started.ready_)
    throw std::runtime_error("receiver " + program + " did not get ready");
  return started;
}

std::string unique_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  const std::string suffix = std::to_string(::getpid()) + "x" + std::to_string(counter++);
  const std::size_t keep = suffix.size() < 15 ? 15 - suffix.size() : 0;
  return std::string(prefix.substr(0, keep)) + suffix.substr(0, 15);
}

}  // namespace sigpost_test
