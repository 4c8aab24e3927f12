#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The benchmark still builds and runs end to end (few repetitions, small
# process counts). Its ratios are printed for reading, never judged here: only
# a build failure or a misbehaving run fails this step.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages valgrind strace
bash bench/run --quick
