#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The translation tests need the gettext tools for the build and a German
# locale; a minimal Debian image has only C.UTF-8.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ensure_packages gettext locales
if ! locale -a | grep -qx 'de_DE\.utf8'; then
  echo "generating the de_DE.UTF-8 locale"
  localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
