#!/usr/bin/env bash
# The Debian package as a distribution would take it: cpack builds it from
# this build tree into a directory of its own, and Debian's own tools check
# it: lintian (no error and no warning), dpkg-deb -I (its fields), the files
# it holds (owner, modes, stripped binaries, the copyright file, a
# reproducible changelog.gz), hardening-check on both binaries, appstreamcli
# and desktop-file-validate on its metainfo and desktop entry; then the
# packaged program runs from the package's own layout, as the desktop
# action starts it, on an emulated switch of its own.
#   package_test.sh BUILD_DIR CONFIG SANITIZER VERSION
# Exits 77 (skipped, with the reason) in a build tree that is not what a
# package ships. Every tool it needs comes with scripts/install-deps.
set -euo pipefail
build=$1
config=$2
sanitizer=$3
version=$4
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
id=io.github.trebo_utility.TreboUtility

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
step() { echo "-- $*"; }
need() { command -v "$1" >/dev/null || fail "$1 missing (package $2; scripts/install-deps installs it)"; }

[ -z "$sanitizer" ] || skip "a build under $sanitizer is not what a package ships (sanitizer run time, no fortify)"
case "$config" in
  Release|RelWithDebInfo) ;;
  *) skip "a ${config:-plain} build is not what a package ships (Release or RelWithDebInfo)" ;;
esac
[ -f "$build/CPackConfig.cmake" ] || skip "this build tree has no CPackConfig.cmake, so cpack cannot run in it"
need cpack cmake
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need lintian lintian
need hardening-check devscripts
need objdump binutils
need appstreamcli appstream
need desktop-file-validate desktop-file-utils

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

step "cpack"
(cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -B "$tmp/out") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack"; }
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${#debs[@]} packages: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "trebo-utility_${version}_${arch}.deb" ] || fail "package file named $(basename "$deb")"

step "dpkg-deb -I"
dpkg-deb -I "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = trebo-utility ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), the project is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = electronics ] || fail "Section: $(field Section)"
[ -n "$(field Homepage)" ] || fail "no Homepage field"
depends=$(field Depends)
depends_names=$(sed 's/([^)]*)//g; s/[ ]//g' <<<"$depends" | tr ',' '\n')
for lib in libc6 libqt6widgets6 libstdc++6; do
  grep -qxF "$lib" <<<"$depends_names" || fail "Depends lacks $lib (dpkg-shlibdeps): $depends"
done

step "the files in the package"
listing=$(dpkg-deb -c "$deb")
bad_owner=$(awk '$2 != "root/root"' <<<"$listing")
[ -z "$bad_owner" ] || fail "not owned by root/root: $bad_owner"
bad_dirs=$(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' <<<"$listing")
[ -z "$bad_dirs" ] || fail "directories not 0755: $bad_dirs"
# Programs and scripts (0755) only where programs go; every other file 0644.
bad_files=$(awk '$1 ~ /^-/ && $1 != "-rw-r--r--" && !($1 == "-rwxr-xr-x" && $6 ~ "^\\./usr/(bin|libexec)/") \
  { print $1, $6 }' <<<"$listing")
[ -z "$bad_files" ] || fail "files neither 0644 nor a program at 0755 under usr/bin or usr/libexec: $bad_files"
x=$tmp/root
dpkg-deb -x "$deb" "$x"
# The ELF files the package ships; the launcher and the program proper must
# be among them, whatever else joins them.
elves=()
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$x/$f" | od -An -tx1 | tr -d ' \n')" != 7f454c46 ] || elves+=("$f")
done < <(cd "$x" && find usr -type f -print0 | sort -z)
printf '%s\n' "${elves[@]}" | grep -qx usr/bin/trebo-utility || fail "no ELF usr/bin/trebo-utility"
printf '%s\n' "${elves[@]}" | grep -qx usr/libexec/trebo-utility/trebo-utility ||
  fail "no ELF usr/libexec/trebo-utility/trebo-utility"
for bin in "${elves[@]}"; do
  [ -z "$(readelf -SW "$x/$bin" | grep -E ' \.(symtab|debug_[a-z]+) ')" ] || fail "$bin is not stripped"
done

doc=$x/usr/share/doc/trebo-utility
[ -f "$doc/copyright" ] || fail "no usr/share/doc/trebo-utility/copyright"
head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format 1.0"
grep -qx 'License: GPL-3+' "$doc/copyright" || fail "the copyright file does not state GPL-3+"
grep -q '/usr/share/common-licenses/GPL-3' "$doc/copyright" || fail "the copyright file does not point at GPL-3"
cmp -s <(sed -n '/^ *Version 3, 29 June 2007/,$p' "$top/LICENSE") \
  <(sed -n '/^ *Version 3, 29 June 2007/,$p' /usr/share/common-licenses/GPL-3) ||
  fail "LICENSE is not the text of the GNU GPL version 3"

# A gzip header names no file (flag byte 0) and carries no time (bytes 4 to
# 7 zero): two builds of the same changelog give the same bytes.
[ -f "$doc/changelog.gz" ] || fail "no usr/share/doc/trebo-utility/changelog.gz"
gzip -t "$doc/changelog.gz" || fail "changelog.gz is not a good gzip file"
header=$(head -c 8 "$doc/changelog.gz" | od -An -tx1 | tr -d ' \n')
[ "${header:6:10}" = "0000000000" ] || fail "changelog.gz keeps a name or a time (header $header): not reproducible"
top_entry=$(gzip -dc "$doc/changelog.gz" | head -n 1)
[[ "$top_entry" =~ ^trebo-utility\ \(([^\)]+)\)\  ]] || fail "changelog's first line is not an entry: $top_entry"
[ "${BASH_REMATCH[1]}" = "$version" ] || fail "changelog's newest entry is ${BASH_REMATCH[1]}, the package $version"

