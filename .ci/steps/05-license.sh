#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Every tracked file names its license in an SPDX line within its first three
# lines (after a shebang or a comment opener), and NEWS.md's newest release is
# the version the project sets.
set -euo pipefail
cd "$(dirname "$0")/../.."

# Exempt, and why:
# - LICENSE is the license text itself.
# - fuzz/corpus/* are fuzzer inputs, read byte for byte: a line added to them
#   would change what they test.
exempt='^(LICENSE|fuzz/corpus/.*)$'
# JSON has no comments: CMakePresets.json carries it as a "vendor" field.
spdx='SPDX-License-Identifier"?: *"?GPL-2\.0-or-later'

missing=()
while IFS= read -r -d '' file; do
  [[ $file =~ $exempt ]] && continue
  head -n 3 -- "$file" | grep -Eq "$spdx" || missing+=("$file")
done < <(git ls-files -z)
if ((${#missing[@]})); then
  printf '%s: no SPDX-License-Identifier: GPL-2.0-or-later line in its first 3 lines\n' "${missing[@]}" >&2
  exit 1
fi
echo "license lines: $(git ls-files | grep -Evc "$exempt") files carry one"

version=$(sed -n 's/^project(sigpost VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
newest=$(sed -n 's/^## \([0-9][0-9.]*\) ([0-9-]*)$/\1/p' NEWS.md | head -n 1)
if [ "$newest" != "$version" ]; then
  echo "NEWS.md: the newest release is '$newest', the project's version $version" >&2
  exit 1
fi
echo "NEWS.md: newest release $newest, the project's version"
