// SPDX-License-Identifier: GPL-2.0-or-later
// Whole cgroups as targets: a target resolved against the cgroup2 mount,
// the members of a cgroup's subtree, membership through a process
// descriptor, freezing and thawing, cgroup.kill and the wait for a cgroup's
// end. The parsing and placing of paths run on texts and made-up trees; the
// rest on cgroups the test makes below the root of a writable cgroup2 mount,
// holding only receivers the test started (see support/cgroup_fixture.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include "base/request.h"
#include "process/cgroup/events.h"
#include "process/cgroup/files.h"
#include "process/cgroup/freeze.h"
#include "process/cgroup/members.h"
#include "process/cgroup/mount.h"
#include "process/cgroup/path.h"
#include "process/cgroup/step.h"
#include "support/cgroup_fixture.h"
#include "support/cgroup_run.h"
#include "support/child.h"
#include "support/harness.h"
#include "support/sleepers.h"

namespace {

using namespace sigpost_test;
namespace cgroup = sigpost::process::cgroup;

// The longest, in milliseconds, that these tests let a child, an event or a freeze take.
// wait_populated and faults_in_child turn a passed bound into an ordinary test failure, so a hang
// does not block the suite.
constexpr int k_bound_ms = 10000;

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ under -fsanitize=address. The test that makes realloc fail
// reads this constant and skips itself when it is true.
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

// The room's own buffers, as the assertions compare them.
std::string text_of(const cgroup::path_buffer& path) {
  return std::string(path.view());
}

template <typename T>
std::vector<T> elements_of(const sigpost::list<T>& array) {
  return std::vector<T>(array.begin(), array.end());
}

// Follows symbolic links, as stat does, and gives 0 for a path that cannot be read. Comparing
// inodes lets two spellings of one directory count as equal.
ino_t inode_of(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Returns a value, so it cannot use an ASSERT macro, which needs a void function. A text that does
// not fit is recorded as a failure and the caller goes on with the buffer as assign left it.
cgroup::path_buffer path_of(std::string_view text) {
  cgroup::path_buffer path;
  if (path.assign(text) != 0) {
    ADD_FAILURE() << "too long for a path_buffer: " << text.size() << " bytes";
  }
  return path;
}

// ---------------------------------------------------------------------------
// The mount, from mountinfo texts.

struct mountinfo_case {
  // Also becomes the last part of the test's name, so it must be unique in the suite and hold
  // nothing but letters, digits and underscores.
  const char* label;
  std::string text;
  int result;
  std::string point, root;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the type.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const mountinfo_case& c, std::ostream* out) {
  *out << c.label;
}

class cgroup_mountinfo_test : public testing::TestWithParam<mountinfo_case> {};

// Result, point and root are compared as one tuple, so a failure shows all three together. The
// mount starts out empty, which is why the cases without a cgroup2 line expect empty strings.
TEST_P(cgroup_mountinfo_test, takes_the_first_cgroup2_line) {
  const mountinfo_case& c = GetParam();
  cgroup::cgroup_mount mount;
  const int result = cgroup::parse_mountinfo(c.text, mount);
  EXPECT_EQ(std::make_tuple(result, text_of(mount.point), text_of(mount.root)),
            std::make_tuple(c.result, c.point, c.root));
}

// A tmpfs with version 1 hierarchies below it, whose type is "cgroup". Alone they must give
// k_no_mount, so a parser that accepts a mere prefix of "cgroup2" fails here; with a cgroup2 line
// added they must be passed over.
const std::string k_v1_lines =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n";

// In a mountinfo line the fourth field is the root, the fifth the mount point, and the type
// follows the lone "-" after a varying number of optional fields. Blanks in paths are octal
// escapes: "/mnt/my\040cgroups" is "/mnt/my cgroups", \011 is a tab and \134 a backslash. The word
// cgroup2 as a source or in a mount point must not count as the type.
INSTANTIATE_TEST_SUITE_P(
    texts, cgroup_mountinfo_test,
    testing::Values(
        mountinfo_case{"hybrid",
                       k_v1_lines + "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
                       0, "/sys/fs/cgroup/unified", "/"},
        mountinfo_case{
            "optional_fields",
            "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 master:1 - cgroup2 cgroup2 rw,nsdelegate\n", 0,
            "/sys/fs/cgroup", "/"},
        mountinfo_case{"inside_a_cgroup_namespace",
                       "1187 1180 0:26 /.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", 0, "/sys/fs/cgroup",
                       "/.."},
        mountinfo_case{"escaped_space_tab_and_backslash",
                       "50 23 0:40 /a\\011b\\134c /mnt/my\\040cgroups rw - cgroup2 none rw\n", 0,
                       "/mnt/my cgroups", "/a\tb\\c"},
        mountinfo_case{"first_of_two",
                       "50 23 0:40 / /a rw - cgroup2 none rw\n51 23 0:40 / /b rw - cgroup2 none rw\n", 0,
                       "/a", "/"},
        mountinfo_case{"no_line_break_at_the_end", "50 23 0:40 / /a rw - cgroup2 none rw", 0, "/a", "/"},
        mountinfo_case{"after_a_broken_line", "garbage\n\n50 23 0:40 / /a rw - cgroup2 none rw\n", 0, "/a",
                       "/"},
        mountinfo_case{"no_cgroup2_line", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", cgroup::k_no_mount, "",
                       ""},
        mountinfo_case{"cgroup_v1_lines_only", k_v1_lines, cgroup::k_no_mount, "", ""},
        mountinfo_case{
            "cgroup2_as_source_or_mount_point",
            "60 23 0:50 / /mnt/x rw - tmpfs cgroup2 rw\n61 23 0:51 / /cgroup2 rw - tmpfs tmpfs rw\n",
            cgroup::k_no_mount, "", ""},
        mountinfo_case{"empty", "", cgroup::k_no_mount, "", ""}),
    [](const testing::TestParamInfo<mountinfo_case>& param_info) {
      return std::string(param_info.param.label);
    });

// ---------------------------------------------------------------------------
// Placing a path as /proc/PID/cgroup shows it in the mount.

struct place_case {
  const char* label;
  const char* shown;
  const cgroup::anchor* known;  // an anchor's paths are not copied
  int result;
  // Has no leading slash; "" is the mount's root itself. The failing cases hold "(unset)", the
  // text the test puts in beforehand.
  const char* below_root;
};

void PrintTo(const place_case& c, std::ostream* out) {
  *out << c.label;
}

class cgroup_place_test : public testing::TestWithParam<place_case> {};

TEST_P(cgroup_place_test, climbs_from_the_anchor_and_never_out_of_the_mount) {
  const place_case& c = GetParam();
  cgroup::path_buffer below = path_of("(unset)");
  const int result = cgroup::place_in_mount(c.shown, *c.known, below);
  EXPECT_EQ(std::make_tuple(result, text_of(below)), std::make_tuple(c.result, std::string(c.below_root)));
}

// Takes the shown path first and the place below the mount's root second; both are plain texts, so
// swapping them would still compile.
cgroup::anchor anchor_of(std::string_view shown, std::string_view below_root) {
  return cgroup::anchor{path_of(shown), path_of(below_root)};
}

// The mount's root as an anchor: its root field, and nothing below it.
const cgroup::anchor k_host = anchor_of("/", "");
const cgroup::anchor k_subtree = anchor_of("/sub", "");             // a cgroup mounted on its own
const cgroup::anchor k_parent_of_namespace = anchor_of("/..", "");  // mounted outside this cgroup namespace
const cgroup::anchor k_beside_namespace = anchor_of("/../other", "");  // a cgroup beside the namespace's root
// This process in /inner of a namespace whose root is ns, found in the mount.
const cgroup::anchor k_self = anchor_of("/inner", "ns/inner");
const cgroup::anchor k_self_outside = anchor_of("/../a", "x/a");  // this process outside its namespace's root
// Short names for the two refusals, which the table below tells apart: k_no_cgroup where the path
// leaves the mount, k_not_placed where the anchor does not say enough to decide.
constexpr int k_no_cgroup = cgroup::k_no_cgroup;
constexpr int k_not_placed = cgroup::k_not_placed;

INSTANTIATE_TEST_SUITE_P(
    paths, cgroup_place_test,
    testing::Values(
        place_case{"service", "/system.slice/foo.service", &k_host, 0, "system.slice/foo.service"},
        place_case{"without_leading_slash", "system.slice/foo.service", &k_host, 0,
                   "system.slice/foo.service"},
        place_case{"root", "/", &k_host, 0, ""}, place_case{"empty", "", &k_host, 0, ""},
        place_case{"dots_and_slashes", "/a/./b//c/", &k_host, 0, "a/b/c"},
        place_case{"inner_dot_dot", "/a/../b", &k_host, 0, "b"},
        place_case{"dot_dot_above_the_root", "/a/../../b", &k_host, k_no_cgroup, "(unset)"},
        place_case{"outside_the_namespace", "/../x", &k_host, k_no_cgroup, "(unset)"},
        place_case{"relative_dot_dot", "..", &k_host, k_no_cgroup, "(unset)"},
        place_case{"in_the_subtree", "/sub/x", &k_subtree, 0, "x"},
        place_case{"the_subtree", "/sub", &k_subtree, 0, ""},
        place_case{"beside_the_subtree", "/other", &k_subtree, k_no_cgroup, "(unset)"},
        place_case{"above_the_subtree", "/", &k_subtree, k_no_cgroup, "(unset)"},
        place_case{"name_that_begins_like_the_subtree", "/subx", &k_subtree, k_no_cgroup, "(unset)"},
        place_case{"beside_the_namespace_root", "/../sibling/x", &k_parent_of_namespace, 0, "sibling/x"},
        place_case{"parent_of_the_namespace_root", "/..", &k_parent_of_namespace, 0, ""},
        place_case{"inside_the_namespace", "/inner", &k_parent_of_namespace, k_not_placed, "(unset)"},
        place_case{"above_the_mount", "/../../x", &k_parent_of_namespace, k_no_cgroup, "(unset)"},
        place_case{"in_the_other_cgroup", "/../other/x", &k_beside_namespace, 0, "x"},
        place_case{"beside_the_other_cgroup", "/../elsewhere", &k_beside_namespace, k_no_cgroup, "(unset)"},
        place_case{"namespace_beside_the_mount", "/x", &k_beside_namespace, k_not_placed, "(unset)"},
        place_case{"own_cgroup", "/inner", &k_self, 0, "ns/inner"},
        place_case{"namespace_root_from_own", "/", &k_self, 0, "ns"},
        place_case{"below_own", "/inner/deeper", &k_self, 0, "ns/inner/deeper"},
        place_case{"beside_own", "/other", &k_self, 0, "ns/other"},
        place_case{"above_the_namespace_from_own", "/..", &k_self, 0, ""},
        place_case{"other_namespace_from_own", "/../ns2", &k_self, 0, "ns2"},
        place_case{"above_the_mount_from_own", "/../..", &k_self, k_no_cgroup, "(unset)"},
        place_case{"nearer_the_root_than_the_anchor", "/b", &k_self_outside, k_not_placed, "(unset)"},
        place_case{"as_high_as_the_anchor", "/../b", &k_self_outside, 0, "x/b"}),
    [](const testing::TestParamInfo<place_case>& param_info) { return std::string(param_info.param.label); });

struct proc_cgroup_case {
  const char* label;
  const char* text;
  int result;
  const char* path;
};

TEST(cgroup_proc_file, path_is_that_of_the_0_line) {
  // The last case guards the match on the hierarchy number: "10::/x" contains "0::", but its
  // number is 10, so a search for those three characters anywhere in the text would wrongly find a
  // path. Spaces belong to the path, as in "a b.scope".
  const proc_cgroup_case cases[] = {
      {"hybrid", "9:name=systemd:/\n4:memory:/x\n0::/user.slice/a b.scope\n", 0, "/user.slice/a b.scope"},
      {"root", "0::/\n", 0, "/"},
      {"outside_the_namespace", "0::/../other\n", 0, "/../other"},
      {"no_line_break", "0::/a", 0, "/a"},
      {"v1_only", "1:cpu:/\n10::/x\n", -ENOENT, ""},
  };
  for (const proc_cgroup_case& c : cases) {
    // A fresh buffer for each case, so a path left by the case before cannot pass for a result,
    // and -ENOENT is expected together with an empty path.
    cgroup::path_buffer path;
    const int result = cgroup::parse_proc_cgroup(c.text, path);
    EXPECT_EQ(std::make_pair(result, text_of(path)), std::make_pair(c.result, std::string(c.path)))
        << c.label;
  }
}

// ---------------------------------------------------------------------------
// Bounds: a path keeps at most PATH_MAX bytes with its NUL, as the kernel
// takes them; a longer one is -ENAMETOOLONG, and what was asked for is left
// as it was.

const std::string k_longest_name(PATH_MAX - 1, 'a');                // alone, the longest path kept
const std::string k_longest_path = "/" + k_longest_name.substr(1);  // the same length

// The slash in front of a shown path is dropped from the result. With a PATH_MAX of 4096, "/" and
// the longest name are 4096 bytes as shown, yet keep 4095 bytes and fit with their NUL.
TEST(cgroup_bounds, place_in_mount_keeps_paths_up_to_path_max) {
  struct bound_case {
    const char* label;
    std::string shown;
    // A reference, because an anchor holds two path buffers. The anchors used here are constants
    // of the file and outlive the table.
    const cgroup::anchor& known;
    int result;
    std::string below_root;
  };
  // The names of the anchor use up part of the room: "ns/inner/" is 9 bytes, so with a PATH_MAX of
  // 4096 this is 4086 letters and the whole path comes to 4095. One letter more has to fail.
  const std::string fills_below_self(PATH_MAX - 1 - std::string_view("ns/inner/").size(), 'b');
  const bound_case cases[] = {
      {"longest", "/" + k_longest_name, k_host, 0, k_longest_name},
      {"one_byte_more", "/" + k_longest_name + "a", k_host, -ENAMETOOLONG, "(unset)"},
      // Only the names kept on the way count.
      {"short_once_worked_out", "/" + k_longest_name + "/../b", k_host, 0, "b"},
      // The anchor's names come first.
      {"longest_below_the_anchor", "/inner/" + fills_below_self, k_self, 0, "ns/inner/" + fills_below_self},
      {"one_byte_more_below_the_anchor", "/inner/" + fills_below_self + "b", k_self, -ENAMETOOLONG,
       "(unset)"},
  };
  for (const bound_case& c : cases) {
    cgroup::path_buffer below = path_of("(unset)");
    const int result = cgroup::place_in_mount(c.shown, c.known, below);
    EXPECT_EQ(result, c.result) << c.label;
    EXPECT_EQ(text_of(below), c.below_root) << c.label;
  }
}

TEST(cgroup_bounds, proc_file_path_up_to_path_max) {
  cgroup::path_buffer path = path_of("(unset)");
  EXPECT_EQ(cgroup::parse_proc_cgroup("1:cpu:/\n0::" + k_longest_path + "\n", path), 0);
  EXPECT_EQ(text_of(path), k_longest_path);
  // The successful parse above has filled the buffer, so it is set back; otherwise the check after
  // the failing call could not tell an untouched buffer from the earlier answer.
  path = path_of("(unset)");
  EXPECT_EQ(cgroup::parse_proc_cgroup("0::" + k_longest_path + "a\n", path), -ENAMETOOLONG);
  EXPECT_EQ(text_of(path), "(unset)");
}

// The bound is on the unescaped path; the mount is taken whole or not at all.
TEST(cgroup_bounds, mountinfo_paths_up_to_path_max) {
  // Four characters in the text stand for one byte of the path. With a PATH_MAX of 4096 the loop
  // adds 4094 escapes, making 16377 characters that unescape to a slash and 4094 spaces, 4095
  // bytes in all. A bound applied to the escaped text would refuse it.
  std::string escaped_spaces = "/";
  for (size_t i = 1; i < k_longest_path.size(); ++i) {
    escaped_spaces += "\\040";
  }
  struct bound_case {
    const char* label;
    // In the order of the mountinfo fields, root before mount point, which is how the text is put
    // together in the loop.
    std::string root, point;
    int result;
    std::string want_root, want_point;
  };
  const bound_case cases[] = {
      {"longest_mount_point", "/", k_longest_path, 0, "/", k_longest_path},
      {"escaped_longer_than_it_is", "/", escaped_spaces, 0, "/",
       "/" + std::string(k_longest_path.size() - 1, ' ')},
      {"mount_point_one_byte_more", "/", k_longest_path + "a", -ENAMETOOLONG, "(unset)", "(unset)"},
      {"root_one_byte_more", k_longest_path + "a", "/a", -ENAMETOOLONG, "(unset)", "(unset)"},
  };
  for (const bound_case& c : cases) {
    cgroup::cgroup_mount mount;
    // Both fields are preset because one path that is too long must leave both alone. In
    // mount_point_one_byte_more the root "/" would fit, and still has to remain "(unset)".
    mount.root = path_of("(unset)");
    mount.point = path_of("(unset)");
    const std::string text = "50 23 0:40 " + c.root + " " + c.point + " rw - cgroup2 none rw\n";
    EXPECT_EQ(cgroup::parse_mountinfo(text, mount), c.result) << c.label;
    EXPECT_EQ(text_of(mount.root), c.want_root) << c.label;
    EXPECT_EQ(text_of(mount.point), c.want_point) << c.label;
  }
}

// ---------------------------------------------------------------------------
// cgroup.events.

TEST(cgroup_events, value_of_a_key_is_read_from_its_line) {
  struct events_case {
    const char* text;
    const char* key;
    // 0 or 1 as found in the text, or -EINVAL when the key has no usable line.
    int value;
  };
  // A key has to match from the start of its line up to the space: "populatedx" is not
  // "populated", and "unfrozen" does not count as "frozen" though it ends in it. Values other than
  // 0 and 1 are refused, as "populated 2" shows, and the last line may lack its line break.
  const events_case cases[] = {
      {"populated 1\nfrozen 0\n", "populated", 1},
      {"populated 1\nfrozen 0\n", "frozen", 0},
      {"populated 0\nfrozen 1\n", "populated", 0},
      {"populated 0\nfrozen 1\n", "frozen", 1},
      {"populated 1", "populated", 1},
      {"frozen 1\n", "populated", -EINVAL},
      {"populatedx 1\n", "populated", -EINVAL},
      {"unfrozen 1\n", "frozen", -EINVAL},
      {"populated 2\n", "populated", -EINVAL},
      {"", "populated", -EINVAL},
  };
  for (const events_case& c : cases) {
    // PrintToString quotes the text and escapes its line breaks, which keeps the message of a
    // failing case on one line.
    EXPECT_EQ(cgroup::events_value(c.text, c.key), c.value) << testing::PrintToString(c.text) << " " << c.key;
  }
}

// A directory under /tmp, removed with everything in it.
class temporary_tree {
 public:
  temporary_tree() {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/sigpost-cgroup-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    root_ = pattern;
  }
  // A copy would name the same directory, and the first destructor to run would remove it from
  // under the other object.
  temporary_tree(const temporary_tree&) = delete;
  temporary_tree& operator=(const temporary_tree&) = delete;
  ~temporary_tree() {
    // The overload with an error code does not report a failed removal by throwing, and an
    // exception leaving a destructor would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }
  // Makes the directories above the entry as needed. Writing an existing entry truncates it in
  // place and keeps its inode, so a descriptor opened earlier sees the new text; the test of
  // repeated reads below depends on this.
  void add_file(const std::string& entry, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + entry).parent_path());
    std::ofstream(root_ + "/" + entry) << text;
  }

 private:
  std::string root_;
};

TEST(cgroup_events, populated_is_read_again_from_the_start) {
  const temporary_tree tree;
  tree.add_file("cgroup.events", "populated 1\nfrozen 0\n");
  const cgroup::unique_fd events{::open((tree.root() + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(events.get(), 0);
  EXPECT_EQ(cgroup::read_populated(events.get()), 1);
  // The same descriptor is read again with nothing changed. A read that went on from the old
  // offset would find the end of the file and no value, so this fails unless reading starts at the
  // beginning.
  EXPECT_EQ(cgroup::read_populated(events.get()), 1);
  tree.add_file("cgroup.events", "populated 0\nfrozen 0\n");
  EXPECT_EQ(cgroup::read_populated(events.get()), 0);
}

// ---------------------------------------------------------------------------
// Members, on a made-up tree: the walk reads every cgroup.procs below, keeps
// the numbers a namespace cannot see (0), and follows no symbolic link.

TEST(cgroup_members, walk_reads_the_whole_subtree_through_descriptors) {
  const temporary_tree tree;
  tree.add_file("cgroup.procs", "12\n0\n34\n");
  tree.add_file("a/cgroup.procs", "56\n");
  tree.add_file("a/b/cgroup.procs", "78\n");
  tree.add_file("empty/cgroup.procs", "");
  // If the walk followed this link it would read the lists of a and a/b a second time, so 56 and
  // 78 would be in the result twice and the subtree would grow past four.
  std::filesystem::create_directory_symlink(tree.root() + "/a", tree.root() + "/link");
  cgroup::cgroup_dir dir;
  dir.fd.reset(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  ASSERT_EQ(::fstat(dir.fd.get(), &status), 0);
  // The directory is opened by hand because resolve accepts nothing but cgroups in the mount. The
  // device and inode that a successful resolve would have stored are therefore filled in here,
  // before the walk.
  dir.device = status.st_dev;
  dir.inode = status.st_ino;

  cgroup::cgroup_members members;
  ASSERT_EQ(cgroup::read_members(dir, members), 0);
  std::vector<pid_t> pids = elements_of(members.pids);
  // Has to be an ASSERT: the next check forms an iterator three elements in, which is undefined
  // for a shorter vector.
  ASSERT_GE(pids.size(), 3U);
  // The directory's own come first, in its order; the rest as listed.
  EXPECT_EQ(std::vector<pid_t>(pids.begin(), pids.begin() + 3), (std::vector<pid_t>{12, 0, 34}));
  // The order in which a directory lists its entries is not specified, so the numbers from a and
  // a/b are compared after sorting.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<pid_t>{0, 12, 34, 56, 78}));
  // The single 0 from the top list. It is counted here and also stays among the pids.
  EXPECT_EQ(members.unseen, 1U);
  EXPECT_EQ(dir.subtree.size(), 4U);  // the directory, a, a/b and empty
}

TEST(cgroup_members, walk_refuses_a_list_that_is_not_numbers) {
  const temporary_tree tree;
  tree.add_file("cgroup.procs", "12\nx\n");
  cgroup::cgroup_dir dir;
  dir.fd.reset(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  cgroup::cgroup_members members;
  // One line that is not a number fails the walk as a whole, even though the line before it is
  // valid. A list cut short must not look like a complete one.
  EXPECT_EQ(cgroup::read_members(dir, members), -EINVAL);
}

// Lists longer than a few steps of growth: many directories and a long
// cgroup.procs, every number kept in its order.
TEST(cgroup_members, walk_keeps_long_lists_whole) {
  const temporary_tree tree;
  std::string procs;
  std::vector<pid_t> listed;
  // The numbers 1 to 20000 with their line breaks make 108894 bytes, far more than a page, so the
  // file cannot be taken in with one small read.
  for (pid_t pid = 1; pid <= 20000; ++pid) {
    procs += std::to_string(pid) + "\n";
    listed.push_back(pid);
  }
  tree.add_file("cgroup.procs", procs);
  // The first element keeps a place for the top directory's own inode, which is filled in from
  // fstat further down; the 40 subdirectories are added after it.
  std::vector<ino_t> inodes{0};
  for (int i = 0; i < 40; ++i) {
    const std::string sub = "d" + std::to_string(i);
    tree.add_file(sub + "/cgroup.procs", "");
    inodes.push_back(inode_of(tree.root() + "/" + sub));
  }
  cgroup::cgroup_dir dir;
  dir.fd.reset(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  ASSERT_EQ(::fstat(dir.fd.get(), &status), 0);
  dir.device = status.st_dev;
  dir.inode = inodes[0] = status.st_ino;
  // The walk's subtree is compared without sorting it, so the expected list is put in ascending
  // order. This pins down that the walk leaves the subtree sorted by inode.
  std::sort(inodes.begin(), inodes.end());

  cgroup::cgroup_members members;
  ASSERT_EQ(cgroup::read_members(dir, members), 0);
  // Not sorted first: the subdirectories hold empty lists, so the result must be the top file's
  // numbers in exactly the order they were written.
  EXPECT_EQ(elements_of(members.pids), listed);
  EXPECT_EQ(elements_of(dir.subtree), inodes);
}

// A file read in many pieces is read whole: the first cgroup2 line lies
// between long runs of others, and another follows at the end.
TEST(cgroup_mountinfo_file, is_read_whole) {
  const temporary_tree tree;
  const auto filler = [](int from) {
    std::string lines;
    for (int i = from; i < from + 250; ++i) {
      lines += std::to_string(i) + " 23 0:29 / /mnt/filler" + std::to_string(i) + " rw - tmpfs tmpfs rw\n";
    }
    return lines;
  };
  const std::string before = filler(100), after = filler(400);
  // Guards the point of the test: 250 lines of 49 bytes are 12250, more than two pieces of 4096.
  // The wanted line starts at byte 12250 and is 55 bytes long, so it also crosses the boundary at
  // 12288, where a reader has to join two pieces.
  ASSERT_GT(before.size(), 2U * 4096);
  ASSERT_GT(after.size(), 2U * 4096);
  tree.add_file("mountinfo", before + "999 23 0:40 / /mnt/the\\040cgroups rw - cgroup2 none rw\n" + after +
                                 "1000 23 0:41 / /mnt/later rw - cgroup2 none rw\n");
  cgroup::cgroup_mount mount;
  EXPECT_EQ(cgroup::read_mountinfo(mount, (tree.root() + "/mountinfo").c_str()), 0);
  // The later cgroup2 line names /mnt/later; finding that here would mean the last match had won
  // over the first.
  EXPECT_EQ(text_of(mount.point), "/mnt/the cgroups");
  EXPECT_EQ(text_of(mount.root), "/");
}

// ---------------------------------------------------------------------------
// Growing arrays: memory running out is -ENOMEM, and the elements stay. Each
// runs in a child of its own, so that a fault there cannot take the suite
// down.

// The faults body found ("" for none), or how its child did not end well.
std::string faults_in_child(const std::function<std::string()>& body) {
  // The child sends its report through this pipe, because nothing it changes in its own memory
  // after the fork reaches the parent. An expectation failing in the child would be lost in the
  // same way, hence bodies that return text.
  pipe_fds report = make_pipe();
  const pid_t pid = ::fork();
  if (pid < 0) {
    return std::string("fork: ") + std::strerror(errno);
  }
  if (pid == 0) {
    report.read.reset();
    const std::string faults = body();
    // The parent does not read until the child has ended, so a report has to fit into the pipe's
    // buffer. The bodies return a few short lines at most.
    write_all(report.write.get(), faults.data(), faults.size());
    ::_exit(0);
  }
  child_guard guard(pid);
  // The parent's copy of the write end must be closed, or the read loop below would never reach
  // the end of the pipe and would block after the last byte.
  report.write.reset();
  const std::optional<int> status = wait_child(pid, k_bound_ms);
  if (!status) {
    return "the child did not end in time";
  }
  // The child has been waited for, so its number may already belong to another process. Disarming
  // the guard keeps it from acting on that number.
  guard.pid = -1;
  std::string faults;
  char buffer[256];
  ssize_t got = 0;
  while ((got = ::read(report.read.get(), buffer, sizeof buffer)) > 0) {
    faults.append(buffer, static_cast<size_t>(got));
  }
  // Adds to whatever was reported, so a crash shows up even with an empty report. The number is
  // the raw wait status: on Linux 11 is death by SIGSEGV without a core dump, and 256 is exit code
  // 1.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    faults += "the child ended with status " + std::to_string(*status);
  }
  return faults;
}

// Which of the first count elements of array is not its own index.
template <typename T>
std::string wrong_elements(const sigpost::list<T>& array, size_t count) {
  if (array.size() != count) {
    return "size " + std::to_string(array.size()) + " in place of " + std::to_string(count) + "\n";
  }
  for (size_t i = 0; i < count; ++i) {
    if (array[i] != static_cast<T>(i)) {
      return "element " + std::to_string(i) + " changed\n";
    }
  }
  return "";
}

TEST(cgroup_growing_array, refuses_a_size_past_memory_and_keeps_its_elements) {
  const std::string faults = faults_in_child([]() -> std::string {
    sigpost::list<ino_t> array;
    for (ino_t i = 0; i < 100; ++i) {
      if (array.try_push_back(i) != 0) {
        return "cannot push\n";
      }
    }
    const ino_t one = 1;
    // Out of the compiler's sight, which would warn of the copy skipped.
    volatile size_t most = SIZE_MAX;
    std::string found;
    if (array.try_append(&one, most) != -ENOMEM) {
      found += "an append of SIZE_MAX elements did not say -ENOMEM\n";
    }
    if (array.try_append(&one, most - 99) != -ENOMEM) {
      found += "an append to SIZE_MAX elements did not say -ENOMEM\n";
    }
    return found + wrong_elements(array, 100);
  });
  EXPECT_EQ(faults, "");
}

TEST(cgroup_growing_array, says_enomem_when_realloc_fails_and_keeps_its_elements) {
  if (k_sanitized) {
    GTEST_SKIP() << "the sanitizer's allocator ends the process where realloc would fail";
  }
  const std::string faults = faults_in_child([]() -> std::string {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit before{};
    if (pages <= 0 || ::getrlimit(RLIMIT_AS, &before) != 0) {
      return "cannot read this process's size or limit\n";
    }
    // Room for a few doublings of the array, little for the machine.
    rlimit limited = before;
    limited.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (32 << 20);
    if (before.rlim_cur != RLIM_INFINITY && limited.rlim_cur > before.rlim_cur) {
      limited.rlim_cur = before.rlim_cur;
    }
    if (::setrlimit(RLIMIT_AS, &limited) != 0) {
      return std::string("setrlimit: ") + std::strerror(errno) + "\n";
    }
    sigpost::list<pid_t> pids;
    constexpr size_t k_most_pushes = size_t{1} << 26;  // 256 MiB of pid_t: past the limit
    size_t pushed = 0;
    int result = 0;
    while (pushed < k_most_pushes && (result = pids.try_push_back(static_cast<pid_t>(pushed))) == 0) {
      ++pushed;
    }
    ::setrlimit(RLIMIT_AS, &before);
    std::string found;
    if (result != -ENOMEM) {
      found += "no -ENOMEM within " + std::to_string(pushed) + " elements: " + std::to_string(result) + "\n";
    }
    found += wrong_elements(pids, pushed);
    if (pids.try_push_back(static_cast<pid_t>(pushed)) != 0) {
      found += "cannot grow again once memory is back\n";
    }
    return found;
  });
  EXPECT_EQ(faults, "");
}

// ---------------------------------------------------------------------------
// Real cgroups.

// Resolves the test's own directory sub and makes sure it is one the test
// made, before anything freezes or ends what is in it.
// A mount for a directory to refer to as long as the test runs.
cgroup::cgroup_mount& kept_mount() {
  static std::deque<cgroup::cgroup_mount> mounts;
  return mounts.emplace_back();
}

testing::AssertionResult open_own(const test_cgroup& own, const std::string& sub, cgroup::cgroup_dir& dir) {
  const std::string path = sub.empty() ? own.path() : own.path() + "/" + sub;
  const int result = cgroup::resolve(path.c_str(), dir, kept_mount());
  if (result != 0) {
    return testing::AssertionFailure() << "resolve " << path << ": " << result;
  }
  if (!own.owns(dir.device, dir.inode)) {
    return testing::AssertionFailure() << path << " is not a cgroup the test made";
  }
  return testing::AssertionSuccess();
}

// The value of populated once it is want, or the last one read when the
// bound passed first; waits for the events file's wake between reads.
int wait_populated(int events_fd, int want) {
  const auto deadline = after_ms(k_bound_ms);
  for (;;) {
    // Reading comes before polling: it fetches the current value and also marks it as seen, so a
    // change that falls between the read and the poll still wakes the poll.
    const int populated = cgroup::read_populated(events_fd);
    // A negative value is an error and is returned at once, since waiting would not turn it into 0
    // or 1. With no time left, the last value read goes back to the caller to be compared.
    if (populated == want || populated < 0 || ms_until(deadline) == 0) {
      return populated;
    }
    // The kernel announces a change of cgroup.events with POLLPRI. POLLIN would be no use here, as
    // the file counts as readable the whole time.
    pollfd change{events_fd, POLLPRI, 0};
    ::poll(&change, 1, ms_until(deadline));
  }
}

std::vector<pid_t> sorted(std::vector<pid_t> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST(cgroup_resolve, takes_absolute_paths_and_paths_as_proc_shows_them) {
  SIGPOST_REQUIRE_CGROUP();
  test_cgroup own;
  const std::string sub = own.make("sub");
  const std::string& name = own.name();
  struct resolve_case {
    std::string target;
    int result;
    std::string path;  // the cgroup expected: its inode is compared
  };
  const resolve_case cases[] = {
      {own.path(), 0, own.path()},
      {own.path() + "/", 0, own.path()},
      {sub, 0, sub},
      {"/" + name, 0, own.path()},
      {name, 0, own.path()},
      {"./" + name + "/sub/..", 0, own.path()},
      {name + "/sub", 0, sub},
      {"/" + name + "/nothing", cgroup::k_no_cgroup, ""},
      {"../" + name, cgroup::k_no_cgroup, ""},
      {sub + "/cgroup.procs", cgroup::k_no_cgroup, ""},
      // A directory, but of another file system, and no cgroup of that name.
      {"/tmp", cgroup::k_not_cgroup2, ""},
      {own.mount_point(), cgroup::k_root, ""},
      {own.mount_point() + "/.", cgroup::k_root, ""},
      {own.mount_point() + "/" + name + "/..", cgroup::k_root, ""},
      {"/", cgroup::k_root, ""},
      {"", cgroup::k_root, ""},
  };
  for (const resolve_case& c : cases) {
    cgroup::cgroup_mount mount;
    cgroup::cgroup_dir dir;
    const int result = cgroup::resolve(c.target.c_str(), dir, mount);
    EXPECT_EQ(result, c.result) << c.target;
    if (result == 0) {
      EXPECT_EQ(dir.inode, inode_of(c.path)) << c.target;
      EXPECT_EQ(inode_of(text_of(dir.path)), inode_of(c.path)) << c.target << " gave " << text_of(dir.path);
      EXPECT_GE(dir.fd.get(), 0) << c.target;
    } else {
      EXPECT_EQ(text_of(dir.mount->point), own.mount_point()) << c.target;
      EXPECT_LT(dir.fd.get(), 0) << c.target;
    }
  }
}

// A relative target is a path in the cgroup hierarchy, never one from the
// working directory, even inside the mount.
TEST(cgroup_resolve, never_against_the_working_directory) {
  SIGPOST_REQUIRE_CGROUP();
  test_cgroup own;
  own.make("sub");
  const std::string before = std::filesystem::current_path();
  ASSERT_EQ(::chdir(own.path().c_str()), 0);
  cgroup::cgroup_mount mount;
  cgroup::cgroup_dir dir;
  const int result = cgroup::resolve("sub", dir, mount);
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_EQ(result, cgroup::k_no_cgroup);
}

// Inside a cgroup namespace rooted at own/inner, the mount's root lies two
// levels above that root ("/../.."): paths inside the namespace are placed
// through this process's own cgroup, found in the mount by its id.
TEST(cgroup_resolve, places_paths_of_a_cgroup_namespace_in_the_outer_mount) {
  SIGPOST_REQUIRE_CGROUP();
  SIGPOST_REQUIRE_NAMESPACES();
  test_cgroup own;
  own.make("inner");
  own.make("inner/deeper");
  const std::string procs = own.path() + "/inner/cgroup.procs";
  const std::string outside = own.name();
  const std::optional<std::string> seen = in_pid_namespace([&]() -> std::string {
    // This child of the test moves itself (writing 0) into the test's cgroup.
    {
      std::ofstream move(procs);
      move << "0" << std::flush;
      if (!move) {
        return "cannot move in";
      }
    }
    if (::unshare(CLONE_NEWCGROUP) != 0) {
      return std::string("unshare: ") + std::strerror(errno);
    }
    std::string out;
    cgroup::cgroup_mount mount;
    cgroup::read_mountinfo(mount);
    out += "root " + text_of(mount.root) + "\n";
    for (const std::string& target : std::vector<std::string>{
             "/", "/deeper", "deeper", "/..", "/../../" + outside + "/inner", "/../../..", "/nothing"}) {
      cgroup::cgroup_mount each;
      cgroup::cgroup_dir dir;
      const int result = cgroup::resolve(target.c_str(), dir, each);
      out += target + " " + std::to_string(result) + " " + (result == 0 ? text_of(dir.path) : "") + "\n";
      if (result == 0 && (target == "/" || target == "/deeper")) {
        out += "self " + std::to_string(cgroup::contains_self(dir)) + "\n";
      }
    }
    return out;
  });
  ASSERT_TRUE(seen.has_value());
  const std::string& path = own.path();
  EXPECT_EQ(*seen,
            "root /../..\n"
            "/ 0 " +
                path +
                "/inner\n"
                "self 1\n"
                "/deeper 0 " +
                path +
                "/inner/deeper\n"
                "self 0\n"
                "deeper 0 " +
                path +
                "/inner/deeper\n"
                "/.. 0 " +
                path +
                "\n"
                "/../../" +
                outside + "/inner 0 " + path +
                "/inner\n"
                "/../../.. 5 \n"
                "/nothing 2 \n");
}

// A file system mounted on a directory of the cgroup (here in a mount
// namespace of the test's own) is no cgroup, and its files list no members,
// whatever numbers they hold.
TEST(cgroup_resolve, passes_over_a_file_system_mounted_inside) {
  SIGPOST_REQUIRE_CGROUP();
  SIGPOST_REQUIRE_NAMESPACES();
  test_cgroup own;
  const std::string foreign = own.make("foreign");
  const std::string path = own.path();
  const std::string relative = own.name() + "/foreign";
  const std::optional<std::string> seen = in_pid_namespace([&]() -> std::string {
    if (::mount("none", foreign.c_str(), "tmpfs", 0, nullptr) != 0) {
      return std::string("mount: ") + std::strerror(errno);
    }
    std::ofstream(foreign + "/cgroup.procs") << "4242\n";
    cgroup::cgroup_mount mount;
    cgroup::cgroup_dir inside, outside, top;
    std::string out = "relative " + std::to_string(cgroup::resolve(relative.c_str(), inside, mount));
    out += " absolute " + std::to_string(cgroup::resolve(foreign.c_str(), outside, mount));
    cgroup::cgroup_members members;
    if (cgroup::resolve(path.c_str(), top, mount) != 0 || cgroup::read_members(top, members) != 0) {
      return out + " cannot read the members";
    }
    return out + " members " + std::to_string(members.pids.size()) + " subtree " +
           std::to_string(top.subtree.size());
  });
  EXPECT_EQ(seen, "relative 2 absolute 5 members 0 subtree 1");
}

TEST(cgroup_members, reads_the_members_of_nested_cgroups) {
  SIGPOST_REQUIRE_CGROUP();
  test_cgroup own;
  // A parent has to exist before its child, as each call makes one directory in the cgroup tree.
  own.make("a");
  own.make("a/b");
  receiver top = start_receiver(), middle = start_receiver(), bottom = start_receiver();
  own.move_in(top.pid());
  own.move_in(middle.pid(), "a");
  own.move_in(bottom.pid(), "a/b");
  cgroup::cgroup_dir dir;
  ASSERT_TRUE(open_own(own, "", dir));
  cgroup::cgroup_members members;
  ASSERT_EQ(cgroup::read_members(dir, members), 0);
  EXPECT_EQ(sorted(elements_of(members.pids)), sorted({top.pid(), middle.pid(), bottom.pid()}));
  EXPECT_EQ(members.unseen, 0U);
  EXPECT_EQ(members.threaded, 0U);
  std::vector<ino_t> subtree{inode_of(own.path()), inode_of(own.path() + "/a"),
                             inode_of(own.path() + "/a/b")};
  std::sort(subtree.begin(), subtree.end());
  // The walk's list is compared as it stands, which again requires it to be in ascending order of
  // inode.
  EXPECT_EQ(elements_of(dir.subtree), subtree);

  // The subtree of a child alone.
  cgroup::cgroup_dir child;
  ASSERT_TRUE(open_own(own, "a", child));
  cgroup::cgroup_members below;
  ASSERT_EQ(cgroup::read_members(child, below), 0);
  // The process in the parent must be missing here: a walk covers its starting directory and what
  // lies below, nothing above.
  EXPECT_EQ(sorted(elements_of(below.pids)), sorted({middle.pid(), bottom.pid()}));
}

// The walk inside the frozen window goes by the survey taken just before:
// a cgroup found empty then is passed over unlooked at, one made since is
// listed and read, and a directory whose subdirectories changed is listed
// again.
TEST(cgroup_members, the_walk_in_the_window_goes_by_the_survey_and_reads_what_is_new) {
  SIGPOST_REQUIRE_CGROUP();
  test_cgroup own;
  own.make("busy");
  for (int i = 0; i < 20; ++i) {
    own.make("empty" + std::to_string(i));
  }
  receiver busy = start_receiver(), late = start_receiver(), moved = start_receiver();
  own.move_in(busy.pid(), "busy");
  cgroup::cgroup_dir dir;
  ASSERT_TRUE(open_own(own, "", dir));
  cgroup::subtree_survey survey;
  ASSERT_EQ(cgroup::survey_subtree(dir, survey), 0);
  EXPECT_EQ(survey.empty.size(), 20U);
  EXPECT_TRUE(survey.empty.contains(inode_of(own.path() + "/empty0")));
  EXPECT_FALSE(survey.empty.contains(inode_of(own.path() + "/busy")));

  // Nothing changed: the members are those of the cgroups not found empty.
  cgroup::cgroup_members same;
  ASSERT_EQ(cgroup::read_members(dir, same, &survey), 0);
  EXPECT_EQ(elements_of(same.pids), std::vector<pid_t>{busy.pid()});

  // A cgroup made since, below the top and below busy.
  own.make("late");
  own.make("busy/later");
  own.move_in(late.pid(), "late");
  own.move_in(moved.pid(), "busy/later");
  cgroup::cgroup_members since;
  ASSERT_EQ(cgroup::read_members(dir, since, &survey), 0);
  EXPECT_EQ(sorted(elements_of(since.pids)), sorted({busy.pid(), late.pid(), moved.pid()}));
  own.move_in(late.pid(), "busy");
  own.move_in(moved.pid(), "busy");
  own.remove("busy/later");
  own.remove("late");
}

// A threaded directory's cgroup.procs cannot be read; its processes are those
// of its domain, which lists them.
TEST(cgroup_members, passes_over_a_threaded_child) {
  SIGPOST_REQUIRE_CGROUP();
  test_cgroup own;
  own.make("threads");
  // The type has to be set before a thread is moved in. It turns the parent into the domain of a
  // threaded subtree, which goes on listing the processes.
  own.write("threads", "cgroup.type", "threaded");
  receiver member = start_receiver();
  // The process enters the domain first, since the kernel lets a single thread move only between
  // cgroups of the same threaded domain.
  own.move_in(member.pid());
  own.move_thread_in(member.pid(), "threads");
  cgroup::cgroup_dir dir;
  ASSERT_TRUE(open_own(own, "", dir));
  cgroup::cgroup_members members;
  ASSERT_EQ(cgroup::read_members(dir, members), 0);
  // The process appears once, through its domain; the threaded directory is counted separately and
  // does not fail the walk.
  EXPECT_EQ(elements_of(members.pids), std::vector<pid_t>{member.pid()});
  EXPECT_EQ(members.threaded, 1U);
  // Its thread's cgroup id is the threaded directory's.
  const unique_fd pidfd{pidfd_open(member.pid(), 0)};
  ASSERT_TRUE(pidfd);
  EXPECT_EQ(cgroup::is_member(dir, pidfd.get(), member.pid()), 1);
}

// Read from inside a PID namespace, a member outside it shows as 0.
TEST(cgroup_members, keeps_members_this_namespace_cannot_see) {
  SIGPOST_REQUIRE_CGROUP();
  SIGPOST_REQUIRE_NAMESPACES();
  test_cgroup own;
  receiver member = start_receiver();
  own.move_in(member.pid());
  const std::string path = own.path();
  const std::optional<std::string> seen = in_pid_namespace([&path]() -> std::string {
    cgroup::cgroup_mount mount;
    cgroup::cgroup_dir dir;
    cgroup::cgroup_members members;
    if (cgroup::resolve(path.c_str(), dir, mount) != 0 || cgroup::read_members(dir, members) != 0) {
      return "cannot read";
    }
    std::string out;
    for (const pid_t pid : members.pids) {
      out += std::to_string(pid) + " ";
    }
    return out + "unseen " + std::to_string(members.unseen);
  });
  EXPECT_EQ(seen, "0 unseen 1");
}

TEST(cgroup_membership, tells_a_member_from_a_process_outside) {
  SIGPOST_REQUIRE_CGROUP();
  test_cgroup own;
  own.make("a");
  receiver member = start_receiver();
  // The member is placed in a child while the questions below concern the parent, so membership
  // has to cover the whole subtree.
  own.move_in(member.pid(), "a");
  cgroup::cgroup_dir dir;
  ASSERT_TRUE(open_own(own, "", dir));
  cgroup::cgroup_members members;
  ASSERT_EQ(cgroup::read_members(dir, members), 0);
  const unique_fd inside{pidfd_open(member.pid(), 0)};
  const unique_fd outside{pidfd_open(::getpid(), 0)};
  ASSERT_TRUE(inside && outside);
  EXPECT_EQ(cgroup::is_member(dir, inside.get(), member.pid()), 1);
  EXPECT_EQ(cgroup::is_member(dir, outside.get(), ::getpid()), 0);
  // The second way of asking has to agree with the first, for the member as well as for the
  // process outside.
  EXPECT_EQ(cgroup::is_member_by_proc(dir, inside.get(), member.pid()), 1);
  EXPECT_EQ(cgroup::is_member_by_proc(dir, outside.get(), ::getpid()), 0);
  EXPECT_EQ(cgroup::contains_self(dir), 0);

  // Once the process has ended, what its number's file shows is not trusted.
  ASSERT_EQ(::kill(member.pid(), SIGKILL), 0);
  // A process descriptor becomes readable when its process ends. Waiting for that removes the race
  // between sending the signal and the check after it.
  pollfd ended{inside.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, k_bound_ms), 1);
  EXPECT_EQ(cgroup::is_member_by_proc(dir, inside.get(), member.pid()), -ESRCH);
}

TEST(cgroup_freeze, completes_for_sleeping_members_and_thaw_lets_them_run) {
  SIGPOST_REQUIRE_CGROUP();
  test_cgroup own;
  own.make("a");
  receiver top = start_receiver(), below = start_receiver();
  own.move_in(top.pid());
  own.move_in(below.pid(), "a");
  cgroup::cgroup_dir dir;
  ASSERT_TRUE(open_own(own, "", dir));
  cgroup::cgroup_lock held;
  ASSERT_EQ(cgroup::lock(dir, held), 0);
  cgroup::freeze_state state;
  // Generous for a loaded machine; the program's own bound is shorter.
  ASSERT_EQ(cgroup::freeze(dir, state, k_bound_ms), 0);
  EXPECT_FALSE(state.was_frozen);
  EXPECT_TRUE(state.completed);
  EXPECT_NE(own.read("", "cgroup.events").find("frozen 1"), std::string::npos);
  // A child's own file may show it a moment after its parent's, on a loaded machine.
  EXPECT_TRUE(own.wait_event("a", "frozen 1", k_bound_ms));
  ASSERT_EQ(cgroup::thaw(dir, state), 0);
  cgroup::unlock(held);
  EXPECT_EQ(own.read("", "cgroup.freeze"), "0\n");
  // Both take a signal again: received_so_far's marker comes back.
  EXPECT_NO_THROW(top.received_so_far(k_bound_ms));
  EXPECT_NO_THROW(below.received_so_far(k_bound_ms));
}

TEST(cgroup_freeze, leaves_a_cgroup_frozen_before_frozen) {
  SIGPOST_REQUIRE_CGROUP();
  test_cgroup own;
  // Frozen by the test before the call under test, which must find this state and remember it.
  own.write("", "cgroup.freeze", "1");
  cgroup::cgroup_dir dir;
  ASSERT_TRUE(open_own(own, "", dir));
  cgroup::freeze_state state;
  ASSERT_EQ(cgroup::freeze(dir, state, k_bound_ms), 0);
  EXPECT_TRUE(state.was_frozen);
  EXPECT_TRUE(state.completed);
  ASSERT_EQ(cgroup::thaw(dir, state), 0);
  // Thaw succeeds but leaves the setting at 1, because the freeze was there before and belongs to
  // somebody else.
  EXPECT_EQ(own.read("", "cgroup.freeze"), "1\n");
}

TEST(cgroup_freeze, lock_waits_for_another_holder_within_its_bound) {
  SIGPOST_REQUIRE_CGROUP();
  test_cgroup own;
  cgroup::cgroup_dir first, second;
  ASSERT_TRUE(open_own(own, "", first));
  ASSERT_TRUE(open_own(own, "", second));
  cgroup::cgroup_lock first_held, second_held;
  ASSERT_EQ(cgroup::lock(first, first_held), 0);
  EXPECT_EQ(cgroup::lock(second, second_held, 20), -EWOULDBLOCK);
  cgroup::unlock(first_held);
  EXPECT_EQ(cgroup::lock(second, second_held, 20), 0);
  cgroup::unlock(second_held);
}

TEST(cgroup_kill, empties_the_subtree) {
  SIGPOST_REQUIRE_CGROUP();
  test_cgroup own;
  own.make("a");
  receiver top = start_receiver(), below = start_receiver();
  own.move_in(top.pid());
  own.move_in(below.pid(), "a");
  cgroup::cgroup_dir dir;
  ASSERT_TRUE(open_own(own, "", dir));
  cgroup::unique_fd events;
  // The events file is opened and read before the kill, so the 0 seen later is a real change from
  // 1 and not the state of a cgroup that was empty all along.
  ASSERT_EQ(cgroup::open_events(dir, events), 0);
  EXPECT_EQ(cgroup::read_populated(events.get()), 1);
  ASSERT_EQ(cgroup::write_kill(dir), 0);
  // The members may still be ending when the write returns, so the test waits for the subtree to
  // empty in place of reading once.
  EXPECT_EQ(wait_populated(events.get(), 0), 0);
  EXPECT_TRUE(killed_by(top.wait_exit(k_bound_ms), SIGKILL));
  EXPECT_TRUE(killed_by(below.wait_exit(k_bound_ms), SIGKILL));
}

TEST(cgroup_events, show_a_removed_cgroup_as_gone) {
  SIGPOST_REQUIRE_CGROUP();
  test_cgroup own;
  own.make("gone");
  cgroup::cgroup_dir dir;
  ASSERT_TRUE(open_own(own, "gone", dir));
  cgroup::unique_fd events;
  // The descriptor has to be opened while the cgroup exists; after the removal there is no file
  // left to open.
  ASSERT_EQ(cgroup::open_events(dir, events), 0);
  EXPECT_EQ(cgroup::read_populated(events.get()), 0);
  own.remove("gone");
  // An open descriptor outlives the directory, but reading through it fails with ENODEV. A caller
  // waiting for the end has to take this error, as well as a value of 0, for the cgroup having no
  // members left.
  EXPECT_EQ(cgroup::read_populated(events.get()), -ENODEV);
}

// ---------------------------------------------------------------------------
// Memory running out inside a step's frozen window: the program ends with
// status 1 and its message, and the cgroup is left as it was before the
// step, thawed, or frozen where the test froze it. The step runs in a child
// whose heap keeps only a little room: enough for the freeze, not for what
// the window's lists grow to with hundreds of members and a verbose line for
// each.

// How a child that ran body ended: its raw status (nullopt when it did not
// end in time) and what it wrote on standard error.
struct ended_child {
  std::optional<int> status;
  std::string err;
};

// Runs body in a child whose standard error is a full pipe, so that whatever
// it writes there waits for the reader, and whose standard output is
// /dev/null. The pipe is read once before(pidfd of the child) has returned.
ended_child end_of_child(const std::function<void()>& body, const std::function<void(int)>& before) {
  full_pipe err = make_full_pipe();
  // Nothing buffered here is written again by the child's exit.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return {};
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(err.ends.write.get(), 2);
    body();
    ::_exit(0);
  }
  child_guard guard(pid);
  err.ends.write.reset();
  const unique_fd pidfd{pidfd_open(pid, 0)};
  before(pidfd.get());
  ended_child ended;
  const std::string text = read_to_end(err.ends.read.get(), k_bound_ms);
  ended.err = text.substr(std::min(text.size(), err.filled));
  ended.status = wait_child(pid, k_bound_ms);
  if (ended.status) {
    guard.pid = -1;
  }
  return ended;
}

// The stack a step needs, mapped now: a page added to it once the limit is
// down would count against the limit too.
[[gnu::noinline]] void grow_stack() {
  volatile char room[512 << 10];
  for (size_t i = 0; i < sizeof room; i += 1024) {
    room[i] = 0;
  }
}

// Leaves keep bytes of the heap free and no way to map more: every
// allocation past them fails. The rest of the heap's free room is taken (and
// left taken: the child ends). An empty string, or what went wrong.
std::string starve_memory(size_t keep) {
  grow_stack();
  char statm[128] = {};
  const unique_fd file{::open("/proc/self/statm", O_RDONLY | O_CLOEXEC)};
  if (!file || ::read(file.get(), statm, sizeof statm - 1) <= 0) {
    return "cannot read /proc/self/statm";
  }
  const long pages = std::strtol(statm, nullptr, 10);
  rlimit limit{};
  if (pages <= 0 || ::getrlimit(RLIMIT_AS, &limit) != 0) {
    return "cannot read this process's size or limit";
  }
  void* reserve = std::malloc(keep);
  limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  if (reserve == nullptr || ::setrlimit(RLIMIT_AS, &limit) != 0) {
    return std::string("setrlimit: ") + std::strerror(errno);
  }
  // Chained, so that the compiler keeps every allocation.
  void* taken = nullptr;
  while (void* more = std::malloc(sizeof taken)) {
    *static_cast<void**>(more) = taken;
    taken = more;
  }
  std::free(reserve);
  return "";
}

// The freeze allocates 16 bytes (its read of cgroup.freeze) and the window's
// lists, with a verbose note for each of 300 members, more than 32 KiB: a
// room of 2 to 32 KiB ends the step inside its window. It is more than the
// largest block the thread cache keeps (1032 bytes), so that any small
// request can be cut from it.
constexpr size_t k_room_for_the_freeze = 4096;
constexpr size_t k_many_members = 300;

TEST(cgroup_window_exit, leaves_the_cgroup_as_it_was_before_the_step) {
  if (k_sanitized) {
    GTEST_SKIP() << "the sanitizer's allocator ends the process where malloc would fail";
  }
  SIGPOST_REQUIRE_CGROUP();
  for (const bool frozen_before : {false, true}) {
    SCOPED_TRACE(frozen_before ? "frozen by the test before the step" : "thawed before the step");
    test_cgroup own;
    own.make("many");
    sleepers members(k_many_members);
    for (const pid_t pid : members.pids()) {
      own.move_in(pid, "many");
    }
    if (frozen_before) {
      own.write("many", "cgroup.freeze", "1");
      ASSERT_TRUE(own.wait_event("many", "frozen 1", k_bound_ms)) << own.read("many", "cgroup.events");
    }
    cgroup::cgroup_target target;
    target.target = "many";
    ASSERT_TRUE(open_own(own, "many", target.dir));

    cgroup_file_watch writes(own, {"many/cgroup.freeze"}, IN_MODIFY);
    bool thawed = false;
    const auto step = [&target] {
      sigpost::signal_request request;
      request.target = "many";
      request.signal = SIGCONT;
      request.signal_set = true;
      request.verbose = true;
      request.cgroup = true;
      cgroup::pid_log signalled;
      cgroup::step_tally tally;
      const std::string starved = starve_memory(k_room_for_the_freeze);
      if (!starved.empty()) {
        std::fputs(starved.c_str(), stderr);
        ::_exit(2);
      }
      cgroup::run_step(target, {&request, SIGCONT, nullptr, false, &signalled, 0}, tally);
      std::fputs("the step ended without running out of memory", stderr);
    };
    // A message printed inside the window would wait there, the cgroup frozen.
    const ended_child ended = end_of_child(step, [&](int pidfd) {
      thawed = !frozen_before && thawed_by_a_write(writes, own, "many", k_bound_ms, pidfd);
    });
    ASSERT_TRUE(ended.status) << "the step's child did not end";
    EXPECT_TRUE(WIFEXITED(*ended.status) && WEXITSTATUS(*ended.status) == 1)
        << "status " << *ended.status << ", err " << ended.err;
    EXPECT_NE(ended.err.find("cannot allocate"), std::string::npos) << ended.err;
    if (!frozen_before) {
      // Which also tells that its memory ran out once it had frozen the cgroup.
      EXPECT_TRUE(thawed) << "no thaw before the child's message";
    }
    EXPECT_EQ(own.read("many", "cgroup.freeze"), frozen_before ? "1\n" : "0\n");
    EXPECT_TRUE(own.wait_event("many", frozen_before ? "frozen 1" : "frozen 0", k_bound_ms))
        << own.read("many", "cgroup.events");
  }
}

}  // namespace
