// SPDX-License-Identifier: GPL-2.0-or-later
// A temporary directory shaped like /proc, for the lookup to scan instead of
// the real one: process directories with made-up stat and cmdline files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace sigpost_test {

// Made under /tmp at construction, removed with everything in it. Failures to
// build the tree are gtest failures of the calling test.
class fake_proc {
 public:
  fake_proc();
  fake_proc(const fake_proc&) = delete;
  fake_proc& operator=(const fake_proc&) = delete;
  ~fake_proc();

  const std::string& root() const { return root_; }

  // A process directory; without stat text it holds no stat file, without a
  // command line no cmdline file.
  void add_process(const std::string& entry, const std::string* stat_text,
                   const std::optional<std::string>& command_line = std::nullopt);
  void add_process(const std::string& entry, const std::string& stat_text,
                   const std::optional<std::string>& command_line = std::nullopt) {
    add_process(entry, &stat_text, command_line);
  }
  // entry is a path below the root, such as "7" or "7/stat".
  void add_file(const std::string& entry, const std::string& text);
  void add_fifo(const std::string& entry);
  void add_symlink(const std::string& entry, const std::string& points_to);
  void set_owner(const std::string& entry, uid_t uid);

  // The names of the entries as the directory lists them.
  std::vector<std::string> listing() const;

 private:
  std::string root_;
};

}  // namespace sigpost_test
