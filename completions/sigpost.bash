# SPDX-License-Identifier: GPL-2.0-or-later
# bash completion for sigpost                                 -*- shell-script -*-
# Plain compgen and /proc only, so it works without the bash-completion package.

_sigpost_signals='HUP INT QUIT ILL TRAP ABRT IOT BUS FPE KILL USR1 SEGV USR2 PIPE
ALRM TERM STKFLT CHLD CLD CONT STOP TSTP TTIN TTOU URG XCPU XFSZ VTALRM PROF
WINCH IO POLL PWR SYS'

_sigpost_options='-s --signal -q --queue --timeout -w --wait -C --cgroup -T --tree -p --pid
-a --all -H --require-handler --verbose -l --list -L --table -h --help -V --version --'

# Signal names matching $1 (any letter case, with or without SIG), each
# prefixed with $2; with $3 set, not those that no process can catch, which
# --require-handler refuses as the signal sent first.
_sigpost_signal_words() {
  local cur=${1^^} prefix=$2 catchable=${3-} sig=
  if [[ $cur == SIG* ]]; then
    sig=SIG
    cur=${cur#SIG}
  fi
  local name
  for name in $_sigpost_signals; do
    [[ -n $catchable && ( $name == KILL || $name == STOP ) ]] && continue
    [[ $name == "$cur"* ]] && COMPREPLY+=("$prefix$sig$name")
  done
}

# The word that sigpost finds a process by, from its command name $1, in
# REPLY: sigpost reads the name from /proc/PID/stat, where it stands between
# "(" and ")", and takes it from after any more "(" at its start up to the
# first ")", or to the end of the first line, line break included, and at most
# 32 characters of it (the kernel's own names may be longer than the 15 of a
# process's). Empty when nothing is left, which no target finds.
_sigpost_found_name() {
  local name=${1#"${1%%[!(]*}"}
  [[ $name == ')'* ]] && name=
  name=${name%%')'*}
  [[ $name == *$'\n'* ]] && name=${name%%$'\n'*}$'\n'
  ((${#name} > 32)) && name=${name:0:32}
  REPLY=$name
}

# Process numbers and command names matching $1: the caller's own processes,
# or every user's with $2 set, each name as the word that sigpost finds it by.
# Anyone can name a process: a name is only compared and quoted, never
# evaluated, and is read whole, line breaks included.
_sigpost_processes() {
  local cur=$1 all=$2 dir pid name quoted REPLY
  local -A seen=()
  for dir in /proc/[0-9]*; do
    [[ -n $all || -O $dir ]] || continue
    pid=${dir#/proc/}
    [[ $pid == "$cur"* ]] && COMPREPLY+=("$pid")
    name=
    read -r -d '' name 2>/dev/null <"$dir/comm"
    name=${name%$'\n'}
    if [[ $name == *['()'$'\n']* ]] || ((${#name} > 32)); then
      _sigpost_found_name "$name"
      name=$REPLY
    fi
    if [[ -n $name && $name == "$cur"* && -z ${seen[$name]-} ]]; then
      seen[$name]=1
      printf -v quoted %q "$name"
      COMPREPLY+=("$quoted")
    fi
  done
}

# A field of /proc/self/mountinfo with the kernel's octal escapes undone, in
# REPLY; the backslash comes last, so that an escaped one stays literal.
_sigpost_unescape() {
  local field=$1
  field=${field//\\040/ }
  field=${field//\\011/$'\t'}
  field=${field//\\012/$'\n'}
  REPLY=${field//\\134/\\}
}

# The cgroups that the path $1 is being typed in, one directory at a time: the
# entries of the directory it names so far that begin as its last name does,
# each ending in "/" so that the next Tab goes on below it, and each as
# sigpost reads a path that is not absolute: the first cgroup2 mount's root
# field joined with the path below the mount point, "/system.slice/" where
# the root is "/"; without the leading "/" when $1 has none, and the whole
# absolute path when $1 begins with the mount point. On the mount every
# directory is a cgroup and none is a symbolic link, so one glob lists them.
# SIGPOST_CGROUP_ROOT, when set, stands for the mount point (with the root
# "/"), and SIGPOST_MOUNTINFO for /proc/self/mountinfo, so that the tests can
# offer a made-up tree; such a tree is no cgroup file system, so there an
# entry is a cgroup when it is a directory with a cgroup.procs file and no
# symbolic link. Nothing is offered behind a symbolic link or through "..",
# which sigpost does not follow out of the mount. Directory names are
# anyone's text in a delegated subtree: they are only compared and quoted,
# never evaluated.
_sigpost_cgroups() {
  local cur=$1 mount=${SIGPOST_CGROUP_ROOT-} root=/ line shown rest dir name walk entry text REPLY
  local -a lines=() fields=() entries=() saved=()
  if [[ -z $mount ]]; then
    # mapfile reads the file in large pieces; read would take a byte at a time.
    mapfile -t lines 2>/dev/null <"${SIGPOST_MOUNTINFO:-/proc/self/mountinfo}"
    for line in ${lines[@]+"${lines[@]}"}; do
      [[ ${line#* - } == 'cgroup2 '* ]] || continue
      read -r -a fields <<<"${line%% - *}"
      _sigpost_unescape "${fields[3]-}"
      root=$REPLY
      _sigpost_unescape "${fields[4]-}"
      mount=$REPLY
      break
    done
  fi
  [[ $mount == /?* ]] || return 0
  mount=${mount%/}
  [[ $root == / ]] && root=
  # What stands for the mount's root in the form typed, "/" included.
  if [[ $cur == "$mount"/* ]]; then
    shown=$mount/
  elif [[ -z $cur || $cur == /* ]]; then
    shown=$root/
  elif [[ -n $root ]]; then
    shown=${root#/}/
  else
    shown=
  fi
  if [[ $cur == "$shown"* ]]; then
    rest=${cur#"$shown"}
  elif [[ $shown == "$cur"* ]]; then
    rest=
  else
    return 0
  fi
  # The directories on the way, each looked at without being read.
  dir=${rest%"${rest##*/}"}
  name=${rest##*/}
  walk=$mount
  rest=$dir
  while [[ -n $rest ]]; do
    line=${rest%%/*}
    rest=${rest#*/}
    [[ -z $line || $line == . ]] && continue
    [[ $line == .. ]] && return 0
    walk+=/$line
    [[ -d $walk && ! -L $walk ]] || return 0
  done
  # Only this directory is read, whatever the caller's glob options.
  for line in nullglob dotglob failglob nocaseglob; do
    shopt -q "$line" && saved+=("$line")
  done
  shopt -s nullglob dotglob
  shopt -u failglob nocaseglob
  if [[ -n ${SIGPOST_CGROUP_ROOT-} ]]; then
    for entry in "$walk/$name"*/; do
      [[ ! -L ${entry%/} && -f ${entry}cgroup.procs ]] && entries+=("$entry")
    done
  else
    entries=("$walk/$name"*/)
  fi
  shopt -u nullglob dotglob
  ((${#saved[@]})) && shopt -s "${saved[@]}"
  ((${#entries[@]})) || return 0
  # Each as sigpost reads it, quoted for the line: all in one go, since %q
  # writes a line break as $'\n'.
  entries=("${entries[@]/#"$walk/"/"$shown$dir"}")
  printf -v text '%q\n' "${entries[@]}"
  local - IFS=$'\n'
  set -f
  COMPREPLY+=($text)
}

_sigpost() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local i=1 signal_set= pids_only= all= handler= cgroups= tree= targets=
  COMPREPLY=()

  # Walk the words before the cursor as sigpost's option parser does.
  while ((i < COMP_CWORD)); do
    local word=${COMP_WORDS[i]}
    local value=$((COMP_CWORD - i))
    case $word in
      -s | --signal)
        ((value == 1)) && { _sigpost_signal_words "$cur" '' "$handler"; return 0; }
        signal_set=1
        ((i += 2))
        ;;
      -q | --queue)
        ((value == 1)) && return 0
        ((i += 2))
        ;;
      --timeout)
        ((value == 1)) && return 0
        ((value == 2)) && { _sigpost_signal_words "$cur" ''; return 0; }
        ((i += 3))
        ;;
      -l | --list)
        # One signal to convert; bash splits --list=9 at the "=".
        if [[ ${COMP_WORDS[i + 1]-} == = ]]; then
          ((value == 2)) && _sigpost_signal_words "$cur" ''
        elif ((value == 1)); then
          _sigpost_signal_words "$cur" ''
        fi
        return 0
        ;;
      -L | --table | -h | --help | -V | -v | --version | --list=* | -l=*)
        return 0
        ;;
      -w | --wait)
        # bash splits --wait=500 at the "="; the milliseconds have no completion.
        if [[ ${COMP_WORDS[i + 1]-} == = ]]; then
          ((value <= 2)) && return 0
          ((i += 3))
        else
          ((i += 1))
        fi
        ;;
      -p | --pid)
        pids_only=1
        ((i += 1))
        ;;
      -C | --cgroup)
        cgroups=1
        ((i += 1))
        ;;
      -T | --tree)
        tree=1
        ((i += 1))
        ;;
      --verbose)
        ((i += 1))
        ;;
      -a | --all)
        all=1
        ((i += 1))
        ;;
      -H | --require-handler)
        handler=1
        ((i += 1))
        ;;
      --)
        targets=1
        break
        ;;
      -*)
        [[ -n $signal_set ]] && { targets=1; break; }
        signal_set=1
        ((i += 1))
        ;;
      *)
        targets=1
        break
        ;;
    esac
  done

  if [[ -z $targets && $cur == -* ]]; then
    local option
    for option in $_sigpost_options; do
      # --cgroup and --tree exclude each other.
      [[ -n $tree && ( $option == -C || $option == --cgroup ) ]] && continue
      [[ -n $cgroups && ( $option == -T || $option == --tree ) ]] && continue
      [[ $option == "$cur"* ]] && COMPREPLY+=("$option")
    done
    # The -<signal> form, as long as a signal may still be chosen (with
    # --pid only alongside --require-handler).
    [[ -z $signal_set && ( -z $pids_only || -n $handler ) ]] && _sigpost_signal_words "${cur#-}" - "$handler"
    # --wait may take its limit joined with "=", which a space would cut off.
    [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == --wait ]] && compopt -o nospace
    return 0
  fi
  [[ $cur == -* ]] && return 0
  if [[ -n $cgroups ]]; then
    _sigpost_cgroups "$cur"
    # Each path ends in "/": the next Tab goes on below it, or the line runs.
    ((${#COMPREPLY[@]})) && compopt -o nospace
  else
    _sigpost_processes "$cur" "$all"
  fi
  return 0
}

complete -F _sigpost sigpost
