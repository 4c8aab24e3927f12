#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The completion tests run the zsh and fish completions in those shells; a
# minimal Debian image has neither.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ensure_packages zsh fish
