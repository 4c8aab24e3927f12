#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installation into a staging tree puts every file in its conventional place,
# and the Debian package holds the same files and depends on libc6 alone.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ make gettext dpkg

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build=$work/build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSIGPOST_WERROR=ON -DSIGPOST_TESTS=OFF >/dev/null
cmake --build "$build" -j4 >/dev/null

fail() {
  echo "install: $*" >&2
  exit 1
}

# $1: staging root, $2: prefix. The catalogue goes to the directory the program
# binds (SIGPOST_LOCALEDIR, /usr/share/locale), whatever the prefix.
check_tree() {
  local root=$1 prefix=$2 file
  for file in "$prefix/bin/sigpost" \
    "$prefix/share/man/man1/sigpost.1" \
    "/usr/share/locale/de/LC_MESSAGES/quillkit.mo" \
    "$prefix/share/bash-completion/completions/sigpost" \
    "$prefix/share/zsh/vendor-completions/_sigpost" \
    "$prefix/share/fish/vendor_completions.d/sigpost.fish"; do
    [ -f "$root$file" ] || fail "$root$file is missing"
  done
  [ -x "$root$prefix/bin/sigpost" ] || fail "$root$prefix/bin/sigpost is not executable"
  cmp -s "$root/usr/share/locale/de/LC_MESSAGES/quillkit.mo" "$build/locale/de/LC_MESSAGES/quillkit.mo" ||
    fail "the installed catalogue differs from the built one"
  cmp -s "$root$prefix/share/man/man1/sigpost.1" man/sigpost.1 || fail "the installed manual page differs"
  local extra
  extra=$(cd "$root" && find . -type f | sort | grep -v -e "^\.$prefix/" -e '^\./usr/share/locale/' || true)
  [ -z "$extra" ] || fail "files outside the prefix and the locale directory: $extra"
}

DESTDIR=$work/root cmake --install "$build" --prefix /usr >/dev/null
check_tree "$work/root" /usr
DESTDIR=$work/opt cmake --install "$build" --prefix /opt/sigpost >/dev/null
check_tree "$work/opt" /opt/sigpost

# The staged program runs and the completions parse.
version=$("$work/root/usr/bin/sigpost" --version)
[[ $version == "sigpost from quillkit "* ]] || fail "unexpected version line: $version"
bash -n "$work/root/usr/share/bash-completion/completions/sigpost"
if command -v zsh >/dev/null; then zsh -n "$work/root/usr/share/zsh/vendor-completions/_sigpost"; fi
if command -v fish >/dev/null; then fish -n "$work/root/usr/share/fish/vendor_completions.d/sigpost.fish"; fi

(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/sigpost_*.deb)
listing=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for file in ./usr/bin/sigpost ./usr/share/man/man1/sigpost.1 \
  ./usr/share/locale/de/LC_MESSAGES/quillkit.mo \
  ./usr/share/bash-completion/completions/sigpost \
  ./usr/share/zsh/vendor-completions/_sigpost \
  ./usr/share/fish/vendor_completions.d/sigpost.fish; do
  grep -qx -- "$file" <<<"$listing" || fail "$deb lacks $file"
done
depends=$(dpkg-deb -f "$deb" Depends)
[ "$depends" = "libc6 (>= 2.36)" ] || fail "unexpected Depends: $depends"
needed=$(objdump -p "$build/sigpost" | awk '$1 == "NEEDED" { print $2 }')
[ "$needed" = "libc.so.6" ] || fail "the program needs more than libc.so.6: $needed"
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, program $(stat -c %s "$build/sigpost") bytes, Depends: $depends"
