# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by bench/run: the benchmark's own cgroups. Each is made directly
# below the root of the cgroup2 mount with a random name, holds only
# processes the benchmark started, and is emptied (its own cgroup.kill) and
# removed at the end, also when the run fails. Nothing here writes to a
# directory that cgroup_make did not make: every write checks the
# directory's device and inode against those noted when it was made.
# Needs .ci/lib.sh (random_suffix) sourced before.

cgroup_lib=${BASH_SOURCE[0]%/*}
cgroup_mount=""
cgroup_made=() # directories made, parents before their children
cgroup_ids=()  # device:inode of each, as made
cgroup_bulk=() # directories of those holding empty cgroups made in bulk (empty-N)

# Finds a cgroup2 mount that the benchmark can make cgroups in: sets
# cgroup_mount, or prints why not and returns 1. The mount's root must be the
# root of the hierarchy, so that a directory made there is directly below it.
cgroup_find_mount() {
  local line
  # mountinfo: ID PARENT DEV ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER
  line=$(awk '{ for (i = 7; i < NF; ++i) if ($i == "-") { if ($(i + 1) == "cgroup2") { print $4, $5, $6; exit } break } }' \
    /proc/self/mountinfo)
  if [ -z "$line" ]; then
    echo "no cgroup2 file system mounted"
    return 1
  fi
  local root point options
  read -r root point options <<<"$line"
  point=$(printf '%b' "${point//\\/\\0}") # mountinfo writes a space as \040
  if [ "$root" != / ]; then
    echo "the cgroup2 mount at $point shows $root, not the root of the hierarchy (a cgroup namespace?)"
    return 1
  fi
  case ",$options," in
  *,ro,*)
    echo "the cgroup2 mount at $point is read-only"
    return 1
    ;;
  esac
  if [ ! -e /proc/self/ns/cgroup ]; then
    echo "the kernel has no cgroup namespaces"
    return 1
  fi
  cgroup_mount=$point
}

# Makes the directory $1, which must not exist yet, and notes it as the
# benchmark's own. Prints why not and returns 1 when it cannot.
cgroup_make() {
  local dir=$1 error
  if ! error=$(mkdir -- "$dir" 2>&1); then
    echo "cannot make a cgroup below $cgroup_mount: ${error##*: }"
    return 1
  fi
  cgroup_made+=("$dir")
  cgroup_ids+=("$(stat -c %d:%i -- "$dir")")
}

# Makes a cgroup of the benchmark's own below the root with a random name,
# and below it the children named in $2... (made from here, so that they are
# noted too); its path goes to the variable named $1. Prints why not and
# returns 1 (leaving nothing made) when it cannot.
cgroup_make_own() {
  local -n cgroup_made_path=$1
  shift
  local top=$cgroup_mount/sigpost-bench-$(random_suffix) child
  cgroup_make "$top" || return 1
  if [ ! -e "$top/cgroup.kill" ]; then
    cgroup_remove "$top"
    echo "the kernel has no cgroup.kill (Linux 5.14), which the benchmark needs to empty its cgroups"
    return 1
  fi
  for child in "$@"; do
    cgroup_make "$top/$child" || {
      cgroup_remove "$top"
      return 1
    }
  done
  cgroup_made_path=$top
}

# Makes $2 empty cgroups, empty-1 ... empty-$2, directly below $1, a
# directory that cgroup_make made, a few mkdir runs for all: cgroups with no
# process, which a walk of the subtree must pass. Noted before they are made,
# so that the removal takes away those made before a failure or an
# interrupt. Prints why not and returns 1 when it cannot.
cgroup_make_empty() {
  local dir=$1 count=$2 error
  if ! cgroup_ours "$dir"; then
    echo "$dir is not a cgroup of the benchmark's own"
    return 1
  fi
  cgroup_bulk+=("$dir")
  if ! error=$(awk -v dir="$dir" -v count="$count" 'BEGIN { for (i = 1; i <= count; ++i) print dir "/empty-" i }' |
    xargs -d '\n' mkdir -- 2>&1); then
    error=${error%%$'\n'*}
    echo "cannot make $count cgroups below $dir: ${error##*: }"
    return 1
  fi
}

# Whether $1 is a directory that cgroup_make made and that is still the same.
cgroup_ours() {
  local i
  for i in "${!cgroup_made[@]}"; do
    if [ "${cgroup_made[$i]}" = "$1" ]; then
      # Not a bare return: in the exit trap that would return the status of
      # the command that failed before it.
      [ "$(stat -c %d:%i -- "$1" 2>/dev/null)" = "${cgroup_ids[$i]}" ] && return 0
      return 1
    fi
  done
  return 1
}

# Runs the command $2... as the first process of fresh PID, mount and cgroup
# namespaces, moved into $1 (a cgroup of the benchmark's own) before: the
# cgroup namespace's root is then $1, and cgroup2 is mounted again at the
# same point, so that no path the command or the programs it runs name can
# reach a cgroup above $1. Its exit status.
cgroup_enter() {
  local dir=$1
  shift
  cgroup_ours "$dir" || {
    echo "bench: $dir is not a cgroup of the benchmark's own" >&2
    return 1
  }
  bash -c 'echo "$$" >"$1/cgroup.procs" && shift && exec unshare --cgroup --mount --pid --fork --mount-proc "$@"' \
    _ "$dir" bash "$cgroup_lib/cgroup-init.sh" "$cgroup_mount" "$@"
}

# Empties and removes the cgroup $1 and its children that cgroup_make made:
# thaws it, writes 1 to its cgroup.kill, waits at most 5 s for cgroup.events
# to show "populated 0", then removes the empty cgroups made in bulk below
# them and the directories, children first, retrying each removal for at
# most a second while the kernel tidies up.
# Returns 1, saying so, when something was left behind.
cgroup_remove() {
  local top=$1 i tries left=0
  cgroup_ours "$top" || return 0
  echo 0 >"$top/cgroup.freeze" 2>/dev/null || true
  echo 1 >"$top/cgroup.kill" 2>/dev/null || true
  for ((tries = 0; tries < 500; ++tries)); do
    grep -qx 'populated 0' "$top/cgroup.events" 2>/dev/null && break
    sleep 0.01
  done
  for i in "${!cgroup_bulk[@]}"; do
    local parent=${cgroup_bulk[$i]}
    [ "$parent" = "$top" ] || [ "${parent#"$top"/}" != "$parent" ] || continue
    if cgroup_ours "$parent"; then
      for ((tries = 0; tries < 100; ++tries)); do
        find "$parent" -mindepth 1 -maxdepth 1 -type d -name 'empty-*' -print0 | xargs -0 -r rmdir -- 2>/dev/null && break
        sleep 0.01
      done
    fi
    unset 'cgroup_bulk[i]'
  done
  cgroup_bulk=("${cgroup_bulk[@]}")
  for ((i = ${#cgroup_made[@]} - 1; i >= 0; --i)); do
    local dir=${cgroup_made[$i]}
    [ "$dir" = "$top" ] || [ "${dir#"$top"/}" != "$dir" ] || continue
    if cgroup_ours "$dir"; then
      for ((tries = 0; tries < 100; ++tries)); do
        rmdir -- "$dir" 2>/dev/null && break
        sleep 0.01
      done
      if [ -d "$dir" ]; then
        echo "bench: cannot remove the cgroup $dir (populated: $(sed -n 's/^populated //p' "$dir/cgroup.events" 2>/dev/null))" >&2
        left=1
        continue
      fi
    fi
    unset 'cgroup_made[i]' 'cgroup_ids[i]'
  done
  cgroup_made=("${cgroup_made[@]}")
  cgroup_ids=("${cgroup_ids[@]}")
  return "$left"
}

# Removes every cgroup still made (for the exit trap); 1 when one is left.
cgroup_remove_all() {
  local left=0 dir
  for dir in "${cgroup_made[@]}"; do
    [ "${dir%/*}" = "$cgroup_mount" ] || continue
    cgroup_remove "$dir" || left=1
  done
  return "$left"
}
