# SPDX-License-Identifier: GPL-2.0-or-later
# The --tree rows of the benchmark. Sourced by bench/run, which calls
# tree_measure (after its own rows, with $quick, $bin, $work, $root, $sigpost,
# $scan_runs, $warmup and fig set), tree_rows (inside its table, where row is
# defined) and tree_references (among the references).
#
# Every tree is grown by bench/tools/grove.c inside a fresh PID namespace of
# the benchmark's own, a heap of processes that ignore SIGTERM and block in
# pause(); grove ends what is left of each before the next.
#   - -p --tree ROOT for a tree of 10 processes among 5000 others (1000 with
#     --quick), against -p NAME for the same 10 (both must print exactly the
#     members); median of interleaved runs (tree-print.sh).
#   - The stop of a tree of 1000 members (200 with --quick):
#     `sigpost --tree --timeout 1000 KILL --wait ROOT` against
#     bench/floors/tree.c 1000 ROOT, the least stop-walk and send (which waits
#     its second between the steps, as the schedule does); every member must
#     have ended when either returns. Median of interleaved rounds.
#   - How long the members are held stopped in the TERM step: from the first
#     SIGSTOP to the last SIGCONT, as `strace -f --seccomp-bpf -ttt -e
#     trace=pidfd_send_signal` shows them, for both; median of the rounds.
#     Both make the same sends through the same call, so tracing stops each
#     alike.

tree_lib=${BASH_SOURCE[0]%/*}

# The held time in microseconds from one strace output file.
tree_held_us() {
  awk '/pidfd_send_signal\(/ {
      for (i = 1; i <= NF; ++i) if ($i ~ /^[0-9]+\.[0-9]+$/) { at = $i; break }
      if ($0 ~ /SIGSTOP/ && first == "") first = at
      if ($0 ~ /SIGCONT/) last = at
    }
    END { if (first == "" || last == "") exit 1; printf "%.0f\n", (last - first) * 1e6 }' "$1"
}

# Median of the numbers on standard input.
tree_median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) exit 1; print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Reads grove's lines (index wall status ended) of FILE into wall_tree_NAME,
# one NAME per index; each run must have exited 0 with every member ended.
tree_read_grove() {
  local file=$1
  shift
  local names=("$@") i
  for i in "${!names[@]}"; do
    if awk -v i="$i" '$1 == i && ($3 != 0 || $4 != 1) { bad = 1 } END { exit !bad }' "$file"; then
      echo "bench: ${names[$i]} on a tree exited non-zero or left members running:" >&2
      cat "$file" >&2
      exit 1
    fi
    fig[wall_tree_${names[$i]}]=$(awk -v i="$i" '$1 == i { print $2 }' "$file" | tree_median)
  done
}

tree_measure() {
  local others=5000 members=1000 rounds=9 held_rounds=5
  if ((quick)); then
    others=1000 members=200 rounds=3 held_rounds=2
  fi
  tree_others=$others tree_members=$members
  echo "bench: -p --tree for 10 processes among $others, and -p NAME for the same ($scan_runs runs each)" >&2
  unshare --pid --fork --mount-proc "$bin/sleepers" "$others" benchmatch 600 \
    "$bin/grove" list 10 3 benchtree \
    bash "$tree_lib/tree-print.sh" "$bin" "$sigpost" "$scan_runs" "$warmup" benchtree 10 "$work/tree_print"
  while read -r key value; do
    fig[$key]=$value
  done <"$work/tree_print"

  echo "bench: stopping a tree of $members members that ignore SIGTERM, --timeout 1000 KILL --wait and the C floor ($rounds rounds)" >&2
  unshare --pid --fork --mount-proc "$bin/grove" stop -n "$rounds" "$members" 10 benchtreestop \
    "$sigpost" --tree --timeout 1000 KILL --wait @ROOT@ :: "$bin/tree" 1000 @ROOT@ >"$work/tree_stop"
  tree_read_grove "$work/tree_stop" stop floor

  echo "bench: how long $members members are held stopped, under strace ($held_rounds rounds)" >&2
  local trace=(strace -f --seccomp-bpf -ttt -e trace=pidfd_send_signal -o)
  unshare --pid --fork --mount-proc "$bin/grove" stop -n "$held_rounds" "$members" 10 benchtreeheld \
    "${trace[@]}" "$work/held.sigpost.@ROUND@" "$sigpost" --tree --timeout 1000 KILL --wait @ROOT@ :: \
    "${trace[@]}" "$work/held.floor.@ROUND@" "$bin/tree" 1000 @ROOT@ >"$work/tree_held"
  tree_read_grove "$work/tree_held" traced_stop traced_floor
  local who file
  for who in sigpost floor; do
    for file in "$work"/held."$who".*; do
      tree_held_us "$file" || {
        echo "bench: no SIGSTOP and SIGCONT in $file" >&2
        exit 1
      }
    done >"$work/held.$who"
    fig[held_tree_$who]=$(tree_median <"$work/held.$who")
    fig[held_tree_${who}_all]=$(sort -n "$work/held.$who" | paste -sd' ' -)
  done
}

tree_rows() {
  row "Tree listing (-p --tree), 10 processes among $tree_others, vs -p NAME for the same" \
    "${fig[wall_tree_print]}" "${fig[wall_tree_name_print]}" 0.1 µs
  row "Stop a tree (--tree --timeout 1000 KILL --wait), $tree_members members ignoring SIGTERM, wall time vs 1 s + C floor stop-walk and send" \
    "${fig[wall_tree_stop]}" "${fig[wall_tree_floor]}" 1.25 µs
  row "Stop a tree, $tree_members members, held stopped in the TERM step (first SIGSTOP to last SIGCONT, strace) vs C floor" \
    "${fig[held_tree_sigpost]}" "${fig[held_tree_floor]}" 1.25 µs
}

tree_references() {
  printf -- "- tree listing among %s /proc entries: -p --tree %.0f µs in %s system calls, -p NAME %.0f µs in %s\n" \
    "${fig[tree_entries]}" "${fig[wall_tree_print]}" "${fig[calls_tree_print]}" "${fig[wall_tree_name_print]}" \
    "${fig[calls_tree_name_print]}"
  printf -- "- stop a tree of %s members: sigpost %.0f µs, C floor %.0f µs (each with its 1 s between the steps); under strace %.0f µs and %.0f µs\n" \
    "$tree_members" "${fig[wall_tree_stop]}" "${fig[wall_tree_floor]}" "${fig[wall_tree_traced_stop]}" \
    "${fig[wall_tree_traced_floor]}"
  printf -- "- held stopped in the TERM step, every round (µs): sigpost %s; C floor %s\n" \
    "${fig[held_tree_sigpost_all]}" "${fig[held_tree_floor_all]}"
}
