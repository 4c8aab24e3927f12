#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The template must list exactly the texts the sources translate, and every
# catalogue must translate all of them with format strings msgfmt accepts.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake gettext

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S . -B "$work/build" -DSIGPOST_TESTS=OFF -DSIGPOST_POT_FILE="$work/fresh.pot" >/dev/null
cmake --build "$work/build" --target pot >/dev/null 2>&1

# msgcmp reports the messages of its second file that the first lacks.
msgcmp --use-untranslated po/quillkit.pot "$work/fresh.pot" ||
  { echo "po/quillkit.pot lacks texts of the sources: cmake --build <dir> --target pot" >&2; exit 1; }
msgcmp --use-untranslated "$work/fresh.pot" po/quillkit.pot ||
  { echo "po/quillkit.pot holds texts the sources no longer have: cmake --build <dir> --target pot" >&2; exit 1; }
for po in po/*.po; do
  msgfmt --check --output-file=/dev/null "$po"
  msgcmp "$po" "$work/fresh.pot" || { echo "$po: untranslated or fuzzy texts" >&2; exit 1; }
  echo "$po: $(msgfmt --statistics --output-file=/dev/null "$po" 2>&1)"
done
