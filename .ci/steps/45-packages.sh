#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian package passes lintian without errors or warnings, installs,
# works (program, manual page, German catalogue, bash completion) and leaves
# nothing behind when removed; the RPM holds the same files, documentation
# aside, with the same bytes, and names its summary, license and dependencies.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ make gettext lintian rpm man-db bash-completion file

fail() {
  echo "packages: $*" >&2
  exit 1
}

# The package is installed machine-wide: another run of this step on the
# machine (another checkout's CI) waits until this one has removed it.
exec 9>/run/lock/sigpost-packages.lock
flock -w 600 9 || fail "another run of this step held the package lock for 10 minutes"

# Installing the package here must not replace a sigpost that is not ours.
if dpkg-query -W -f='${Status}' sigpost 2>/dev/null | grep -q 'installed'; then
  fail "a sigpost package is installed already; remove it first"
fi
[ ! -e /usr/bin/sigpost ] || fail "/usr/bin/sigpost exists already and belongs to no package of this run"

work=$(mktemp -d)
installed=
cleanup() {
  if [ -n "$installed" ]; then dpkg -r sigpost >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Waits for a dpkg lock that apt-get may hold for a while.
dpkg_retry() {
  local attempt
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    if dpkg "$@" >"$work/dpkg.log" 2>&1; then return 0; fi
    grep -q 'lock' "$work/dpkg.log" || { cat "$work/dpkg.log" >&2; return 1; }
    sleep 3
  done
  cat "$work/dpkg.log" >&2
  return 1
}

build=$work/build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSIGPOST_WERROR=ON -DSIGPOST_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DSIGPOST_MAINTAINER="sigpost CI <ci@sigpost.example.org>" >/dev/null
cmake --build "$build" -j 8 >/dev/null
(cd "$build" && cpack -G DEB >/dev/null 2>&1 && cpack -G RPM >/dev/null 2>&1) ||
  fail "cpack failed: cd $build && cpack -G DEB"
deb=$(ls "$build"/sigpost_*.deb)
rpm=$(ls "$build"/sigpost-*.rpm)

echo "lintian $(basename "$deb"):"
lint=$(lintian --display-info "$deb" 2>&1 | grep -vx 'running with root privileges is not recommended!') || true
printf '%s\n' "${lint:-(no findings)}"
if grep -Eq '^[EW]: ' <<<"$lint"; then fail "lintian reports errors or warnings"; fi

# The build tree keeps the program with its debug information.
file "$build/sigpost" | grep -q 'with debug_info, not stripped' || fail "the built program lost its debug information"
[ "$(dpkg-deb -f "$deb" Depends)" = "libc6 (>= 2.36)" ] || fail "unexpected Depends: $(dpkg-deb -f "$deb" Depends)"
[ "$(dpkg-deb -f "$deb" Maintainer)" = "sigpost CI <ci@sigpost.example.org>" ] || fail "the Maintainer is not the configured one"

info=$(rpm -qip "$rpm")
for field in "Version     : $(sed -n 's/^project(sigpost VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" \
  "License     : GPL-2.0-or-later" \
  "Summary     : send signals to processes by number or by command name"; do
  grep -qxF "$field" <<<"$info" || fail "rpm -qip lacks '$field'"
done
requires=$(rpm -qp --requires "$rpm")
grep -qx 'libc.so.6()(64bit)' <<<"$requires" || fail "the RPM does not require libc.so.6: $requires"
grep -v -e '^libc\.so\.6(' -e '^rpmlib(' -e '^rtld(' <<<"$requires" | grep -q . &&
  fail "the RPM requires more than the system library: $requires"

# The files of each package, documentation aside: the Debian package keeps
# its own in /usr/share/doc/sigpost, the RPM its %doc and %license files.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort >"$work/deb.files"
rpm -qp --dump "$rpm" | awk '$5 !~ /^04/ { print $1 }' | sort >"$work/rpm.all"
grep -v -e '^/usr/share/doc/sigpost/' -e '^/usr/share/licenses/sigpost/' "$work/rpm.all" >"$work/rpm.files"
grep -v '^/usr/share/doc/sigpost/' "$work/deb.files" >"$work/deb.nodoc"
if ! diff -u "$work/deb.nodoc" "$work/rpm.files"; then fail "the packages hold different files (above)"; fi
grep -qx /usr/share/doc/sigpost/copyright "$work/deb.files" || fail "the Debian package has no copyright file"
rpm -qLp "$rpm" | grep -qx /usr/share/licenses/sigpost/LICENSE || fail "the RPM has no %license file"
# ... and with the same bytes.
mkdir "$work/deb.tree" "$work/rpm.tree"
dpkg-deb -x "$deb" "$work/deb.tree"
rpm2archive - <"$rpm" | tar -xz -C "$work/rpm.tree"
while read -r file; do
  cmp -s "$work/deb.tree$file" "$work/rpm.tree$file" || fail "$file differs between the packages"
done <"$work/deb.nodoc"

echo "Debian package files:"
dpkg-deb -c "$deb"
echo "RPM files:"
rpm -qlvp "$rpm"
echo "$info"

# Installed on this machine, as a user would use it.
dpkg_retry -i "$deb" || fail "dpkg -i failed"
installed=1
dpkg -L sigpost | sort >"$work/listed"
echo "dpkg -L sigpost:"
cat "$work/listed"
[ "$(sigpost -l 9)" = "KILL" ] || fail "sigpost -l 9 printed: $(sigpost -l 9)"
[ "$(man -w sigpost)" = /usr/share/man/man1/sigpost.1.gz ] || fail "man -w sigpost: $(man -w sigpost)"
MANPAGER=cat MANWIDTH=80 man sigpost 2>/dev/null | grep -q '^NAME' || fail "man sigpost shows no page"
german=$(LANGUAGE=de LANG=C.UTF-8 sigpost nosuchname 2>&1 || true)
[ "$german" = "sigpost: Prozess »nosuchname« nicht gefunden" ] || fail "not German: $german"
completion=$(bash -c 'source /usr/share/bash-completion/bash_completion
  __load_completion sigpost || exit 1
  COMP_WORDS=(sigpost -s KI) COMP_CWORD=2 COMP_LINE="sigpost -s KI" COMP_POINT=13
  _sigpost sigpost KI -s
  printf "%s\n" "${COMPREPLY[@]}"')
[ "$completion" = KILL ] || fail "the installed bash completion offers '$completion' for -s KI"
echo "installed: sigpost -l 9, man -w sigpost, man sigpost, German, bash completion: as expected"

dpkg_retry -r sigpost || fail "dpkg -r failed"
installed=
left=()
while read -r path; do
  [ -d "$path" ] && continue
  [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done <"$work/listed"
((${#left[@]} == 0)) || fail "dpkg -r left files behind: ${left[*]}"
[ ! -e /usr/share/doc/sigpost ] || fail "dpkg -r left /usr/share/doc/sigpost behind"
[ "$(dpkg-query -W -f='${db:Status-Status}' sigpost 2>/dev/null)" != installed ] || fail "sigpost still installed"
! command -v sigpost >/dev/null || fail "sigpost still on the PATH: $(command -v sigpost)"
echo "removed: the $(grep -c '' "$work/listed") paths dpkg -L listed left no file behind"
