#!/usr/bin/env bash
# GET /health through the whole varnestra-api beside nginx's `return 204`, and beside a Go
# net/http peer while signed-in requests keep the database pool busy. Every server under load
# runs on the same cores (varnestra-api's two network threads, two nginx workers, the Go peer's
# GOMAXPROCS), wrk on two others, keep-alive, loopback. The kinds of run are interleaved round
# by round and the medians compared, so that a change in the machine's other load shifts both
# sides alike; the machine's load average is printed with the figures. Besides requests/s and
# p99, each run prints the server's CPU time per request (user + system, all its threads), which
# another process's load on the same cores moves far less than the rates.
#  1. /health alone, 64 connections: ours beside nginx (aims: >= 0.90x requests/s, p99 <= 2x).
#  2. /health, 8 connections, while 64 more connections ask for the signed-in local
#     administrator's GET /api/v1/agent-pairings (the pool's 10 connections busy): ours beside
#     the Go peer, whose /busy makes as many round trips through a pool of 10 (aim: p99 <= 3x).
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it), wrk, nginx and, for
# the peer, Go with lib/pq (scripts/install-deps). VARNESTRA_BENCH_SECONDS (default 10) sets the
# length of each wrk run, VARNESTRA_BENCH_ROUNDS (default 3) the rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
seconds=${VARNESTRA_BENCH_SECONDS:-10}
rounds=${VARNESTRA_BENCH_ROUNDS:-3}
for tool in nginx taskset curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "health.sh: $tool missing" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
api_bench_init health.sh "shared_preload_libraries = 'pg_stat_statements'"
pg_psql "$tmp/data" "$db_port" varnestra -c "CREATE EXTENSION pg_stat_statements" >/dev/null

# The CPUs this process may use, one a line; the first two for the servers, the next two for wrk.
mapfile -t cpus < <(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status | tr , '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
if [ "${#cpus[@]}" -ge 4 ]; then
  server_cpus="${cpus[0]},${cpus[1]}"
  client_cpus="${cpus[2]},${cpus[3]}"
else
  server_cpus=$(IFS=,; echo "${cpus[*]}")
  client_cpus=$server_cpus
fi
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

port=$(free_port)
start_ms "$port" >/dev/null
api_pid=$(cat "$tmp/api.pid")
pids+=("$api_pid")
taskset -a -p -c "$server_cpus" "$api_pid" >/dev/null
base=http://127.0.0.1:$port

nginx_port=$(free_port)
mkdir -p "$tmp/nginx"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
worker_processes 2;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health { return 204; }
  }
}
CONF
taskset -c "$server_cpus" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" \
  -e "$tmp/nginx/error.log" 2>"$tmp/nginx/stderr.log" &
pids+=($!)
for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$nginx_port/health" && break; sleep 0.05; done

# server_pids KIND: the processes whose CPU time counts for KIND.
server_pids() {
  case $1 in
    ours) echo "$api_pid" ;;
    nginx) pgrep -P "$(cat "$tmp/nginx/nginx.pid")" | tr '\n' ' ' ;;
    peer) echo "$peer_pid" ;;
  esac
}
cpu_ticks() {
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}

