#!/usr/bin/env bash
# The item catalogue at size: 50,000 items with two prices each, placed in a three-level
# classification tree (10 × 10 × 10 nodes), filled by SQL. Each of the two lists (the quotable
# list GET /api/v1/items and the management list GET /api/v1/item-prices) is fetched whole with
# curl, beside the server's peak RSS growth over those runs (VmHWM, reset to the resident size
# just before them through /proc/<pid>/clear_refs) and the same SELECT run bare through psql over
# TCP. The
# SELECT is the one the server itself declared its cursor with, taken from the database's log
# with the server's parameters put in, so the two cannot drift apart. Then a bulk save of 5,000
# new items (one price and one classification each) in one POST /api/v1/items/bulk beside the
# same rows loaded by COPY, one per table, in one committed transaction. Last, the customer
# search over 20,000 customers with two aliases each, for a text that a few aliases hold, beside
# its SELECT run bare the same way.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
# VARNESTRA_BENCH_RUNS (default 5) sets the runs of each measurement; medians are printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
. "$root/bench/lib/catalogue_fill.sh"
runs=${VARNESTRA_BENCH_RUNS:-5}
item_count=50000
bulk_count=5000
customer_count=20000
# Held by the aliases of every 4,000th customer: five matches.
customer_search=harbourline
api_bench_init catalogue.sh
sql() { pg_psql "$tmp/data" "$db_port" varnestra "$@"; }

port=$(free_port)
base=http://127.0.0.1:$port
start_ms "$port" >/dev/null
api_pid=$(cat "$tmp/api.pid")
pids+=("$api_pid")
api_sign_in catalogue.sh "$base"
actor=$(sql -At -c "SELECT id FROM local_users ORDER BY created_at LIMIT 1")

fill_started=$(date +%s.%N)
catalogue_fill "$actor" "$item_count"
sql -v actor="$actor" -v customers="$customer_count" <<'SQL'
BEGIN;
INSERT INTO enterprise_customers (id, tax_id, legal_name, note, created_at, created_by, updated_at,
  updated_by)
SELECT gen_random_uuid(), lpad((10000000 + n)::text, 8, '0'), 'Customer company ' || n,
  'Account opened for the search benchmark', now(), :'actor', now(), :'actor'
FROM generate_series(1, :customers) n;
INSERT INTO enterprise_customer_aliases (id, enterprise_customer_id, alias, created_at, created_by,
  updated_at, updated_by)
SELECT gen_random_uuid(), c.id, a.alias, now(), :'actor', now(), :'actor'
FROM (SELECT id, tax_id::integer - 10000000 AS n FROM enterprise_customers
  WHERE legal_name LIKE 'Customer company %') c,
  LATERAL (VALUES ('Trading name ' || c.n),
    (CASE WHEN c.n % 4000 = 0 THEN 'Harbourline branch ' ELSE 'Branch office ' END || c.n)) a (alias);
