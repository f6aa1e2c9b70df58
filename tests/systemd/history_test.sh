#!/usr/bin/env bash
# The backup and drift units and their script, on the emulated switch:
#   history_test.sh CASE BUILD_DIR TREBO_UTILITY
# CASE is units, backup, drift, words or settings. Each case runs in a temporary
# directory of its own with its own HOME, XDG directories and emulated
# switch state, and touches no parallel port and no git configuration of the
# user's. Every program run is bounded, so a hang fails in seconds.
set -euo pipefail
case_name=$1
build=$2
export TREBO_UTILITY=$3
script=$build/systemd/trebo-utility-history

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "-- $*"; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/home" "$tmp/config" "$tmp/state" "$tmp/runtime"
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state XDG_RUNTIME_DIR=$tmp/runtime
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
unset JOURNAL_STREAM
mkdir -p "$XDG_CONFIG_HOME/trebo-utility"

# A path with a space, a quote and a dollar sign, so that a word split or an
# evaluation anywhere shows.
dir="$tmp/a dir's \$HOME"
mkdir -p "$dir"
repo="$dir/switch history"
state="$dir/emulated switch.conf"

# run NAME ARGS...: the script with its output kept in $tmp/NAME.out (stdout
# and stderr) and its exit code in $rc.
run() {
  local name=$1
  shift
  rc=0
  timeout 30 "$script" "$@" >"$tmp/$name.out" 2>&1 || rc=$?
  [ "$rc" -ne 124 ] || fail "$* still ran after 30 s: $(cat "$tmp/$name.out")"
}

# settings NAME LINES...: writes the settings file of NAME.
settings() {
  local name=$1
  shift
  printf '%s\n' "$@" >"$XDG_CONFIG_HOME/trebo-utility/backup-$name.conf"
}

utility() { timeout 30 "$TREBO_UTILITY" "$@"; }

# changed IN OUT: OUT is IN with Port 3's link speed changed (bit 0x02 of
# register 0x008) and the checksum made good again.
changed() {
  local v c nv nc
  v=$(awk '$1 == "0x008" { print $2 }' "$1")
  c=$(awk '$1 == "0x60B" { print $2 }' "$1")
  [ -n "$v" ] && [ -n "$c" ] || fail "$1 has no register 0x008 or 0x60B"
  nv=$(printf '0x%02X' $((v ^ 0x02)))
  nc=$(printf '0x%02X' $(((c - (nv - v)) & 0xFF)))
  awk -v nv="$nv" -v nc="$nc" '$1 == "0x008" { $0 = "0x008 " nv } $1 == "0x60B" { $0 = "0x60B " nc } { print }' \
    "$1" >"$2"
}

# registers FILE: the address and value of each register, without comments.
registers() { awk '$1 ~ /^0x/ { print $1, $2 }' "$1"; }

commits() { git -C "$repo" rev-list --count HEAD 2>/dev/null || echo 0; }

# A port the kernel does not list here, so a run there fails as no switch.
missing_port() {
  local n
  for n in 0 1 2 3; do
    [ -e "/dev/parport$n" ] || { echo "/dev/parport$n"; return; }
  done
}

