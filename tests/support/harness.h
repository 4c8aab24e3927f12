// SPDX-License-Identifier: GPL-2.0-or-later
// Shared test helpers: running a program with its output captured, a receiver
// process that records the signals it gets, and fresh PID namespaces.
// Every wait here has a bound, so a broken child cannot hang a test.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace sigpost_test {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~unique_fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct pipe_fds {
  unique_fd read, write;
};
pipe_fds make_pipe();  // both ends close-on-exec; throws std::system_error

// Best effort, async-signal-safe: for messages from a forked child.
void write_all(int fd, const char* data, std::size_t size);

// Raw waitpid status of the child, or nullopt if it did not end in time.
std::optional<int> wait_child(pid_t pid, int timeout_ms);

enum class stdout_mode { pipe, dev_full, closed, pipe_without_reader, pty };

struct run_result {
  std::string out, err;  // out stays empty unless stdout is a pipe or pty
  int exit_code = -1;    // -1 unless the child exited normally
  int term_signal = 0;   // the signal that ended the child, 0 if none
  bool timed_out = false;
};

struct run_options {
  std::vector<std::string> env{"LC_ALL=C"};  // the child's whole environment
  stdout_mode out = stdout_mode::pipe;
  bool ignore_sigpipe = false;      // start the child with SIGPIPE ignored
  unsigned short pty_columns = 80;  // window size (24 rows) when out == pty
  std::string stdin_data{};         // fed to stdin, then closed; /dev/null if empty
  // Then the child is SIGKILLed and timed_out set: generous, for a loaded
  // machine and runs under valgrind (a run that ends sooner does not wait).
  int timeout_ms = 30000;
  std::function<void()> in_child{};  // run in the child after fork, before exec
  bool no_argv = false;              // exec with an empty argv (argc == 0)
  bool join_stderr = false;          // stderr into stdout's pipe or pty: one stream, in out
  // in_child makes the run another user's: run_sigpost then runs a copy that
  // every user may reach (see reachable_copy).
  bool as_another_user = false;
  // Called while the child runs and its output is open: whenever output
  // arrives, and at least every 10 ms. It gets the child's number (not yet
  // reaped, so it stands for the child alone) and the output so far, and may
  // act on an event of the run, such as ending the child or its target.
  std::function<void(pid_t child, const run_result& so_far)> while_running{};
};

// argv includes argv[0]. The child keeps the caller's process group.
run_result run_program(const std::string& path, const std::vector<std::string>& argv,
                       const run_options& options = {});

// A run of the program that also learnt its process number, the sender its
// signals carry, and how long the run took.
struct traced_run {
  run_result result;
  pid_t pid = -1;
  std::chrono::milliseconds took{0};
};

// Calls run with options whose in_child first reports the child's number,
// from inside it, then does what options.in_child did. A child that reports
// nothing is a test failure. Use run_traced in tests.
traced_run run_traced_by(const std::function<run_result(const run_options&)>& run, run_options options);

// For run_options::in_child: closes every descriptor above the standard
// three and lowers RLIMIT_NOFILE to limit.
void limit_descriptors(unsigned limit);

// For run_options::in_child: standard output becomes fd, a descriptor the
// test made, such as a pipe's end that it reads itself (the run's own
// standard output then shows nothing).
std::function<void()> stdout_to(int fd);

// A pipe whose buffer is full, so that a write to it blocks until its reader
// reads: made one page small where the system allows (F_SETPIPE_SZ), then
// filled with filled bytes of k_filler. Both ends close-on-exec; throws
// std::system_error.
inline constexpr char k_filler = '#';
struct full_pipe {
  pipe_fds ends;
  std::size_t filled = 0;
};
full_pipe make_full_pipe();

// What fd gives until its end of file, or until timeout_ms passed.
std::string read_to_end(int fd, int timeout_ms);

// The system call a process is blocked in, as /proc/PID/syscall shows it;
// nullopt while it runs, or when that cannot be read.
std::optional<long> blocked_system_call(pid_t pid);

// "status N, signal N, out "...", err "..."", for the message of a failed assertion.
std::string describe(const run_result& run);

// True when a raw wait status says the child was ended by signo.
bool killed_by(const std::optional<int>& status, int signo);

