# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by the benchmark's scripts that run inside a PID namespace.

# Runs the command under strace -f -c, output discarded, and prints what the
# awk program makes of strace's summary table.
# Usage: strace_summary AWK_PROGRAM COMMAND...
strace_summary() {
  local program=$1 trace
  shift
  trace=$(mktemp)
  strace -f -c -o "$trace" "$@" >/dev/null 2>&1 || true
  awk "$program" "$trace"
  rm -f "$trace"
}

# The number of system calls of one run of the command, from strace's summary.
# Usage: strace_total COMMAND...
strace_total() {
  strace_summary '$NF == "total" { total = $4 } END { if (total == "") exit 1; print total }' "$@"
}

# Prints a row for each command that timeit timed, in order: printf FORMAT
# of its NAME, and its median wall time. Ends the script when a command's
# exit status was not 0.
# Usage: timeit_rows WHO FORMAT TIMEIT_OUTPUT NAME...
timeit_rows() {
  local who=$1 format=$2 timed=$3 figures row i
  shift 3
  local names=("$@")
  read -r -a figures <<<"$(tr '\n' ' ' <<<"$timed")"
  # Five figures a command: median mean min rss status.
  for i in "${!names[@]}"; do
    # shellcheck disable=SC2059 # the format is the caller's
    row=$(printf "$format" "${names[$i]}")
    echo "$row ${figures[$((i * 5))]}"
    if [ "${figures[$((i * 5 + 4))]}" != 0 ]; then
      echo "$who: $row exited with ${figures[$((i * 5 + 4))]}" >&2
      exit 1
    fi
  done
}

# Ends the script unless the cgroup holds COUNT members and is not frozen,
# as after every step of the cgroup rows.
# Usage: cgroup_check_thawed WHO CGROUP COUNT AFTER_WHAT
cgroup_check_thawed() {
  local who=$1 cgroup=$2 count=$3
  if [ "$(wc -l <"$cgroup/cgroup.procs")" != "$count" ] || ! grep -qx 'frozen 0' "$cgroup/cgroup.events" ||
    [ "$(cat "$cgroup/cgroup.freeze")" != 0 ]; then
    echo "$who: after $4, $cgroup does not hold its $count members thawed" >&2
    exit 1
  fi
}

# Ends the script unless each command prints the members of the cgroup (COUNT
# of them, for the message), one a line. A command is one string, split at
# its spaces.
# Usage: cgroup_check_printers WHO CGROUP COUNT COMMAND...
cgroup_check_printers() {
  local who=$1 cgroup=$2 count=$3 expected command
  shift 3
  expected=$(sort -n "$cgroup/cgroup.procs")
  for command in "$@"; do
    # shellcheck disable=SC2086 # split at its spaces, as documented
    if [ "$($command | sort -n)" != "$expected" ]; then
      echo "$who: '$command' does not print the $count members" >&2
      exit 1
    fi
  done
}
