#!/usr/bin/env bash
# Launch to first paint of the player against the floor (a minimal WebKitGTK window
# with one page), each started afresh several times on one headless X server.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  python3 "$here/first_paint.py" "$build/sonavel" "$build/bench/first_paint_floor"
