# Completion as each shell computes it, for the completion tests:
#   complete_in SHELL LINE
# prints, sorted and one a line, what bash, zsh or fish offers for the word at
# the end of LINE (an empty word when LINE ends in a space), run in the
# current directory. A directory's trailing "/" and a "--option=" that fish
# repeats in front of each value are left off, so that the three shells'
# answers compare alike.
# Where each shell finds the completions:
#   bash_load  shell code run before completing (sources the file)
#   zsh_folder the folder in zsh's fpath that holds _trebo-utility
#   fish_load  shell code run before completing; empty: fish finds the
#              completion itself, reading its configuration as installed
# Each shell runs in a home of its own (complete_home), reading none of this
# machine's user's files.

complete_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
complete_home=$(mktemp -d)
trap 'rm -rf "$complete_home"' EXIT

complete_in() {
  local shell=$1 line=$2
  case $shell in
    bash) complete_in_bash "$line" ;;
    zsh) HOME=$complete_home zsh -f "$complete_here/zsh_complete.zsh" "$zsh_folder" "$line" ;;
    fish) complete_in_fish "$line" ;;
    *) echo "complete_in: no shell $shell" >&2; return 2 ;;
  esac | sed 's|/$||' | LC_ALL=C sort -u
}

# Splits LINE into COMP_WORDS as readline does with bash's default word
# breaks for this program's words: at blanks, and around '=' unless
# bash_keeps_equals is set (a user's COMP_WORDBREAKS without '=').
complete_in_bash() {
  HOME=$complete_home bash --norc --noprofile -c '
    eval "$1"
    registered=$(complete -p trebo-utility 2>/dev/null) || { echo "bash: no completion for trebo-utility" >&2; exit 3; }
    function=$(sed -n "s/.*-F \([^ ]*\).*/\1/p" <<<"$registered")
    [ -n "$function" ] || { echo "bash: no completion function in: $registered" >&2; exit 3; }
    read -ra words <<<"$2"
    [[ $2 == *" " ]] && words+=("")
    COMP_WORDS=()
    for w in "${words[@]}"; do
      while [[ -z $3 && $w == *=* ]]; do
        [ -n "${w%%=*}" ] && COMP_WORDS+=("${w%%=*}")
        COMP_WORDS+=("=")
        w=${w#*=}
      done
      [ -n "$w" ] || [ "${COMP_WORDS[-1]:-}" != "=" ] && COMP_WORDS+=("$w")
    done
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMP_LINE=$2
    COMP_POINT=${#2}
    COMPREPLY=()
    "$function" trebo-utility "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    (( ${#COMPREPLY[@]} )) && printf "%s\n" "${COMPREPLY[@]}"
    exit 0
  ' complete_in_bash "$bash_load" "$1" "${bash_keeps_equals:-}"
}

complete_in_fish() {
  local line=$1 token=${1##* } prefix="" config=(--no-config)
  [[ $token == --*=* ]] && prefix=${token%%=*}=
  [ -n "$fish_load" ] || config=()
  HOME=$complete_home XDG_CONFIG_HOME=$complete_home/config XDG_DATA_HOME=$complete_home/data \
    fish "${config[@]}" -c "$fish_load"'; complete -C $argv[1]' "$line" | cut -f1 |
    while IFS= read -r match; do printf '%s\n' "${match#"$prefix"}"; done
}
