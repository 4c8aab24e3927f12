// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/child.h"
#include "support/harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>

namespace sigpost_test {

namespace {

// Starts programs under test with chosen standard streams, feeds their input, collects their
// output and reports how they ended; small helpers for pipes, waiting, signals and user identity
// support this. A run prepares its argument arrays and descriptors before the fork. The child then
// redirects its streams, resets its signals, runs the caller's hook and execs. The parent polls
// non-blocking descriptors against a deadline until the child is reaped and its output has ended.
// An emptied descriptor wrapper means that stream is finished, and a guard kills the child if the
// parent leaves early.
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

unique_fd open_or_throw(const char* path, int flags) {
  unique_fd fd(::open(path, flags | O_CLOEXEC));
  if (!fd)
    throw_errno(path);
  return fd;
}

struct pty_pair {
  unique_fd master, slave;
};

pty_pair open_pty(unsigned short columns) {
  pty_pair pty;
  pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.master)
    throw_errno("posix_openpt");
  char name[128];
  // The slave side can't be opened until the master has been granted and unlocked, so this comes
  // before the open below.
  if (::grantpt(pty.master.get()) != 0 || ::unlockpt(pty.master.get()) != 0 ||
      ::ptsname_r(pty.master.get(), name, sizeof name) != 0)
    throw_errno("pty setup");
  pty.slave = open_or_throw(name, O_RDWR | O_NOCTTY);
  // Raw, so the bytes read are exactly the bytes written (no \n -> \r\n).
  termios mode{};
  if (::tcgetattr(pty.slave.get(), &mode) != 0)
    throw_errno("tcgetattr");
  ::cfmakeraw(&mode);
  if (::tcsetattr(pty.slave.get(), TCSANOW, &mode) != 0)
    throw_errno("tcsetattr");
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (::ioctl(pty.slave.get(), TIOCSWINSZ, &size) != 0)
    throw_errno("TIOCSWINSZ");
  return pty;
}

void set_nonblocking(const unique_fd& fd) {
  if (fd)
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

// Appends what is readable; closes fd at end of file (EIO is a pty's end).
void read_into(unique_fd& fd, std::string& sink) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN)
      return;
    // End of file and real errors both land here. The emptied descriptor is what tells the loop in
    // run_program that this stream is done, whereas EAGAIN above leaves it open for more.
    fd.reset();
    return;
  }
}

// The caller keeps the offset, so a call that meets a full pipe resumes where it stopped. With
// 100000 bytes and room for 65536, the first call ends on EAGAIN at offset 65536 and a later one
// sends the other 34464. Closing afterwards gives the child its end of input.
void write_from(unique_fd& fd, const std::string& data, std::size_t& offset) {
  while (offset < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + offset, data.size() - offset);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN)
      return;
    break;  // EPIPE: the child does not read its input
  }
  fd.reset();
}

}  // namespace

exec_args::exec_args(std::string program, std::vector<std::string> argv, std::vector<std::string> env,
                     bool no_argv)
    : path(std::move(program)), args(std::move(argv)), environment(std::move(env)) {
  // The pointer arrays lead into the strings held by this object, so those strings must not change
  // afterwards. With no_argv the array holds just the closing null pointer, whatever argv
  // contained.
  if (!no_argv)
    for (auto& arg : args)
      argv_ptrs.push_back(arg.data());
  argv_ptrs.push_back(nullptr);
  for (auto& var : environment)
    env_ptrs.push_back(var.data());
  env_ptrs.push_back(nullptr);
}

void exec_args::exec() const {
  ::execve(path.c_str(), argv_ptrs.data(), env_ptrs.data());
  // Reached only when execve failed. The reason is fetched before any write, since a failing write
  // would replace errno.
  const char* reason = std::strerror(errno);
  write_all(2, "exec ", 5);
  write_all(2, path.data(), path.size());
  write_all(2, ": ", 2);
  write_all(2, reason, std::strlen(reason));
  write_all(2, "\n", 1);
  ::_exit(127);
}

// Ignored signals and the blocked mask both survive execve, so without this the program would
// inherit the SIGPIPE setting that run_program makes in the test process. Signals whose action
// can't be changed, such as SIGKILL, make sigaction fail, which is harmless here.
void reset_signals_for_exec(bool ignore_sigpipe) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int signo = 1; signo < NSIG; ++signo)
    ::sigaction(signo, &action, nullptr);
  if (ignore_sigpipe)
    ::signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

child_guard::~child_guard() {
  // A pid of -1 disarms the guard. Owners set it once the child is reaped, because the number may
  // then belong to another process, and kill with -1 would reach far beyond one child.
  if (pid <= 0)
    return;
  ::kill(pid, SIGKILL);
  wait_child(pid, 5000);
}

// Short writes are continued from where they stopped. Any error other than EINTR ends the call
// silently, so callers can't tell that data was lost.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

