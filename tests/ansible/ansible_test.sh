#!/usr/bin/env bash
# The Ansible collection against localhost on the emulated switch:
#   ansible_test.sh CASE SOURCE_DIR TREBO_UTILITY
# CASE is one of the functions case_* below. Each case runs in a temporary
# directory of its own with its own HOME, XDG directories, Ansible folders
# and emulated switch, reaches no network and no parallel port, and bounds
# every run so that a hang fails in seconds.
set -euo pipefail
case_name=$1
source_dir=$2
utility=$3
python=/usr/bin/python3
collections=$source_dir/ansible
playbook=$source_dir/tests/ansible/switch_config_test.yml

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "-- $*"; }

tmp=$(mktemp -d)
# A case that fails between a change made with confirm_within and its
# confirm leaves a revert process waiting on this folder's switch: cancel
# it before the folder goes.
cleanup() {
  if compgen -G "$tmp/state/trebo-utility/pending/*.pending" >/dev/null; then
    timeout 30 "$utility" --emulate-state "$tmp/emulated-switch.conf" -q cancel >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -m 700 "$tmp/home" "$tmp/config" "$tmp/state" "$tmp/runtime" "$tmp/files"
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state XDG_RUNTIME_DIR=$tmp/runtime
# Ansible's own folders and settings, all private: no ansible.cfg of the
# user's or of the working directory is read.
printf '[defaults]\n' >"$tmp/ansible.cfg"
export ANSIBLE_CONFIG=$tmp/ansible.cfg ANSIBLE_HOME=$tmp/ansible-home ANSIBLE_LOCAL_TEMP=$tmp/ansible-local
export ANSIBLE_REMOTE_TEMP=$tmp/ansible-remote ANSIBLE_COLLECTIONS_PATH=$collections ANSIBLE_NOCOLOR=1
export ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_STDOUT_CALLBACK=default ANSIBLE_LOAD_CALLBACK_PLUGINS=0
export ANSIBLE_DEPRECATION_WARNINGS=0 ANSIBLE_SYSTEM_WARNINGS=0 ANSIBLE_LOCALHOST_WARNING=0
export ANSIBLE_TIMEOUT=10
# Python's compiled files go here, not beside the collection's sources.
export PYTHONPYCACHEPREFIX=$tmp/pycache
printf 'localhost ansible_connection=local ansible_python_interpreter=%s\n' "$python" >"$tmp/inventory"

state=$tmp/emulated-switch.conf
files=$tmp/files

utility() { timeout 30 "$utility" "$@"; }

# play NAME ARGS...: ansible-playbook on the test playbook with its output in
# $tmp/NAME.out and its exit code in $rc.
play() {
  local name=$1
  shift
  rc=0
  timeout 90 ansible-playbook -i "$tmp/inventory" "$playbook" -e "program=$utility" -e "state_file=$state" \
    -e "files=$files" -e "missing_port=$(missing_port)" "$@" >"$tmp/$name.out" 2>&1 || rc=$?
  [ "$rc" -ne 124 ] || fail "ansible-playbook $* still ran after 90 s: $(cat "$tmp/$name.out")"
  cat "$tmp/$name.out"
}

# recap NAME EXPECTED: the recap line of run NAME, its spaces squeezed, is EXPECTED.
recap() {
  local line
  line=$(grep '^localhost' "$tmp/$1.out" | tail -n 1 | tr -s ' ' | sed 's/ *$//') || true
  [ "$line" = "localhost : $2" ] || fail "run $1 ended '$line', not 'localhost : $2'"
}

# registers FILE: the address and value of each register, without comments.
registers() { awk '$1 ~ /^0x/ { print $1, $2 }' "$1"; }

# switch_after NAME: prints the registers where the emulated switch now
# differs from factory values, for the log of each case.
switch_after() {
  local d
  d=$(diff <(registers "$files/factory.conf") <(registers "$state") | awk '/^>/ { printf " %s %s", $2, $3 }') || true
  echo "   the switch after $1:${d:- factory values}"
}

# edit IN OUT ADDRESS VALUE...: OUT is IN with each register set to its
# value and the checksum 0x60B made good again (all 254 values add up to 0x00).
edit() {
  "$python" - "$@" <<'PY'
import sys
src, dst, pairs = sys.argv[1], sys.argv[2], sys.argv[3:]
want = dict(zip(pairs[0::2], pairs[1::2]))
lines = open(src).read().splitlines()
delta = 0
for i, line in enumerate(lines):
    f = line.split()
    if f and f[0] in want:
        delta += int(want[f[0]], 16) - int(f[1], 16)
        lines[i] = '%s %s' % (f[0], want[f[0]])
for i, line in enumerate(lines):
    f = line.split()
    if f and f[0] == '0x60B':
        lines[i] = '0x60B 0x%02X' % ((int(f[1], 16) - delta) % 256)
open(dst, 'w').write('\n'.join(lines) + '\n')
PY
}

# A port the kernel does not list here, so a run there fails as no switch.
missing_port() {
  local n
  for n in 0 1 2 3; do
    [ -e "/dev/parport$n" ] || { echo "/dev/parport$n"; return; }
  done
}

# seed FILE: the emulated switch holds FILE's registers.
seed() { cp "$1" "$state"; }

# mark: the emulated switch's file's inode, times and size; the same mark
# later says the file was not written again (a save replaces it whole).
mark() { stat -c '%i %Y.%y %s' "$state"; }

# The fixtures: the factory configuration as the program writes it, Port 13
# at 100M/Half (0x002 0xC0 to 0xC2) and QoS 1 (0x003 and 0x109 gain 0x10),
# and that file with a value changed but not its checksum.
utility --emulate-state "$tmp/factory-switch.conf" --emulate-factory -q backup "$files/factory.conf" >/dev/null
factory_003=$(awk '$1 == "0x003" { print $2 }' "$files/factory.conf")
factory_109=$(awk '$1 == "0x109" { print $2 }' "$files/factory.conf")
edit "$files/factory.conf" "$files/port13.conf" 0x002 0xC2 0x003 "$(printf '0x%02X' $((factory_003 | 0x10)))" \
  0x109 "$(printf '0x%02X' $((factory_109 | 0x10)))"
sed 's/^0x002 0xC2/0x002 0xC4/' "$files/port13.conf" >"$files/damaged.conf"
cmp -s "$files/port13.conf" "$files/damaged.conf" && fail "the damaged file is the same as port13.conf"
rm -f "$tmp/factory-switch.conf"*
seed "$files/factory.conf"
# Port 3 in words, and the registers the program writes for it: merged,
# 100M/Half, flow control off and QoS 1; replacing, 100M/Half alone.
printf 'format = "trebo-utility-settings 1"\n\n[port.3]\nlink = "100M/Half"\n' >"$files/port3.toml"
edit "$files/factory.conf" "$files/port3-merged.conf" 0x008 0xC3 0x009 0x10 0x115 0xBF
edit "$files/factory.conf" "$files/port3-replaced.conf" 0x008 0xC2

case_check() {
  step "check mode: the change is planned, changed, and the switch's file is not touched"
  local before
  before=$(mark)
  play check --tags check --check
  recap check "ok=2 changed=1 unreachable=0 failed=0 skipped=0 rescued=0 ignored=0"
  switch_after check
  [ "$(mark)" = "$before" ] || fail "check mode wrote the emulated switch's file"
  cmp -s "$state" "$files/factory.conf" || fail "check mode changed the emulated switch"
}

case_apply() {
  step "apply: changed, and the switch holds the file"
  play apply --tags apply
  recap apply "ok=2 changed=1 unreachable=0 failed=0 skipped=0 rescued=0 ignored=0"
  switch_after apply
  diff <(registers "$files/port13.conf") <(registers "$state") || fail "the switch does not hold port13.conf"
  step "apply again: not changed, and the switch's file not written again"
  local before
  before=$(mark)
  play again --tags again
  recap again "ok=2 changed=0 unreachable=0 failed=0 skipped=0 rescued=0 ignored=0"
  switch_after again
  [ "$(mark)" = "$before" ] || fail "applying what the switch held wrote its file again"
}

case_diff() {
  step "diff: the review's words before and after, nothing written"
  seed "$files/port13.conf"
  local before
  before=$(mark)
  play diff --tags diff --check --diff
  recap diff "ok=2 changed=1 unreachable=0 failed=0 skipped=0 rescued=0 ignored=0"
  switch_after diff
  local line
  for line in '-Port 13: Link Speed 100M/Half' '-Port 13: QoS 1' '+Port 13: Link Speed 100M/Full' '+Port 13: QoS 0'; do
    grep -qxF -- "$line" "$tmp/diff.out" || fail "the diff has no line '$line'"
  done
  [ "$(mark)" = "$before" ] || fail "diff in check mode wrote the emulated switch's file"
}

case_facts() {
  step "facts: the settings of a switch that holds port13.conf"
  seed "$files/port13.conf"
  play facts --tags facts
  # The one change is the copy of the words gathered into a file.
  recap facts "ok=6 changed=1 unreachable=0 failed=0 skipped=0 rescued=0 ignored=0"
  switch_after facts
  cmp -s "$state" "$files/port13.conf" || fail "gathering facts changed the emulated switch"
  grep -qx 'format = "trebo-utility-settings 1"' "$files/gathered.toml" ||
    fail "the words gathered are no settings file"
}

case_damaged() {
  step "a damaged file: a failed task with the program's reason, nothing written"
  local before
  before=$(mark)
  play damaged --tags damaged
  recap damaged "ok=2 changed=0 unreachable=0 failed=0 skipped=0 rescued=0 ignored=1"
  switch_after damaged
  grep -q '^fatal: \[localhost\]: FAILED!.*checksum register 0x60B holds 0x[0-9A-F]*, but the other registers give' \
    "$tmp/damaged.out" || fail "the failure does not carry the program's reason"
  [ "$(mark)" = "$before" ] || fail "a damaged file wrote the emulated switch's file"
}

case_missing_port() {
  step "a port the kernel does not list: failed tasks naming it"
  [ -n "$(missing_port)" ] || fail "every /dev/parport0..3 exists here; no port is missing"
  play missing-port --tags missing-port
  recap missing-port "ok=6 changed=0 unreachable=0 failed=0 skipped=0 rescued=0 ignored=3"
  switch_after missing-port
  cmp -s "$state" "$files/factory.conf" || fail "a run on a missing port changed the emulated switch"
}

case_no_document() {
  step "a program that writes no JSON document: a failed task that says so, nothing written"
  play no-document --tags no-document
  recap no-document "ok=2 changed=0 unreachable=0 failed=0 skipped=0 rescued=0 ignored=1"
  switch_after no-document
  cmp -s "$state" "$files/factory.conf" || fail "the emulated switch changed"
}

case_failed_recap() {
  step "without ignore_errors a damaged file ends the play as failed, with the program's exit reason"
  local p=$tmp/fail.yml
  cat >"$p" <<EOF
- name: A damaged file ends the play
  hosts: localhost
  gather_facts: false
  tasks:
    - name: Restore a damaged file
      trebo.switch.switch_config:
        src: $files/damaged.conf
        program: $utility
        emulate_state: $state
EOF
  playbook=$p play failed
  [ "$rc" -eq 2 ] || fail "ansible-playbook ended $rc, not 2 (a failed task)"
  recap failed "ok=0 changed=0 unreachable=0 failed=1 skipped=0 rescued=0 ignored=0"
  switch_after failed
  grep -q '"cause": "file"' "$tmp/failed.out" || fail "the failed task does not carry the cause"
  grep -q '"result": "file-refused"' "$tmp/failed.out" || fail "the failed task does not carry the result"
  cmp -s "$state" "$files/factory.conf" || fail "a damaged file changed the emulated switch"
}

case_words_check() {
  step "settings in words inline, check mode: planned, changed, the switch's file not touched"
  local before
  before=$(mark)
  play words-check --tags words-check --check
  recap words-check "ok=2 changed=1 unreachable=0 failed=0 skipped=0 rescued=0 ignored=0"
  switch_after words-check
  [ "$(mark)" = "$before" ] || fail "check mode wrote the emulated switch's file"
}

case_words_apply() {
  step "settings in words inline: changed, and the switch holds them merged onto what it held"
  play words-apply --tags words-apply
  recap words-apply "ok=2 changed=1 unreachable=0 failed=0 skipped=0 rescued=0 ignored=0"
  switch_after words-apply
  diff <(registers "$files/port3-merged.conf") <(registers "$state") || fail "the switch does not hold Port 3's words"
  step "the same words again: not changed, the switch's file not written again"
  local before
  before=$(mark)
  play words-again --tags words-again
  recap words-again "ok=2 changed=0 unreachable=0 failed=0 skipped=0 rescued=0 ignored=0"
  switch_after words-again
  [ "$(mark)" = "$before" ] || fail "applying words the switch held wrote its file again"
}

case_words_replaced() {
  step "a settings file in words replacing: every setting it does not name back to factory"
  seed "$files/port13.conf"
  play words-replaced --tags words-replaced
  recap words-replaced "ok=2 changed=1 unreachable=0 failed=0 skipped=0 rescued=0 ignored=0"
  switch_after words-replaced
  diff <(registers "$files/port3-replaced.conf") <(registers "$state") || fail "the switch is not factory but Port 3"
}

case_words_damaged() {
  step "a word the program does not know: a failed task with its line and reason, nothing written"
  local before
  before=$(mark)
  play words-damaged --tags words-damaged
  recap words-damaged "ok=2 changed=0 unreachable=0 failed=0 skipped=0 rescued=0 ignored=1"
  switch_after words-damaged
  [ "$(mark)" = "$before" ] || fail "a refused words file wrote the emulated switch's file"
}

case_confirm() {
  step "confirm_within in check mode: planned, nothing written, nothing waits"
  local before
  before=$(mark)
  play confirm-check --tags confirm-check
  recap confirm-check "ok=2 changed=1 unreachable=0 failed=0 skipped=1 rescued=0 ignored=0"
  switch_after confirm-check
  [ "$(mark)" = "$before" ] || fail "check mode wrote the emulated switch's file"
  ! ls "$XDG_STATE_HOME"/trebo-utility/pending/*.pending 2>/dev/null || fail "check mode left a change waiting"
  step "confirm_within, then state confirmed: the change stays and nothing waits to revert it"
  play confirm --tags confirm
  recap confirm "ok=4 changed=2 unreachable=0 failed=0 skipped=0 rescued=0 ignored=0"
  switch_after confirm
  diff <(registers "$files/port3-replaced.conf") <(registers "$state") || fail "the switch does not hold the change"
  utility --emulate-state "$state" status >"$tmp/status.out" 2>&1 || fail "status: $(cat "$tmp/status.out")"
  grep -q '^Nothing is pending' "$tmp/status.out" || fail "a change still waits: $(cat "$tmp/status.out")"
}

case_rack() {
  step "the example playbook over a rack of two PCs on localhost, each with an emulated switch of its own"
  mkdir "$tmp/settings"
  printf 'format = "trebo-utility-settings 1"\n[port.3]\nlink = "100M/Half"\n' >"$tmp/settings/north_rack.toml"
  printf 'format = "trebo-utility-settings 1"\n[vlan]\nenabled = false\n' >"$tmp/settings/south_rack.toml"
  local pc
  for pc in north south; do cp "$files/factory.conf" "$tmp/$pc.conf"; done
  cat >"$tmp/rack.ini" <<INI
[north_rack]
pc-north trebo_emulate_state=$tmp/north.conf
[south_rack]
pc-south trebo_emulate_state=$tmp/south.conf trebo_settle_us=16
[switch_pcs:children]
north_rack
south_rack
[switch_pcs:vars]
ansible_connection=local
ansible_python_interpreter=$python
trebo_program=$utility
INI
  local args=(-i "$tmp/rack.ini" "$source_dir/ansible/examples/rack.yml" -e "trebo_settings_dir=$tmp/settings")
  rc=0
  timeout 90 ansible-playbook "${args[@]}" >"$tmp/rack.out" 2>&1 || rc=$?
  cat "$tmp/rack.out"
  [ "$rc" -eq 0 ] || fail "the example playbook ended $rc"
  grep -q '^pc-north *: ok=7 *changed=2 *unreachable=0 *failed=0' "$tmp/rack.out" || fail "pc-north's recap"
  grep -q '^pc-south *: ok=7 *changed=2 *unreachable=0 *failed=0' "$tmp/rack.out" || fail "pc-south's recap"
  # Trunk group 0 on ports 1, 2, 13 and 14 (0x203 0x03) on both; port 3 at
  # 100M/Half on the north switch, VLAN off on the south one.
  edit "$files/factory.conf" "$tmp/north-want.conf" 0x203 0x03 0x008 0xC2
  diff <(registers "$tmp/north-want.conf") <(registers "$tmp/north.conf") || fail "the north switch's registers"
  [ "$(awk '$1 == "0x170" || $1 == "0x203" { printf "%s %s ", $1, $2 }' "$tmp/south.conf")" = "0x170 0x01 0x203 0x03 " ] ||
    fail "the south switch has not VLAN off and the trunk"
  step "the same again: every switch already holds it, nothing changed"
  rc=0
  timeout 90 ansible-playbook "${args[@]}" >"$tmp/rack-again.out" 2>&1 || rc=$?
  cat "$tmp/rack-again.out"
  [ "$rc" -eq 0 ] || fail "the example playbook ended $rc the second time"
  grep -q '^pc-north *: ok=7 *changed=0 *unreachable=0 *failed=0' "$tmp/rack-again.out" || fail "pc-north's second recap"
  grep -q '^pc-south *: ok=7 *changed=0 *unreachable=0 *failed=0' "$tmp/rack-again.out" || fail "pc-south's second recap"
}

case_galaxy() {
  step "the collection builds into its tarball with only its own files, and installs from it"
  timeout 60 ansible-galaxy collection build --output-path "$tmp/dist" "$collections/ansible_collections/trebo/switch" \
    >"$tmp/build.out" 2>&1 || fail "ansible-galaxy collection build: $(cat "$tmp/build.out")"
  local tarball=$tmp/dist/trebo-switch-1.0.0.tar.gz
  [ -f "$tarball" ] || fail "no $tarball: $(cat "$tmp/build.out")"
  tar tzf "$tarball" | grep -v '/$' | sort >"$tmp/contents"
  printf '%s\n' FILES.json MANIFEST.json README.md meta/runtime.yml plugins/module_utils/trebo_utility.py \
    plugins/modules/switch_config.py plugins/modules/switch_facts.py | sort >"$tmp/contents.want"
  diff "$tmp/contents.want" "$tmp/contents" || fail "the tarball holds other files than the collection's own"
  timeout 60 ansible-galaxy collection install --offline -p "$tmp/installed" "$tarball" >"$tmp/install.out" 2>&1 ||
    fail "ansible-galaxy collection install: $(cat "$tmp/install.out")"
  ANSIBLE_COLLECTIONS_PATH=$tmp/installed timeout 30 ansible-doc -t module trebo.switch.switch_config \
    >"$tmp/installed.doc" 2>&1 || fail "ansible-doc of the installed collection: $(cat "$tmp/installed.doc")"
  grep -q "$tmp/installed/ansible_collections/trebo/switch/plugins/modules/switch_config.py" "$tmp/installed.doc" ||
    fail "ansible-doc did not read the installed collection: $(head -n 3 "$tmp/installed.doc")"
}

case_doc() {
  step "ansible-doc shows both modules with their options and return values"
  local m
  for m in switch_config switch_facts; do
    timeout 30 ansible-doc -t module "trebo.switch.$m" >"$tmp/$m.doc" 2>&1 ||
      fail "ansible-doc $m: $(cat "$tmp/$m.doc")"
    grep -q '^- emulate_state' "$tmp/$m.doc" || fail "ansible-doc $m lists no emulate_state"
    grep -q 'RETURN VALUES' "$tmp/$m.doc" || fail "ansible-doc $m shows no return values"
    grep -q '^\[WARNING\]\|^ERROR!' "$tmp/$m.doc" && fail "ansible-doc $m warns: $(cat "$tmp/$m.doc")"
  done
  grep -q '^= \|^- settings' "$tmp/switch_config.doc" || fail "ansible-doc switch_config lists no settings"
  step "the documented options are the modules' arguments, with the same types, choices and defaults"
  timeout 30 "$python" "$source_dir/tests/ansible/doc_matches_arguments.py" "$collections"
}

case_compile() {
  step "every Python file of the collection and its tests compiles, with no undefined or unused name (pyflakes)"
  find "$collections" "$source_dir/tests/ansible" -name '*.py' -print0 | xargs -0 -n1 timeout 30 "$python" -m py_compile
  timeout 30 "$python" -m pyflakes "$collections" "$source_dir/tests/ansible" ||
    fail "pyflakes found faults (Debian package python3-pyflakes)"
}

case_units() {
  step "the words file and the diff, as Python sees them"
  PYTHONPATH=$collections timeout 30 "$python" "$source_dir/tests/ansible/module_utils_test.py" -v
}

case_lint() {
  step "ansible-lint, strict and offline, on the collection's example and the test playbook, options checked"
  command -v ansible-lint >/dev/null || fail "ansible-lint missing (Debian package ansible-lint)"
  cp -r "$source_dir/ansible/examples" "$tmp/examples"
  cp "$playbook" "$tmp/examples/"
  # ansible-lint 6.13 over ansible-core 2.14 installs its collection finder
  # on the parent of the path it is given: name the ansible_collections
  # folder itself, so that the modules load and their options are checked.
  (cd "$tmp/examples" && ANSIBLE_COLLECTIONS_PATH=$collections/ansible_collections timeout 90 \
    ansible-lint --offline --strict --nocolor -p rack.yml switch_config_test.yml) >"$tmp/lint.out" 2>&1 ||
    fail "ansible-lint: $(cat "$tmp/lint.out")"
  cat "$tmp/lint.out"
  grep -q 'Unable to' "$tmp/lint.out" && fail "ansible-lint could not load the modules: $(cat "$tmp/lint.out")"
  return 0
}

"case_${case_name//-/_}"
echo "PASS: $case_name"
