#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs inside the namespaces of a cgroup of the benchmark's own (cgroup_enter),
# among the processes that sleepers started, COUNT of them in the child
# cgroup MOUNT/members: times one step, `sigpost -C -s CONT`, which freezes
# the cgroup, reads its members, sends to each after checking through its
# process descriptor that it is still one, and thaws it, against the C floor
# that does the same (floors/cgroup.c -f: the write to cgroup.freeze, the
# wait for "frozen 1", cgroup.procs of the subtree, the checked send to each
# member, the write back), and beside them the floor's checked send without
# the freeze. SIGCONT, which the members do not catch and which finds none
# of them stopped, so that every run finds the same members, unchanged.
# Usage: cgroup-frozen.sh BIN_DIR SIGPOST RUNS WARMUP MOUNT COUNT OUT_FILE
set -euo pipefail
source "${BASH_SOURCE[0]%/*}/common.sh"
bin=$1 sigpost=$2 runs=$3 warmup=$4 mount_point=$5 count=$6 out=$7
cgroup=$mount_point/members

{
  cgroup_check_printers cgroup-frozen "$cgroup" "$count" \
    "$sigpost -p -C $cgroup" "$bin/cgroup -p -f 0 $mount_point members"
  cgroup_check_thawed cgroup-frozen "$cgroup" "$count" "the checks"

  timed=$("$bin/timeit" -n "$runs" -w "$warmup" \
    "$sigpost" -C -s CONT "$cgroup" :: "$bin/cgroup" -f CONT "$mount_point" members :: \
    "$bin/cgroup" CONT "$mount_point" members)
  timeit_rows cgroup-frozen "wall_frozen_%s_$count" "$timed" sigpost floor send
  cgroup_check_thawed cgroup-frozen "$cgroup" "$count" "the timed steps"
} >"$out"
