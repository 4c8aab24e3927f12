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
