#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs inside a fresh PID namespace, among the processes that sleepers started
# (one named benchmatch, MANY named benchmany): times sends by name to one
# match and to MANY matches, side by side with the C floor that scans and
# sends through a process descriptor after a second read of the stat file
# (verified), and with the one that sends with kill() (scan -k), and counts
# the system calls of each. Signal 0, so that
# every run finds the same processes. Then the same send to MANY matches of
# SIGUSR1, which every sleeper catches, without and with --require-handler.
# Usage: send.sh BIN_DIR SIGPOST RUNS WARMUP MANY OUT_FILE
set -euo pipefail
source "${BASH_SOURCE[0]%/*}/common.sh"
bin=$1 sigpost=$2 runs=$3 warmup=$4 many=$5 out=$6
one=benchmatch
several=benchmany

shopt -s nullglob
entries=(/proc/[0-9]*)
{
  echo "entries ${#entries[@]}"

  for scanner in "$sigpost -p" "$bin/scan -p" "$bin/verified -p 0" "$sigpost -p -H -s USR1"; do
    for target in "$one:1" "$several:$many"; do
      got=$($scanner "${target%%:*}" | wc -l)
      if [ "$got" != "${target##*:}" ]; then
        echo "send: '$scanner ${target%%:*}' found $got processes, expected ${target##*:}" >&2
        exit 1
      fi
    done
  done

  timed=$("$bin/timeit" -n "$runs" -w "$warmup" \
    "$sigpost" -s 0 "$one" :: "$bin/scan" -k 0 "$one" :: "$bin/verified" 0 "$one" :: \
    "$sigpost" -s 0 "$several" :: "$bin/scan" -k 0 "$several" :: "$bin/verified" 0 "$several" :: \
    "$sigpost" -s USR1 "$several" :: "$sigpost" -H -s USR1 "$several")
  timeit_rows send "wall_send_%s" "$timed" \
    sigpost_one floor_one verified_one sigpost_many floor_many verified_many usr1_many handler_many

  echo "calls_send_sigpost_one $(strace_total "$sigpost" -s 0 "$one")"
  echo "calls_send_sigpost_many $(strace_total "$sigpost" -s 0 "$several")"
  echo "calls_send_floor_one $(strace_total "$bin/scan" -k 0 "$one")"
  echo "calls_send_floor_many $(strace_total "$bin/scan" -k 0 "$several")"
  echo "calls_send_verified_one $(strace_total "$bin/verified" 0 "$one")"
  echo "calls_send_verified_many $(strace_total "$bin/verified" 0 "$several")"
  echo "calls_send_usr1_many $(strace_total "$sigpost" -s USR1 "$several")"
  echo "calls_send_handler_many $(strace_total "$sigpost" -H -s USR1 "$several")"
} >"$out"
