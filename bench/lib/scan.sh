#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs inside a fresh PID namespace, among the processes that sleepers started:
# times the name scans side by side and counts their system calls.
# Usage: scan.sh BIN_DIR SIGPOST RUNS WARMUP OUT_FILE
set -euo pipefail
source "${BASH_SOURCE[0]%/*}/common.sh"
bin=$1 sigpost=$2 runs=$3 warmup=$4 out=$5
match=benchmatch
nomatch=bench-nomatch

shopt -s nullglob
entries=(/proc/[0-9]*)
{
  echo "entries ${#entries[@]}"

  # The match finds exactly the one process named so, by all three scanners.
  expected=$(pgrep -x "$match")
  for scanner in "$sigpost -p" "$bin/scan -p"; do
    got=$($scanner "$match")
    if [ "$got" != "$expected" ] || [ "$(wc -l <<<"$got")" != 1 ]; then
      echo "scan: '$scanner $match' printed '$got', expected '$expected'" >&2
      exit 1
    fi
  done

  timed=$("$bin/timeit" -n "$runs" -w "$warmup" \
    "$sigpost" "$nomatch" :: "$bin/scan" "$nomatch" :: /usr/bin/pgrep -x "$nomatch" :: \
    "$sigpost" -p "$match" :: "$bin/scan" -p "$match" :: /usr/bin/pgrep -x "$match")
  read -r -a figures <<<"$(tr '\n' ' ' <<<"$timed")"
  # Five figures a command: median mean min rss status.
  names=(sigpost_nomatch floor_nomatch pgrep_nomatch sigpost_match floor_match pgrep_match)
  statuses=(1 1 1 0 0 0)
  for i in "${!names[@]}"; do
    echo "wall_${names[$i]} ${figures[$((i * 5))]}"
    if [ "${figures[$((i * 5 + 4))]}" != "${statuses[$i]}" ]; then
      echo "scan: ${names[$i]} exited with ${figures[$((i * 5 + 4))]}, expected ${statuses[$i]}" >&2
      exit 1
    fi
  done

  # System calls of one run of each scanner, from strace's summary: the total
  # less the directory reads (getdents64, one per some hundred entries, the
  # same for every scanner), and those reads on their own.
  calls() {
    strace_summary '$NF == "total" { total = $4 } $NF == "getdents64" { reads = $4 }
      END { if (total == "") exit 1; print total - reads, reads + 0 }' "$@"
  }
  for scanner in sigpost sigpost_all floor floor_all pgrep; do
    case $scanner in
      sigpost) command=("$sigpost" "$nomatch") ;;
      sigpost_all) command=("$sigpost" --all "$nomatch") ;;
      floor) command=("$bin/scan" "$nomatch") ;;
      floor_all) command=("$bin/scan" -a "$nomatch") ;;
      pgrep) command=(/usr/bin/pgrep -x "$nomatch") ;;
    esac
    read -r other reads <<<"$(calls "${command[@]}")"
    echo "calls_$scanner $other"
    echo "reads_$scanner $reads"
  done
} >"$out"