// The user the tests take for another real user, and, for
// run_options::in_child, becoming that user (needs root; _exit(125) otherwise).
inline constexpr uid_t k_other_uid = 65534;
void become_other_user();

struct received_signal {
  int signo = 0, code = 0, value = 0;  // si_signo, si_code, si_value.sival_int
  pid_t sender = 0;                    // si_pid, as the receiver's namespace sees it
  // When the receiver took the signal (its CLOCK_MONOTONIC, which steady_clock
  // reads too), not when the harness read the line.
  std::chrono::steady_clock::time_point at;
};

struct receiver_options {
  std::string name{};   // command name (at most 15 characters); empty keeps the default
  std::string argv0{};  // the first argument; empty keeps "sigpost_receiver"
  bool exit_on_first = false;
  int lifetime_ms = 30000;
  bool change_uid = false;  // setgid + setuid to uid before exec (needs root); runs a reachable_copy
  uid_t uid = 0;
  bool own_group = false;  // leads a process group of its own, from before it is ready
  // Signals it installs a handler for, so that they show as caught; they are
  // still blocked and recorded like every other.
  std::vector<int> catches{};
  // After the first signal: takes this command name and goes on; or runs
  // /bin/sleep, all signals still blocked (it then records nothing more).
  std::string rename_on_first{};
  bool exec_on_first = false;
};

// The warning for a name that matched no process, with its line break;
// program is the short name the diagnostics begin with.
std::string not_found(std::string_view name, std::string_view program = "sigpost");

// The signal numbers of what a receiver took, in order.
std::vector<int> signals_of(const std::vector<received_signal>& received);

// A child process that blocks every signal and reports each one it takes.
// The destructor SIGKILLs and reaps it unless it was already reaped.
class receiver {
 public:
  receiver(receiver&& other) noexcept;
  receiver& operator=(receiver&& other) noexcept;
  ~receiver();

  pid_t pid() const { return pid_; }
  // Everything received so far, once count signals arrived or timeout_ms passed.
  std::vector<received_signal> wait_for(std::size_t count, int timeout_ms);
  // Everything sent to the receiver before this call, for asserting what came
  // and that nothing (more) did: this queues a marker, SIGRTMAX from this
  // process, and returns what the receiver took before it. A process takes
  // its pending signals lowest number first and queued ones in order, so
  // every signal whose send returned before this call comes first. Throws
  // std::runtime_error when the marker does not come within timeout_ms.
  // The marker counts as a first signal for exit_on_first; a receiver that
  // was reaped gets none (what it reported before its end is returned).
  std::vector<received_signal> received_so_far(int timeout_ms = 10000);
  // What the receiver has reported so far, without waiting; keeps its pipe
  // from filling up.
  std::vector<received_signal> read_so_far();
  // Best effort, async-signal-safe: for messages from a forked child.
  void write_all(int fd, const char* data, std::size_t size);

  // Raw waitpid status, nullopt on timeout. Reads the remaining lines too.
  std::optional<int> wait_exit(int timeout_ms);

 private:
  friend receiver start_receiver_at(const std::string& program, const receiver_options& options);
  receiver(pid_t pid, unique_fd out);
  void kill_and_reap();
  bool read_lines(int timeout_ms);  // false once the receiver closed its stdout

  pid_t pid_ = -1;
  unique_fd out_;
  std::string partial_;
  bool ready_ = false;
  std::vector<received_signal> received_;
  unsigned markers_ = 0;  // received_so_far's markers taken so far, not in received_
  std::optional<int> status_;
};

// A copy of program that every user may run wherever the build tree lives: in
// a directory of this test process's own under /tmp (mode 0755, the copy
// too), named file_name or, when that is empty, keeping program's file name;
// made on the first call for that program and name and removed when the
// process exits. Call it before forking (a copy first made in a child would
// outlive it). Throws std::system_error.
std::string reachable_copy(const std::string& program, const std::string& file_name = {});

// Returns once the receiver printed "ready"; throws std::runtime_error if it
// does not within 10 s. Use start_receiver in tests.
receiver start_receiver_at(const std::string& program, const receiver_options& options);

