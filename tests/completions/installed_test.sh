#!/usr/bin/env bash
# The installed completions are found the way Debian's shells find a
# package's: installs the build tree into an empty prefix, then completes
# "trebo-utility " in each shell pointed at that prefix as at /usr, without
# naming the files: bash through bash-completion's loader (XDG_DATA_DIRS),
# zsh through its fpath, fish through its vendor directory (XDG_DATA_DIRS),
# with the installed program on PATH.
#   installed_test.sh BUILD_DIR
set -euo pipefail
build=$1
source "$(dirname "$0")/complete_in.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$complete_home/prefix
cmake --install "$build" --prefix "$prefix" >"$complete_home/install.log" 2>&1 ||
  { cat "$complete_home/install.log" >&2; fail "cmake --install"; }
bash_dir=$(pkg-config --variable=completionsdir bash-completion) || fail "no bash-completion.pc (scripts/install-deps)"
bash_dir=share/${bash_dir#*/share/}
for f in "$bash_dir/trebo-utility" share/zsh/vendor-completions/_trebo-utility \
  share/fish/vendor_completions.d/trebo-utility.fish; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done

# The same folders under /usr are the ones these shells read.
# Taken whole before grep looks: grep -q stops at the first match, and a
# shell still writing then dies of SIGPIPE, which pipefail counts.
zsh_path=$(HOME=$complete_home zsh -fc 'print -l $fpath')
grep -qx /usr/share/zsh/vendor-completions <<<"$zsh_path" || fail "zsh does not read /usr/share/zsh/vendor-completions"
fish_path=$(HOME=$complete_home fish -c 'string join \n $fish_complete_path')
grep -qx /usr/share/fish/vendor_completions.d <<<"$fish_path" ||
  fail "fish does not read /usr/share/fish/vendor_completions.d"

loader=$(pkg-config --variable=datadir bash-completion)/bash-completion/bash_completion
[ -f "$loader" ] || fail "no bash-completion loader at $loader (scripts/install-deps)"
export XDG_DATA_DIRS=$prefix/share PATH=$prefix/bin:$PATH
bash_load="source '$loader'; __load_completion trebo-utility"
zsh_folder=$prefix/share/zsh/vendor-completions
fish_load=""

commands=$(printf '%s\n' apply backup cancel confirm plan restore show status test verify)
cd "$complete_home"
for shell in bash zsh fish; do
  got=$(complete_in "$shell" "trebo-utility ") || fail "$shell could not complete"
  [ "$got" == "$commands" ] || fail "the installed completion in $shell offers: $(echo $got)"
done
echo "bash, zsh and fish find the installed completions"
