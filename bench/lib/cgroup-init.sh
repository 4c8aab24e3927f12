#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The first process of the namespaces that cgroup_enter (cgroup.sh) made:
# takes away every cgroup2 mount of the whole hierarchy and mounts cgroup2
# again at MOUNT, rooted at this cgroup namespace's root (the benchmark's own
# cgroup), then runs the command in its place, as the PID namespace's first
# process. The mount namespace is private: the machine's mounts stay as they are.
# Usage: cgroup-init.sh MOUNT CMD ARGS...
set -euo pipefail
mount_point=$1
shift
awk '{ for (i = 7; i < NF; ++i) if ($i == "-") { if ($(i + 1) == "cgroup2") print $5; break } }' /proc/self/mountinfo |
  tac | while read -r point; do
  umount -l "$(printf '%b' "${point//\\/\\0}")"
done
mount -t cgroup2 cgroup2 "$mount_point"
exec "$@"
