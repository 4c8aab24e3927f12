# SPDX-License-Identifier: GPL-2.0-or-later
# bash completion for sigpost                                 -*- shell-script -*-
# Plain compgen and /proc only, so it works without the bash-completion package.

_sigpost_signals='HUP INT QUIT ILL TRAP ABRT IOT BUS FPE KILL USR1 SEGV USR2 PIPE
ALRM TERM STKFLT CHLD CLD CONT STOP TSTP TTIN TTOU URG XCPU XFSZ VTALRM PROF
WINCH IO POLL PWR SYS'

_sigpost_options='-s --signal -q --queue --timeout -w --wait -p --pid -a --all -H
--require-handler --verbose -l --list -L --table -h --help -V --version --'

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

# Process numbers and command names matching $1: the caller's own processes,
# or every user's with $2 set, as sigpost itself matches names. Anyone can
# name a process: a name is only compared and quoted, never evaluated, and is
# read whole, newlines included.
_sigpost_processes() {
  local cur=$1 all=$2 dir pid name quoted
  local -A seen=()
  for dir in /proc/[0-9]*; do
    [[ -n $all || -O $dir ]] || continue
    pid=${dir#/proc/}
    [[ $pid == "$cur"* ]] && COMPREPLY+=("$pid")
    name=
    read -r -d '' name 2>/dev/null <"$dir/comm"
    name=${name%$'\n'}
    if [[ -n $name && $name == "$cur"* && -z ${seen[$name]-} ]]; then
      seen[$name]=1
      printf -v quoted %q "$name"
      COMPREPLY+=("$quoted")
    fi
  done
}

_sigpost() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local i=1 signal_set= pids_only= all= handler= targets=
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
  _sigpost_processes "$cur" "$all"
  return 0
}

complete -F _sigpost sigpost
