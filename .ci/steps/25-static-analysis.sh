#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# clang-tidy (checks in .clang-tidy, all of them errors) and cppcheck over the
# program's sources, using the compile commands of the default build.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ensure_packages clang-tidy cppcheck

build=${SIGPOST_ANALYSIS_BUILD:-build}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset default >/dev/null
fi

sources=$(git ls-files 'src/*.cpp')

echo "clang-tidy: $(echo "$sources" | wc -l) files"
# The warning flags that only g++ knows are dropped for clang's front end.
echo "$sources" | xargs -P 8 -n 1 clang-tidy -p "$build" --quiet \
  --extra-arg=-Wno-unknown-warning-option 2>/dev/null

echo "cppcheck"
# bsd.cfg declares err and errx as not returning, so the checks after them are
# not read as possible null dereferences. readdirCalled is suppressed:
# readdir_r is deprecated in glibc, and this single-threaded program reads one
# directory stream at a time, where readdir is the recommended call.
cppcheck --project="$build/compile_commands.json" --file-filter="src/*" \
  --library=posix --library=gnu --library=bsd \
  --enable=warning,performance,portability --std=c++20 --inline-suppr \
  --suppress=readdirCalled --error-exitcode=1 --quiet
echo "static analysis: no findings"
