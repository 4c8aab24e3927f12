#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Two builds of the same commit, from clones in different folders, one after
# the other, with other umasks and time zones but the same SOURCE_DATE_EPOCH,
# give the same program, Debian package and RPM, byte for byte. The first
# builds as the README says (the default preset, its build type
# RelWithDebInfo, inside the clone), the second outside its clone.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ make gettext git rpm

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
maintainer="sigpost CI <ci@sigpost.example.org>"

first=$work/a
second=$work/a-folder-with-a-longer-name/and/deeper/sigpost
git clone -q . "$first"
git clone -q . "$second"

(cd "$first" && umask 022 && TZ=UTC0 cmake --preset default -DSIGPOST_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DSIGPOST_MAINTAINER="$maintainer" >/dev/null &&
  cmake --build --preset default >/dev/null && cd build && cpack -G DEB >/dev/null 2>&1 && cpack -G RPM >/dev/null 2>&1)
sleep 2
(umask 002 && export TZ=Asia/Tokyo && cmake -S "$second" -B "$work/elsewhere/obj" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSIGPOST_WERROR=ON -DSIGPOST_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr -DSIGPOST_MAINTAINER="$maintainer" >/dev/null &&
  cmake --build "$work/elsewhere/obj" -j 8 >/dev/null && cd "$work/elsewhere/obj" &&
  cpack -G DEB >/dev/null 2>&1 && cpack -G RPM >/dev/null 2>&1)

status=0
for file in sigpost sigpost_*.deb sigpost-*.rpm; do
  a=$(cd "$first/build" && sha256sum $file)
  b=$(cd "$work/elsewhere/obj" && sha256sum $file)
  echo "$a"
  if [ "$a" != "$b" ]; then
    echo "reproducible: $file differs: $b" >&2
    status=1
  fi
done
for dir in "$first" "$second" "$work/elsewhere/obj"; do
  if grep -qF "$dir" "$first/build/sigpost" "$work/elsewhere/obj/sigpost"; then
    echo "reproducible: a program holds the path $dir" >&2
    status=1
  fi
done
exit $status
