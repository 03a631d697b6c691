#!/usr/bin/env bash
# /health of the embedded server beside nginx serving a static file with the
# same body, both on the loopback in the same run, measured by wrk (8 threads)
# at 64 and 256 connections. Target: the server at least 1.0x nginx's rate.
#
#   bench/server/vs_nginx.sh [build-dir=build/default] [seconds=10]
#
# nginx (Debian's nginx-light) and wrk are bench-only tools: when missing they
# are installed here with apt-get (root only). nginx runs with one worker per
# core, no access log and unlimited keep-alive requests; the server's console
# lines go to /dev/null.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/default}"
seconds="${2:-10}"
server_bench="$build/bench/server/server_bench"
[[ -x $server_bench ]] || { echo "vs_nginx: build server_bench first ($server_bench)" >&2; exit 1; }

if ! command -v wrk >/dev/null || ! [[ -x /usr/sbin/nginx ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "vs_nginx: needs nginx-light and wrk (apt-get install nginx-light wrk)" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx-light wrk >/dev/null
fi

work="$(mktemp -d)"
chmod 755 "$work"  # nginx workers run as an unprivileged user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 100); do curl -sf -o /dev/null "$1" && return 0; sleep 0.1; done; echo "vs_nginx: $1 never answered" >&2; exit 1; }

ours_port="$(free_port)"
"$server_bench" --serve "$ours_port" >/dev/null 2>"$work/server.log" &
pids+=($!)
wait_for "http://127.0.0.1:$ours_port/health"
curl -s "http://127.0.0.1:$ours_port/health" >"$work/health.json"

nginx_port="$(free_port)"
cat >"$work/nginx.conf" <<CONF
worker_processes $(nproc);
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000000;
  keepalive_timeout 75s;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health { default_type application/json; alias $work/health.json; }
  }
}
CONF
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_for "http://127.0.0.1:$nginx_port/health"

rate() {  # url connections -> requests/s
  wrk -t8 -c"$2" -d"${seconds}s" --latency "$1" | awk '/^Requests\/sec:/ { print $2 }'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '%-12s %14s %14s %8s\n' connections "nginx req/s" "server req/s" ratio
for connections in 64 256; do
  # Interleaved, so both see the same machine load as far as possible.
  n1="$(rate "http://127.0.0.1:$nginx_port/health" "$connections")"
  s1="$(rate "http://127.0.0.1:$ours_port/health" "$connections")"
  s2="$(rate "http://127.0.0.1:$ours_port/health" "$connections")"
  n2="$(rate "http://127.0.0.1:$nginx_port/health" "$connections")"
  python3 - "$connections" "$n1" "$n2" "$s1" "$s2" <<'PY'
import sys
c, n1, n2, s1, s2 = sys.argv[1], *map(float, sys.argv[2:])
n, s = (n1 + n2) / 2, (s1 + s2) / 2
print(f"{c:<12} {n:14.0f} {s:14.0f} {s / n:7.2f}x  (runs: nginx {n1:.0f} {n2:.0f}, server {s1:.0f} {s2:.0f}; target >= 1.00x)")
PY
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
