#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs inside the namespaces of a cgroup of the benchmark's own (cgroup_enter),
# among the processes that sleepers started, COUNT of them in the child
# cgroup CGROUP: times `sigpost -p -C CGROUP`, which prints the members,
# against the C floor that reads cgroup.procs of the subtree and prints the
# numbers (floors/members.c), and counts the system calls of each.
# Usage: cgroup-print.sh BIN_DIR SIGPOST RUNS WARMUP CGROUP COUNT OUT_FILE
set -euo pipefail
source "${BASH_SOURCE[0]%/*}/common.sh"
bin=$1 sigpost=$2 runs=$3 warmup=$4 cgroup=$5 count=$6 out=$7

{
  # Both print exactly the COUNT members.
  expected=$(sort -n "$cgroup/cgroup.procs")
  for printer in "$sigpost -p -C" "$bin/members"; do
    if [ "$($printer "$cgroup" | sort -n)" != "$expected" ] || [ "$(wc -l <<<"$expected")" != "$count" ]; then
      echo "cgroup-print: '$printer $cgroup' does not print the $count members" >&2
      exit 1
    fi
  done

  timed=$("$bin/timeit" -n "$runs" -w "$warmup" "$sigpost" -p -C "$cgroup" :: "$bin/members" "$cgroup")
  timeit_rows cgroup-print "wall_members_%s" "$timed" sigpost floor

  echo "calls_members_sigpost $(strace_total "$sigpost" -p -C "$cgroup")"
  echo "calls_members_floor $(strace_total "$bin/members" "$cgroup")"
} >"$out"
