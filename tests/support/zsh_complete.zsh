# SPDX-License-Identifier: GPL-2.0-or-later
# zsh -f zsh_complete.zsh FPATH_DIR SCRATCH_DIR LINE
# Types LINE and a Tab into an interactive zsh on a pseudo-terminal that has
# compinit and nothing else set up, with FPATH_DIR first in fpath, and prints
# every word the completion offered, each followed by a NUL. Return and
# newline are unbound there, so the line itself never runs. It waits for
# the inner shell's markers without a bound of its own: the caller bounds
# the run, and the inner shell ends with its terminal.
emulate -R zsh
zmodload zsh/zpty || exit 3
local scratch=$2 line=$3 out
export _cmpl_fpath=$1 _cmpl_words=$2/words
: >| $_cmpl_words

# Loaded by the inner shell. A wrapper of compadd records what each call
# would add (matching done as compadd does it); calls that only compute
# matches into an array (-O, -A, -D) add nothing and are left alone.
cat >| $scratch/setup.zsh <<'SETUP'
PS1= RPS1= PS2=
fpath=($_cmpl_fpath $fpath)
autoload -Uz compinit && compinit -u -D
bindkey -e
bindkey '^I' complete-word
bindkey -r '^M'
bindkey -r '^J'
compadd() {
  if [[ -n ${(M)${@[1,(i)(-|--)]}:#-[[:alpha:]]#[OAD]*} ]]; then
    builtin compadd "$@"
    return
  fi
  local -a _cmpl_got
  builtin compadd -O _cmpl_got "$@"
  (( $#_cmpl_got )) && print -rN -- $_cmpl_got >> $_cmpl_words
  builtin compadd "$@"
}
_cmpl_done() { print -r -- '<<completed>>' }
comppostfuncs=(_cmpl_done)
print -r -- '<<ready>>'
SETUP

zpty cmpl zsh -f -i || exit 4
zpty -w cmpl ". ${(q)scratch}/setup.zsh"
zpty -r -m cmpl out '*<<ready>>*' || exit 5
zpty -w -n cmpl "$line"$'\t'
zpty -r -m cmpl out '*<<completed>>*' || exit 6
zpty -d cmpl
cat -- $_cmpl_words
