// SPDX-License-Identifier: GPL-2.0-or-later
// sigpost_receiver [--name NAME] [--exit-on-first] [--lifetime-ms N] [--catch SIGNO]...
//                  [--rename-on-first NAME] [--exec-on-first]
//
// Blocks every signal it can, prints "ready", then writes one line per signal
// taken: "signo code value sender monotonic_ns". Exits 0 at the end of its
// lifetime, or right after the first signal with --exit-on-first. Each
// --catch installs a handler for that signal, so that the process shows it
// as caught; the signal stays blocked and is taken and recorded as any other.
// After its first signal, --rename-on-first changes its command name and
// goes on; --exec-on-first runs /bin/sleep for the rest of its lifetime,
// every signal still blocked, so that only SIGKILL ends it early.
#include <algorithm>
#include <vector>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

bool write_line(const char* line, std::size_t size) {
  // One write per line, so a reader never sees half a record interleaved.
  return ::write(1, line, size) == static_cast<ssize_t>(size);
}

// Never runs: the signals it is installed for stay blocked.
void never_called(int) {}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  bool exit_on_first = false;
  long long lifetime_ms = 30000;
  std::vector<int> caught;
  std::string rename_to;
  bool exec_on_first = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--exit-on-first") {
      exit_on_first = true;
    } else if (arg == "--lifetime-ms" && i + 1 < argc) {
      lifetime_ms = std::strtoll(argv[++i], nullptr, 10);
    } else if (arg == "--rename-on-first" && i + 1 < argc) {
      rename_to = argv[++i];
    } else if (arg == "--exec-on-first") {
      exec_on_first = true;
    } else if (arg == "--catch" && i + 1 < argc) {
      caught.push_back(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "sigpost_receiver: bad argument '%s'\n", argv[i]);
      return 2;
    }
  }
  if (!name.empty()) {
    name.resize(std::min<std::size_t>(name.size(), 15));
    ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
  }
  // A changed uid clears the dumpable flag, which leaves /proc/PID owned by root.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);

  // glibc's sigfillset and sigprocmask leave out the two signals the C library
  // keeps for itself (32 and 33); the raw system calls block those too.
  sigset_t all;
  std::memset(&all, 0xff, sizeof all);
  constexpr std::size_t kernel_sigset_size = (NSIG - 1) / 8;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, kernel_sigset_size) != 0) {
    std::perror("sigpost_receiver: rt_sigprocmask");
    return 3;
  }
  for (const int signo : caught) {
    struct sigaction action {};
    action.sa_handler = never_called;
    if (::sigaction(signo, &action, nullptr) != 0) {
      std::perror("sigpost_receiver: sigaction");
      return 3;
    }
  }
  if (!write_line("ready\n", 6))
    return 3;

  const long long end = monotonic_ns() + lifetime_ms * 1'000'000LL;
  for (;;) {
    const long long left = end - monotonic_ns();
    if (left <= 0)
      return 0;
    timespec wait{static_cast<time_t>(left / 1'000'000'000LL), static_cast<long>(left % 1'000'000'000LL)};
    siginfo_t info{};
    if (::syscall(SYS_rt_sigtimedwait, &all, &info, &wait, kernel_sigset_size) < 0) {
      if (errno == EAGAIN || errno == EINTR)
        continue;
      std::perror("sigpost_receiver: rt_sigtimedwait");
      return 3;
    }
    const long long at = monotonic_ns();
    char line[128];
    int size = std::snprintf(line, sizeof line, "%d %d %d %d %lld\n", info.si_signo, info.si_code,
                             info.si_value.sival_int, static_cast<int>(info.si_pid), at);
    if (size <= 0 || !write_line(line, static_cast<std::size_t>(size)))
      return 3;
    if (exit_on_first)
      return 0;
    if (!rename_to.empty()) {
      rename_to.resize(std::min<std::size_t>(rename_to.size(), 15));
      ::prctl(PR_SET_NAME, rename_to.c_str(), 0, 0, 0);
      rename_to.clear();
    }
    if (exec_on_first) {
      const std::string seconds = std::to_string((end - monotonic_ns()) / 1'000'000'000LL + 1);
      ::execl("/bin/sleep", "sleep", seconds.c_str(), static_cast<char*>(nullptr));
      std::perror("sigpost_receiver: exec");
      return 3;
    }
  }
}
