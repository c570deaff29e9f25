#!/usr/bin/env bash
# varnestra-api under a systemd-style notification socket: time from exec to READY=1 with the
# database up (median of five starts), then wrk on GET /health/ready (a database round trip per
# request) beside GET /health (none), 64 connections each: requests/s and p99 side by side.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
api_bench_init api_start.sh

port=$(free_port)
times=()
for _ in 1 2 3 4 5; do
  times+=("$(start_ms "$port")")
  stop_api
done
printf '%-30s %6d ms\n' "start to READY=1 (median of 5)" "$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)"

start_ms "$port" >/dev/null
pids+=("$(cat "$tmp/api.pid")")

run() {
  wrk_measure "$1" "" -t2 -c64 -d10s --latency "$2"
  printf '%-22s %12s %10s\n' "$1" "$wrk_rps" "$wrk_p99"
}
printf '%-22s %12s %10s\n' "route" "requests/s" "p99"
run "GET /health/ready" "http://127.0.0.1:$port/health/ready"
run "GET /health" "http://127.0.0.1:$port/health"
