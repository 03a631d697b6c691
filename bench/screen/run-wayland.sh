#!/usr/bin/env bash
# Runs screen_bench in the Wayland test bed (scripts/ci/start-wayland) with a
# 1920x1080 output: the capture goes through the ScreenCast portal's
# PipeWire stream. The bed's screen source (the stand-in back end) runs in
# its own process; only screen_bench's CPU is counted.
# Usage: bench/screen/run-wayland.sh [seconds] [build dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${1:-60}"
build="${2:-$root/build/default}"
state="$(mktemp -d /tmp/mirel-screen-bench-wayland.XXXXXX)"
export MIREL_WAYLAND_DIR="$state" MIREL_WAYLAND_OUTPUT_MODE=1920x1080
export MIREL_WAYLAND_SCREEN_SOURCE="$build/tests/mirel_wayland_screen_source"
trap '"$root/scripts/ci/stop-wayland" >/dev/null; rm -rf "$state"' EXIT
"$root/scripts/ci/start-wayland" >/dev/null
(
  # shellcheck disable=SC1091
  source "$state/env.sh"
  unset QT_QPA_PLATFORM
  "$build/bench/screen/screen_bench" "$seconds"
)