case_units() {
  command -v systemd-analyze >/dev/null || fail "systemd-analyze missing (package systemd)"
  step "install the units, the script and the manual page into an empty prefix"
  local prefix=$tmp/prefix area
  for area in systemd data; do
    cmake -DCMAKE_INSTALL_PREFIX="$prefix" -P "$build/$area/cmake_install.cmake" >"$tmp/install.log" 2>&1 ||
      { cat "$tmp/install.log" >&2; fail "install of $area"; }
  done
  local units=$prefix/lib/systemd/user
  local f
  for f in trebo-utility-backup@.service trebo-utility-backup@.timer trebo-utility-drift@.service \
    trebo-utility-drift@.timer; do
    [ -f "$units/$f" ] || fail "not installed: lib/systemd/user/$f"
  done
  [ -x "$prefix/libexec/trebo-utility/trebo-utility-history" ] || fail "not installed: the script"
  grep -qxF "ExecStart=\"$prefix/libexec/trebo-utility/trebo-utility-history\" backup %i" \
    "$units/trebo-utility-backup@.service" || fail "the backup service does not run the installed script"
  grep -qxF "ExecStart=\"$prefix/libexec/trebo-utility/trebo-utility-history\" drift %i" \
    "$units/trebo-utility-drift@.service" || fail "the drift service does not run the installed script"
  grep -qx 'Persistent=true' "$units/trebo-utility-backup@.timer" || fail "the backup timer is not persistent"

  # --user needs XDG_RUNTIME_DIR (set above) but no running user manager;
  # verify also checks that each ExecStart is an executable file and, with
  # MANPATH on the installed pages, that man opens each Documentation= page.
  # Anything it says is a fault, also the warnings it gives with exit 0.
  step "systemd-analyze verify --user, one instance of each pair"
  local name out
  for name in backup drift; do
    out=$(cd "$units" && MANPATH=$prefix/share/man systemd-analyze verify --user \
      "trebo-utility-$name@lpt1.service" "trebo-utility-$name@lpt1.timer" 2>&1) ||
      fail "systemd-analyze verify of $name: $out"
    [ -z "$out" ] || fail "systemd-analyze verify of $name said: $out"
  done

  # The same check on a unit with a misspelt key, a missing program and a
  # manual page that is not there must complain here, or the passes above
  # prove nothing.
  step "systemd-analyze verify complains about broken copies"
  mkdir "$tmp/broken"
  sed 's/^Persistent=/Persistant=/' "$units/trebo-utility-backup@.timer" >"$tmp/broken/trebo-utility-backup@.timer"
  sed "s|$prefix|$tmp/nowhere|; s|man:trebo-utility(1)|man:trebo-utility-nowhere(1)|" \
    "$units/trebo-utility-backup@.service" >"$tmp/broken/trebo-utility-backup@.service"
  out=$(cd "$tmp/broken" && MANPATH=$prefix/share/man systemd-analyze verify --user trebo-utility-backup@lpt1.service \
    trebo-utility-backup@lpt1.timer 2>&1) || true
  case "$out" in *Persistant*) ;; *) fail "a misspelt key passed systemd-analyze verify: $out" ;; esac
  case "$out" in *"is not executable"*) ;; *) fail "a missing program passed systemd-analyze verify: $out" ;; esac
  case "$out" in
    *"trebo-utility-nowhere(1)"*) ;;
    *) fail "a missing manual page passed systemd-analyze verify: $out" ;;
  esac
}

