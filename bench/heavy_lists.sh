#!/usr/bin/env bash
# Load run: a signed-in request beside readers of the lists whose work grows with the company's
# history. The catalogue of 40,000 items with two prices each (bench/lib/catalogue_fill.sh), 50,000
# inquiries (bench/lib/inquiries_fill.sh), 50 print image assets of 1 MiB each and 20 quote cases of
# the administrator (bench/lib/caselist_fill.sh), filled by SQL; then, one list at a time (the case
# list whole among them), 12 readers fetch it over and over, each on a keep-alive connection of its
# own, as quote editors opening at once would, while GET /api/v1/current-user goes out one request
# after another for 10 s, and beside it the administrator's own case list, a member's main page,
# one after another on a connection of its own (bench/heavy_lists.py). The server keeps its pool as its database
# URL leaves it (10 connections); the server and its PostgreSQL share two cores, the readers and the
# probe have cores of their own when there are enough.
# Prints, for each list, the current-user request's p95 and worst time beside the same on the
# server without readers, measured in the same run, and the ratios; the requests that failed (any
# answer not 200); and the lists the readers read whole in the 10 s. Then the same for the case
# list: its median, p95 and worst time beside each list's readers and their ratios to the case list
# on the server without readers.
# The fill takes about a minute.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
# VARNESTRA_BENCH_SECONDS (default 10) sets the length of each phase, VARNESTRA_BENCH_READERS
# (default 12) the readers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
. "$root/bench/lib/catalogue_fill.sh"
. "$root/bench/lib/inquiries_fill.sh"
. "$root/bench/lib/caselist_fill.sh"
seconds=${VARNESTRA_BENCH_SECONDS:-10}
readers=${VARNESTRA_BENCH_READERS:-12}
item_count=40000
inquiry_count=50000
inquiry_customers=2000
asset_count=50
asset_bytes=$((1 << 20))
case_count=20
# What a member opens first: the cases of their own.
case_probe=/api/v1/quote-cases
# Beside the case list alone: what it may take beside readers of another list.
case_aim_ms=2000
# Beside the idle server's: what a short request may take while the long reads wait their turn.
p95_aim_ms=100
lists=(/api/v1/items /api/v1/item-prices /api/v1/inquiry-todos /api/v1/print-image-assets
  "/api/v1/quote-cases?scope=all")
api_bench_init heavy_lists.sh
sql() { pg_psql "$tmp/data" "$db_port" varnestra "$@"; }
api_serve_beside_database heavy_lists.sh 6 "readers and the probe"
actor=$(sql -At -c "SELECT id FROM local_users WHERE is_system_administrator")

fill_started=$(date +%s.%N)
catalogue_fill "$actor" "$item_count"
caselist_fill "$case_count" RARE-NONE "$actor"
# The inquiries' customers take the same tax IDs.
sql -c "UPDATE enterprise_customers SET tax_id = '3' || substr(tax_id, 2)
  WHERE legal_name LIKE 'Construction client %'" >/dev/null
inquiries_fill "$actor" "$inquiry_count" "$inquiry_customers"
# Random bytes, which the database cannot compress: the list reads what a photo library would.
# The list sends the stored bytes as they are, so they need not be a decodable image.
sql -v actor="$actor" -v assets="$asset_count" -v words=$((asset_bytes / 4)) <<'SQL'
INSERT INTO print_image_assets (id, name, mime_type, image_data, pixel_width, pixel_height,
  created_by, created_at)
SELECT gen_random_uuid(), 'Bench asset ' || n, 'image/png',
  (SELECT decode(string_agg(lpad(to_hex((random() * 4294967295)::bigint), 8, '0'), ''), 'hex')
   FROM generate_series(1, :words) WHERE n > 0), 1000, 1000, :'actor', now()
