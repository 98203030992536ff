#!/usr/bin/env bash
# A FLAC with three 14.5 MB pictures chosen 40 times after a small track, stream
# server on (bench/picture_flac_bench.mjs), in the real window on a headless X server.
# Usage: bench/picture_flac.sh [build folder] [busy]   (busy: every core kept busy meanwhile)
set -euo pipefail
build=${1:-build}
if [ "${2:-}" = busy ]; then export BUSY=1; fi
here=$(cd "$(dirname "$0")" && pwd)
SONAVEL_BIN=$(realpath "$build/sonavel") exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  node "$here/picture_flac_bench.mjs" 40 2>&1 | grep -v -e "^ALSA" -e "dbus-daemon" -e "SpiRegistry" -e "fd limit" -e "^AL lib"
