#!/usr/bin/env bash
# Runs screen_bench under its own 1920x1080 Xvfb (and, when PulseAudio runs,
# with the desktop sound). Usage: bench/screen/run.sh [seconds] [build dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${1:-60}"
build="${2:-$root/build/default}"
display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
DISPLAY="$display" "$build/bench/screen/screen_bench" "$seconds"
