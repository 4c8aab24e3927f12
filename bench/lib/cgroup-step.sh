#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs inside the namespaces of a cgroup of the benchmark's own (cgroup_enter),
# among the processes that sleepers started, COUNT of them in the child
# cgroup MOUNT/members: times one step, `sigpost -C -s CONT`, which freezes
# the cgroup, sends to every member after checking through its process
# descriptor that it is still one, and thaws it, against the C floor
# (floors/cgroup.c) that does the same checked send without freezing, and
# beside them `sigpost -C -s 0`, which never freezes, and the floor with the
# freeze and the thaw (-f), the least a frozen step costs. SIGCONT, which the members
# do not catch and which finds none of them stopped: the same work in the
# kernel as signal 0, so that every run finds the same members, unchanged.
# Then counts the system calls of each: with the COUNT members, and with
# FEW of them moved to MOUNT/few, so that the calls per member are those of
# the members beyond FEW, less the work of every run.
# Usage: cgroup-step.sh BIN_DIR SIGPOST RUNS WARMUP MOUNT COUNT FEW OUT_FILE
set -euo pipefail
source "${BASH_SOURCE[0]%/*}/common.sh"
bin=$1 sigpost=$2 runs=$3 warmup=$4 mount_point=$5 count=$6 few=$7 out=$8
cgroup=$mount_point/members

# The members as cgroup.procs lists them, one a line.
members() {
  sort -n "$1/cgroup.procs"
}

{
  cgroup_check_printers cgroup-step "$cgroup" "$count" \
    "$sigpost -p -C $cgroup" "$bin/cgroup -p 0 $mount_point members"
  cgroup_check_thawed cgroup-step "$cgroup" "$count" "-p -C"

  timed=$("$bin/timeit" -n "$runs" -w "$warmup" \
    "$sigpost" -C -s CONT "$cgroup" :: "$bin/cgroup" CONT "$mount_point" members :: "$sigpost" -C -s 0 "$cgroup" :: \
    "$bin/cgroup" -f CONT "$mount_point" members)
  timeit_rows cgroup-step "wall_%s" "$timed" step_frozen step_floor step_zero step_floor_frozen
  cgroup_check_thawed cgroup-step "$cgroup" "$count" "the timed steps"

  echo "calls_step_frozen_all $(strace_total "$sigpost" -C -s CONT "$cgroup")"
  echo "calls_step_floor_all $(strace_total "$bin/cgroup" CONT "$mount_point" members)"
  cgroup_check_thawed cgroup-step "$cgroup" "$count" "the step under strace"
  head -n "$few" "$cgroup/cgroup.procs" | while read -r pid; do
    echo "$pid" >"$mount_point/few/cgroup.procs"
  done
  if [ "$(members "$mount_point/few" | wc -l)" != "$few" ]; then
    echo "cgroup-step: $few members did not move to $mount_point/few" >&2
    exit 1
  fi
  echo "calls_step_frozen_few $(strace_total "$sigpost" -C -s CONT "$mount_point/few")"
  echo "calls_step_floor_few $(strace_total "$bin/cgroup" CONT "$mount_point" few)"
} >"$out"
