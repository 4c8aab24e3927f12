# SPDX-License-Identifier: GPL-2.0-or-later
# Helpers shared by the CI steps. Source it; do not run it.

# Installs the named Debian packages that this machine lacks. Name only what a
# minimal image may lack: its essential and required packages are always there.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    if [ -z "${SIGPOST_APT_UPDATED:-}" ]; then
      apt-get update -qq
      export SIGPOST_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Eight random hexadecimal digits, for names that runs side by side must not
# share (a process number repeats across PID namespaces and machines).
random_suffix() {
  od -An -N4 -tx4 /dev/urandom | tr -d ' \n'
}
