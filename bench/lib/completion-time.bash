#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Times bash's completion of sigpost against the same shell doing by hand the
# least the completion must: reading every /proc/PID/comm in a loop (names),
# or listing the one directory level (cgroups). In turns, WARMUP + RUNS of
# each; prints "c MICROSECONDS" for each completion and "r MICROSECONDS" for
# each reference after the warm-up, then "offered N", the number of words the
# last completion offered.
# Usage: completion-time.bash COMPLETIONS RUNS WARMUP names|cgroups DIR WORD...
set -u
completions=$1 runs=$2 warmup=$3 kind=$4 dir=$5
shift 5
source "$completions/sigpost.bash" || exit 2
# compopt works only while readline completes.
compopt() { :; }

offered=0
for ((i = 0; i < warmup + runs; ++i)); do
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  start=${EPOCHREALTIME/[.,]/}
  _sigpost sigpost "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  end=${EPOCHREALTIME/[.,]/}
  offered=${#COMPREPLY[@]}
  ((i >= warmup)) && echo "c $((end - start))"

  start=${EPOCHREALTIME/[.,]/}
  if [ "$kind" = names ]; then
    for entry in /proc/[0-9]*; do
      read -r -d '' name 2>/dev/null <"$entry/comm"
    done
  else
    entries=("$dir"/*/)
  fi
  end=${EPOCHREALTIME/[.,]/}
  ((i >= warmup)) && echo "r $((end - start))"
done
echo "offered $offered"
