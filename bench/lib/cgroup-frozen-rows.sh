# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by bench/run: the rows of the frozen step of -C against the floor
# that freezes too, of the listing of many members with -p -C, and of the
# frozen window as a process outside the cgroup sees it, among many empty
# cgroups and without them. Each runs in a cgroup of the benchmark's own
# (cgroup.sh), inside its namespaces (cgroup_enter). Uses bench/run's
# variables (quick, bin, sigpost, root, work, warmup, scan_runs,
# cgroup_mount, fig) and its row function.

# Measures the rows; the figures go to fig.
frozen_rows_measure() {
  if ((quick)); then
    frozen_counts=(200 1000) frozen_runs=$scan_runs members_count=2000
    window_members=100 window_empties=1000 window_runs=5 window_warmup=1
  else
    frozen_counts=(1000 5000) frozen_runs=$scan_runs members_count=8000
    window_members=200 window_empties=10000 window_runs=30 window_warmup=3
  fi
  local count cgroup_own key value mount=$cgroup_mount

  for count in "${frozen_counts[@]}"; do
    echo "bench: one step of -C -s CONT to $count members, against the C floor that freezes too ($frozen_runs runs each)" >&2
    frozen_rows_own cgroup_own members
    cgroup_enter "$cgroup_own" "$bin/sleepers" -m "$count" benchcgfrozen -c "$mount/members" 0 benchmatch 600 \
      bash "$root/bench/lib/cgroup-frozen.sh" "$bin" "$sigpost" "$frozen_runs" "$warmup" "$mount" "$count" \
      "$work/cgroup_frozen.$count"
    cgroup_remove "$cgroup_own"
    frozen_rows_read "$work/cgroup_frozen.$count"
  done

  echo "bench: -p -C, $members_count members, against the C floor that reads and prints them ($scan_runs runs each)" >&2
  frozen_rows_own cgroup_own members
  cgroup_enter "$cgroup_own" "$bin/sleepers" -m "$members_count" benchcgprint -c "$mount/members" 0 benchmatch 600 \
    bash "$root/bench/lib/cgroup-print.sh" "$bin" "$sigpost" "$scan_runs" "$warmup" "$mount/members" \
    "$members_count" "$work/cgroup_members"
  cgroup_remove "$cgroup_own"
  frozen_rows_read "$work/cgroup_members"

  echo "bench: the frozen window of -C -s CONT to $window_members members, among $window_empties empty cgroups and without ($window_runs runs each)" >&2
  frozen_rows_own cgroup_own base base/idle deep deep/idle wide wide/idle
  for value in deep/idle wide; do
    cgroup_make_empty "$cgroup_own/$value" "$window_empties" >"$work/skip" || {
      cat "$work/skip" >&2
      exit 1
    }
  done
  # Three sleepers, one inside the other, each putting its members into one
  # of the three targets.
  cgroup_enter "$cgroup_own" \
    "$bin/sleepers" -m "$window_members" benchcgbase -c "$mount/base" 0 benchmatch 600 \
    "$bin/sleepers" -m "$window_members" benchcgdeep -c "$mount/deep" 0 benchmatch 600 \
    "$bin/sleepers" -m "$window_members" benchcgwide -c "$mount/wide" 0 benchmatch 600 \
    bash "$root/bench/lib/cgroup-window.sh" "$bin" "$sigpost" "$window_runs" "$window_warmup" "$mount" \
    "$window_members" "$window_empties" "$work/cgroup_window"
  cgroup_remove "$cgroup_own"
  frozen_rows_read "$work/cgroup_window"
}

# Makes a cgroup of the benchmark's own with the children $2...; its path
# goes to the variable named $1. Ends the run when it cannot.
frozen_rows_own() {
  local -n frozen_rows_path=$1
  shift
  cgroup_make_own frozen_rows_path "$@" >"$work/skip" || {
    cat "$work/skip" >&2
    exit 1
  }
}

# Reads a file of "key value" lines into fig.
frozen_rows_read() {
  local key value
  while read -r key value; do
    fig[$key]=$value
  done <"$1"
}

# The rows, for the table.
frozen_rows_table() {
  local count
  for count in "${frozen_counts[@]}"; do
    row "One step (-C -s CONT), $count members, vs C floor that freezes, waits for frozen 1, sends checked and thaws" \
      "${fig[wall_frozen_sigpost_$count]}" "${fig[wall_frozen_floor_$count]}" 1.1 µs
  done
  row "Members of a cgroup (-p -C), $members_count members, vs C floor reading cgroup.procs of the subtree and printing them" \
    "${fig[wall_members_sigpost]}" "${fig[wall_members_floor]}" 1.15 µs
  row "Frozen window of one step (-C -s CONT), $window_members members, $window_empties empty cgroups below one empty child, vs without them" \
    "${fig[window_sigpost_deep]}" "${fig[window_sigpost_base]}" 1.1 µs
  row "Frozen window of one step (-C -s CONT), $window_members members, $window_empties empty cgroups directly below the target, vs without them" \
    "${fig[window_sigpost_wide]}" "${fig[window_sigpost_base]}" 2 µs
}

# The references without a budget, for the list below the table.
frozen_rows_references() {
  local count
  for count in "${frozen_counts[@]}"; do
    awk -v s="${fig[wall_frozen_sigpost_$count]}" -v f="${fig[wall_frozen_floor_$count]}" \
      -v send="${fig[wall_frozen_send_$count]}" -v n="$count" 'BEGIN {
      printf "- one step to %d members: -C -s CONT %.0f µs, C floor with the freeze %.0f µs, C floor checked send without it %.0f µs; the floor that freezes against the one that does not: %.2f\n",
        n, s, f, send, f / send }'
  done
  printf -- "- members of a cgroup, %s members: -p -C %.0f µs in %s system calls, C floor %.0f µs in %s\n" \
    "$members_count" "${fig[wall_members_sigpost]}" "${fig[calls_members_sigpost]}" "${fig[wall_members_floor]}" \
    "${fig[calls_members_floor]}"
  local shape label notified
  for shape in "base:without empty cgroups" "deep:$window_empties empty below one empty child" \
    "wide:$window_empties empty directly below"; do
    label=${shape#*:} shape=${shape%%:*}
    notified=$(awk -v v="${fig[window_notified_sigpost_$shape]}" 'BEGIN { if (v < 0) print "none"; else printf "%.0f µs", v }')
    printf -- "- frozen window, %s members, %s: -C -s CONT %.0f µs (least %.0f; %s for a waiter on POLLPRI alone, which missed it in %s of %s runs), frozen %.0f µs after its start, which took %.0f µs, flickers %s; C floor with the freeze %.0f µs (frozen %.0f µs after its start, which took %.0f µs); runs again for a window no read saw: %s, %s\n" \
      "$window_members" "$label" "${fig[window_sigpost_$shape]}" "${fig[window_min_sigpost_$shape]}" \
      "$notified" "${fig[window_unnotified_sigpost_$shape]}" "$window_runs" \
      "${fig[window_freeze_sigpost_$shape]}" "${fig[window_wall_sigpost_$shape]}" "${fig[window_flickers_sigpost_$shape]}" \
      "${fig[window_floor_$shape]}" "${fig[window_freeze_floor_$shape]}" "${fig[window_wall_floor_$shape]}" \
      "${fig[window_misses_sigpost_$shape]}" "${fig[window_misses_floor_$shape]}"
  done
}
