#!/usr/bin/env bash
# varnestra-api under a systemd-style notification socket: time from exec to READY=1 with the
# database up (median of five starts), then wrk on GET /health/ready (a database round trip per
# request) beside GET /health (none), 64 connections each: requests/s and p99 side by side.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/pg.sh"
. "$root/scripts/lib/wrk.sh"
build=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}
api=$build/bin/varnestra-api
migrate=$build/bin/varnestra-migrate
for bin in "$api" "$migrate"; do
  [ -x "$bin" ] || { echo "api_start.sh: $bin not built" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "api_start.sh: wrk missing" >&2; exit 1; }

tmp=$(mktemp -d /tmp/varnestra-bench-api.XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pg_stop "$tmp/data" immediate
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo benchpw > "$tmp/pw"
pg_init "$tmp/data" "$tmp/pw"
db_port=$(free_port)
pg_start "$tmp/data" "$db_port" "$tmp/pg.log"
pg_psql "$tmp/data" "$db_port" postgres -c "CREATE DATABASE varnestra"
export DATABASE_URL="postgresql://postgres:benchpw@127.0.0.1:$db_port/varnestra?sslmode=disable"
"$migrate" 2>/dev/null

export VARNESTRA_PROGRAM_DATA_DIR=$tmp/programdata
export VARNESTRA_ATTACHMENT_DIR=$tmp/data-files/attachments
mkdir -p "$VARNESTRA_PROGRAM_DATA_DIR/Velmaris/Varnestra/data/logs"

# start_ms PORT: starts the server under a notification socket, prints the milliseconds from
# exec to READY=1 and leaves the server running (its pid in $tmp/api.pid).
start_ms() {
  VARNESTRA_HTTP_ADDR=127.0.0.1:$1 python3 - "$api" "$tmp" <<'PY'
import os, socket, subprocess, sys, time
api, tmp = sys.argv[1], sys.argv[2]
path = os.path.join(tmp, "notify.sock")
if os.path.exists(path):
    os.unlink(path)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
s.settimeout(30)
env = dict(os.environ, NOTIFY_SOCKET=path)
t0 = time.monotonic()
p = subprocess.Popen([api], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while True:
    msg = s.recv(4096).decode()
    if "READY=1" in msg.split("\n"):
        break
print(int((time.monotonic() - t0) * 1000))
open(os.path.join(tmp, "api.pid"), "w").write(str(p.pid))
PY
}

stop_api() {
  local pid
  pid=$(cat "$tmp/api.pid")
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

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