case_backup() {
  settings lab "REPO=$repo" "EMULATE_STATE=$state"

  step "the first backup creates the repository and commits"
  TZ=UTC LC_ALL=C run first backup lab
  [ "$rc" -eq 0 ] || fail "first backup: exit $rc: $(cat "$tmp/first.out")"
  [ "$(commits)" -eq 1 ] || fail "first backup: $(commits) commits"
  [ -f "$repo/lab.conf" ] || fail "no lab.conf in the repository"
  git -C "$repo" log -1 --format=%s | grep -qF "lab: first backup of the switch on LPT1 (0x378)" ||
    fail "first commit's message: $(git -C "$repo" log -1 --format=%B)"

  # A second later, in another time zone and language: a date or a local
  # word anywhere in the file would make a commit here.
  step "a second backup of the unchanged switch commits nothing"
  sleep 1
  TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 run second backup lab
  [ "$rc" -eq 0 ] || fail "second backup: exit $rc: $(cat "$tmp/second.out")"
  [ "$(commits)" -eq 1 ] || fail "an unchanged switch made $(commits) commits"
  [ -z "$(git -C "$repo" status --porcelain)" ] || fail "the repository is not clean: $(git -C "$repo" status)"

  step "a change on the switch makes a second commit that names it, and only its file"
  echo "north rack, under review" >"$repo/notes.txt"
  changed "$repo/lab.conf" "$tmp/changed.conf"
  utility --emulate --emulate-state "$state" restore "$tmp/changed.conf" >"$tmp/restore.out" 2>&1 ||
    fail "restore: $(cat "$tmp/restore.out")"
  run third backup lab
  [ "$rc" -eq 0 ] || fail "backup after the change: exit $rc: $(cat "$tmp/third.out")"
  [ "$(commits)" -eq 2 ] || fail "a changed switch made $(commits) commits, not 2"
  cmp -s <(registers "$repo/lab.conf") <(registers "$tmp/changed.conf") ||
    fail "the repository's file is not what the switch holds"
  local message
  message=$(git -C "$repo" log -1 --format=%B)
  case "$message" in
    "lab: the switch on LPT1 (0x378) changed in 1 setting"*"Port 3: Link Speed 100M/Full to 100M/Half"*) ;;
    *) fail "second commit's message does not name the change: $message" ;;
  esac
  [ "$(git -C "$repo" diff --name-only HEAD~1 HEAD)" = lab.conf ] || fail "the commit holds more than lab.conf"
  [ "$(git -C "$repo" status --porcelain)" = "?? notes.txt" ] ||
    fail "the user's own file was touched: $(git -C "$repo" status)"
  rm "$repo/notes.txt"

  # As after an upgrade of the program that words its comments otherwise: the
  # file changes, the settings do not, and the commit says which.
  step "a file written anew with the same settings is committed as such"
  sed -i 's/^# Switch configuration: .*/# Switch configuration, as an older version wrote it/' "$repo/lab.conf"
  git -C "$repo" -c user.name=t -c user.email=t@t commit -q -m "older wording" -- lab.conf
  run anew backup lab
  [ "$rc" -eq 0 ] || fail "backup after the rewording: exit $rc: $(cat "$tmp/anew.out")"
  [ "$(commits)" -eq 4 ] || fail "$(commits) commits, not 4"
  message=$(git -C "$repo" log -1 --format=%B)
  case "$message" in
    "lab: same settings, lab.conf written anew by trebo-utility "[0-9]*) ;;
    *) fail "a rewording is told as: $message" ;;
  esac

  step "a run on a port that does not exist commits nothing and says why"
  local port
  port=$(missing_port)
  [ -n "$port" ] || fail "every /dev/parport0 to 3 exists here: no port to fail on without touching hardware"
  settings lab "REPO=$repo" "PORT=$port"
  local head before
  head=$(git -C "$repo" rev-parse HEAD)
  before=$(sha256sum "$repo/lab.conf")
  run failed backup lab
  [ "$rc" -eq 4 ] || fail "backup on $port: exit $rc, expected 4: $(cat "$tmp/failed.out")"
  grep -q "^trebo-utility: " "$tmp/failed.out" || fail "the program's own message is missing: $(cat "$tmp/failed.out")"
  [ "$(git -C "$repo" rev-parse HEAD)" = "$head" ] || fail "a failed backup committed"
  [ "$(sha256sum "$repo/lab.conf")" = "$before" ] || fail "a failed backup changed the file"
  [ -z "$(git -C "$repo" status --porcelain)" ] || fail "a failed backup left the repository changed"

  step "a failed first backup creates no repository"
  settings fresh "REPO=$dir/not yet" "PORT=$port"
  run fresh backup fresh
  [ "$rc" -eq 4 ] || fail "first backup on $port: exit $rc: $(cat "$tmp/fresh.out")"
  [ ! -e "$dir/not yet" ] || fail "a failed first backup created the repository"

  step "a directory that is not a git repository is refused before the switch is read"
  mkdir "$dir/plain"
  settings plain "REPO=$dir/plain" "EMULATE_STATE=$state"
  run plain backup plain
  [ "$rc" -eq 3 ] || fail "a plain directory: exit $rc: $(cat "$tmp/plain.out")"
  grep -qF "is not a git repository" "$tmp/plain.out" || fail "no reason: $(cat "$tmp/plain.out")"
  [ -z "$(ls -A "$dir/plain")" ] || fail "something was written into the plain directory"
}

