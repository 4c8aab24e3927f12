#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The manual page that the build generates from man/sigpost.1.in must lint
# clean with both formatters, and its title line must carry the version the
# project sets and the date of SOURCE_DATE_EPOCH, else of the last commit.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake mandoc groff-base

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^project(sigpost VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# $1: build folder, $2: the date the title line must carry.
check_page() {
  local page=$1/man/sigpost.1 lint title
  lint=$( { mandoc -T lint -W all "$page"; groff -man -ww -z "$page"; } 2>&1) || true
  if [ -n "$lint" ]; then
    printf '%s\n' "$lint" >&2
    echo "$page: lint findings above" >&2
    exit 1
  fi
  title=$(grep -m 1 '^\.TH ' "$page")
  if [ "$title" != ".TH SIGPOST 1 $2 \"quillkit $version\" \"User Commands\"" ]; then
    echo "$page: the title line should name quillkit $version and $2: $title" >&2
    exit 1
  fi
}

SOURCE_DATE_EPOCH=1798000000 cmake -S . -B "$work/fixed" -DSIGPOST_TESTS=OFF >/dev/null
check_page "$work/fixed" 2026-12-23
if git rev-parse --git-dir >/dev/null 2>&1; then
  (unset SOURCE_DATE_EPOCH; cmake -S . -B "$work/commit" -DSIGPOST_TESTS=OFF >/dev/null)
  check_page "$work/commit" "$(TZ=UTC0 git log -1 --date=format-local:%Y-%m-%d --format=%cd)"
fi
echo "man/sigpost.1.in: clean, quillkit $version"
