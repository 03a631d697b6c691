#!/usr/bin/env bash
# The idle application's processor use: the built binary with the tray shown
# and the popover closed, measured over a window (default 60 s) after a short
# settling time. The hot-key reader blocks on the X socket and no timer polls,
# so the target is under 1 % of one core.
#
#   bench/shell/idle_cpu.sh build/default/src/app/mirel [seconds]
# Needs the GUI fixture (scripts/ci/start-fixtures; source its env.sh).
set -euo pipefail

binary=${1:?usage: idle_cpu.sh <mirel binary> [seconds]}
seconds=${2:-60}
tmp=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT

mkdir -p "$tmp/config/Mirel"
echo '{"selectedModel": "none", "llmEnabled": false}' >"$tmp/config/Mirel/settings.json"
HOME=$tmp XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache \
  "$binary" >"$tmp/app.log" 2>&1 &
pid=$!

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
sleep 3
# Close the popover that opened at launch with a click on the tray icon
# (the 22 x 22 "Mirel" window): idle means the tray icon only.
read -r ix iy < <(xwininfo -root -tree | awk '/"Mirel": \("mirel"/ && $0 ~ / 22x22\+/ {
  split($NF, a, "+"); print a[2] + 11, a[3] + 11; exit }')
xdotool mousemove "$ix" "$iy" click 1
sleep 1
start=$(ticks)
sleep "$seconds"
end=$(ticks)
hz=$(getconf CLK_TCK)
awk -v t=$((end - start)) -v hz="$hz" -v s="$seconds" \
  'BEGIN { printf "idle cpu: %.3f %% of one core over %d s (target < 1 %%)\n", 100 * t / hz / s, s }'
