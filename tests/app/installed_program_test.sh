#!/usr/bin/env bash
# The installed utility: installs the build tree into an empty prefix, checks
# the files a package ships, then runs the installed program on the emulated
# switch in a real X display (Xvfb) and drives it by real X input: Return on
# the start-up note, a click on the LPT Setup tab, a click on Cancel.
#   installed_program_test.sh BUILD_DIR
# Touches no parallel port (--emulate) and nothing outside its own temporary
# directory. Every tool it needs comes with scripts/install-deps; a missing
# one fails the test.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
id=io.github.trebo_utility.TreboUtility
main_title="Trebo Utility V1.1 - emulated switch, no hardware"

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "-- $*"; }

# Run inside a session bus of our own: the accessibility bus, through which
# the page tabs and buttons are found, hangs off it. The bus daemons keep
# their sockets under XDG_RUNTIME_DIR (else under ~/.cache), so each run gets
# its own, or parallel runs would take each other's.
if [ -z "${TREBO_TEST_TMP:-}" ]; then
  command -v dbus-run-session >/dev/null || fail "dbus-run-session missing (package dbus-daemon; scripts/install-deps)"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -m 700 "$tmp/runtime" "$tmp/home"
  rc=0
  env -u WAYLAND_DISPLAY TREBO_TEST_TMP="$tmp" XDG_RUNTIME_DIR="$tmp/runtime" HOME="$tmp/home" \
    dbus-run-session -- bash "$0" "$@" || rc=$?
  exit "$rc"
fi
tmp=$TREBO_TEST_TMP

need() { command -v "$1" >/dev/null || fail "$1 missing (package $2; scripts/install-deps installs it)"; }
need Xvfb xvfb
need xdotool xdotool
need xwininfo x11-utils
need desktop-file-validate desktop-file-utils
need appstreamcli appstream
need man man-db
/usr/bin/python3 -c 'import dbus' 2>/dev/null || fail "python3-dbus missing (scripts/install-deps installs it)"
[ -x /usr/libexec/at-spi-bus-launcher ] || fail "at-spi2-core missing (scripts/install-deps installs it)"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

step "install into an empty prefix"
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "cmake --install"; }
expected=(
  bin/trebo-utility
  libexec/trebo-utility/trebo-utility
  share/applications/$id.desktop
  share/metainfo/$id.metainfo.xml
  share/icons/hicolor/scalable/apps/$id.svg
  share/man/man1/trebo-utility.1.gz
  lib/udev/rules.d/70-trebo-utility.rules
  share/trebo-utility/trebo-utility.schema.json
  share/bash-completion/completions/trebo-utility
  share/zsh/vendor-completions/_trebo-utility
  share/fish/vendor_completions.d/trebo-utility.fish
  libexec/trebo-utility/trebo-utility-history
  lib/systemd/user/trebo-utility-backup@.service
  lib/systemd/user/trebo-utility-backup@.timer
  lib/systemd/user/trebo-utility-drift@.service
  lib/systemd/user/trebo-utility-drift@.timer
  share/doc/trebo-utility/copyright
  share/doc/trebo-utility/changelog.gz
  share/lintian/overrides/trebo-utility
)
for size in 16 22 24 32 48 64 128 256; do expected+=("share/icons/hicolor/${size}x${size}/apps/$id.png"); done
for f in "${expected[@]}"; do [ -f "$prefix/$f" ] || fail "not installed: $f"; done
extra=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort | comm -23 - <(printf '%s\n' "${expected[@]}" | sort))
[ -z "$extra" ] || fail "installed but not expected: $extra"
for size in 16 22 24 32 48 64 128 256; do
  head -c 24 "$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png" | od -An -tx1 | tr -d ' \n' |
    grep -q "^89504e470d0a1a0a.\{16\}0000$(printf '%04x' $size)0000$(printf '%04x' $size)$" ||
    fail "the ${size}x${size} icon is not a ${size} x ${size} PNG"
done
grep -qx 'SUBSYSTEM=="ppdev", TAG+="uaccess"' "$prefix/lib/udev/rules.d/70-trebo-utility.rules" ||
  fail "the udev rule does not tag ppdev devices uaccess"

step "validators"
desktop-file-validate "$prefix/share/applications/$id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" >"$tmp/appstream.log" 2>&1 ||
  { cat "$tmp/appstream.log" >&2; fail "appstreamcli validate"; }
man_warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/trebo-utility.1.gz" 2>&1 >/dev/null)
[ -z "$man_warnings" ] || fail "man page warnings: $man_warnings"

