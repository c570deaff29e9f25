#!/usr/bin/env bash
# Load run: a signed-in GET /api/v1/current-user beside 1,100 signed-in GET /api/v1/items of a
# catalogue of 40,000 items with two prices each (bench/lib/catalogue_fill.sh), each on a
# connection of its own whose client sends its request and reads nothing (receive buffer 4 KiB),
# more than the server has handler threads (base::http::ServerOptions::max_worker_threads, 1,024).
# The server keeps its pool as its database URL leaves it; the server and its PostgreSQL share two
# cores, the clients and the probe have cores of their own when there are enough
# (bench/waiting_lists.py).
# Prints the current-user request's median and worst time alone and beside the lists, each against
# its aim, and what the lists had answered by the end: 200 begun, 503 (with Retry-After) or
# nothing yet.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
. "$root/bench/lib/catalogue_fill.sh"
clients=1100
item_count=40000
# Beside the waiting lists: a short request is still answered at once.
worst_aim_ms=2000
api_bench_init waiting_lists.sh
# A client holds a socket on each side.
api_raise_descriptors waiting_lists.sh $((2 * clients + 500))
sql() { pg_psql "$tmp/data" "$db_port" varnestra "$@"; }
api_serve_beside_database waiting_lists.sh 2 "clients and the probe"
actor=$(sql -At -c "SELECT id FROM local_users WHERE is_system_administrator")
catalogue_fill "$actor" "$item_count"
sql -c "VACUUM ANALYZE" >/dev/null

taskset -c "$client_cpus" python3 "$root/bench/waiting_lists.py" -- "$port" "$cookie" \
  "$clients" /api/v1/items >"$tmp/out" &
pids+=($!)
wait "${pids[-1]}"

echo "$placement"
echo "GET /api/v1/current-user, signed in, alone and beside $clients signed-in GET /api/v1/items" \
  "($item_count items) that read nothing"
awk -v aim="$worst_aim_ms" '
  /^probe / { printf "  %-8s probes %3d failed %3d median %8.2f ms worst %8.2f ms\n", $2, $4, $6,
      $8, $10
    if ($2 == "beside") { worst = $10; failed = $6 } }
  /^lists / { printf "  lists: %d sent, %d answered 200, %d answered 503 (%d with Retry-After),"  \
      " %d no answer yet\n", $3, $5, $7, $9, $11 }
  END { printf "\nworst current-user beside the lists %.2f ms: aim <= %d ms and none failed: %s\n",
      worst, aim, (worst <= aim && failed == 0 ? "met" : "missed") }' "$tmp/out"
