#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The default tests again, several times over in random order, with every core
# kept busy by a CPU-bound loop: a test that needs an idle machine or a certain
# order fails here, in CI, rather than one run in a few somewhere else.
# SIGPOST_LOAD_ROUNDS sets how often each test runs (default 3).
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ensure_packages cmake g++ make libgtest-dev

rounds=${SIGPOST_LOAD_ROUNDS:-3}
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null

# The loops run while their flag file exists, and ten minutes at most: no
# signal is needed to end them, the trap removes the flag even when the tests
# fail, and a step that is itself stopped leaves them running for a bounded
# time only.
work=$(mktemp -d)
flag=$work/busy
touch "$flag"
loops=()
stop_load() {
  rm -f "$flag"
  if ((${#loops[@]})); then wait "${loops[@]}" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap stop_load EXIT
cores=$(nproc)
for _ in $(seq "$cores"); do
  (limit=$((SECONDS + 600)); while [ -e "$flag" ] && ((SECONDS < limit)); do :; done) &
  loops+=($!)
done

echo "under load: $cores busy loops, each test up to $rounds times, in random order"
start=$SECONDS
ctest --preset default --schedule-random --repeat "until-fail:$rounds"
echo "under load: passed in $((SECONDS - start)) s"