FROM generate_series(1, :assets) n;
SQL
sql -c "VACUUM ANALYZE" >/dev/null
fill_s=$(awk -v a="$fill_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
read -r n_items n_prices n_inquiries n_assets asset_mib n_cases < <(sql -At -F ' ' -c "SELECT
  (SELECT count(*) FROM items), (SELECT count(*) FROM item_price_entries),
  (SELECT count(*) FROM inquiry_todos), (SELECT count(*) FROM print_image_assets),
  (SELECT sum(octet_length(image_data)) >> 20 FROM print_image_assets),
  (SELECT count(*) FROM quote_cases)")

# Each list once, checked, before the clock starts: the readers must read what a client would.
for list in "${lists[@]}" "$case_probe"; do
  status=$(curl -sS -o "$tmp/list.json" -w '%{http_code}' -H "$cookies" "$base$list")
  [ "$status" = 200 ] ||
    { echo "heavy_lists.sh: $list answered $status: $(head -c 300 "$tmp/list.json")" >&2; exit 1; }
  python3 -c 'import json, sys; print(sys.argv[2], len(json.load(open(sys.argv[1]))["data"]),
    __import__("os").path.getsize(sys.argv[1]))' "$tmp/list.json" "$list" >>"$tmp/sizes"
done
rm -f "$tmp/list.json"

# "--": a cookie may begin with "-", which would be taken for an option.
taskset -c "$client_cpus" python3 "$root/bench/heavy_lists.py" -- "$port" "$cookie" "$readers" \
  "$seconds" "$case_probe" "${lists[@]}" >"$tmp/out" &
pids+=($!)
wait "${pids[-1]}"

backends=$(db_pinned_count "$(awk '/^Cpus_allowed_list:/ { print $2 }' "/proc/$api_pid/status")")
read -r _ _ _ idle_n _ idle_failed _ idle_median _ idle_p95 _ idle_worst _ < <(grep '^phase none ' "$tmp/out")
read -r case_median case_p95 case_worst < <(grep '^phase none ' "$tmp/out" |
  awk '{ print $22, $24, $26 }')

echo "$placement; database: $backends processes, all on the server's cores"
echo "filled in ${fill_s}s: $n_items items, $n_prices prices, $n_inquiries inquiries," \
  "$n_assets print image assets ($asset_mib MiB), $n_cases quote cases"
awk '{ printf "  %s: %d rows, %.1f MiB an answer\n", $1, $2, $3 / 1048576 }' "$tmp/sizes"
echo "GET /api/v1/current-user one after another for ${seconds}s, signed in, beside $readers" \
  "readers of one list (none: the same server without readers, just before)"
echo
printf '  %-28s %7s %7s %11s %11s %7s %11s %7s %8s %8s\n' "beside $readers readers of" probes \
  failed median p95 ratio worst ratio lists "lists cut"
grep '^phase ' "$tmp/out" | awk -v ip="$idle_p95" -v iw="$idle_worst" -v aim="$p95_aim_ms" '
  { printf "  %-28s %7d %7d %8.2f ms %8.2f ms %6.1fx %8.2f ms %6.1fx %8d %8d\n", $2, $4, $6, $8,
      $10, $10 / ip, $12, $12 / iw, $14, $16
    if ($2 != "none") {
      worst_p95 = ($10 > worst_p95 ? $10 : worst_p95)
      failed += $6
    } }
  END {
    printf "\nhighest p95 beside readers %.2f ms, idle %.2f ms: aim <= %d ms: %s\n", worst_p95, ip,
      aim, (worst_p95 <= aim ? "met" : "missed")
    printf "failed requests beside readers: %d: aim none: %s\n", failed,
      (failed == 0 ? "met" : "missed") }'
echo
echo "GET $case_probe one after another beside them, on a connection of its own (none: alone)"
echo
printf '  %-28s %7s %7s %11s %7s %11s %7s %11s %7s\n' "beside $readers readers of" probes failed \
  median ratio p95 ratio worst ratio
grep '^phase ' "$tmp/out" | awk -v im="$case_median" -v ip="$case_p95" -v iw="$case_worst" \
  -v aim="$case_aim_ms" '
  { printf "  %-28s %7d %7d %8.2f ms %6.1fx %8.2f ms %6.1fx %8.2f ms %6.1fx\n", $2, $18, $20,
      $22, $22 / im, $24, $24 / ip, $26, $26 / iw
    if ($2 != "none" && $2 !~ /quote-cases/) {
      worst = ($26 > worst ? $26 : worst)
      failed += $20
    } }
  END {
    printf "\nworst case list beside readers of another list %.2f ms, alone p95 %.2f ms: aim <= %d" \
      " ms: %s\n", worst, ip, aim, (worst <= aim ? "met" : "missed")
    printf "failed case lists beside readers of another list: %d: aim none: %s\n", failed,
      (failed == 0 ? "met" : "missed") }'
