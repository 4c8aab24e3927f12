// SPDX-License-Identifier: GPL-2.0-or-later
// Internals shared by the helpers that fork children.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

namespace sigpost_test {

// argv and environment as execve wants them, built before fork so the child
// only calls async-signal-safe functions on its way to exec.
struct exec_args {
  exec_args(std::string program, std::vector<std::string> argv, std::vector<std::string> env,
            bool no_argv = false);
  exec_args(const exec_args&) = delete;  // the pointers point into this object
  exec_args& operator=(const exec_args&) = delete;
  [[noreturn]] void exec() const;  // on failure: message on stderr, _exit(127)

  std::string path;
  std::vector<std::string> args, environment;
  std::vector<char*> argv_ptrs, env_ptrs;
};

// Default dispositions and an empty mask, as a fresh program expects; the test
// process (or a namespace init) may have changed either.
void reset_signals_for_exec(bool ignore_sigpipe);

// SIGKILLs and reaps its own child on scope exit; set pid to -1 once reaped.
struct child_guard {
  explicit child_guard(pid_t child) : pid(child) {}
  child_guard(const child_guard&) = delete;
  child_guard& operator=(const child_guard&) = delete;
  ~child_guard();
  pid_t pid;
};

using clock_type = std::chrono::steady_clock;
clock_type::time_point after_ms(int ms);
int ms_until(clock_type::time_point deadline);  // 0 once it passed

}  // namespace sigpost_test
