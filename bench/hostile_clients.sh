#!/usr/bin/env bash
# Load run: GET /health of varnestra-api (release build, its two network threads on two cores of
# their own when there are enough) under the hostile clients of the API program's test, beside
# GET /health of the same server with nothing else going on, measured in the same run:
# 2,000 idle connections, then 2,000 clients each sending an unfinished 900 KB request head
# (bench/hostile_clients.py). Prints the median and worst answer of each phase and their ratios
# to the idle ones, and the aim: every answer under load within one second.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
# VARNESTRA_BENCH_SERVER_CORES (default 2) sets the cores of the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
api_bench_init hostile_clients.sh
command -v taskset >/dev/null || { echo "hostile_clients.sh: taskset missing" >&2; exit 1; }
server_cores=${VARNESTRA_BENCH_SERVER_CORES:-2}
client_cores=2
aim_ms=1000

api_place_cpus "$server_cores" "$client_cores" "hostile clients and probes"

# Each connection holds a descriptor on both sides.
api_raise_descriptors hostile_clients.sh 4500

port=$(free_port)
start_ms "$port" >/dev/null
pids+=("$(cat "$tmp/api.pid")")
# Every thread of the server, and those it starts later, which inherit it.
taskset -a -cp "$server_cpus" "${pids[-1]}" >/dev/null

taskset -c "$client_cpus" python3 "$root/bench/hostile_clients.py" "$port" >"$tmp/phases"
declare -A probes failed median worst
while read -r phase _ n _ f _ m _ x; do
  probes[$phase]=$n failed[$phase]=$f median[$phase]=$m worst[$phase]=$x
done <"$tmp/phases"

echo "$placement"
echo "GET /health on a new connection each time, every 50 ms through each loaded phase"
echo
printf '%-40s %6s %6s %11s %11s %8s %8s\n' phase probes failed median worst "median" "worst"
printf '%-40s %6s %6s %11s %11s %8s %8s\n' "" "" "" "" "" "vs idle" "vs idle"
for phase in idle idle_connections unfinished_heads; do
  case $phase in
    idle) what="idle (nothing else)" ;;
    idle_connections) what="beside 2,000 idle connections" ;;
    unfinished_heads) what="beside 2,000 unfinished 900 KB heads" ;;
  esac
  printf '%-40s %6s %6s %8.2f ms %8.2f ms %7.1fx %7.1fx\n' "$what" "${probes[$phase]}" \
    "${failed[$phase]}" "${median[$phase]}" "${worst[$phase]}" \
    "$(awk -v a="${median[$phase]}" -v b="${median[idle]}" 'BEGIN { print a / b }')" \
    "$(awk -v a="${worst[$phase]}" -v b="${worst[idle]}" 'BEGIN { print a / b }')"
done
echo
echo "aim: every GET /health under load answered within $aim_ms ms"
for phase in idle_connections unfinished_heads; do
  awk -v p="$phase" -v w="${worst[$phase]}" -v f="${failed[$phase]}" -v aim="$aim_ms" 'BEGIN {
    ok = f == 0 && w <= aim
    printf "  %-18s worst %.2f ms, %d failed: %s\n", p, w, f, ok ? "met" : "missed" }'
done
