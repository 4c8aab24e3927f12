// SPDX-License-Identifier: GPL-2.0-or-later
// The lock of a signal step: a file in a folder only the caller may write,
// chosen by user and runtime folder, refused where another could write; a
// second holder waits; the file goes with the lock, and a name removed or
// replaced before the flock is opened again. All in a folder of the test's
// own under /tmp, as any user.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process/cgroup/events.h"
#include "process/cgroup/files.h"
#include "process/cgroup/freeze.h"
#include "process/cgroup/members.h"
#include "process/cgroup/mount.h"
#include "process/cgroup/path.h"

namespace {

namespace cgroup = sigpost::process::cgroup;

// A folder of mode 0700 under /tmp, removed with everything in it.
class temporary_folder {
 public:
  temporary_folder() {
    char pattern[] = "/tmp/sigpost-lock-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    root_ = pattern;
  }
  temporary_folder(const temporary_folder&) = delete;
  temporary_folder& operator=(const temporary_folder&) = delete;
  ~temporary_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::string at(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// 1 when the name still leads to the held file.
int names_held(const std::string& folder, const cgroup::cgroup_lock& held) {
  const cgroup::unique_fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  return cgroup::names_file(dir.get(), held.name, held.file.get());
}

TEST(cgroup_lock, the_folder_follows_the_user_and_the_runtime_folder) {
  struct folder_case {
    uid_t uid;
    const char* runtime_dir;
    const char* expected;
  };
  const folder_case cases[] = {
      {0, nullptr, "/R/sigpost"},
      {0, "/run/user/0", "/R/sigpost"},  // root's own, whatever its environment says
      {1000, "/run/user/1000", "/run/user/1000/sigpost"},
      {1000, "/run/user/1000/", "/run/user/1000/sigpost"},
      {1000, nullptr, "/T/sigpost-1000"},
      {1000, "", "/T/sigpost-1000"},
      {1000, "run/user/1000", "/T/sigpost-1000"},  // relative: as if unset
  };
  const cgroup::lock_bases bases{"/R", "/T"};
  for (const folder_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + " " + (c.runtime_dir != nullptr ? c.runtime_dir : "(unset)"));
    cgroup::path_buffer out;
    ASSERT_EQ(cgroup::lock_folder_path(c.uid, c.runtime_dir, out, bases), 0);
    EXPECT_EQ(std::string(out.view()), c.expected);
  }
}

// Whoever else may write in the folder could put a file of their own, or a
// link to one, under the lock's name, and hold it.
TEST(cgroup_lock, a_folder_that_another_could_write_is_refused) {
  struct refusal_case {
    const char* label;
    mode_t mode;     // of the folder made before, 0: none is made
    bool as_link;    // the name is a symbolic link to that folder
    bool as_file;    // the name is a regular file
    bool other_uid;  // asked for a uid that does not own it
    int expected;
  };
  const refusal_case cases[] = {
      {"missing", 0, false, false, false, 0},
      {"own", 0700, false, false, false, 0},
      {"readable_by_others", 0755, false, false, false, 0},
      {"another_users", 0700, false, false, true, -EPERM},
      {"group_writable", 0770, false, false, false, -EPERM},
      {"world_writable", 0703, false, false, false, -EPERM},
      {"sticky_like_tmp", 01777, false, false, false, -EPERM},
      {"symbolic_link", 0700, true, false, false, -ENOTDIR},
      {"file", 0, false, true, false, -ENOTDIR},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.label);
    const temporary_folder tmp;
    const std::string path = tmp.at("sigpost-x");
    if (c.mode != 0) {
      const std::string made = c.as_link ? tmp.at("target") : path;
      ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(made.c_str(), c.mode), 0);  // past the umask
      if (c.as_link) {
        ASSERT_EQ(::symlink(made.c_str(), path.c_str()), 0);
      }
    }
    if (c.as_file) {
      ASSERT_EQ(::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), 0);
    }
    const uid_t uid = c.other_uid ? ::geteuid() + 1 : ::geteuid();
    cgroup::unique_fd folder;
    EXPECT_EQ(cgroup::open_lock_folder(path.c_str(), uid, folder), c.expected);
    EXPECT_EQ(static_cast<bool>(folder), c.expected == 0);
    if (c.expected == 0 && c.mode == 0) {
      struct stat status {};
      ASSERT_EQ(::lstat(path.c_str(), &status), 0);
      EXPECT_TRUE(S_ISDIR(status.st_mode));
      EXPECT_EQ(status.st_mode & 07777, 0700u);
      EXPECT_EQ(status.st_uid, ::geteuid());
    }
  }
}

// Two opens of one file are two holders for flock, also in one process.
TEST(cgroup_lock, a_second_holder_waits_and_the_file_goes_with_the_lock) {
  const temporary_folder tmp;
  const std::string folder = tmp.at("sigpost");
  const std::string file = folder + "/cgroup-7.lock";
  cgroup::cgroup_lock first, second;
  ASSERT_EQ(cgroup::lock_at(folder.c_str(), ::geteuid(), "cgroup-7.lock", first, 1000), 0);
  struct stat status {};
  ASSERT_EQ(::lstat(file.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(cgroup::lock_at(folder.c_str(), ::geteuid(), "cgroup-7.lock", second, 20), -EWOULDBLOCK);
  EXPECT_FALSE(second.file);

  cgroup::unlock(first);
  EXPECT_FALSE(first.file);
  EXPECT_FALSE(exists(file));
  ASSERT_EQ(cgroup::lock_at(folder.c_str(), ::geteuid(), "cgroup-7.lock", second, 20), 0);
  EXPECT_EQ(names_held(folder, second), 1);

  // A name that leads to another file by now is another holder's: it stays.
  const std::string other = folder + "/other";
  ASSERT_EQ(::close(::open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), 0);
  ASSERT_EQ(::rename(other.c_str(), file.c_str()), 0);
  cgroup::unlock(second);
  EXPECT_TRUE(exists(file));
}

// The holder before removed the name between this run's open and its flock,
// and may have made it anew: the lock taken on the old file would be no lock
// at all, beside a run holding the new one.
struct race_case {
  const char* label;
  bool replaced;  // a new file put under the name, else the name removed
};

int hook_calls = 0;
bool hook_replaces = false;

void remove_or_replace_once(int folder_fd, const char* name) {
  if (hook_calls++ != 0) {
    return;
  }
  if (hook_replaces) {
    const int fd = ::openat(folder_fd, "new", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::close(fd);
    ::renameat(folder_fd, "new", folder_fd, name);
  } else {
    ::unlinkat(folder_fd, name, 0);
  }
}

TEST(cgroup_lock, a_name_gone_before_the_flock_is_opened_again) {
  for (const race_case c : {race_case{"removed", false}, race_case{"replaced", true}}) {
    SCOPED_TRACE(c.label);
    const temporary_folder tmp;
    const std::string folder = tmp.at("sigpost");
    hook_calls = 0;
    hook_replaces = c.replaced;
    cgroup::cgroup_lock held;
    ASSERT_EQ(
        cgroup::lock_at(folder.c_str(), ::geteuid(), "cgroup-9.lock", held, 1000, remove_or_replace_once), 0);
    EXPECT_EQ(hook_calls, 2);
    EXPECT_EQ(names_held(folder, held), 1);
    // And so a second run finds the lock taken.
    cgroup::cgroup_lock second;
    EXPECT_EQ(cgroup::lock_at(folder.c_str(), ::geteuid(), "cgroup-9.lock", second, 20), -EWOULDBLOCK);
    cgroup::unlock(held);
  }
}

}  // namespace
