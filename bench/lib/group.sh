# SPDX-License-Identifier: GPL-2.0-or-later
# The row of stopping a process group with --wait. Sourced by bench/run, which
# calls group_measure (after its rows of stopping by name, with $quick, $bin,
# $sigpost, $work and fig set and read_herd defined), group_rows inside its
# table (where row is defined) and group_references in the list below it.
#
# In a PID namespace of the benchmark's own, herd starts the members, its own
# children, each ignoring SIGTERM and blocked in pause(), in one new process
# group led by the first of them (-g). Each command gets a group of its own,
# never signalled before (-e), the two taking turns going first: the C floor
# (bench/floors/group.c: the members found in /proc, kill(-N, SIGTERM), the
# same second, kill(-N, SIGKILL), a wait for their end and a last look) and
# `sigpost --timeout 1000 KILL --wait -- -N`. Each must end every member by
# SIGKILL, which herd checks in their wait statuses; a member that survives
# breaks the run.

group_members=50

# Measures the row; the figures go to fig.
group_measure() {
  local rounds=9
  if ((quick)); then
    rounds=3
  fi
  echo "bench: stopping a process group of $group_members members ignoring SIGTERM with --wait, and the C floor ($rounds rounds)" >&2
  unshare --pid --fork --mount-proc "$bin/herd" -n "$rounds" -w 1 -g -e stop "$group_members" benchgroup 30 \
    "$bin/group" 1000 @GROUP@ :: "$sigpost" --timeout 1000 KILL --wait -- -@GROUP@ >"$work/group"
  read_herd "$work/group" group_floor:0 group_stop:0
}

# The row, for the table.
group_rows() {
  row "Stop a process group with --wait (--timeout 1000 KILL -- -N), $group_members members ignoring SIGTERM, wall time vs C floor (TERM to the group, the same 1 s, KILL, wait for its end)" \
    "${fig[wall_group_stop_$group_members]}" "${fig[wall_group_floor_$group_members]}" 1.25 µs
}

# The references without a budget, for the list below the table.
group_references() {
  local n=$group_members
  awk -v sw="${fig[wall_group_stop_$n]}" -v sc="${fig[cpu_group_stop_$n]}" -v sa="${fig[after_group_stop_$n]}" \
    -v sq="${fig[queued_group_stop_$n]}" -v fw="${fig[wall_group_floor_$n]}" -v fc="${fig[cpu_group_floor_$n]}" \
    -v fa="${fig[after_group_floor_$n]}" -v fq="${fig[queued_group_floor_$n]}" -v n="$n" 'BEGIN {
    printf "- stop a process group, %d members: sigpost wall %.0f µs (%.0f beyond the second), CPU %.0f µs, last exit to return %.0f µs, ready to run but waiting for a processor %.0f µs; C floor wall %.0f µs (%.0f beyond the second), CPU %.0f µs, last exit to return %.0f µs, waiting for a processor %.0f µs\n",
      n, sw, sw - 1e6, sc, sa, sq, fw, fw - 1e6, fc, fa, fq }'
}
