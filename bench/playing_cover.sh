#!/usr/bin/env bash
# What a large cover costs the window while its track plays (bench/playing_cover_bench.mjs),
# in the real window on a headless X server.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
SONAVEL_BIN=$(realpath "$build/sonavel") exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  node "$here/playing_cover_bench.mjs" 2>&1 | grep -v -e "^ALSA" -e "dbus-daemon" -e "SpiRegistry" -e "fd limit" -e "^AL lib"