case_drift() {
  settings lab "REPO=$repo" "EMULATE_STATE=$state"
  step "before the first backup there is nothing to compare with; a missing DRIFT_FILE is an error"
  run early drift lab
  [ "$rc" -eq 0 ] || fail "drift before any backup: exit $rc: $(cat "$tmp/early.out")"
  grep -qF "no backup of lab in $repo yet" "$tmp/early.out" || fail "no note: $(cat "$tmp/early.out")"
  settings lab "REPO=$repo" "EMULATE_STATE=$state" "DRIFT_FILE=$dir/no such file.conf"
  run nofile drift lab
  [ "$rc" -eq 3 ] || fail "drift against a missing DRIFT_FILE: exit $rc: $(cat "$tmp/nofile.out")"
  grep -qF "DRIFT_FILE=$dir/no such file.conf is not a file" "$tmp/nofile.out" ||
    fail "no reason: $(cat "$tmp/nofile.out")"

  settings lab "REPO=$repo" "EMULATE_STATE=$state"
  run first backup lab
  [ "$rc" -eq 0 ] || fail "backup: exit $rc: $(cat "$tmp/first.out")"

  step "a switch that holds the backup: exit 0, no warning"
  run same drift lab
  [ "$rc" -eq 0 ] || fail "drift of an unchanged switch: exit $rc: $(cat "$tmp/same.out")"
  ! grep -q "drift" "$tmp/same.out" || fail "a warning for an unchanged switch: $(cat "$tmp/same.out")"

  step "a switch that differs from DRIFT_FILE: the warning line and exit 1"
  changed "$repo/lab.conf" "$dir/wanted.conf"
  settings lab "REPO=$repo" "EMULATE_STATE=$state" "DRIFT_FILE=$dir/wanted.conf"
  run differs drift lab
  [ "$rc" -eq 1 ] || fail "drift of a changed switch: exit $rc: $(cat "$tmp/differs.out")"
  local line="trebo-utility drift: the switch on LPT1 (0x378) differs from $dir/wanted.conf in 1 setting"
  line+=" (the file's, then the switch's): Port 3: Link Speed 100M/Half to 100M/Full"
  grep -qxF "$line" "$tmp/differs.out" || fail "no drift line: $(cat "$tmp/differs.out")"

  # In the journal the line carries warning priority: systemd reads "<4>"
  # from a service's stderr when JOURNAL_STREAM names that stream.
  step "on the journal's stream the line is a warning"
  local journal=$tmp/journal
  : >"$journal"
  rc=0
  JOURNAL_STREAM=$(stat -L -c '%d:%i' "$journal") timeout 30 "$script" drift lab 2>>"$journal" >/dev/null || rc=$?
  [ "$rc" -eq 1 ] || fail "drift on the journal's stream: exit $rc: $(cat "$journal")"
  grep -q '^<4>trebo-utility drift: the switch on LPT1 (0x378) differs' "$journal" ||
    fail "the drift line is not at warning priority: $(cat "$journal")"
  # Anywhere else a stale JOURNAL_STREAM changes nothing.
  rc=0
  JOURNAL_STREAM=1:1 timeout 30 "$script" drift lab >"$tmp/stale.out" 2>&1 || rc=$?
  grep -q '^trebo-utility drift: ' "$tmp/stale.out" ||
    fail "a stale JOURNAL_STREAM changed the line: $(cat "$tmp/stale.out")"

  step "a switch that cannot be read is not drift: the program's message and its exit code"
  settings lab "REPO=$repo" "PORT=$(missing_port)" "DRIFT_FILE=$dir/wanted.conf"
  run silent drift lab
  [ "$rc" -eq 4 ] || fail "drift on a missing port: exit $rc: $(cat "$tmp/silent.out")"
  grep -q "^trebo-utility: " "$tmp/silent.out" || fail "the program's message is missing: $(cat "$tmp/silent.out")"
  ! grep -q "trebo-utility drift:" "$tmp/silent.out" || fail "a switch not read was told as drift"
}