clock_type::time_point after_ms(int ms) {
  return clock_type::now() + std::chrono::milliseconds(ms);
}

int ms_until(clock_type::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
  // Clamped at 0 because poll takes a negative timeout as waiting forever. Fractions are cut off:
  // 2.7 ms left gives 2, and a passed deadline gives 0.
  return static_cast<int>(std::max<long long>(0, left.count()));
}

pipe_fds make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw_errno("pipe2");
  return {unique_fd(fds[0]), unique_fd(fds[1])};
}

// Asks without blocking about once a millisecond. The status is checked before the clock, so a
// timeout of 0 still reaps a child that has already ended. An empty result means either a timeout
// or a failed waitpid, for instance on a child reaped earlier.
std::optional<int> wait_child(pid_t pid, int timeout_ms) {
  const auto deadline = after_ms(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid)
      return status;
    if (r < 0 && errno != EINTR)
      return std::nullopt;
    if (clock_type::now() >= deadline)
      return std::nullopt;
    timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

run_result run_program(const std::string& path, const std::vector<std::string>& argv,
                       const run_options& options) {
  // Feeding stdin to a child that stopped reading must not kill the test.
  static const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipe_ignored;

  // Built before the fork, so the child has its pointer arrays ready and needn't allocate memory
  // for them.
  const exec_args exec(path, argv, options.env, options.no_argv);
  unique_fd child_in, child_out, out_read, in_write;
  pipe_fds err = make_pipe();
  if (options.stdin_data.empty()) {
    child_in = open_or_throw("/dev/null", O_RDONLY);
  } else {
    pipe_fds in = make_pipe();
    child_in = std::move(in.read);
    in_write = std::move(in.write);
  }
  switch (options.out) {
    case stdout_mode::pipe: {
      pipe_fds out = make_pipe();
      out_read = std::move(out.read);
      child_out = std::move(out.write);
      break;
    }
    case stdout_mode::dev_full:
      child_out = open_or_throw("/dev/full", O_WRONLY);
      break;
    case stdout_mode::closed:
      break;
    case stdout_mode::pipe_without_reader:
      child_out = make_pipe().write;  // the read end is gone before the child starts
      break;
    case stdout_mode::pty: {
      pty_pair pty = open_pty(options.pty_columns);
      out_read = std::move(pty.master);
      child_out = std::move(pty.slave);
      break;
    }
  }

  const pid_t pid = ::fork();
  if (pid < 0)
    throw_errno("fork");
  if (pid == 0) {
    ::dup2(child_in.get(), 0);
    if (child_out)
      ::dup2(child_out.get(), 1);
    else
      ::close(1);
    ::dup2(options.join_stderr && child_out ? child_out.get() : err.write.get(), 2);
    reset_signals_for_exec(options.ignore_sigpipe);
    // The hook runs after redirection and signal reset, so it can override both, as stdout_to does
    // with descriptor 1. An exception must not unwind into the child's copy of the test, hence the
    // exit.
    if (options.in_child) {
      try {
        options.in_child();
      } catch (...) {
        ::_exit(127);
      }
    }
    exec.exec();
  }
  child_guard guard(pid);
  // The parent must drop its copies of the child's ends. While it held a write end itself, reading
  // the output would never come to an end of file.
  child_in.reset();
  child_out.reset();
  err.write.reset();
  set_nonblocking(out_read);
  set_nonblocking(err.read);
  set_nonblocking(in_write);

  run_result result;
  std::optional<int> status;
  std::size_t in_offset = 0;
  auto deadline = after_ms(options.timeout_ms);
  for (;;) {
    if (!status) {
      int raw = 0;
      if (::waitpid(pid, &raw, WNOHANG) == pid) {
        status = raw;
        // What the child wrote is in the pipes; a pty may need a moment to pass
        // it on. A grandchild holding a pipe open must not keep us here.
        deadline = after_ms(1000);
      }
    }
    // With every stream closed there is nothing left to poll, so the rest of the time is spent
    // waiting for the exit. Unsent input doesn't hold up the break below.
    if (!status && !out_read && !err.read && !in_write)
      status = wait_child(pid, ms_until(deadline));
    if (status && !out_read && !err.read)
      break;
    // The deadline changes meaning as the run proceeds: first the caller's timeout, then 1000 ms
    // to drain output after a normal exit, or 200 ms after a kill. Only expiry before the exit
    // counts as timed out; a later one just stops the draining.
    if (clock_type::now() >= deadline) {
      if (status)
        break;
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      status = wait_child(pid, 5000);
      if (!status)
        break;
      deadline = after_ms(200);
      continue;
    }
    pollfd fds[3];
    nfds_t count = 0;
    unique_fd* owners[3];
    for (unique_fd* fd : {&out_read, &err.read, &in_write}) {
      if (!*fd)
        continue;
      fds[count] = {fd->get(), static_cast<short>(fd == &in_write ? POLLOUT : POLLIN), 0};
      owners[count++] = fd;
    }
    ::poll(fds, count, std::min(ms_until(deadline), status ? 50 : 10));
    // The revents fields start at 0, so a poll that timed out or was interrupted simply handles
    // nothing. Hang-ups and errors count as events too, and the read or write then closes the
    // descriptor.
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0)
        continue;
      if (owners[i] == &in_write)
        write_from(in_write, options.stdin_data, in_offset);
      else
        read_into(*owners[i], owners[i] == &out_read ? result.out : result.err);
    }
    // Called only while the child is unreaped, so its pid can't have been reused. The result holds
    // the output gathered so far.
    if (!status && options.while_running)
      options.while_running(pid, result);
  }
  if (status) {
    guard.pid = -1;
    if (WIFEXITED(*status))
      result.exit_code = WEXITSTATUS(*status);
    if (WIFSIGNALED(*status))
      result.term_signal = WTERMSIG(*status);
  }
  return result;
}

