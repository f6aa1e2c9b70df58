#!/usr/bin/env bash
# What the completions offer, as bash, zsh or fish computes it from the
# files in the source tree: commands, options before and after the command,
# each option's values, and a command's file.
#   completions_test.sh SHELL COMPLETIONS_DIR
set -euo pipefail
shell=$1
completions=$(cd "$2" && pwd)
source "$(dirname "$0")/complete_in.sh"
bash_load="source '$completions/trebo-utility.bash'"
zsh_folder=$completions
fish_load="source '$completions/trebo-utility.fish'"

# A folder with a configuration file, another file and a folder, so that a
# file's place shows files and a place that takes none shows their absence.
work=$complete_home/work
mkdir -p "$work/sub"
touch "$work/a.conf" "$work/other.txt"
cd "$work"

commands="apply backup cancel confirm plan restore show status test verify"
long_options="--accept-bad-checksum --confirm-within --direct-io --emulate --emulate-factory --emulate-state --force
  --help --json --lpt --port --quiet --replace --settle-us --trace --verbose --version --words"
devices="/dev/parport0 /dev/parport1 /dev/parport2 /dev/parport3"
files="a.conf other.txt sub"

# line | what the shell offers for its last word
cases=(
  "trebo-utility |$commands"
  "trebo-utility --|$long_options"
  "trebo-utility -|$long_options -q -v"
  "trebo-utility --q|--quiet"
  "trebo-utility --port |$devices"
  "trebo-utility --port=|$devices"
  "trebo-utility --port /dev/parport|$devices"
  "trebo-utility --lpt |1 2 3 4"
  "trebo-utility --lpt=|1 2 3 4"
  "trebo-utility --settle-us |"
  "trebo-utility --settle-us=|"
  "trebo-utility --trace |$files"
  "trebo-utility --emulate-state=|$files"
  "trebo-utility --emulate-state o|other.txt"
  "trebo-utility backup |- $files"
  "trebo-utility restore a|a.conf"
  "trebo-utility apply |- $files"
  "trebo-utility apply -- --r|"
  "trebo-utility apply a.conf --r|--replace"
  "trebo-utility show --w|--words"
  "trebo-utility plan -|-"
  "trebo-utility backup -- |- $files"
  "trebo-utility show --f|--force"
  "trebo-utility backup a.conf --j|--json"
  "trebo-utility -q show --v|--verbose --version"
  "trebo-utility verify a.conf --port |$devices"
  "trebo-utility show b|"
  "trebo-utility backup show t|"
  "trebo-utility --trace b.vcd b|backup"
  "trebo-utility --port /dev/parport1 --settle-us 20 --trace=t.vcd s|show status"
  "trebo-utility --confirm-within |"
  "trebo-utility --confirm-within 90s c|cancel confirm"
  "trebo-utility -- |$commands"
  "trebo-utility -- --|"
)

failures=0
total=${#cases[@]}
for c in "${cases[@]}"; do
  line=${c%%|*}
  expected=$(tr -s ' \n' '\n' <<<"${c#*|}" | sed '/^$/d' | LC_ALL=C sort -u)
  got=$(complete_in "$shell" "$line") || { echo "FAIL: $shell could not complete '$line'" >&2; failures=$((failures + 1)); continue; }
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $shell completes '$line'" >&2
    diff <(echo "$expected") <(echo "$got") | sed -n 's/^</  missing:/p; s/^>/  not expected:/p' >&2 || true
    failures=$((failures + 1))
  fi
done
# Where COMP_WORDBREAKS lacks '=', bash hands over "--port=/dev/p" as one
# word, which the answers replace whole.
if [ "$shell" == bash ]; then
  for c in "--port=/dev/parport|--port=/dev/parport0 --port=/dev/parport1 --port=/dev/parport2 --port=/dev/parport3" \
    "--lpt=|--lpt=1 --lpt=2 --lpt=3 --lpt=4" "--emulate-state=o|--emulate-state=other.txt" "--settle-us=|"; do
    total=$((total + 1))
    expected=$(tr -s ' ' '\n' <<<"${c#*|}" | sed '/^$/d' | LC_ALL=C sort -u)
    got=$(bash_keeps_equals=1 complete_in bash "trebo-utility ${c%%|*}")
    [ "$got" == "$expected" ] || { echo "FAIL: bash without '=' in its word breaks completes '${c%%|*}' as: $(echo $got)" >&2; failures=$((failures + 1)); }
  done
fi
[ "$failures" -eq 0 ] || { echo "$failures of $total lines completed wrong in $shell" >&2; exit 1; }
echo "$shell: $total lines completed as expected"
