#!/usr/bin/env zsh
# SPDX-License-Identifier: MIT
# usage: zsh_complete.zsh FOLDER LINE...
# For each LINE, a line "<<line>>" and the candidates zsh's completion offers for its last word,
# one a line, sorted: an interactive zsh in a pseudo-terminal, with the completion functions of
# FOLDER first in its fpath, is given the LINE and a tab, and compadd says what it added; then
# the line is cleared for the next.
zmodload zsh/zpty
setup=$(mktemp)
trap 'rm -f $setup; zpty -d z 2>/dev/null' EXIT
cat >$setup <<SETUP
fpath=(${(q)1} \$fpath)
autoload -Uz compinit
compinit -u -D
bindkey '^I' complete-word
bindkey '^M' undefined-key
bindkey '^J' undefined-key
end-mark() { print -r -- '<<end>>'; comppostfuncs=(end-mark) }
comppostfuncs=(end-mark)
bindkey '^U' kill-whole-line
compadd() {
  if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "\$@"; return; fi
  local -a hits
  builtin compadd -A hits "\$@"
  (( \$#hits )) || return 1
  print -rl -- "<<hit>>"\${^hits}
  builtin compadd "\$@"
}
PS1=''
print '<<start>>'
SETUP
zpty z zsh -f -i
zpty -w z "source ${(q)setup}"
zpty -r z line '*<<start>>*' || exit 1
for line in ${@[2,-1]}; do
  zpty -n -w z "$line"$'\t'
  zpty -r z out '*<<end>>*' || exit 1
  zpty -n -w z $'\C-u'
  print '<<line>>'
  print -r -- "$out" | tr -d '\r' | sed -n 's/^.*<<hit>>//p' | sort -u
done