step "lintian"
# Shown with its overrides, judged without them: lintian counts an
# overridden warning as one for --fail-on once it shows it.
lintian --display-info --pedantic --show-overrides "$deb" 2>&1 || true
rc=0
lintian --fail-on error,warning --display-info --pedantic "$deb" >"$tmp/lintian.log" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "lintian exited $rc"
! grep -Eq '^[EW]: ' "$tmp/lintian.log" || fail "lintian: $(grep -E '^[EW]: ' "$tmp/lintian.log")"

step "hardening-check"
# Control flow integrity is the IBT/SHSTK property, which the linker gives a
# binary only when all its objects carry it; where the C start files lack it
# (Debian 12) no binary linked here can have it and dpkg-buildflags does not
# ask for it. Where they carry it, this package must too.
cf=(--nocfprotection)
if grep -q 'x86 feature: IBT, SHSTK' <<<"$(readelf -n "$(g++ -print-file-name=Scrt1.o)" 2>/dev/null)"; then cf=(); fi
for bin in "${elves[@]}"; do
  [ "$bin" != usr/bin/trebo-utility ] || continue
  hardening-check "${cf[@]}" "$x/$bin" || fail "hardening-check on $bin"
done
# The launcher is linked statically: hardening-check looks for the stack
# protector among imported functions, which a static binary has none of, so
# its own main is checked in the unstripped build for the canary's check.
hardening-check "${cf[@]}" --nostackprotector "$x/usr/bin/trebo-utility" || fail "hardening-check on the launcher"
# Taken whole first: grep -q stops at its match and a writer still going
# then dies of SIGPIPE, which pipefail would count as a failure.
launcher_main=$(objdump -d --no-show-raw-insn --disassemble=main "$build/app/trebo-utility")
grep -q '__stack_chk_fail' <<<"$launcher_main" || fail "the launcher's main has no stack protector"

step "appstreamcli validate and desktop-file-validate"
metainfo=$x/usr/share/metainfo/$id.metainfo.xml
desktop=$x/usr/share/applications/$id.desktop
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
/usr/bin/python3 - "$metainfo" "$version" "$top/docs/screenshots" <<'EOF' || fail "the metainfo"
import os
import sys
import xml.etree.ElementTree as ET

path, version, shots_dir = sys.argv[1:]
root = ET.parse(path).getroot()
problems = []
if root.findtext("project_license") != "GPL-3.0-or-later":
    problems.append(f"project_license is {root.findtext('project_license')!r}")
developer = root.find("developer")
if developer is None or not developer.get("id") or not (developer.findtext("name") or "").strip():
    problems.append("no <developer id=...> with a <name>")
releases = [r.get("version") for r in root.findall("releases/release")]
if not releases or releases[0] != version:
    problems.append(f"the newest release is {releases[:1]}, the package {version}")
shown = []
for shot in root.findall("screenshots/screenshot"):
    url = (shot.findtext("image") or "").strip()
    name = url.rsplit("/docs/screenshots/", 1)[-1] if "/docs/screenshots/" in url else None
    if not (shot.findtext("caption") or "").strip():
        problems.append(f"screenshot {url} has no caption")
    if not url.startswith("https://") or name is None or not os.path.isfile(os.path.join(shots_dir, name)):
        problems.append(f"screenshot {url} is no https address of a file in docs/screenshots")
    shown.append(name)
missing = sorted(set(os.listdir(shots_dir)) - set(shown))
if missing:
    problems.append(f"screenshots in docs/screenshots the metainfo does not show: {missing}")
if len(root.findall("screenshots/screenshot[@type='default']")) != 1:
    problems.append("not exactly one default screenshot")
for p in problems:
    print("metainfo:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF

step "the desktop action on the packaged program"
action_exec=$(awk '/^\[Desktop Action emulate\]$/ { on = 1; next } /^\[/ { on = 0 }
  on && /^Exec=/ { sub(/^Exec=/, ""); print }' "$desktop")
grep -Eq '^Actions=(.*;)?emulate;' "$desktop" || fail "the desktop entry lists no emulate action"
read -r -a action <<<"$action_exec"
[ "${action[0]:-}" = trebo-utility ] || fail "the emulate action starts '${action[0]:-}', not trebo-utility"
printf '%s\n' "${action[@]:1}" | grep -qx -- --emulate ||
  fail "the emulate action does not pass --emulate: $action_exec"
# The action's own arguments and a command, so that it runs without a
# display; --emulate-state keeps the emulated switch in this test's folder.
mkdir -m 700 "$tmp/home"
rc=0
HOME=$tmp/home XDG_STATE_HOME=$tmp/home/state XDG_RUNTIME_DIR=$tmp/home timeout 20 \
  "$x/usr/bin/${action[0]}" "${action[@]:1}" --emulate-state "$tmp/switch.conf" show \
  >"$tmp/show.out" 2>"$tmp/show.err" || rc=$?
[ "$rc" -eq 0 ] || { cat "$tmp/show.err" >&2; fail "the packaged program exited $rc"; }
grep -q '^Port 26 ' "$tmp/show.out" || { cat "$tmp/show.out" >&2; fail "the packaged program showed no Port 26"; }
echo "PASS"
