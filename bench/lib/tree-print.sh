#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs inside a PID namespace of the benchmark's own, among the processes that
# sleepers started, below grove, whose tree of MANY processes named NAME has
# its root in TREE_ROOT: times `sigpost -p --tree ROOT`, which reads children
# files from the root down, against `sigpost -p NAME`, which scans /proc for
# the same processes, and counts the system calls of each.
# Usage: tree-print.sh BIN_DIR SIGPOST RUNS WARMUP NAME MANY OUT_FILE
set -euo pipefail
source "${BASH_SOURCE[0]%/*}/common.sh"
bin=$1 sigpost=$2 runs=$3 warmup=$4 name=$5 many=$6 out=$7
root=$TREE_ROOT

shopt -s nullglob
entries=(/proc/[0-9]*)
{
  echo "tree_entries ${#entries[@]}"

  by_name=$("$sigpost" -p "$name" | sort -n)
  by_tree=$("$sigpost" -p --tree "$root" | sort -n)
  if [ "$by_name" != "$by_tree" ] || [ "$(wc -l <<<"$by_tree")" != "$many" ]; then
    echo "tree-print: -p $name and -p --tree $root do not both print the $many members" >&2
    exit 1
  fi

  timed=$("$bin/timeit" -n "$runs" -w "$warmup" "$sigpost" -p --tree "$root" :: "$sigpost" -p "$name")
  timeit_rows tree-print "wall_%s" "$timed" tree_print tree_name_print

  echo "calls_tree_print $(strace_total "$sigpost" -p --tree "$root")"
  echo "calls_tree_name_print $(strace_total "$sigpost" -p "$name")"
} >"$out"
