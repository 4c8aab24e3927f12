#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The stress check of --tree, short: 20 runs of a tree that stopping by group
# or by a list of numbers loses, emptied with every core busy, as an ordinary
# user (bench/tree-stress; the full check is 200 runs, see README).
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ gcc make
bash bench/tree-stress --quick
