#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The manual page must lint clean with both formatters, and its title line must
# carry the version the build sets.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages mandoc groff-base

page=man/sigpost.1
lint=$( { mandoc -T lint -W all "$page"; groff -man -ww -z "$page"; } 2>&1) || true
if [ -n "$lint" ]; then
  printf '%s\n' "$lint" >&2
  echo "$page: lint findings above" >&2
  exit 1
fi

version=$(sed -n 's/^project(sigpost VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if ! grep -m 1 '^\.TH ' "$page" | grep -q "\"quillkit $version\""; then
  echo "$page: the .TH line does not name quillkit $version" >&2
  exit 1
fi
echo "$page: clean"
