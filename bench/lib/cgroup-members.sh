#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs inside the namespaces of a cgroup of the benchmark's own (cgroup_enter),
# among the processes that sleepers started, MANY of them named NAME and in
# the child cgroup CGROUP: times `sigpost -p -C CGROUP`, which reads the
# members from cgroup.procs, against `sigpost -p NAME`, which scans /proc for
# the same processes, and counts the system calls of each.
# Usage: cgroup-members.sh BIN_DIR SIGPOST RUNS WARMUP CGROUP NAME MANY OUT_FILE
set -euo pipefail
source "${BASH_SOURCE[0]%/*}/common.sh"
bin=$1 sigpost=$2 runs=$3 warmup=$4 cgroup=$5 name=$6 many=$7 out=$8

shopt -s nullglob
entries=(/proc/[0-9]*)
{
  echo "cgroup_entries ${#entries[@]}"

  # Both print exactly the MANY processes named NAME, the cgroup's members.
  by_name=$("$sigpost" -p "$name" | sort -n)
  by_cgroup=$("$sigpost" -p -C "$cgroup" | sort -n)
  members=$(sort -n "$cgroup/cgroup.procs")
  if [ "$by_name" != "$members" ] || [ "$by_cgroup" != "$members" ] || [ "$(wc -l <<<"$members")" != "$many" ]; then
    echo "cgroup-members: -p $name and -p -C $cgroup do not both print the $many members" >&2
    exit 1
  fi

  timed=$("$bin/timeit" -n "$runs" -w "$warmup" "$sigpost" -p -C "$cgroup" :: "$sigpost" -p "$name")
  timeit_rows cgroup-members "wall_%s" "$timed" cgroup_print name_print

  echo "calls_cgroup_print $(strace_total "$sigpost" -p -C "$cgroup")"
  echo "calls_name_print $(strace_total "$sigpost" -p "$name")"
} >"$out"
