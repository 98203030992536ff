#!/usr/bin/env bash
# Choices faster than the player can open them, with the stream server off and
# on (bench/choice_burst_bench.mjs), in the real window on a headless X server.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
SONAVEL_BIN=$(realpath "$build/sonavel") exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  node "$here/choice_burst_bench.mjs" 2>&1 | grep -v -e "^ALSA" -e "dbus-daemon" -e "SpiRegistry" -e "fd limit" -e "^AL lib"
