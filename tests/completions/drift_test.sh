#!/usr/bin/env bash
# The commands and options each shell's completion offers are the ones the
# program's --help lists, neither fewer nor more: an option added to the
# program without its completion, or left in the completions after it went,
# fails here.
#   drift_test.sh PROGRAM COMPLETIONS_DIR
set -euo pipefail
program=$(realpath "$1")
completions=$(cd "$2" && pwd)
source "$(dirname "$0")/complete_in.sh"
bash_load="source '$completions/trebo-utility.bash'"
zsh_folder=$completions
fish_load="source '$completions/trebo-utility.fish'"
cd "$complete_home"

help=$("$program" --help) || { echo "FAIL: $program --help exited $?" >&2; exit 1; }

# In the help, a command is a line of its own under "Commands", two spaces in
# ("  backup FILE    read ..."); an option line under "Options" starts with its
# names, two spaces in ("  -q, --quiet   ...", "  --port DEVICE   ..."). Lines
# indented further continue the text above them.
section=""
help_commands=()
help_options=()
while IFS= read -r text; do
  case $text in
    Commands*:) section=commands; continue ;;
    Options*:) section=options; continue ;;
    [![:space:]]*) section=""; continue ;;
  esac
  [[ $text =~ ^\ \ [^\ ] ]] || continue
  read -ra fields <<<"$text"
  case $section in
    commands) help_commands+=("${fields[0]}") ;;
    options)
      for f in "${fields[@]}"; do
        f=${f%,}
        f=${f%%=*}
        [[ $f =~ ^--?[A-Za-z0-9][A-Za-z0-9-]*$ ]] || break
        help_options+=("$f")
      done
      ;;
  esac
done < <(sed -n '/^Commands/,$p' <<<"$help")

# A parse that found nothing would make every comparison below pass.
printf '%s\n' "${help_commands[@]}" | grep -qx backup || { echo "FAIL: no commands found in --help:"$'\n'"$help" >&2; exit 1; }
printf '%s\n' "${help_options[@]}" | grep -qx -- --help || { echo "FAIL: no options found in --help:"$'\n'"$help" >&2; exit 1; }
expected_commands=$(printf '%s\n' "${help_commands[@]}" | LC_ALL=C sort -u)
expected_options=$(printf '%s\n' "${help_options[@]}" | LC_ALL=C sort -u)

failures=0
compare() {
  local shell=$1 what=$2 expected=$3 got=$4
  [ "$got" == "$expected" ] && return
  echo "FAIL: the $what $shell completes differ from those --help lists" >&2
  diff <(echo "$expected") <(echo "$got") |
    sed -n "s/^</  listed by --help, not completed:/p; s/^>/  completed, not listed by --help:/p" >&2 || true
  failures=$((failures + 1))
}
for shell in bash zsh fish; do
  compare "$shell" commands "$expected_commands" "$(complete_in "$shell" "trebo-utility ")"
  compare "$shell" options "$expected_options" "$(complete_in "$shell" "trebo-utility -")"
done
[ "$failures" -eq 0 ] || exit 1
echo "bash, zsh and fish complete the ${#help_commands[@]} commands and ${#help_options[@]} options --help lists"
