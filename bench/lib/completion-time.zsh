# SPDX-License-Identifier: GPL-2.0-or-later
# Times zsh's completion of sigpost against the same shell doing by hand the
# least the completion must: reading every /proc/PID/comm in a loop (names),
# or listing the one directory level (cgroups). An interactive zsh on a
# pseudo-terminal, with compinit and nothing else set up, gets LINE and a Tab,
# then a key whose widget does the reference, in turns, WARMUP + RUNS times;
# the completion function of sigpost is timed inside it, as the Tab runs it.
# Prints "c MICROSECONDS" for each completion and "r MICROSECONDS" for each
# reference after the warm-up, then "offered N", the number of matches the
# last completion added. Every wait for the inner shell is bounded by the
# caller, which bounds the whole run.
# Usage: zsh -f completion-time.zsh COMPLETIONS RUNS WARMUP names|cgroups DIR LINE
emulate -R zsh
zmodload zsh/zpty || exit 3
local completions=$1 runs=$2 warmup=$3 kind=$4 dir=$5 line=$6 out scratch
scratch=$(mktemp -d) || exit 4
export _bench_fpath=$completions _bench_times=$scratch/times _bench_kind=$kind _bench_dir=$dir
: >| $_bench_times

cat >| $scratch/setup.zsh <<'SETUP'
PS1= RPS1= PS2=
fpath=($_bench_fpath $fpath)
autoload -Uz compinit && compinit -u -D
zmodload zsh/datetime
unsetopt auto_list list_beep beep
bindkey -e
bindkey '^I' complete-word
_bench_done() { print -r -- '<<completed>>' }
_bench_sigpost() {
  local -F start=$EPOCHREALTIME
  local -i took
  _sigpost "$@"
  (( took = (EPOCHREALTIME - start) * 1e6 ))
  print -r -- "c $took $compstate[nmatches]" >> $_bench_times
  # Emptied after every completion.
  comppostfuncs=(_bench_done)
}
compdef _bench_sigpost sigpost
_bench_reference() {
  local -F start=$EPOCHREALTIME
  local -i took
  local entry name
  local -a entries
  if [[ $_bench_kind == names ]]; then
    for entry in /proc/<->(N); do
      { IFS= read -r -d '' name <$entry/comm } 2>/dev/null
    done
  else
    entries=($_bench_dir/*(N/))
  fi
  (( took = (EPOCHREALTIME - start) * 1e6 ))
  print -r -- "r $took" >> $_bench_times
  print -r -- '<<referred>>'
}
zle -N _bench_reference
bindkey '^X' _bench_reference
print -r -- '<<ready>>'
SETUP

zpty bench zsh -f -i || exit 5
zpty -w bench ". ${(q)scratch}/setup.zsh"
zpty -r -m bench out '*<<ready>>*' || exit 6
local i
for (( i = 0; i < warmup + runs; ++i )); do
  zpty -w -n bench "$line"$'\t'
  zpty -r -m bench out '*<<completed>>*' || exit 7
  # The line goes (Ctrl-U), then the reference runs (Ctrl-X).
  zpty -w -n bench $'\C-u\C-x'
  zpty -r -m bench out '*<<referred>>*' || exit 8
done
zpty -d bench
local -a times=("${(@f)$(<$_bench_times)}") completions references
completions=(${(M)times:#c *})
references=(${(M)times:#r *})
print -rl -- ${${completions[warmup + 1, -1]}% *} ${references[warmup + 1, -1]}
print -r -- "offered ${completions[-1]##* }"
rm -rf -- $scratch
