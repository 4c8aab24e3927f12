// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/harness.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <utility>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

namespace sigpost_test {

namespace {

// The copies of one test process, in a directory that goes when that process
// exits. Forked children share the map but never remove the directory.
struct copies {
  copies() = default;
  copies(const copies&) = delete;
  copies& operator=(const copies&) = delete;
  ~copies() {
    if (directory.empty() || ::getpid() != owner)
      return;
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  pid_t owner = ::getpid();
  std::string directory;
  std::map<std::pair<std::string, std::string>, std::string> made;  // program and name -> the copy
};

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::system_error(error, std::generic_category(), "reachable_copy: " + what);
}

// Every user may search it and run what is inside; only this user may change it.
void open_to_all(const std::string& path) {
  if (::chmod(path.c_str(), 0755) != 0)
    fail("chmod " + path, errno);
}

}  // namespace

std::string reachable_copy(const std::string& program, const std::string& file_name) {
  static copies all;
  const std::pair key{program, file_name};
  if (const auto found = all.made.find(key); found != all.made.end())
    return found->second;
  if (all.directory.empty()) {
    // /tmp rather than TMPDIR: a private TMPDIR would defeat the purpose.
    char name[] = "/tmp/sigpost-test-XXXXXX";
    if (::mkdtemp(name) == nullptr)
      fail("mkdtemp", errno);
    all.directory = name;
    open_to_all(all.directory);
  }
  // A directory per copy keeps the file name, which is what diagnostics and
  // command names show, even for two programs of the same name.
  const std::string directory = all.directory + "/" + std::to_string(all.made.size());
  if (::mkdir(directory.c_str(), 0755) != 0)
    fail("mkdir " + directory, errno);
  open_to_all(directory);
  const std::string copy =
      directory + "/" + (file_name.empty() ? std::filesystem::path(program).filename().string() : file_name);
  std::error_code error;
  if (!std::filesystem::copy_file(program, copy, error))
    fail("copying " + program, error.value());
  open_to_all(copy);
  all.made.emplace(key, copy);
  return copy;
}

}  // namespace sigpost_test