traced_run run_traced_by(const std::function<run_result(const run_options&)>& run, run_options options) {
  pipe_fds report = make_pipe();
  const int report_fd = report.write.get();
  // The number goes out before the inner hook runs, so a hook that closes descriptors, as
  // limit_descriptors does, can't prevent the report.
  options.in_child = [report_fd, inner = std::move(options.in_child)] {
    const pid_t self = ::getpid();
    write_all(report_fd, reinterpret_cast<const char*>(&self), sizeof self);
    if (inner)
      inner();
  };
  traced_run traced;
  const auto start = std::chrono::steady_clock::now();
  traced.result = run(options);
  traced.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Closed before reading, so that a child that never reported gives end of file here instead of
  // blocking forever.
  report.write.reset();
  if (::read(report.read.get(), &traced.pid, sizeof traced.pid) != static_cast<ssize_t>(sizeof traced.pid))
    ADD_FAILURE() << "the child did not report its process number";
  return traced;
}

std::optional<long> blocked_system_call(pid_t pid) {
  FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/syscall").c_str(), "r");
  if (file == nullptr) {
    return std::nullopt;
  }
  long call = -1;
  // For a process that isn't blocked the kernel writes the word "running", which doesn't parse as
  // a number and so gives an empty result.
  const bool read = std::fscanf(file, "%ld", &call) == 1;
  std::fclose(file);
  return read ? std::optional<long>{call} : std::nullopt;
}

std::function<void()> stdout_to(int fd) {
  return [fd] {
    if (::dup2(fd, 1) != 1)
      ::_exit(127);
  };
}

full_pipe make_full_pipe() {
  full_pipe pipe{make_pipe()};
  // Ignored where refused: the default size is merely more to fill.
  (void)::fcntl(pipe.ends.write.get(), F_SETPIPE_SZ, 4096);
  // Non-blocking only while it is filled: the flag belongs to what the
  // program's standard output will share.
  const int flags = ::fcntl(pipe.ends.write.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.ends.write.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    throw_errno("fcntl");
  const std::string filler(512, k_filler);
  // Writes this small are all or nothing on a pipe, so blocks of 512 can leave a gap that single
  // bytes then fill. With a capacity of 4096, eight blocks fit and the first single byte is
  // refused.
  for (const std::size_t size : {filler.size(), std::size_t{1}}) {
    for (ssize_t n; (n = ::write(pipe.ends.write.get(), filler.data(), size)) > 0;)
      pipe.filled += static_cast<std::size_t>(n);
  }
  if (errno != EAGAIN || ::fcntl(pipe.ends.write.get(), F_SETFL, flags) != 0)
    throw_errno("filling a pipe");
  return pipe;
}

// A timeout, an error and the end of the data all return the text read so far, and the caller
// can't tell them apart. The deadline covers the whole call, and fd stays open.
std::string read_to_end(int fd, int timeout_ms) {
  const auto deadline = after_ms(timeout_ms);
  std::string text;
  char buffer[65536];
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return text;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

void limit_descriptors(unsigned limit) {
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  // The limit is one above the highest usable number, so 3 leaves room for just the standard
  // streams.
  const rlimit cap{limit, limit};
  ::setrlimit(RLIMIT_NOFILE, &cap);
}

std::string describe(const run_result& run) {
  return "status " + std::to_string(run.exit_code) + ", signal " + std::to_string(run.term_signal) +
         ", out " + testing::PrintToString(run.out) + ", err " + testing::PrintToString(run.err);
}

bool killed_by(const std::optional<int>& status, int signo) {
  // An exit code such as 137 doesn't count as a kill; only a real death by that signal does.
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signo;
}

void become_other_user() {
  // The user goes last: once setuid has given up root, changing groups would be refused.
  if (setgroups(0, nullptr) != 0 || setgid(k_other_uid) != 0 || setuid(k_other_uid) != 0) {
    _exit(125);
  }
}

}  // namespace sigpost_test
