#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs inside the namespaces of a cgroup of the benchmark's own (cgroup_enter),
# among the processes that sleepers started, COUNT of them in each of three
# child cgroups of the same shape but for the empty cgroups below them:
#   MOUNT/base  the members and one empty child, idle
#   MOUNT/deep  the same, with EMPTIES empty cgroups below idle
#   MOUNT/wide  the same, with EMPTIES empty cgroups directly below it
# Measures the frozen window of one step, `sigpost -C -s CONT`, as
# tools/window.c sees it in the target's cgroup.events (from "frozen 1" to
# "frozen 0"), for each target, and beside it that of the C floor with the
# freeze and the thaw (floors/cgroup.c -f), which walks the same subtree.
# SIGCONT, which the members do not catch and which finds none stopped, so
# that every run finds the same members, unchanged.
# Usage: cgroup-window.sh BIN_DIR SIGPOST RUNS WARMUP MOUNT COUNT EMPTIES OUT_FILE
set -euo pipefail
bin=$1 sigpost=$2 runs=$3 warmup=$4 mount_point=$5 count=$6 empties=$7 out=$8
targets=(base deep wide)

# Each target holds COUNT members and is not frozen, as after every step.
check_thawed() {
  local target dir
  for target in "${targets[@]}"; do
    dir=$mount_point/$target
    if [ "$(wc -l <"$dir/cgroup.procs")" != "$count" ] || ! grep -qx 'frozen 0' "$dir/cgroup.events" ||
      [ "$(cat "$dir/cgroup.freeze")" != 0 ]; then
      echo "cgroup-window: after $1, $dir does not hold its $count members thawed" >&2
      exit 1
    fi
  done
}

{
  for target in "${targets[@]}"; do
    dir=$mount_point/$target
    expected=$(sort -n "$dir/cgroup.procs")
    if [ "$("$sigpost" -p -C "$dir" | sort -n)" != "$expected" ]; then
      echo "cgroup-window: -p -C $dir does not print its $count members" >&2
      exit 1
    fi
  done
  for shape in "deep idle" "wide ."; do
    read -r target below <<<"$shape"
    got=$(find "$mount_point/$target/$below" -mindepth 1 -maxdepth 1 -type d -name 'empty-*' | wc -l)
    if [ "$got" != "$empties" ]; then
      echo "cgroup-window: $mount_point/$target/$below holds $got empty cgroups, not $empties" >&2
      exit 1
    fi
  done
  check_thawed "the checks"

  commands=()
  for target in "${targets[@]}"; do
    commands+=("$mount_point/$target" "$sigpost" -C -s CONT "$mount_point/$target" ::)
  done
  for target in "${targets[@]}"; do
    commands+=("$mount_point/$target" "$bin/cgroup" -f CONT "$mount_point" "$target" ::)
  done
  unset 'commands[${#commands[@]}-1]'
  timed=$("$bin/window" -n "$runs" -w "$warmup" "${commands[@]}")
  read -r -a figures <<<"$(tr '\n' ' ' <<<"$timed")"
  # Nine figures a command: window window_min notified unnotified freeze wall flickers misses status.
  names=(sigpost_base sigpost_deep sigpost_wide floor_base floor_deep floor_wide)
  for i in "${!names[@]}"; do
    j=$((i * 9))
    echo "window_${names[$i]} ${figures[$j]}"
    echo "window_min_${names[$i]} ${figures[$((j + 1))]}"
    echo "window_notified_${names[$i]} ${figures[$((j + 2))]}"
    echo "window_unnotified_${names[$i]} ${figures[$((j + 3))]}"
    echo "window_freeze_${names[$i]} ${figures[$((j + 4))]}"
    echo "window_wall_${names[$i]} ${figures[$((j + 5))]}"
    echo "window_flickers_${names[$i]} ${figures[$((j + 6))]}"
    echo "window_misses_${names[$i]} ${figures[$((j + 7))]}"
    if [ "${figures[$((j + 8))]}" != 0 ]; then
      echo "cgroup-window: ${names[$i]} exited with ${figures[$((j + 8))]}" >&2
      exit 1
    fi
  done
  check_thawed "the timed steps"
} >"$out"
