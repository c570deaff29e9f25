#!/usr/bin/env bash
# The inquiry list at size: 20,000 inquiries filled by SQL, a quarter of them for 2,000 enterprise
# customers and the rest for personal customers, each with three entries and its creating status
# event; every 10th came from LINE, every 25th from an RFQ file, every 50th is deleted. The list
# GET /api/v1/inquiry-todos (its defaults: live inquiries, no paging) is fetched whole with curl
# beside the same SELECT run bare through psql over TCP. The SELECT is the one the server itself
# ran, taken from the database's log with the server's parameters put in, so the two cannot drift
# apart.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
# VARNESTRA_BENCH_RUNS (default 5) sets the runs of each measurement; medians are printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
. "$root/bench/lib/inquiries_fill.sh"
runs=${VARNESTRA_BENCH_RUNS:-5}
inquiry_count=20000
customer_count=2000
api_bench_init inquiries.sh
sql() { pg_psql "$tmp/data" "$db_port" varnestra "$@"; }

port=$(free_port)
base=http://127.0.0.1:$port
start_ms "$port" >/dev/null
pids+=("$(cat "$tmp/api.pid")")
api_sign_in inquiries.sh "$base"
actor=$(sql -At -c "SELECT id FROM local_users ORDER BY created_at LIMIT 1")

fill_started=$(date +%s.%N)
inquiries_fill "$actor" "$inquiry_count" "$customer_count"
sql -c "VACUUM ANALYZE" >/dev/null
fill_s=$(awk -v a="$fill_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
read -r n_inquiries n_entries n_line n_rfq < <(sql -At -F ' ' -c "SELECT
  (SELECT count(*) FROM inquiry_todos), (SELECT count(*) FROM inquiry_entries),
  (SELECT count(*) FROM line_gateway_imports), (SELECT count(*) FROM rfq_exchange_imports)")

list=/api/v1/inquiry-todos
# The server's own statement, as the database receives it: logged for one fetch of the list.
sql -c "ALTER SYSTEM SET log_statement = 'all'" -c "SELECT pg_reload_conf()" >/dev/null
status=$(curl -sS -o "$tmp/list.json" -w '%{http_code}' -H "$cookies" "$base$list")
[ "$status" = 200 ] ||
  { echo "inquiries.sh: $list answered $status: $(head -c 300 "$tmp/list.json")" >&2; exit 1; }
sql -c "ALTER SYSTEM RESET log_statement" -c "SELECT pg_reload_conf()" >/dev/null
read -r list_rows list_bytes < <(python3 - "$tmp/list.json" <<'PY'
import json, os, sys
print(len(json.load(open(sys.argv[1]))["data"]), os.path.getsize(sys.argv[1]))
PY
)

times=()
for i in $(seq 0 "$runs"); do
  read -r status t < <(curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' -H "$cookies" \
    "$base$list")
  [ "$status" = 200 ] || { echo "inquiries.sh: $list answered $status" >&2; exit 1; }
  # The first fetch warms up.
  [ "$i" = 0 ] || times+=("$(awk -v t="$t" 'BEGIN { print t * 1000 }')")
done
list_ms=$(api_median "${times[@]}")
bare_ms=$(api_time_bare inquiries.sh list "FROM inquiry_todos t LEFT JOIN enterprise_customers")

echo "inquiries: $n_inquiries inquiries, $n_entries entries, $n_line from LINE, $n_rfq from RFQ" \
  "files (filled in ${fill_s}s); medians of $runs runs after one warm-up"
printf '%-44s %13s  %-30s %13s  %7s\n' measured answer floor time ratio
api_ratio_row "GET $list ($list_rows rows)" "$list_ms" "$bare_ms" \
  "same SELECT bare through psql" 1.5
awk -v b="$list_bytes" 'BEGIN { printf "(list body %.1f MiB)\n", b / 1048576 }'
echo "(bare parameters: $(cat "$tmp/list.params"))"