declare -A rps p99 cpu
# run KEY KIND ARGS...: one wrk run against KIND's server; its figures go under KEY, one value
# a round, space-separated.
run() {
  local key=$1 kind=$2 before after requests out
  shift 2
  # shellcheck disable=SC2046
  before=$(cpu_ticks $(server_pids "$kind"))
  out=$(mktemp)
  taskset -c "$client_cpus" wrk "$@" >"$out" 2>&1 &
  pids+=($!)
  wait "${pids[-1]}" || true
  # shellcheck disable=SC2046
  after=$(cpu_ticks $(server_pids "$kind"))
  requests=$(awk '/requests in/ {print $1}' "$out")
  wrk_rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  wrk_p99_us=$(wrk_duration_us "$(awk '$1 == "99%" {print $2}' "$out")") ||
    { echo "health.sh: wrk gave no figures for $key:" >&2; cat "$out" >&2; exit 1; }
  if grep -q "Non-2xx\|Socket errors" "$out"; then echo "$key: $(grep "Non-2xx\|Socket errors" "$out")" >&2; fi
  rm -f "$out"
  rps[$key]+="$wrk_rps "
  p99[$key]+="$wrk_p99_us "
  cpu[$key]+="$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
    'BEGIN { printf "%.1f", t * 1e6 / hz / n }') "
}
median() { printf '%s\n' $1 | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.2fms", us / 1000 }'; }
verdict() { awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN { print (op == ">=" ? v >= l : v <= l) ? "met" : "missed" }'; }
# row LABEL KEY [no-cpu]: the medians of KEY's rounds; the CPU per request only where the
# server served nothing else meanwhile.
row() {
  local c="$(median "${cpu[$2]}")us"
  [ -z "${3:-}" ] || c="-"
  printf '%-44s %12.0f %10s %10s   rounds: %s\n' "$1" "$(median "${rps[$2]}")" \
    "$(ms "$(median "${p99[$2]}")")" "$c" "${rps[$2]}"
}

# ---- 1. /health alone ----
for _ in $(seq "$rounds"); do
  run ours ours -t2 -c64 -d"${seconds}s" --latency "$base/health"
  run nginx nginx -t2 -c64 -d"${seconds}s" --latency "http://127.0.0.1:$nginx_port/health"
done

# ---- 2. /health while signed-in requests keep the pool busy ----
api_sign_in health.sh "$base"
route=/api/v1/agent-pairings
# The round trips one signed-in request makes (BEGIN and COMMIT among them), over 200 requests.
stmts() {
  pg_psql "$tmp/data" "$db_port" varnestra -At -c "SELECT $1 FROM pg_stat_statements s
    JOIN pg_database d ON d.oid = s.dbid
    WHERE d.datname = 'varnestra' AND s.query NOT LIKE '%pg_stat_statements%'"
}
stmts "pg_stat_statements_reset()" >/dev/null
for _ in $(seq 200); do printf 'url = "%s%s"\noutput = "/dev/null"\n' "$base" "$route"; done >"$tmp/curl.cfg"
curl -sS -H "$cookies" -K "$tmp/curl.cfg"
trips=$(( ($(stmts "coalesce(sum(calls), 0)") + 100) / 200 ))
[ "$trips" -ge 1 ] || trips=1

peer_pid=""
if command -v go >/dev/null && [ -d /usr/share/gocode/src/github.com/lib/pq ]; then
  GOCACHE=$tmp/gocache GO111MODULE=off GOPATH=/usr/share/gocode \
    go build -o "$tmp/health_peer" "$root/bench/health_peer/main.go"
  peer_port=$(free_port)
  taskset -c "$server_cpus" "$tmp/health_peer" "127.0.0.1:$peer_port" "$DATABASE_URL" 10 "$trips" \
    2>"$tmp/peer.log" &
  peer_pid=$!
  pids+=("$peer_pid")
  for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$peer_port/health" && break; sleep 0.05; done
fi

# busy KEY KIND URL ARGS...: /health of KIND's server (8 connections) while URL keeps its pool busy.
busy() {
  local key=$1 kind=$2 url=$3 health=$4 load
  shift 4
  taskset -c "$client_cpus" wrk -t1 -c64 -d"$((seconds + 2))s" "$@" "$url" >"$tmp/busy.out" 2>&1 &
  load=$!
  pids+=("$load")
  sleep 1
  run "$key" "$kind" -t1 -c8 -d"${seconds}s" --latency "$health"
  wait "$load" || true
  rps[$key.load]+="$(awk '/^Requests\/sec:/ {print $2}' "$tmp/busy.out") "
}
for _ in $(seq "$rounds"); do
  busy ours-busy ours "$base$route" "$base/health" -H "$cookies"
  if [ -n "$peer_pid" ]; then
    busy peer-busy peer "http://127.0.0.1:$peer_port/busy" "http://127.0.0.1:$peer_port/health"
  fi
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "servers on CPUs $server_cpus (varnestra-api: 2 network threads; nginx: 2 workers; Go peer:" \
  "GOMAXPROCS from them), wrk on CPUs $client_cpus; $rounds interleaved rounds of ${seconds}s, medians"
echo "machine load average before: $load_before; after: $load_after ($(nproc) CPUs)"
echo
printf '%-44s %12s %10s %10s\n' "GET /health, 64 connections" requests/s p99 "CPU/req"
row "varnestra-api (whole server)" ours
row "nginx return 204" nginx
r=$(ratio "$(median "${rps[ours]}")" "$(median "${rps[nginx]}")")
l=$(ratio "$(median "${p99[ours]}")" "$(median "${p99[nginx]}")")
c=$(ratio "$(median "${cpu[ours]}")" "$(median "${cpu[nginx]}")")
printf '  ours/nginx: requests/s %sx (aim >= 0.90: %s), p99 %sx (aim <= 2.00: %s), CPU per request %sx\n' \
  "$r" "$(verdict "$r" ">=" 0.90)" "$l" "$(verdict "$l" "<=" 2.00)" "$c"
echo
echo "GET /health, 8 connections, while 64 more ask for GET $route signed in" \
  "($trips database round trips each; pool of 10)"
printf '%-44s %12s %10s %10s\n' "" requests/s p99 "CPU/req"
row "varnestra-api" ours-busy no-cpu
printf '  %-42s %12.0f\n' "(its signed-in load, requests/s)" "$(median "${rps[ours-busy.load]}")"
if [ -n "$peer_pid" ]; then
  row "Go net/http peer ($trips x SELECT 1 per /busy)" peer-busy no-cpu
  printf '  %-42s %12.0f\n' "(its /busy load, requests/s)" "$(median "${rps[peer-busy.load]}")"
  l=$(ratio "$(median "${p99[ours-busy]}")" "$(median "${p99[peer-busy]}")")
  printf '  ours/peer: /health p99 %sx (aim <= 3.00: %s)\n' "$l" "$(verdict "$l" "<=" 3.00)"
else
  echo "  (no Go peer: Go or lib/pq missing; scripts/install-deps installs them)"
fi
