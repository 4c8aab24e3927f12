// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/fake_proc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace sigpost_test {

namespace {

// Returns void because ASSERT_NE needs that; a failed open leaves only this function, so callers
// carry on after it. Mode "w" empties an existing file, so writing "7/stat" again replaces its
// text.
void write_file(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr) << path << ": " << strerror(errno);
  EXPECT_EQ(fwrite(text.data(), 1, text.size(), file), text.size());
  // Buffered bytes may reach the file only here, so a write error can first show in this result.
  EXPECT_EQ(fclose(file), 0);
}

}  // namespace

fake_proc::fake_proc() {
  // A writable array, since mkdtemp puts the chosen name over the X's in place.
  char pattern[] = "/tmp/sigpost-proc-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  }
  root_ = pattern;
}

fake_proc::~fake_proc() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing from the destructor; symlinks are
  // removed, not followed.
  std::filesystem::remove_all(root_, ignored);
}

void fake_proc::add_process(const std::string& entry, const std::string* stat_text,
                            const std::optional<std::string>& command_line) {
  const std::string directory = root_ + "/" + entry;
  // An entry that already exists fails here, and neither file is then written.
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0) << directory << ": " << strerror(errno);
  if (stat_text != nullptr) {
    write_file(directory + "/stat", *stat_text);
  }
  // An empty string still makes an empty cmdline file; only nullopt leaves it out.
  if (command_line) {
    write_file(directory + "/cmdline", *command_line);
  }
}

void fake_proc::add_file(const std::string& entry, const std::string& text) {
  write_file(root_ + "/" + entry, text);
}

void fake_proc::add_fifo(const std::string& entry) {
  ASSERT_EQ(mkfifo((root_ + "/" + entry).c_str(), 0600), 0) << strerror(errno);
}

void fake_proc::add_symlink(const std::string& entry, const std::string& points_to) {
  ASSERT_EQ(symlink(points_to.c_str(), (root_ + "/" + entry).c_str()), 0) << strerror(errno);
}

void fake_proc::set_owner(const std::string& entry, uid_t uid) {
  // uid serves as the group number too; chown follows a symlink to its target.
  ASSERT_EQ(chown((root_ + "/" + entry).c_str(), uid, uid), 0) << strerror(errno);
}

std::vector<std::string> fake_proc::listing() const {
  std::vector<std::string> names;
  DIR* directory = opendir(root_.c_str());
  if (directory == nullptr) {
    ADD_FAILURE() << "opendir " << root_ << ": " << strerror(errno);
    return names;
  }
  while (const dirent* entry = readdir(directory)) {
    // Keeps readdir's order, unsorted, with "." and ".." included.
    names.emplace_back(entry->d_name);
  }
  closedir(directory);
  return names;
}

}  // namespace sigpost_test
