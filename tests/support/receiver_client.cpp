// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/child.h"
#include "support/harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/random.h>

namespace sigpost_test {

namespace {

// The datum of received_so_far's marker, which comes from this process.
constexpr int k_marker_value = 0x5e77ed;

// All four fields must match, so a SIGRTMAX that a test sends with another value is still recorded
// as an ordinary signal.
bool is_marker(const received_signal& got) {
  return got.signo == SIGRTMAX && got.code == SI_QUEUE && got.value == k_marker_value &&
         got.sender == ::getpid();
}

}  // namespace

receiver::receiver(pid_t pid, unique_fd out) : pid_(pid), out_(std::move(out)) {}

// The source is left with pid -1, so its destructor kills nothing.
receiver::receiver(receiver&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      partial_(std::move(other.partial_)),
      ready_(other.ready_),
      received_(std::move(other.received_)),
      markers_(other.markers_),
      status_(other.status_) {}

receiver& receiver::operator=(receiver&& other) noexcept {
  // Without this check, self-assignment would kill the receiver it is meant to keep.
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::move(other.out_);
    partial_ = std::move(other.partial_);
    ready_ = other.ready_;
    received_ = std::move(other.received_);
    markers_ = other.markers_;
    status_ = other.status_;
  }
  return *this;
}

receiver::~receiver() {
  kill_and_reap();
}

// A stored status means the child is already reaped, so its number may belong to someone else and
// is left alone.
void receiver::kill_and_reap() {
  // An unreaped child keeps its number, so this cannot hit another process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    status_ = wait_child(pid_, 5000);
  }
  pid_ = -1;
}

// Does at most one read. False means the output has ended; true covers a timeout too, so callers
// loop with their own deadline.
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
  // A read may end mid-line. "ready\n10 0 0 77 5\n12" sets ready_, records signal 10 from sender
  // 77, and leaves "12" in partial_ for the next read.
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
    if (is_marker(got)) {
      ++markers_;
    } else {
      received_.push_back(got);
    }
  }
  return true;
}

// Returns everything recorded since the start, which may be fewer than count after a timeout or
// more than count, so callers must check the size.
std::vector<received_signal> receiver::wait_for(std::size_t count, int timeout_ms) {
  const auto deadline = after_ms(timeout_ms);
  while (received_.size() < count && clock_type::now() < deadline && read_lines(ms_until(deadline))) {
  }
  return received_;
}

// Sends a marker signal and reads until it comes back. Linux hands out pending signals lowest
// number first, so SIGRTMAX is taken after those already waiting, and its line proves that theirs
// have been read.
std::vector<received_signal> receiver::received_so_far(int timeout_ms) {
  const auto deadline = after_ms(timeout_ms);
  sigval marker{};
  marker.sival_int = k_marker_value;
  if (status_ || pid_ <= 0 || ::sigqueue(pid_, SIGRTMAX, marker) != 0) {
    // Reaped or gone: what it wrote before its end is all there is.
    while (clock_type::now() < deadline && read_lines(ms_until(deadline))) {
    }
    return received_;
  }
  // A counter rather than a flag, so that each call waits for a new marker.
  const unsigned before = markers_;
  while (markers_ == before && clock_type::now() < deadline && read_lines(ms_until(deadline))) {
  }
  if (markers_ == before)
    throw std::runtime_error("receiver " + std::to_string(pid_) + " did not take the marker signal in time");
  return received_;
}

// Sends no marker and never waits, so signals the receiver has yet to take or write are not
// included.
std::vector<received_signal> receiver::read_so_far() {
  for (;;) {
    pollfd fd{out_.get(), POLLIN, 0};
    if (!out_ || ::poll(&fd, 1, 0) != 1 || !read_lines(0))
      return received_;
  }
}

// The status is kept, so later calls return it again. Once the child has ended, up to a second
// goes to reading the lines it left in the pipe.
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

// Returns once the receiver has printed "ready", by which time its signals are blocked, so a
// signal sent right afterwards is queued and recorded instead of killing it.
receiver start_receiver_at(const std::string& program, const receiver_options& options) {
  std::vector<std::string> argv{options.argv0.empty() ? "sigpost_receiver" : options.argv0, "--lifetime-ms",
                                std::to_string(options.lifetime_ms)};
  if (!options.name.empty())
    argv.insert(argv.end(), {"--name", options.name});
  if (options.exit_on_first)
    argv.push_back("--exit-on-first");
  if (!options.rename_on_first.empty())
    argv.insert(argv.end(), {"--rename-on-first", options.rename_on_first});
  if (options.exec_on_first)
    argv.push_back("--exec-on-first");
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
    if (options.own_group)
      ::setpgid(0, 0);
    // Groups go first, because setuid gives up the right to change them.
    if (options.change_uid &&
        (::setgroups(0, nullptr) != 0 || ::setgid(options.uid) != 0 || ::setuid(options.uid) != 0)) {
      std::perror("sigpost_receiver: changing uid");
      ::_exit(126);
    }
    exec.exec();
  }
  if (options.own_group)
    ::setpgid(pid, pid);  // from both sides, so that it holds whichever runs first
  // Owns the child from here, so the throw below also kills and reaps it.
  receiver started(pid, std::move(out.read));
  // With the parent's write end closed, a receiver that dies early shows as end of file and ends
  // the wait before the 10 seconds are up.
  out.write.reset();
  const auto deadline = after_ms(10000);
  while (!started.ready_ && clock_type::now() < deadline && started.read_lines(ms_until(deadline))) {
  }
  if (!started.ready_)
    throw std::runtime_error("receiver " + program + " did not get ready");
  return started;
}

// Linux command names hold 15 characters, so 7 of the prefix plus 8 random ones just fit:
// "receiver" becomes "receive" and 8 more. A longer name would be cut and no longer match.
std::string unique_name(std::string_view prefix) {
  static constexpr char k_alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    throw std::runtime_error("getrandom failed");
  std::string name(prefix.substr(0, 7));
  for (const unsigned char byte : bytes)
    name += k_alphabet[byte % (sizeof k_alphabet - 1)];
  return name;
}

std::string not_found(std::string_view name, std::string_view program) {
  return std::string(program) + ": cannot find process \"" + std::string(name) + "\"\n";
}

// Keeps the order of arrival and any repeats, so tests can compare whole sequences.
std::vector<int> signals_of(const std::vector<received_signal>& received) {
  std::vector<int> numbers;
  for (const received_signal& got : received) {
    numbers.push_back(got.signo);
  }
  return numbers;
}

}  // namespace sigpost_test
