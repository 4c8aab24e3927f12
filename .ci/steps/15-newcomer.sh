#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The README's test command where a newcomer runs it, each time in a fresh
# clone of this repository's committed state:
#   (a) as root, from a directory of mode 0700, so that whatever runs as
#       another user must not need to reach the build tree;
#   (b) as a freshly created ordinary user, from a clone in its home (mode
#       0700); only the tests listed below may skip there;
#   (c) configured where GoogleTest cannot be found: the program still builds
#       and runs, and asking for the tests is an error naming the package.
#
# May skip in (b), each for want of a second real user, which only root can
# provide (a user namespace of an ordinary user maps that user alone):
#   bash_completion.offers_other_users_processes_only_with_all,
#   harness.receiver_can_run_as_another_user,
#   lookup.another_users_process_needs_all: a receiver of another user;
#   lookup.a_refused_delivery_is_counted_and_the_other_matches_still_get_theirs,
#   wait.a_refused_send_fails_alone, echoed_name.in_a_refused_send:
#     the program run as another user, refused by a receiver of this one;
#   lookup.unreadable_proc_is_warned_and_counted_as_a_failure,
#   fault_injection/proc_stand_ins.*/closed_to_other_user: the program run as
#     another user, for whom root's right to read any directory is gone;
#   find_processes_by_name.keeps_another_users_entry_only_for_all_users: a fake
#     process directory entry given to another user;
#   tree_step.a_member_of_another_user_is_walked_and_warned: a member of a tree
#     of another user, which the caller may not stop.
#   tree_stop.a_member_of_another_user_is_warned_about_and_walked_through: the
#     program run as another user against a tree with a member of this one.
# And those that make a cgroup of their own, which needs a writable cgroup2
# mount (root, or a delegated subtree): the suites cgroup_*, the cases of
# moments/cgroup_stop_interrupt, and shells/cgroup_completion outside a
# cgroup of the user's own.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ensure_packages cmake g++ make git libgtest-dev

if [ "$(id -u)" -ne 0 ]; then
  echo "newcomer: needs root, to create the ordinary user" >&2
  exit 1
fi

may_skip_as_user=(
  bash_completion.offers_other_users_processes_only_with_all
  harness.receiver_can_run_as_another_user
  lookup.another_users_process_needs_all
  lookup.a_refused_delivery_is_counted_and_the_other_matches_still_get_theirs
  wait.a_refused_send_fails_alone
  echoed_name.in_a_refused_send
  lookup.unreadable_proc_is_warned_and_counted_as_a_failure
  fault_injection/proc_stand_ins.reports_the_name_and_still_signals_numbers/closed_to_other_user
  find_processes_by_name.keeps_another_users_entry_only_for_all_users
  tree_step.a_member_of_another_user_is_walked_and_warned
  tree_stop.a_member_of_another_user_is_warned_about_and_walked_through
)

may_skip_as_user_matching='^(cgroup_[a-z_]+\.|moments/cgroup_stop_interrupt\.|shells/cgroup_completion)'

command=$(sed -n '/^# Build and run the whole test suite:$/{n;p;q}' README.md)
if [[ $command != "cmake --preset default && "*"ctest --preset default" ]]; then
  echo "newcomer: README.md has no test command where expected: '$command'" >&2
  exit 1
fi
source_repo=$PWD
user=sigpost-ci-$(random_suffix)
created=
work=$(mktemp -d)
cleanup() {
  if [ -n "$created" ]; then
    userdel -f -r "$user" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The names of the tests that a ctest log lists as skipped.
skipped_in() {
  sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*(Skipped)$/\1/p' "$1"
}
# "N run, M skipped" from a ctest log.
counts_of() {
  local total skipped
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$1" | tail -n 1)
  skipped=$(skipped_in "$1" | wc -l)
  echo "$((total - skipped)) run, $skipped skipped"
}

echo "(a) as root, from a directory of mode 0700"
chmod 700 "$work"
git clone -q "$source_repo" "$work/sigpost"
(cd "$work/sigpost" && bash -c "$command") >"$work/a.log" 2>&1 || {
  cat "$work/a.log"
  echo "newcomer: (a) the test command failed as root from a directory of mode 0700" >&2
  exit 1
}
echo "(a) $(counts_of "$work/a.log")"

echo "(b) as the new ordinary user $user, from a clone in its home"
useradd --create-home --shell /bin/bash "$user"
created=1
home=$(getent passwd "$user" | cut -d: -f6)
chmod 700 "$home"
# Copied objects, not hard links: the chown must not reach this repository.
git clone -q --no-hardlinks "$source_repo" "$home/sigpost"
chown -R "$user:" "$home/sigpost"
runuser -l "$user" -c "cd ~/sigpost && $command" >"$work/b.log" 2>&1 || {
  cat "$work/b.log"
  echo "newcomer: (b) the test command failed as an ordinary user" >&2
  exit 1
}
echo "(b) $(counts_of "$work/b.log"):"
skipped_in "$work/b.log" | sed 's/^/      /'
unexpected=$(skipped_in "$work/b.log" | grep -vxF -f <(printf '%s\n' "${may_skip_as_user[@]}") |
  grep -vE "$may_skip_as_user_matching" || true)
if [ -n "$unexpected" ]; then
  echo "newcomer: (b) skipped tests outside the list of this script:" >&2
  while read -r name; do
    # ctest does not show why; the test binary does.
    reason=$(runuser -l "$user" -c "cd ~/sigpost && build/tests/sigpost_tests --gtest_filter='$name'" 2>&1 |
      grep -A 1 ': Skipped$' | tail -n 1 || true)
    echo "  $name: $reason" >&2
  done <<<"$unexpected"
  exit 1
fi

echo "(c) without GoogleTest"
build=$work/no-gtest
configured=$(cmake -S "$work/sigpost" -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1) || {
  echo "$configured"
  echo "newcomer: (c) configuring without GoogleTest failed" >&2
  exit 1
}
if [ "$(grep -c 'the tests are left out' <<<"$configured")" -ne 1 ]; then
  echo "$configured"
  echo "newcomer: (c) configuring did not say once that the tests are left out" >&2
  exit 1
fi
cmake --build "$build" -j 8 >"$work/c.log" 2>&1 || {
  cat "$work/c.log"
  echo "newcomer: (c) building without GoogleTest failed" >&2
  exit 1
}
listed=$("$build/sigpost" -l 9)
if [ "$listed" != "KILL" ]; then
  echo "newcomer: (c) 'sigpost -l 9' printed '$listed', not KILL" >&2
  exit 1
fi
if insisted=$(cmake -S "$work/sigpost" -B "$work/insisted" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DSIGPOST_TESTS=ON 2>&1); then
  echo "newcomer: (c) -DSIGPOST_TESTS=ON without GoogleTest was not an error" >&2
  exit 1
fi
if ! grep -q 'libgtest-dev' <<<"$insisted"; then
  echo "$insisted"
  echo "newcomer: (c) the error for -DSIGPOST_TESTS=ON does not name libgtest-dev" >&2
  exit 1
fi
echo "(c) built without GoogleTest; sigpost -l 9 printed KILL; -DSIGPOST_TESTS=ON stops, naming libgtest-dev"