step "runs from its prefix alone"
program=$prefix/bin/trebo-utility
# The launcher holds the stop signals before any loader runs: static, or
# at least nothing beyond the C library.
launcher_libs=$(ldd "$program" 2>&1 || true)
! grep -vE 'statically linked|not a dynamic executable|linux-vdso|libc\.so|ld-linux' <<<"$launcher_libs" ||
  fail "the launcher links more than the C library: $launcher_libs"
libs=$(ldd "$prefix/libexec/trebo-utility/trebo-utility")
! grep -q 'not found' <<<"$libs" || fail "unresolved libraries: $libs"
! grep -qF "$build" <<<"$libs" || fail "links to the build tree: $libs"
mkdir -p "$tmp/state"
console=(env -i PATH=/usr/bin:/bin HOME="$tmp/home" XDG_STATE_HOME="$tmp/state")
"${console[@]}" "$program" --help >"$tmp/help.txt" 2>&1 || fail "--help: exit $?"
grep -q 'Usage:' "$tmp/help.txt" || fail "--help printed no usage: $(cat "$tmp/help.txt")"

step "no display: says so and names the command line"
rc=0
"${console[@]}" "$program" --emulate >"$tmp/out.txt" 2>"$tmp/err.txt" || rc=$?
[ "$rc" -eq 1 ] || fail "without a display: exit $rc, expected 1"
grep -q 'no graphical display' "$tmp/err.txt" || fail "without a display it said: $(cat "$tmp/err.txt")"
grep -q -- '--help' "$tmp/err.txt" || fail "without a display it named no command line: $(cat "$tmp/err.txt")"
[ ! -s "$tmp/out.txt" ] || fail "without a display it wrote to stdout: $(cat "$tmp/out.txt")"

step "a display of its own"
# -displayfd: Xvfb picks a free display and writes its number once it accepts
# connections, so parallel runs never collide.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { cat "$tmp/xvfb.log" >&2; fail "Xvfb did not start"; }
export DISPLAY=:$(head -n 1 "$tmp/display")
xwininfo -root >/dev/null || fail "cannot reach the X display $DISPLAY"

step "the window on the emulated switch ($DISPLAY)"
# Qt's own thread pools are not instrumented; a ThreadSanitizer build of the
# program must not report them (the test binaries do the same in their main).
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}ignore_noninstrumented_modules=1"
start_program() {
  env XDG_STATE_HOME="$tmp/state" XDG_CONFIG_HOME="$tmp/home/.config" QT_QPA_PLATFORM=xcb \
    QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$@" \
    "$program" --emulate >"$tmp/program.log" 2>&1 &
  program_pid=$!
  pids+=($program_pid)
}
start_program
# Under a full parallel test run the X server has now and then refused the
# program's first connection although it had just answered xwininfo; that
# one refusal gets one new start, with what the server said, and a second
# one fails the test.
restarted=0

