#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs the test suite once more with every run of the program under valgrind's
# memcheck (through SIGPOST_TEST_WRAPPER, see tests/support/harness.h): no
# invalid access, no use of uninitialised memory, nothing definitely or
# indirectly lost at exit.
#
# Left out, and why:
#   follow_up.*, *follow_up_datum*, */verbose_follow_up, output_order_follow_up.*,
#   wait.*, wait/*, */require_handler_delivery.*/follow_up*,
#   the command-line rows */short_wait_joined_limit and */number_after_a_bare_short_wait,
#   the echoed-argument row */number_waited_for,
#   cgroup_stop.*, moments/cgroup_stop_interrupt.*, cgroup_hostile.*,
#   cgroup_limits.* (-C sends through descriptors), the process groups
#   waited for (ways/wait_group.*, wait_group_*) and the trees of -T
#   (tree_stop*.*, which hold their members by descriptor):
#     valgrind 3.19 does not know the pidfd_open system call and fails it with
#     ENOSYS, so the process-descriptor path cannot run under it (the
#     randomized command lines still reach the failure path; the
#     sanitizer build runs these tests);
#   */descriptor_limit.*, one_spare_descriptor.*,
#   */more_processes_than_descriptors.*: valgrind needs file descriptors of its
#     own beyond the few the test leaves free;
#   */no_descriptor.*/refused_by_a_sandbox, .../out_of_memory,
#   .../send_not_implemented: valgrind answers pidfd_open with ENOSYS itself,
#     so the error the test's filter gives never reaches the program (the
#     not_implemented case still runs).
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ensure_packages valgrind

build=${SIGPOST_MEMCHECK_BUILD:-build}
if [ ! -x "$build/sigpost" ] || [ ! -x "$build/tests/sigpost_tests" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default >/dev/null
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# Some runs are another user's.
chmod 1777 "$logs"

# Each run logs to a file of its own and gets a temporary folder of its own
# (valgrind makes its files in TMPDIR): process numbers repeat across the PID
# namespaces of the tests, and valgrind names its files after them, so two
# runs side by side would meet in a name, and the loser would write a
# complaint into the standard error the test compares. No gdbserver either,
# for the same reason (its pipes are named that way too). The folders go
# with the logs at the end: the wrapper execs valgrind, so that the test sees
# the program's own number and end. The runs' environment holds no PATH,
# hence the absolute paths.
mkdir -m 1777 "$logs/tmp"
cat >"$logs/valgrind.sh" <<WRAPPER
#!/bin/sh
TMPDIR=\$($(command -v mktemp) -d $logs/tmp/run.XXXXXXXX) || exit 125
export TMPDIR
exec $(command -v valgrind) --quiet --vgdb=no --leak-check=full \\
  --errors-for-leak-kinds=definite,indirect --error-exitcode=99 \\
  --log-file="\$($(command -v mktemp) $logs/vg.XXXXXXXX)" "\$@"
WRAPPER
chmod 755 "$logs/valgrind.sh"
export SIGPOST_TEST_WRAPPER="$logs/valgrind.sh"
status=0
ctest --test-dir "$build" -j 8 --timeout 300 --output-on-failure \
  -E '^follow_up\.|^wait[./]|^cgroup_stop\.|^moments/cgroup_stop_interrupt\.|^cgroup_hostile\.|^cgroup_limits\.|^ways/wait_group\.|^wait_group_|^tree_stop|/short_wait_joined_limit|/number_after_a_bare_short_wait|/echoed_argument\..*/number_waited_for|follow_up_datum|/verbose_follow_up|^output_order_follow_up\.|/require_handler_delivery\..*/follow_up|/descriptor_limit\.|^one_spare_descriptor\.|/more_processes_than_descriptors\.|/no_descriptor\..*/(refused_by_a_sandbox|out_of_memory|send_not_implemented)' ||
  status=$?

runs=$(find "$logs" -maxdepth 1 -name 'vg.*' | wc -l)
folders=$(find "$logs/tmp" -mindepth 1 -maxdepth 1 -type d | wc -l)
echo "memcheck: $runs runs of the program under valgrind, each with a temporary folder of its own ($folders)"
if [ "$runs" -eq 0 ]; then
  echo "memcheck: the wrapper was never used" >&2
  exit 1
fi
# Clean runs leave empty logs (--quiet); a run with standard output closed may
# leave its own output there, which is not valgrind's.
if grep -l -E '^==[0-9]+== ' "$logs"/vg.* >"$logs/dirty" 2>/dev/null; then
  while read -r log; do
    echo "== $log"
    cat "$log"
  done <"$logs/dirty"
  echo "memcheck: valgrind reported errors" >&2
  exit 1
fi
exit "$status"
