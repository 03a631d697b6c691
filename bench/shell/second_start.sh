#!/usr/bin/env bash
# How fast a second start answers: with the application running, each later
# start of the binary asks it to show its popover and exits 0. Measured from
# exec to exit over a number of runs (default 20), beside the start of a
# trivial Qt program (a QGuiApplication on the display, then out); the
# target is under 0.5 s, and the ratio is printed.
#
#   bench/shell/second_start.sh build/default [runs]
# Needs the GUI fixture (scripts/ci/start-fixtures; source its env.sh).
set -euo pipefail

build=${1:?usage: second_start.sh <build dir> [runs]}
runs=${2:-20}
binary=$build/src/app/mirel
trivial=$build/bench/shell/bench_trivial_qt
[[ -x $binary && -x $trivial ]] || { echo "build mirel and bench_trivial_qt first" >&2; exit 1; }
tmp=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }; rm -rf "$tmp"' EXIT

mkdir -p "$tmp/config/Mirel" "$tmp/runtime"
chmod 0700 "$tmp/runtime"
echo '{"selectedModel": "none", "llmEnabled": false}' >"$tmp/config/Mirel/settings.json"
export HOME=$tmp XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache \
  XDG_RUNTIME_DIR=$tmp/runtime
"$binary" >"$tmp/app.log" 2>&1 &
pid=$!
# Serving once its bus name is in the lock file.
for _ in $(seq 300); do
  grep -q '^bus ' "$tmp/runtime/com.velkor.mirel.lock" 2>/dev/null && break
  sleep 0.1
done
grep -q '^bus ' "$tmp/runtime/com.velkor.mirel.lock" || { echo "the application did not start" >&2; exit 1; }
sleep 1

# time_runs PROGRAM: milliseconds of each run, one a line.
time_runs() {
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "$* failed" >&2; exit 1; }
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
  done
}
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

second=$(time_runs "$binary" | median)
qt=$(time_runs "$trivial" | median)
awk -v s="$second" -v q="$qt" -v n="$runs" 'BEGIN {
  printf "second start: median %.1f ms over %d runs (target < 500 ms)\n", s / 1000, n
  printf "trivial Qt program: median %.1f ms\n", q / 1000
  printf "ratio second start / trivial Qt: %.2f\n", s / q
}'
activated=$(grep -c 'Activated by another start' "$tmp/app.log" || true)
echo "activations seen by the running instance: $activated of $runs"