// A command name that no other process has: at most the first 7 characters
// of prefix, then 8 random letters and digits. Random, not made from this
// process's number: numbers repeat across the PID namespaces of the tests,
// and across runs of the suite side by side.
std::string unique_name(std::string_view prefix);

// A probe namespace works: as root directly, otherwise inside a user
// namespace of its own. The answer is cached.
bool namespaces_available();
// Empty when namespaces_available(), else the reason to skip, naming what is
// missing.
std::string namespaces_missing();

// Runs body in a forked child that is PID 1 of a fresh PID namespace with its
// own mount namespace (propagation private, /proc mounted anew) and in a session
// and process group of its own, so a signal to group 0 stays inside; returns what
// body returned; nullopt if body threw, crashed or overran timeout_ms (the
// namespace is then SIGKILLed). The child never returns into gtest, so gtest
// assertions inside body are not seen: report through the returned string.
// When the caller is not root, both namespaces belong to a new user namespace
// where the caller's user and group are 0 and nothing else is mapped: the body
// is root there, but cannot become any other user.
// With proc_view::outer, /proc is not mounted anew: the body sees the /proc of
// the test's own namespace, whose numbers are not those of the new one.
enum class proc_view { own, outer };
std::optional<std::string> in_pid_namespace(const std::function<std::string()>& body, int timeout_ms = 60000,
                                            proc_view proc = proc_view::own);

// The paths are compile definitions of the test binary only, hence inline here.
#if defined(SIGPOST_BINARY) && defined(SIGPOST_RECEIVER)
inline std::string sigpost_path() {
  return SIGPOST_BINARY;
}
inline std::string receiver_path() {
  return SIGPOST_RECEIVER;
}

// argv[0] is "sigpost", the short name diagnostics print.
// SIGPOST_TEST_WRAPPER, when set, is a command (absolute path first, words
// split at spaces) put in front of the program, such as valgrind for the
// memory check in CI; the program then gets its full path as argv[0], whose
// short name is still "sigpost". Runs with an empty argv are never wrapped.
inline run_result run_sigpost(const std::vector<std::string>& args, const run_options& options = {}) {
  std::vector<std::string> argv{"sigpost"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string program = options.as_another_user ? reachable_copy(sigpost_path()) : sigpost_path();
  const char* wrapper = std::getenv("SIGPOST_TEST_WRAPPER");
  if (wrapper == nullptr || *wrapper == '\0' || options.no_argv) {
    return run_program(program, argv, options);
  }
  std::vector<std::string> wrapped;
  for (std::string_view rest{wrapper}; !rest.empty();) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (end > 0) wrapped.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  wrapped.push_back(program);
  wrapped.insert(wrapped.end(), argv.begin() + 1, argv.end());
  return run_program(wrapped.front(), wrapped, options);
}

inline traced_run run_traced(const std::vector<std::string>& args, run_options options = {}) {
  return run_traced_by([&args](const run_options& traced) { return run_sigpost(args, traced); },
                       std::move(options));
}

inline receiver start_receiver(const receiver_options& options = {}) {
  return start_receiver_at(receiver_path(), options);
}

// count receivers started alike, in this order.
inline std::vector<receiver> start_named(const receiver_options& options, int count) {
  std::vector<receiver> receivers;
  for (int i = 0; i < count; ++i) {
    receivers.push_back(start_receiver(options));
  }
  return receivers;
}
#endif

}  // namespace sigpost_test

#define SIGPOST_REQUIRE_ROOT()      \
  do {                              \
    if (::geteuid() != 0)           \
      GTEST_SKIP() << "needs root"; \
  } while (false)

#define SIGPOST_REQUIRE_NAMESPACES()                        \
  do {                                                      \
    if (!::sigpost_test::namespaces_available())            \
      GTEST_SKIP() << ::sigpost_test::namespaces_missing(); \
  } while (false)

// A process or file of another real user (the tests use 65534). Only real
// root can make one: a user namespace of an ordinary user maps that user alone.
#define SIGPOST_REQUIRE_SECOND_USER()                   \
  do {                                                  \
    if (::geteuid() != 0)                               \
      GTEST_SKIP() << "needs root: a second real user"; \
  } while (false)
