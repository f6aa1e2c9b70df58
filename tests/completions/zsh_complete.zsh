#!/usr/bin/env zsh
# Completes a command line as an interactive zsh does, on a pseudo-terminal
# of its own, with the completion system loaded from a folder, and prints each
# match the shell offers, one a line, sorted:
#   zsh_complete.zsh FOLDER LINE
# Only the folder, zsh's own functions and a home of its own are read (no
# startup file of this machine's user); the completion system's index of its
# functions is kept in $HOME/.zcompdump, so that runs after the first start
# fast. Exits 3 when no completion ran within ten seconds.
emulate -L zsh
setopt err_return no_unset
folder=${1:A} line=$2
zmodload zsh/zpty

tmp=$(mktemp -d)
trap 'zpty -d complete 2>/dev/null; rm -rf $tmp' EXIT
out=$tmp/matches
: >$out

# The shell records every match added (calls that only compute, with -O, -A
# or -D, pass through) and, when the completion has run, says so in a file.
cat >$tmp/.zshrc <<RC
fpath=(${(q)folder} \$fpath)
autoload -U compinit && compinit -u -d ${(q)HOME}/.zcompdump
compadd() {
  if (( \${argv[(I)-[OAD]]} )); then
    builtin compadd "\$@"
    return
  fi
  local -a found
  builtin compadd -O found "\$@"
  (( \$#found )) && print -rl -- "\${found[@]}" >>${(q)out}
  builtin compadd "\$@"
}
_record_done() { print done >${(q)out}.done }
comppostfuncs=(_record_done)
zstyle ':completion:*' list-prompt ''
zstyle ':completion:*' menu no
bindkey '^I' complete-word
PS1='> '
RC

zpty -b complete "HOME=${(q)tmp} ZDOTDIR=${(q)tmp} TERM=dumb zsh -d -i"
zpty -w -n complete "$line"$'\t'
local chunk
for i in {1..500}; do
  [[ -e $out.done ]] && break
  # Keep the terminal drained so the shell never blocks on its output.
  while zpty -r -t complete chunk 2>/dev/null; do :; done
  sleep 0.02
done
if [[ ! -e $out.done ]]; then
  print -u2 "zsh_complete: no completion of '$line' within ten seconds"
  exit 3
fi
sort -u $out
