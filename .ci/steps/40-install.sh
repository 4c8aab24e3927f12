#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installation into a staging tree puts every file in its conventional place
# under the prefix, and an ordinary user can build and install into a private
# prefix and get a program that reads its catalogue from there.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ make gettext git

work=$(mktemp -d)
# Another run of this step may have a user of its own at the same time.
user=sigpost-pkg-$(random_suffix)
created=
cleanup() {
  if [ -n "$created" ]; then userdel -r "$user" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
build=$work/build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSIGPOST_WERROR=ON -DSIGPOST_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j 8 >/dev/null

fail() {
  echo "install: $*" >&2
  exit 1
}

# $1: staging root, $2: prefix. Everything, the catalogue too, lies under the
# prefix; the manual page stays uncompressed, for man -l.
check_tree() {
  local root=$1 prefix=$2 file
  for file in "$prefix/bin/sigpost" \
    "$prefix/share/man/man1/sigpost.1" \
    "$prefix/share/locale/de/LC_MESSAGES/quillkit.mo" \
    "$prefix/share/bash-completion/completions/sigpost" \
    "$prefix/share/zsh/vendor-completions/_sigpost" \
    "$prefix/share/fish/vendor_completions.d/sigpost.fish"; do
    [ -f "$root$file" ] || fail "$root$file is missing"
  done
  [ -x "$root$prefix/bin/sigpost" ] || fail "$root$prefix/bin/sigpost is not executable"
  cmp -s "$root$prefix/share/locale/de/LC_MESSAGES/quillkit.mo" "$build/locale/de/LC_MESSAGES/quillkit.mo" ||
    fail "the installed catalogue differs from the built one"
  cmp -s "$root$prefix/share/man/man1/sigpost.1" "$build/man/sigpost.1" || fail "the installed manual page differs"
  local extra
  extra=$(cd "$root" && find . -type f | sort | grep -v -e "^\.$prefix/" || true)
  [ -z "$extra" ] || fail "files outside the prefix: $extra"
}

DESTDIR=$work/root cmake --install "$build" >/dev/null
check_tree "$work/root" /usr
DESTDIR=$work/opt cmake --install "$build" --prefix /opt/sigpost >/dev/null
check_tree "$work/opt" /opt/sigpost

# The staged program runs and the completions parse.
version=$("$work/root/usr/bin/sigpost" --version)
[[ $version == "sigpost from quillkit "* ]] || fail "unexpected version line: $version"
bash -n "$work/root/usr/share/bash-completion/completions/sigpost"
if command -v zsh >/dev/null; then zsh -n "$work/root/usr/share/zsh/vendor-completions/_sigpost"; fi
if command -v fish >/dev/null; then fish -n "$work/root/usr/share/fish/vendor_completions.d/sigpost.fish"; fi
needed=$(objdump -p "$build/sigpost" | awk '$1 == "NEEDED" { print $2 }')
[ "$needed" = "libc.so.6" ] || fail "the program needs more than libc.so.6: $needed"
# No unwinder is linked in, as exceptions or the C++ library's containers
# would bring: the unstripped program names none of it.
unwinder=$(nm "$build/sigpost" | grep -c '_Unwind' || true)
[ "$unwinder" = 0 ] || fail "the program links an unwinder: $(nm "$build/sigpost" | grep '_Unwind' | head -n 3)"

# A private prefix, as an ordinary user would install there: from a clone in
# the user's home, with the README's command. It builds the program as the
# default preset does, and nothing that it does not install.
private=$(sed -n '/^# Into a private prefix, as an ordinary user/{n;p;q}' README.md)
[[ $private == 'cmake -B b '*' && cmake --install b' ]] ||
  fail "README.md has no private-prefix command where expected: '$private'"
if id "$user" >/dev/null 2>&1; then fail "user $user exists already"; fi
useradd -m -s /bin/bash "$user"
created=1
home=$(getent passwd "$user" | cut -d: -f6)
git clone -q . "$home/sigpost"
chown -R "$user:" "$home/sigpost"
runuser -u "$user" -- bash -c "set -e; cd ~/sigpost; $private" >"$work/private.log" 2>&1 || {
  cat "$work/private.log"
  fail "building or installing as $user failed"
}
grep -qx 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo' "$home/sigpost/b/CMakeCache.txt" ||
  fail "the private-prefix build is not RelWithDebInfo: $(grep '^CMAKE_BUILD_TYPE:' "$home/sigpost/b/CMakeCache.txt")"
tests_built=$(find "$home/sigpost/b" -type f \( -name sigpost_tests -o -name sigpost_receiver \) -print)
[ -z "$tests_built" ] || fail "the private-prefix build built the tests: $tests_built"
outside=$(grep -v "^$home/\.local/" "$home/sigpost/b/install_manifest.txt" || true)
[ -z "$outside" ] || fail "installed outside $home/.local: $outside"
[ -f "$home/.local/share/man/man1/sigpost.1" ] || fail "no uncompressed manual page in $home/.local"
german=$(runuser -u "$user" -- env LANGUAGE=de LANG=C.UTF-8 "$home/.local/bin/sigpost" nosuchname 2>&1 || true)
[ "$german" = "sigpost: Prozess »nosuchname« nicht gefunden" ] ||
  fail "the program in $home/.local does not speak German: $german"
echo "install: /usr and /opt/sigpost staging trees, and $user's ~/.local ($(grep -c "" "$home/sigpost/b/install_manifest.txt") files, RelWithDebInfo, no tests built): as expected"