case_settings() {
  # Each line: the settings file's lines (separated by '|'), then the words
  # the refusal must carry. Every one must exit 2 before the switch is read.
  local marker=$tmp/evaluated
  local cases=(
    "REPO=$repo|COLOR=red#unknown key 'COLOR': use REPO, FILE"
    "REPO=$repo|REPO=$repo#:2: REPO is set twice"
    "EMULATE=yes#REPO= is missing"
    "REPO=relative/dir#is not an absolute path"
    "REPO=$repo|FILE=../outside.conf#must be a relative path inside the repository"
    "REPO=$repo|FILE=/etc/x.conf#must be a relative path inside the repository"
    "REPO=$repo|FILE=.git/config#must be a relative path inside the repository"
    "REPO=$repo|LPT=5#LPT=5: use 1, 2, 3 or 4"
    "REPO=$repo|FORMAT=toml#FORMAT=toml: use configuration or words"
    "REPO=$repo|LPT=1|EMULATE=yes#name the switch once"
    "REPO=$repo|just words#:2: 'just words' is not KEY=VALUE"
    "REPO=$repo|SETTLE_US=\$(touch $marker)#is not a number"
    "REPO=/x\$(touch $marker)|PORT=\`touch $marker\`#PORT="
  )
  local entry lines words
  for entry in "${cases[@]}"; do
    lines=${entry%%#*}
    words=${entry#*#}
    step "refused: $lines"
    IFS='|' read -r -a parts <<<"$lines"
    settings lab "${parts[@]}"
    run refused backup lab
    [ "$rc" -eq 2 ] || fail "settings '$lines': exit $rc, expected 2: $(cat "$tmp/refused.out")"
    grep -qF -- "$words" "$tmp/refused.out" || fail "settings '$lines': no '$words' in: $(cat "$tmp/refused.out")"
    [ ! -e "$marker" ] || fail "settings '$lines': a value was run as a command"
    [ ! -e "$repo" ] || fail "settings '$lines': the repository was created"
  done

  step "quotes, CRLF, comments and blank lines are read as a person writes them"
  printf '# the lab switch\r\n\r\nREPO="%s"\r\n  EMULATE_STATE=%s  \r\n' "$repo" "$state" \
    >"$XDG_CONFIG_HOME/trebo-utility/backup-lab.conf"
  run quoted backup lab
  [ "$rc" -eq 0 ] || fail "a hand-written settings file: exit $rc: $(cat "$tmp/quoted.out")"
  [ -f "$repo/lab.conf" ] || fail "the quoted REPO was not used: $(cat "$tmp/quoted.out")"

  step "names that would leave the settings directory are refused"
  local name
  for name in ../lab a/b .hidden ''; do
    run badname backup "$name"
    [ "$rc" -eq 2 ] || fail "name '$name': exit $rc: $(cat "$tmp/badname.out")"
  done
  step "a missing settings file says what to write"
  run missing drift nobody
  [ "$rc" -eq 2 ] || fail "missing settings: exit $rc"
  grep -qF "backup-nobody.conf: write one with REPO=" "$tmp/missing.out" || fail "no advice: $(cat "$tmp/missing.out")"
}

# FORMAT=words: the backups are settings files in words, committed and
# compared as the configuration files are.
case_words() {
  settings lab "REPO=$repo" "EMULATE_STATE=$state" "FORMAT=words"
  local format_line='format = "trebo-utility-settings 1"'

  step "the first backup in words commits lab.toml"
  run first backup lab
  [ "$rc" -eq 0 ] || fail "first backup: exit $rc: $(cat "$tmp/first.out")"
  [ "$(commits)" -eq 1 ] || fail "first backup: $(commits) commits"
  [ -f "$repo/lab.toml" ] || fail "no lab.toml in the repository: $(ls -A "$repo")"
  grep -qxF "$format_line" "$repo/lab.toml" || fail "lab.toml is not a settings file in words: $(head "$repo/lab.toml")"

  step "a second backup of the unchanged switch commits nothing"
  TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 run second backup lab
  [ "$rc" -eq 0 ] || fail "second backup: exit $rc: $(cat "$tmp/second.out")"
  [ "$(commits)" -eq 1 ] || fail "an unchanged switch made $(commits) commits"

  step "a change applied in words makes a second commit that names it"
  printf '%s\n[port.3]\nlink = "100M/Half"\n' "$format_line" >"$tmp/port3.toml"
  utility --emulate --emulate-state "$state" apply "$tmp/port3.toml" >"$tmp/apply.out" 2>&1 ||
    fail "apply: $(cat "$tmp/apply.out")"
  run third backup lab
  [ "$rc" -eq 0 ] || fail "backup after the change: exit $rc: $(cat "$tmp/third.out")"
  [ "$(commits)" -eq 2 ] || fail "a changed switch made $(commits) commits, not 2"
  local message
  message=$(git -C "$repo" log -1 --format=%B)
  case "$message" in
    "lab: the switch on LPT1 (0x378) changed in 1 setting"*"Port 3: Link Speed 100M/Full to 100M/Half"*) ;;
    *) fail "second commit's message does not name the change: $message" ;;
  esac
  git -C "$repo" diff HEAD~1 HEAD -- lab.toml | grep -qxF '+link = "100M/Half"' ||
    fail "the commit's diff does not show the new word: $(git -C "$repo" diff HEAD~1 HEAD)"

  step "drift against the words backup, then against a hand-written words file"
  run same drift lab
  [ "$rc" -eq 0 ] || fail "drift of an unchanged switch: exit $rc: $(cat "$tmp/same.out")"
  printf '%s\n[port.3]\nlink = "100M/Full"\n' "$format_line" >"$dir/wanted.toml"
  settings lab "REPO=$repo" "EMULATE_STATE=$state" "FORMAT=words" "DRIFT_FILE=$dir/wanted.toml"
  run differs drift lab
  [ "$rc" -eq 1 ] || fail "drift of a changed switch: exit $rc: $(cat "$tmp/differs.out")"
  local line="trebo-utility drift: the switch on LPT1 (0x378) differs from $dir/wanted.toml in 1 setting"
  line+=" (the file's, then the switch's): Port 3: Link Speed 100M/Full to 100M/Half"
  grep -qxF "$line" "$tmp/differs.out" || fail "no drift line: $(cat "$tmp/differs.out")"
}

case "$case_name" in
  units | backup | drift | words | settings) "case_$case_name" ;;
  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
