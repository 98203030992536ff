#!/bin/bash
# `make install` into a staging DESTDIR: the files a desktop needs are in place and
# valid, the installed program opens an audio file handed to it through its desktop
# entry (the file manager's "Open with"), and `make uninstall` takes it all away.
# Run under its own bus and X server: dbus-run-session -- scripts/with-display install_test.sh SRC BUILD
set -euo pipefail
src=${1:?source folder}
build=${2:?build folder}
work=$(mktemp -d)
stage=$work/stage
prefix=/usr/local
marker="sonavel-install-test-$$-$RANDOM"
app_pids() {  # the processes started by this test only (they carry the marker)
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    grep -qsa "SONAVEL_TEST_MARKER=$marker" "/proc/$pid/environ" && echo "$pid"
  done
  return 0
}
cleanup() {
  local pids
  pids=$(app_pids)
  [ -n "$pids" ] && kill -9 $pids 2>> "$work/kill.log"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. Install.
make -s -C "$src" install BUILD="$build" DESTDIR="$stage" PREFIX="$prefix" > "$work/install.log" ||
  { cat "$work/install.log"; fail "make install"; }
root=$stage$prefix
expected=(
  bin/sonavel
  lib/sonavel/libsonavel-webext.so
  share/applications/org.sonavel.Sonavel.desktop
  share/metainfo/org.sonavel.Sonavel.metainfo.xml
  share/icons/hicolor/32x32/apps/org.sonavel.Sonavel.png
  share/icons/hicolor/128x128/apps/org.sonavel.Sonavel.png
  share/icons/hicolor/256x256/apps/org.sonavel.Sonavel.png
  share/sonavel/icons/icon.png
)
for f in "${expected[@]}"; do
  [ -f "$root/$f" ] || fail "not installed: $prefix/$f"
done
[ -x "$root/bin/sonavel" ] || fail "the program is not executable"
# Each icon is the size of its folder.
for size in 32 128 256; do
  dims=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' \
    "$root/share/icons/hicolor/${size}x${size}/apps/org.sonavel.Sonavel.png")
  [ "$dims" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $dims"
done
# Exactly these files, nothing else.
installed=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
[ "$installed" = "$(printf '%s\n' "${expected[@]}" | sort)" ] || fail "unexpected files installed: $installed"
echo "ok   installed ${#expected[@]} files"

# 2. Both validators.
desktop=$root/share/applications/org.sonavel.Sonavel.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/share/metainfo/org.sonavel.Sonavel.metainfo.xml" || fail "appstreamcli validate"
grep -qx 'Exec=sonavel %U' "$desktop" || fail "Exec line"
echo "ok   desktop entry and metainfo are valid"

# 3. The installed program opens a file through the entry's Exec line, with %U expanded
# to a file:// URI as a launcher may pass it. A name with a blank and a non-ASCII
# letter makes the URI carry escapes.
music="$work/My Music"
mkdir -p "$music"
tone="$music/Tone ü.ogg"
ffmpeg -hide_banner -loglevel error -f lavfi -i "sine=frequency=440:duration=2" -metadata title="Launcher Tone" "$tone"
uri=$(python3 -c 'import pathlib, sys; print(pathlib.Path(sys.argv[1]).as_uri())' "$tone")
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
read -r -a command <<< "${exec_line/\%U/$uri}"
mkdir -p "$work/config"
log=$work/app.log
# The switches that tests and benchmarks set are stray environment to an installed
# program: it must not load a web-process module from another folder, take its
# pictures from one, or leave at its first paint.
stray=$work/stray-modules
mkdir -p "$stray" "$work/no-resources"
printf '#include <stdio.h>\n__attribute__((constructor)) static void loaded(void) { FILE* f = fopen(MARKER, "w"); if (f) fclose(f); }\n' \
  > "$work/stray.c"
cc -shared -fPIC -DMARKER="\"$work/stray-loaded\"" -o "$stray/libstray.so" "$work/stray.c" || fail "cannot build the stray module"
(
  cd "$work"
  export PATH="$root/bin:$PATH" XDG_CONFIG_HOME="$work/config" SONAVEL_TEST_MARKER="$marker"
  export SONAVEL_WEB_EXTENSIONS_DIR="$stray" SONAVEL_RESOURCE_DIR="$work/no-resources" SONAVEL_BENCH_FIRST_PAINT=1
  exec "${command[@]}"
) > "$log" 2>&1 &
canonical=$(realpath "$tone")
deadline=$((SECONDS + 60))
until grep -q "Main window built" "$log"; do
  [ $SECONDS -lt $deadline ] || { cat "$log"; fail "the installed program did not start"; }
  sleep 0.5
done
grep -qF "[file_associations] Handling opened files at startup: [\"sonavel\", \"$uri\"]" "$log" ||
  { cat "$log"; fail "the program was not handed a file:// URI"; }
grep -qF "[file_associations] Found those valid paths: [\"$canonical\"]" "$log" ||
  { cat "$log"; fail "the URI did not name the file"; }
if grep -q "Error processing track\|Failed to canonicalize\|Invalid argument" "$log"; then
  cat "$log"; fail "the opened file was not read"
fi
# The installed program found its About picture under PREFIX/share/sonavel.
if grep -q "Failed to load icon" "$log"; then cat "$log"; fail "the installed program lacks its icon"; fi
# The page has loaded (and painted) in a web process of the program's own.
until grep -q "Navigating to '/library'" "$log"; do
  [ $SECONDS -lt $deadline ] || { cat "$log"; fail "the installed program did not load its page"; }
  sleep 0.5
done
sleep 3
[ ! -e "$work/stray-loaded" ] || fail "the web process loaded a module named by the environment"
if grep -q "first-paint" "$log"; then cat "$log"; fail "the installed program obeyed the first-paint switch"; fi
pids=$(app_pids)
[ -n "$pids" ] || fail "the program is not running"
kill -9 $pids 2>> "$work/kill.log" || true
echo "ok   the installed program opened $canonical from its desktop entry, ignoring the test switches"

# 4. Uninstall leaves the staging tree empty.
make -s -C "$src" uninstall BUILD="$build" DESTDIR="$stage" PREFIX="$prefix" > "$work/uninstall.log" ||
  { cat "$work/uninstall.log"; fail "make uninstall"; }
left=$(find "$stage" -mindepth 1)
[ -z "$left" ] || fail "left after uninstall: $left"
echo "ok   make uninstall removed everything"
