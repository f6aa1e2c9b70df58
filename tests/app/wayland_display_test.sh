#!/usr/bin/env bash
# The utility under Wayland: a headless weston of its own, a screen of
# 1600 x 1000 pixels at scale 2 (800 x 500 as the program sees it), the
# program on the emulated switch, driven as a screen reader's user does
# through the accessibility bus (a headless compositor has no pointer or
# keyboard to drive): OK on the start-up note, every button of the main
# window on the screen, a screenshot, Cancel.
#   wayland_display_test.sh BUILD_DIR [SCREENSHOT_DIR]
# Exits 77 (skipped) with its reason when weston cannot start here.
set -euo pipefail
build=$1
shots=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
main_title="Trebo Utility V1.1 - emulated switch, no hardware"

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit 77; }
step() { echo "-- $*"; }

if [ -z "${TREBO_TEST_TMP:-}" ]; then
  command -v dbus-run-session >/dev/null || fail "dbus-run-session missing (package dbus-daemon; scripts/install-deps)"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -m 700 "$tmp/runtime" "$tmp/home"
  rc=0
  env -u DISPLAY -u WAYLAND_DISPLAY TREBO_TEST_TMP="$tmp" XDG_RUNTIME_DIR="$tmp/runtime" HOME="$tmp/home" \
    dbus-run-session -- bash "$0" "$@" || rc=$?
  exit "$rc"
fi
tmp=$TREBO_TEST_TMP

command -v weston >/dev/null || fail "weston missing (package weston; scripts/install-deps installs it)"
command -v weston-screenshooter >/dev/null || fail "weston-screenshooter missing (package weston)"
qt_plugins=$(/usr/bin/qtpaths6 --plugin-dir 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)
ls "$qt_plugins"/platforms/libqwayland-*.so >/dev/null 2>&1 ||
  fail "Qt's Wayland platform plugin missing (package qt6-wayland; scripts/install-deps installs it)"
/usr/bin/python3 -c 'import dbus' 2>/dev/null || fail "python3-dbus missing (scripts/install-deps installs it)"
program=$build/app/trebo-utility
[ -x "$program" ] || fail "no program at $program: build it first"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

step "a headless weston of its own"
socket=trebo-test-$$
# --debug lets weston-screenshooter take the screen; the pixman renderer
# needs no GPU.
weston --backend=headless-backend.so --socket="$socket" --width=800 --height=500 --scale=2 --use-pixman \
  --idle-time=0 --debug >"$tmp/weston.log" 2>&1 &
weston_pid=$!
pids+=($weston_pid)
for _ in $(seq 100); do
  [ -S "$XDG_RUNTIME_DIR/$socket" ] && break
  kill -0 "$weston_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -S "$XDG_RUNTIME_DIR/$socket" ]; then
  tail -n 20 "$tmp/weston.log" >&2
  skip "weston's headless backend did not start here (its log above)"
fi
export WAYLAND_DISPLAY=$socket

step "the window on the emulated switch, under Wayland"
mkdir -p "$tmp/state"
# Under the sanitizers this one run keeps to what it checks, the window on
# the screen: the Wayland client library and the platform plugins Qt unloads
# at exit leave allocations that are theirs, and Qt's Wayland event thread,
# built without ThreadSanitizer, looks to it like a race with the window's
# own. Every other test, the X11 one included, keeps both checks.
env XDG_STATE_HOME="$tmp/state" XDG_CONFIG_HOME="$tmp/home/.config" QT_QPA_PLATFORM=wayland \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
  TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}report_bugs=0" \
  QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$program" --emulate >"$tmp/program.log" 2>&1 &
program_pid=$!
pids+=($program_pid)
find_control() { /usr/bin/python3 "$here/atspi_find.py" "$@"; }
alive() { kill -0 "$program_pid" 2>/dev/null || { cat "$tmp/program.log" >&2; fail "the program ended early"; }; }

find_control --timeout 30 --showing --press trebo-utility 'push button' 'OK' >/dev/null ||
  { alive; fail "no start-up note with its OK button"; }
alive
frame=$(find_control --timeout 30 --showing trebo-utility 'dialog' "$main_title") ||
  { alive; fail "no main window after the start-up note"; }
read -r fx fy fw fh <<<"$frame"
echo "   main window ${fw}x${fh}"
# The screen as the program sees it is 800 x 500; the window and the frame
# the program draws around it under Wayland fit in it.
[ "$fw" -le 800 ] && [ "$fh" -le 500 ] || fail "the main window (${fw}x${fh}) is larger than the screen (800x500)"
for button in Save Cancel 'Default & Save' Trunking VLAN; do
  place=$(find_control --timeout 10 --showing trebo-utility 'push button' "$button") || fail "no $button button"
  read -r x y w h <<<"$place"
  [ "$x" -ge "$fx" ] && [ "$y" -ge "$fy" ] && [ $((x + w)) -le $((fx + fw)) ] && [ $((y + h)) -le $((fy + fh)) ] ||
    fail "the $button button ($place) lies outside the main window ($frame)"
done

step "a screenshot of the screen"
sleep 0.5
(cd "$tmp" && weston-screenshooter >"$tmp/shooter.log" 2>&1) || { cat "$tmp/shooter.log" >&2; fail "weston-screenshooter"; }
shot=$(ls "$tmp"/wayland-screenshot-*.png 2>/dev/null | head -n 1)
[ -n "$shot" ] || fail "weston-screenshooter wrote no file"
size=$(head -c 24 "$shot" | od -An -tx1 | tr -d ' \n' | cut -c33-48)
[ "$size" = "00000640000003e8" ] || fail "the screenshot is not 1600 x 1000 pixels ($size)"
if [ -n "$shots" ]; then
  mkdir -p "$shots"
  cp "$shot" "$shots/wayland-main-2x.png"
fi

step "Cancel ends it"
find_control --timeout 10 --showing --press trebo-utility 'push button' 'Cancel' >/dev/null || fail "no Cancel button"
rc=0
for _ in $(seq 200); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$program_pid" 2>/dev/null && fail "the program is still running 20 s after Cancel"
wait "$program_pid" || rc=$?
[ "$rc" -eq 0 ] || { cat "$tmp/program.log" >&2; fail "exit code $rc after Cancel, expected 0"; }
echo "PASS: under Wayland at scale 2 the window fits the screen, every button on it, and Cancel ends it with 0"