# Waits up to 20 s for a visible top-level window whose title matches $1;
# prints its id.
window() {
  for _ in $(seq 200); do
    if w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) && [ -n "$w" ]; then
      echo "$w"
      return 0
    fi
    kill -0 "$program_pid" 2>/dev/null || { cat "$tmp/program.log" >&2; fail "the program ended early"; }
    sleep 0.1
  done
  cat "$tmp/program.log" >&2
  fail "no visible window titled /$1/ after 20 s"
}
gone() {
  for _ in $(seq 100); do
    [ -z "$(xdotool search --onlyvisible --name "$1" 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  fail "the window titled /$1/ is still there"
}
find_control() { /usr/bin/python3 "$here/atspi_find.py" "$@"; }
# Clicks the middle of a rectangle "X Y W H" with the real pointer.
click() {
  read -r x y w h <<<"$1"
  xdotool mousemove --sync $((x + w / 2)) $((y + h / 2)) click 1
}

for _ in $(seq 200); do
  [ -n "$(xdotool search --onlyvisible --name '^Note$' 2>/dev/null)" ] && break
  kill -0 "$program_pid" 2>/dev/null && { sleep 0.1; continue; }
  [ "$restarted" -eq 0 ] && grep -q 'could not connect to display' "$tmp/program.log" || break
  restarted=1
  echo "the X server refused the program once; its log:" >&2
  cat "$tmp/xvfb.log" >&2
  xwininfo -root >/dev/null || fail "the X display $DISPLAY is gone"
  start_program
done
note=$(window '^Note$')
[ -z "$(xdotool search --onlyvisible --name '^Trebo Utility' 2>/dev/null)" ] ||
  fail "the main window is visible before the start-up note is dismissed"
# Return goes to the window with the keyboard focus: on a busy machine the
# focus can arrive after the key, so the key is sent again until the note goes.
for attempt in 1 2 3 4 5; do
  xdotool windowfocus --sync "$note" 2>/dev/null || true
  xdotool key Return
  for _ in $(seq 20); do
    [ -z "$(xdotool search --onlyvisible --name '^Note$' 2>/dev/null)" ] && break 2
    sleep 0.1
  done
done
gone '^Note$'

main=$(window "^$main_title\$")
geometry=$(xwininfo -id "$main")
grep -q 'Map State: IsViewable' <<<"$geometry" || fail "the main window is not viewable"
wx=$(awk '/Absolute upper-left X/ {print $NF}' <<<"$geometry")
wy=$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$geometry")
ww=$(awk '/Width:/ {print $NF}' <<<"$geometry")
wh=$(awk '/Height:/ {print $NF}' <<<"$geometry")
echo "   main window $main: ${ww}x${wh}+${wx}+${wy}"

tabs=$(find_control --names trebo-utility 'page tab') || fail "no page tabs"
[ "$tabs" = $'Link Setup\nPort QoS\nLPT Setup\nFiles' ] || fail "page tabs: $(tr '\n' '|' <<<"$tabs")"
# Every control a user reaches has a name for a screen reader: buttons,
# check boxes, edit fields (a list box's field among them) and the bar.
for role in 'push button' 'check box' 'text' 'progress bar'; do
  names=$(find_control --names trebo-utility "$role") || fail "no $role found"
  ! grep -qx '' <<<"$names" || fail "a $role has no name: $(tr '\n' '|' <<<"$names")"
done
inside() {
  read -r x y w h <<<"$1"
  [ "$x" -ge "$wx" ] && [ "$y" -ge "$wy" ] && [ $((x + w)) -le $((wx + ww)) ] && [ $((y + h)) -le $((wy + wh)) ]
}
lpt_tab=$(find_control trebo-utility 'page tab' 'LPT Setup') || fail "no LPT Setup tab"
inside "$lpt_tab" || fail "the LPT Setup tab ($lpt_tab) lies outside the main window"
# The port test's button lives on the LPT Setup page: hidden until its tab is
# clicked.
if find_control --timeout 0 --showing trebo-utility 'push button' 'Parallel Port Testing' >/dev/null 2>&1; then
  fail "the LPT Setup page is in front before its tab was clicked"
fi
click "$lpt_tab"
find_control --timeout 10 --showing trebo-utility 'push button' 'Parallel Port Testing' >/dev/null ||
  fail "clicking the LPT Setup tab did not bring its page to the front"

cancel=$(find_control --showing trebo-utility 'push button' 'Cancel') || fail "no Cancel button"
inside "$cancel" || fail "the Cancel button ($cancel) lies outside the main window"
click "$cancel"
rc=0
for _ in $(seq 200); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$program_pid" 2>/dev/null && fail "the program is still running 20 s after Cancel"
wait "$program_pid" || rc=$?
[ "$rc" -eq 0 ] || { cat "$tmp/program.log" >&2; fail "exit code $rc after Cancel, expected 0"; }

step "keyboard alone, at scale 2 on a 1600 x 1000 screen: pages, a trunk, Save"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$tmp/display2" 2>"$tmp/xvfb2.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/display2" ] && break; sleep 0.1; done
[ -s "$tmp/display2" ] || { cat "$tmp/xvfb2.log" >&2; fail "the second Xvfb did not start"; }
export DISPLAY=:$(head -n 1 "$tmp/display2")
xwininfo -root >/dev/null || fail "cannot reach the X display $DISPLAY"
# A second run, driven by keys alone through the real X input: Ctrl+Tab and
# Ctrl+PageUp change pages with the focus on Save as at start, Tab and the
# arrow keys choose a trunk in the Trunking dialog, Return saves. What a
# screen reader is told comes from the same run: each radio button is a
# radio button with its group's name, and the progress bar has a name.
start_program QT_SCALE_FACTOR=2
note=$(window '^Note$')
for attempt in 1 2 3 4 5; do
  xdotool windowfocus --sync "$note" 2>/dev/null || true
  xdotool key Return
  for _ in $(seq 20); do
    [ -z "$(xdotool search --onlyvisible --name '^Note$' 2>/dev/null)" ] && break 2
    sleep 0.1
  done
done
gone '^Note$'
main=$(window "^$main_title\$")
# The whole window and each of its buttons on the screen: at this scale the
# window of the template's size would be 1050 pixels high.
geometry=$(xwininfo -id "$main")
wx=$(awk '/Absolute upper-left X/ {print $NF}' <<<"$geometry")
wy=$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$geometry")
ww=$(awk '/Width:/ {print $NF}' <<<"$geometry")
wh=$(awk '/Height:/ {print $NF}' <<<"$geometry")
echo "   main window at scale 2: ${ww}x${wh}+${wx}+${wy}"
[ "$wx" -ge 0 ] && [ "$wy" -ge 0 ] && [ $((wx + ww)) -le 1600 ] && [ $((wy + wh)) -le 1000 ] ||
  fail "the main window (${ww}x${wh}+${wx}+${wy}) does not fit the 1600 x 1000 screen"
# Qt tells AT-SPI its places in units of the scale (half the pixels here).
wx=$((wx / 2)) wy=$((wy / 2)) ww=$((ww / 2)) wh=$((wh / 2))
for button in Save Cancel 'Default & Save' Trunking VLAN; do
  place=$(find_control --showing trebo-utility 'push button' "$button") || fail "no $button button at scale 2"
  inside "$place" || fail "the $button button ($place) lies outside the main window (${ww}x${wh}+${wx}+${wy}) at scale 2"
done
xdotool windowfocus --sync "$main" 2>/dev/null || true
# Keys go to the window with the focus; sent one at a time with a pause, so
# each has its effect before the next.
keys() { for k in "$@"; do xdotool key --clearmodifiers "$k"; sleep 0.3; done; }
keys ctrl+Tab ctrl+Tab
find_control --timeout 10 --showing trebo-utility 'push button' 'Parallel Port Testing' >/dev/null ||
  fail "Ctrl+Tab twice from Save did not show the LPT Setup page"
bar=$(find_control --names trebo-utility 'progress bar') || fail "no progress bar"
[ "$bar" = "Port test progress" ] || fail "the progress bar is named '$bar'"
keys ctrl+Prior
if find_control --timeout 0 --showing trebo-utility 'push button' 'Parallel Port Testing' >/dev/null 2>&1; then
  fail "Ctrl+PageUp did not leave the LPT Setup page"
fi
# The focus is still on Save: Tab to Trunking (Cancel, Default & Save, Trunking).
keys Tab Tab Tab space
trunking=$(window '^Trunking$')
radios=$(find_control --names trebo-utility 'radio button') || fail "no radio buttons"
expected_radios=$'Trunk Group 0 None\nTrunk Group 0 Port 1 and 13\nTrunk Group 0 Port 1, 2, and 13\nTrunk Group 0 Port 1, 2, 13, and 14\nTrunk Group 1 None\nTrunk Group 1 Port 3 and 15\nTrunk Group 1 Port 3, 4, 15, and 16'
[ "$radios" = "$expected_radios" ] || fail "radio buttons as a screen reader sees them: $(tr '\n' '|' <<<"$radios")"
checks=$(find_control --timeout 0 --names trebo-utility 'check box' 2>/dev/null || true)
! grep -q 'Trunk Group' <<<"$checks" || fail "trunk choices announced as check boxes: $(tr '\n' '|' <<<"$checks")"
# OK has the focus; Tab to Cancel, to group 0 at "None"; three downs to
# "Port 1, 2, 13, and 14"; Tab to group 1, one down to "Port 3 and 15";
# Tab to OK and Return.
xdotool windowfocus --sync "$trunking" 2>/dev/null || true
keys Tab Tab Down Down Down Tab Down Tab Return
gone '^Trunking$'
window "^Trebo Utility V1\.1\* - emulated switch" >/dev/null
# The focus is back on Trunking: Shift+Tab three times to Save; Return
# saves, Return confirms the review, and after the three-second commit
# Return closes "Save completed".
keys shift+Tab shift+Tab shift+Tab Return
review=$(window '^Review Changes$')
xdotool windowfocus --sync "$review" 2>/dev/null || true
keys Return
saved=""
for _ in $(seq 100); do
  if saved=$(xdotool search --onlyvisible --name '^Message$' 2>/dev/null | head -n 1) && [ -n "$saved" ]; then break; fi
  sleep 0.1
done
[ -n "$saved" ] || { cat "$tmp/program.log" >&2; fail "no \"Save completed\" after the keyboard's save"; }
xdotool windowfocus --sync "$saved" 2>/dev/null || true
keys Return
rc=0
for _ in $(seq 200); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$program_pid" 2>/dev/null && fail "the program is still running 20 s after the keyboard's save"
wait "$program_pid" || rc=$?
[ "$rc" -eq 0 ] || { cat "$tmp/program.log" >&2; fail "exit code $rc after the keyboard's save, expected 0"; }
"${console[@]}" "$program" --emulate show >"$tmp/show.txt" 2>&1 || fail "show after the save: $(cat "$tmp/show.txt")"
grep -qx 'Trunk group 0: Port 1, 2, 13, and 14' "$tmp/show.txt" || fail "trunk group 0 after the save: $(grep -i trunk "$tmp/show.txt")"
grep -qx 'Trunk group 1: Port 3 and 15' "$tmp/show.txt" || fail "trunk group 1 after the save: $(grep -i trunk "$tmp/show.txt")"

echo "PASS: installed, validated, ended by Cancel with exit code 0, and a trunk saved by the keyboard alone"