COMMIT;
VACUUM ANALYZE;
SQL
fill_s=$(awk -v a="$fill_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
counts=$(sql -At -F ' ' -c "SELECT (SELECT count(*) FROM items), (SELECT count(*) FROM
  item_price_entries), (SELECT count(*) FROM classification_nodes), (SELECT count(*) FROM
  item_classifications), (SELECT count(*) FROM enterprise_customers), (SELECT count(*) FROM
  enterprise_customer_aliases)")

# check_list PATH: one fetch of PATH, checked whole; prints its rows and bytes.
check_list() {
  local status
  status=$(curl -sS -o "$tmp/list.json" -w '%{http_code}' -H "$cookies" "$base$1")
  [ "$status" = 200 ] ||
    { echo "catalogue.sh: $1 answered $status: $(head -c 300 "$tmp/list.json")" >&2; exit 1; }
  python3 - "$tmp/list.json" <<'PY'
import json, os, sys
print(len(json.load(open(sys.argv[1]))["data"]), os.path.getsize(sys.argv[1]))
PY
}

# The server's own statements, as the database receives them: logged for one fetch of each list.
sql -c "ALTER SYSTEM SET log_statement = 'all'" -c "SELECT pg_reload_conf()" >/dev/null
check_list /api/v1/items >"$tmp/quotable.count"
check_list /api/v1/item-prices >"$tmp/management.count"
check_list "/api/v1/enterprise-customers?search=$customer_search" >"$tmp/customers.count"
read -r quotable_rows quotable_bytes <"$tmp/quotable.count"
read -r management_rows management_bytes <"$tmp/management.count"
read -r customer_rows _ <"$tmp/customers.count"
sql -c "ALTER SYSTEM RESET log_statement" -c "SELECT pg_reload_conf()" >/dev/null

api_time_list catalogue.sh /api/v1/items
quotable_ms=$list_ms quotable_hwm=$hwm_growth_kib
quotable_bare_ms=$(api_time_bare catalogue.sh quotable \
  "JOIN item_price_entries p ON p.item_id = i.id AND p.is_active")
api_time_list catalogue.sh /api/v1/item-prices
management_ms=$list_ms management_hwm=$hwm_growth_kib
management_bare_ms=$(api_time_bare catalogue.sh management latest_analysis)
api_time_list catalogue.sh "/api/v1/enterprise-customers?search=$customer_search"
customer_ms=$list_ms
customer_bare_ms=$(api_time_bare catalogue.sh customers "FROM enterprise_customer_aliases al")

# ---- bulk save beside COPY ----
tree=$(sql -At -c "SELECT id FROM classification_trees WHERE code = 'BENCH'")
sql -At -c "SELECT n.id FROM classification_nodes n JOIN classification_nodes p ON p.id = n.parent_id
  WHERE p.parent_id IS NOT NULL AND n.classification_tree_id = '$tree' ORDER BY n.code" >"$tmp/leaves.txt"

# bulk_files RUN: the request body of bulk run RUN ($tmp/bulk.json) and the same rows, under other
# codes and ids, as COPY text for items, item_price_entries and item_classifications, with the
# script that loads them ($tmp/copy.sql).
bulk_files() {
  python3 - "$1" "$bulk_count" "$tmp" "$actor" "$tree" <<'PY'
import datetime, json, os, sys, uuid
run, count, tmp, actor, tree = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
leaves = open(os.path.join(tmp, "leaves.txt")).read().split()
now = datetime.datetime.now(datetime.timezone.utc).isoformat()

def row(n):
    return {"name": f"Bulk item {run}-{n}", "description": f"Saved in bulk run {run}, row {n}",
            "kind": "MATERIAL_AND_LABOR", "unit": "pcs", "price": f"{n % 9973}.{n % 10000:04d}",
            "node": leaves[n % len(leaves)]}

rows = [row(n) for n in range(count)]
creates = [{"code": f"BLK-{run}-{n:05d}", "name": r["name"], "description": r["description"],
            "itemKind": r["kind"], "canQuote": True, "classificationNodeId": r["node"],
            "initialPrices": [{"Unit": r["unit"], "OriginalTaxBasis": "TAX_EXCLUSIVE",
                               "OriginalPrice": r["price"]}]}
           for n, r in enumerate(rows)]
json.dump({"creates": creates}, open(os.path.join(tmp, "bulk.json"), "w"))

files = {name: open(os.path.join(tmp, f"copy-{name}.txt"), "w")
         for name in ("items", "prices", "placements")}
for n, r in enumerate(rows):
    item = uuid.uuid4()
    files["items"].write("\t".join([str(item), f"CPY-{run}-{n:05d}", r["name"], r["description"],
                                    r["kind"], "t", "f", "f", "t", now, actor, now, actor]) + "\n")
    files["prices"].write("\t".join([str(uuid.uuid4()), str(item), r["unit"], r["unit"], "FIXED",
                                     "TAX_EXCLUSIVE", r["price"], r["price"], now, "t", now, actor,
                                     now, actor]) + "\n")
    files["placements"].write("\t".join([str(uuid.uuid4()), str(item), tree, r["node"], now,
                                         actor]) + "\n")
for f in files.values():
    f.close()
with open(os.path.join(tmp, "copy.sql"), "w") as f:
    f.write(f"""\\timing on
BEGIN;
COPY items (id, code, name, description, item_kind, can_quote, can_use_as_bom_material,
  is_floating_price, is_active, created_at, created_by, updated_at, updated_by)
  FROM '{tmp}/copy-items.txt';
COPY item_price_entries (id, item_id, unit, normalized_unit, pricing_kind, original_tax_basis,
  original_price, normalized_net_price, price_updated_at, is_active, created_at, created_by,
  updated_at, updated_by) FROM '{tmp}/copy-prices.txt';
COPY item_classifications (id, item_id, classification_tree_id, classification_node_id,
  created_at, created_by) FROM '{tmp}/copy-placements.txt';
COMMIT;
""")
PY
}

bulk_times=() copy_times=()
for run in $(seq 0 "$runs"); do
  bulk_files "$run"
  read -r status t < <(curl -sS -o "$tmp/bulk.out" -w '%{http_code} %{time_total}\n' -X POST \
    -H "$cookies" -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' \
    --data-binary @"$tmp/bulk.json" "$base/api/v1/items/bulk")
  if [ "$status" != 200 ] || ! grep -q "\"saved\":$bulk_count" "$tmp/bulk.out"; then
    echo "catalogue.sh: bulk save answered $status: $(head -c 300 "$tmp/bulk.out")" >&2
    exit 1
  fi
  copy_ms=$(api_bare_psql -f "$tmp/copy.sql" | awk '$1 == "Time:" { s += $2 } END { print s }')
  # The first run of each warms up.
  [ "$run" = 0 ] && continue
  bulk_times+=("$(awk -v t="$t" 'BEGIN { print t * 1000 }')")
  copy_times+=("$copy_ms")
done
bulk_ms=$(api_median "${bulk_times[@]}")
copy_ms=$(api_median "${copy_times[@]}")
bulk_bytes=$(stat -c %s "$tmp/bulk.json")

read -r n_items n_prices n_nodes n_placed n_customers n_aliases <<<"$counts"
echo "catalogue: $n_items items, $n_prices prices, $n_nodes classification nodes in 3 levels," \
  "$n_placed placements; $n_customers customers, $n_aliases aliases (filled in ${fill_s}s);" \
  "medians of $runs runs after one warm-up"
printf '%-44s %13s  %-30s %13s  %7s\n' measured answer floor time ratio
api_ratio_row "GET /api/v1/items ($quotable_rows rows)" "$quotable_ms" "$quotable_bare_ms" \
  "same SELECT bare through psql" 2
api_ratio_row "GET /api/v1/item-prices ($management_rows rows)" "$management_ms" \
  "$management_bare_ms" \
  "same SELECT bare through psql" 2
api_ratio_row "customer search \"$customer_search\" ($customer_rows rows)" "$customer_ms" \
  "$customer_bare_ms" "same SELECT bare through psql" 2
api_ratio_row "POST /api/v1/items/bulk ($bulk_count new items)" "$bulk_ms" "$copy_ms" \
  "same rows by COPY, 3 tables" 2
echo "(bare parameters: quotable list $(cat "$tmp/quotable.params"); management list" \
  "$(cat "$tmp/management.params"); customer search $(cat "$tmp/customers.params"))"
echo
awk -v q="$quotable_hwm" -v m="$management_hwm" -v qb="$quotable_bytes" -v mb="$management_bytes" \
  -v bb="$bulk_bytes" 'BEGIN {
  printf "%-44s %10.1f MiB  (body %.1f MiB; aim < 64 MiB: %s)\n", "peak RSS growth, GET /api/v1/items",
    q / 1024, qb / 1048576, (q < 65536 ? "met" : "missed")
  printf "%-44s %10.1f MiB  (body %.1f MiB; aim < 64 MiB: %s)\n",
    "peak RSS growth, GET /api/v1/item-prices", m / 1024, mb / 1048576, (m < 65536 ? "met" : "missed")
  printf "(bulk request body %.1f MiB; each item one price and one classification)\n", bb / 1048576 }'
