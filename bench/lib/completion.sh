#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The completion rows of the benchmark. Sourced by bench/run, which calls
# completion_measure (after its own rows, with $quick, $bin, $work, $root and
# fig set) and completion_rows (inside its table, where row is defined).
#
# Each shell's completion of sigpost is held against the same shell doing by
# hand the least the completion must (completion-time.*): for a command name
# among many processes, reading every /proc/PID/comm in a loop; for a cgroup
# path among many cgroups, listing the one directory level being typed. The
# processes are sleepers in a PID namespace of the benchmark's own; the
# cgroups a tree below a cgroup the benchmark made (cgroup.sh), removed
# afterwards, also when a run fails. Run as a script, this file does the
# timing of one such set for the three shells: "names" inside the namespace,
# "cgroups" with the tree it makes and removes itself.

completion_lib=${BASH_SOURCE[0]%/*}
completion_shells=(bash zsh fish)

# Times the completion of the words WORD... in each shell, RUNS times after
# WARMUP, against the reference of KIND (names, or cgroups with DIR the
# directory listed); each must offer at least MIN words. Writes
# "wall_completion_KIND_SHELL MEDIAN" and "wall_reference_KIND_SHELL MEDIAN"
# (microseconds) lines to OUT; returns 1, saying why, when a shell misbehaved.
# Usage: completion_time_shells OUT RUNS WARMUP KIND DIR MIN WORD...
completion_time_shells() {
  local out=$1 runs=$2 warmup=$3 kind=$4 dir=$5 min=$6
  shift 6
  local completions=$completion_lib/../../completions shell samples status offered
  samples=$(mktemp)
  : >"$out"
  for shell in "${completion_shells[@]}"; do
    status=0
    case $shell in
      bash)
        timeout 300 bash --norc --noprofile "$completion_lib/completion-time.bash" "$completions" "$runs" "$warmup" \
          "$kind" "$dir" "$@" >"$samples" || status=$?
        ;;
      zsh)
        timeout 300 zsh -f "$completion_lib/completion-time.zsh" "$completions" "$runs" "$warmup" "$kind" "$dir" "$*" \
          >"$samples" || status=$?
        ;;
      fish)
        # fish's time writes to fish's standard error: "Executed in N UNIT",
        # a completion and a reference in turns.
        timeout 300 fish --no-config "$completion_lib/completion-time.fish" "$completions" "$runs" "$warmup" \
          "$kind" "$dir" "$*" 2>"$samples.err" >"$samples" || status=$?
        awk -v warmup="$warmup" '$1 == "Executed" {
            us = $3 * ($4 == "secs" ? 1e6 : $4 == "millis" ? 1e3 : $4 == "mins" ? 6e7 : 1)
            if (int(n / 2) >= warmup) print (n % 2 == 0 ? "c " : "r ") int(us)
            ++n
          }' "$samples.err" >>"$samples"
        ;;
    esac
    offered=$(awk '$1 == "offered" { print $2 }' "$samples")
    if [ "$status" != 0 ] || [ -z "$offered" ] || [ "$offered" -lt "$min" ] ||
      [ "$(grep -c '^c ' "$samples")" != "$runs" ] || [ "$(grep -c '^r ' "$samples")" != "$runs" ]; then
      echo "bench: $shell's completion of '$*' exited with $status and offered ${offered:-nothing}, at least $min wanted" >&2
      cat "$samples.err" 2>/dev/null | head -5 >&2
      rm -f "$samples" "$samples.err"
      return 1
    fi
    for side in completion:c reference:r; do
      echo "wall_${side%%:*}_${kind}_$shell $(awk -v k="${side##*:}" '$1 == k { print $2 }' "$samples" | sort -n |
        awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
    done >>"$out"
  done
  rm -f "$samples" "$samples.err"
}

# Makes a tree of GROUPS cgroups, each with CHILDREN children, below a
# cgroup of the benchmark's own, times the completion of the path of one
# group's children in each shell, and removes the tree, also on the way out
# after a failure. Writes what completion_time_shells writes to OUT, or, when
# no cgroup can be made, "skip REASON".
# Usage: completion.sh cgroups OUT RUNS WARMUP GROUPS CHILDREN
completion_cgroups() {
  local out=$1 runs=$2 warmup=$3 groups=$4 children=$5 reason tree="" g c
  source "$completion_lib/../../.ci/lib.sh"
  source "$completion_lib/cgroup.sh"
  completion_tree=""
  # The tree's cgroups were not made one by one through cgroup_make: they go
  # first, children before their parents, then what cgroup_make made.
  trap 'completion_remove_tree; cgroup_remove_all' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if ! cgroup_find_mount >"$out" || ! cgroup_make_own tree >"$out"; then
    reason=$(cat "$out")
    echo "skip $reason" >"$out"
    return 0
  fi
  cgroup_ours "$tree" || return 1
  completion_tree=$tree
  local -a made_groups=() made_children=()
  for ((g = 0; g < groups; ++g)); do
    made_groups+=("g$g")
    for ((c = 0; c < children; ++c)); do
      made_children+=("g$g/c$c")
    done
  done
  (cd -- "$tree" && mkdir -- "${made_groups[@]}" && mkdir -- "${made_children[@]}") || return 1
  local group=g$((groups / 2))
  completion_time_shells "$out" "$runs" "$warmup" cgroups "$tree/$group" "$children" \
    sigpost -C "${tree#"$cgroup_mount"}/$group/"
}

# Removes the tree's cgroups below the benchmark's own cgroup, deepest first.
completion_remove_tree() {
  [ -n "${completion_tree:-}" ] && cgroup_ours "$completion_tree" || return 0
  find -P "$completion_tree" -xdev -mindepth 1 -depth -type d -delete 2>/dev/null || true
}

# The processes in a fresh PID namespace: COUNT sleepers and one named
# benchmatch, whose name the completion is to find.
completion_measure() {
  local count cgroup_groups cgroup_children runs
  if ((quick)); then
    count=1000 cgroup_groups=2 cgroup_children=999 runs=5
  else
    count=5000 cgroup_groups=10 cgroup_children=1999 runs=21
  fi
  completion_count=$count
  completion_cgroup_count=$((cgroup_groups * (cgroup_children + 1)))
  completion_cgroup_children=$cgroup_children
  ensure_packages zsh fish
  echo "bench: completing a name among $count processes, each shell against its own loop over /proc/PID/comm ($runs runs each)" >&2
  unshare --pid --fork --mount-proc "$bin/sleepers" "$count" benchmatch 600 \
    bash "$completion_lib/completion.sh" names "$work/completion_names" "$runs" 2 sigpost benchm
  echo "bench: completing a cgroup path among $completion_cgroup_count cgroups, each shell against its own listing of the level ($runs runs each)" >&2
  bash "$completion_lib/completion.sh" cgroups "$work/completion_cgroups" "$runs" 2 "$cgroup_groups" "$cgroup_children"
  local key value
  completion_skip=""
  for file in "$work/completion_names" "$work/completion_cgroups"; do
    while read -r key value; do
      if [ "$key" = skip ]; then
        completion_skip=$value
      else
        fig[$key]=$value
      fi
    done <"$file"
  done
  if [ -n "$completion_skip" ]; then
    echo "bench: the cgroup completion rows are skipped: $completion_skip" >&2
  fi
}

completion_rows() {
  local shell
  for shell in "${completion_shells[@]}"; do
    row "Completion of a name, $completion_count processes, $shell vs $shell reading every /proc/PID/comm" \
      "${fig[wall_completion_names_$shell]}" "${fig[wall_reference_names_$shell]}" 3 µs
  done
  [ -z "$completion_skip" ] || return 0
  for shell in "${completion_shells[@]}"; do
    row "Completion of a cgroup path, $completion_cgroup_count cgroups, $shell vs $shell listing the level ($completion_cgroup_children cgroups)" \
      "${fig[wall_completion_cgroups_$shell]}" "${fig[wall_reference_cgroups_$shell]}" 3 µs
  done
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case $1 in
    names)
      shift
      completion_time_shells "$1" "$2" "$3" names - 1 "${@:4}"
      ;;
    cgroups)
      shift
      completion_cgroups "$@"
      ;;
    *)
      echo "usage: completion.sh names OUT RUNS WARMUP WORD... | cgroups OUT RUNS WARMUP GROUPS CHILDREN" >&2
      exit 2
      ;;
  esac
fi
