#!/usr/bin/env bash
# The quote case list at size: 5,000 numbered cases of 100 enterprise customers, each with three
# saved versions of 50-line documents (five groups of ten lines, two installments), three
# follow-ups and two case events, filled by SQL. GET /api/v1/quote-cases?scope=all is fetched
# whole with curl, then the same with search=<an item code> that five cases hold deep in their
# newest version. Each is printed as its median and 95th percentile beside the same statements
# run bare through psql over TCP (every SELECT the server ran for one fetch, taken from the
# database's log with the server's parameters put in, so the two cannot drift apart), and with
# the server's peak RSS growth over the runs (VmHWM, reset just before them through
# /proc/<pid>/clear_refs) beside psql's own peak RSS for the bare runs.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
# VARNESTRA_BENCH_RUNS (default 20) sets the runs of each measurement.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
runs=${VARNESTRA_BENCH_RUNS:-20}
case_count=5000
# Held by line 7 of the third group of every 1,000th case's newest version.
rare_code=RARE-PIPE-7
api_bench_init caselist.sh
sql() { pg_psql "$tmp/data" "$db_port" varnestra "$@"; }

port=$(free_port)
base=http://127.0.0.1:$port
start_ms "$port" >/dev/null
api_pid=$(cat "$tmp/api.pid")
pids+=("$api_pid")
api_sign_in caselist.sh "$base"
actor=$(sql -At -c "SELECT id FROM local_users ORDER BY created_at LIMIT 1")

fill_started=$(date +%s.%N)
sql -v actor="$actor" -v cases="$case_count" -v rare="$rare_code" <<'SQL'
BEGIN;
INSERT INTO enterprise_customers (id, tax_id, legal_name, created_at, created_by, updated_at,
  updated_by)
SELECT gen_random_uuid(), lpad((20000000 + n)::text, 8, '0'), 'Construction client ' || n, now(),
  :'actor', now(), :'actor'
FROM generate_series(1, 100) n;
CREATE TEMP TABLE bench_cases AS
SELECT gen_random_uuid() AS id, n, (SELECT id FROM enterprise_customers
  WHERE tax_id = lpad((20000000 + 1 + n % 100)::text, 8, '0')) AS customer
FROM generate_series(1, :cases) n;
INSERT INTO quote_cases (id, quote_number, customer_type, enterprise_customer_id,
  latest_activity_at, created_at, created_by, updated_at, updated_by)
SELECT id, 'Q-BENCH-' || lpad(n::text, 5, '0'), 'ENTERPRISE', customer,
  now() - make_interval(mins => n), now() - interval '30 days', :'actor', now(), :'actor'
FROM bench_cases;
-- Three versions a case, each a document of five groups of ten lines with two installments.
CREATE TEMP TABLE bench_versions AS
SELECT gen_random_uuid() AS id, gen_random_uuid() AS result_id, c.id AS case_id, c.n, v.no,
  c.customer,
  jsonb_build_object(
    'documentSchemaVersion', 'varnestra-document-v1',
    'header', jsonb_build_object('quoteDate', '2027-01-01', 'projectName', 'Site ' || c.n),
    'nodes', (SELECT jsonb_agg(jsonb_build_object('nodeType', 'GROUP', 'id', gen_random_uuid(),
        'name', 'Section ' || g, 'children', (SELECT jsonb_agg(jsonb_build_object(
          'nodeType', 'LINE', 'id', gen_random_uuid(),
          'item', jsonb_build_object('itemId', NULL,
            'code', CASE WHEN g = 3 AND l = 7 AND v.no = 3 AND c.n % 1000 = 0 THEN :'rare'
                         ELSE 'ITM-' || lpad(((c.n * 50 + g * 10 + l) % 20000)::text, 5, '0') END,
            'name', 'Material ' || g || '.' || l),
          'unit', 'pcs', 'quantity', '2',
          'basePriceSnapshot', jsonb_build_object('priceSource', 'ONE_TIME',
            'originalUnitPrice', '100.0000', 'normalizedNetUnitPrice', '100.0000'))
          ORDER BY l) FROM generate_series(1, 10) l)) ORDER BY g)
      FROM generate_series(1, 5) g),
    'totals', jsonb_build_object('netTotal', 10000, 'taxTotal', 500, 'grossTotal', 10500),
    'installments', jsonb_build_array(
      jsonb_build_object('id', gen_random_uuid(), 'name', 'Deposit', 'description', 'On order',
        'grossAmount', 3150),
      jsonb_build_object('id', gen_random_uuid(), 'name', 'Balance', 'description',
        'On completion', 'grossAmount', 7350))) AS document
FROM bench_cases c, generate_series(1, 3) v (no);
INSERT INTO calculation_results (id, calculation_version, result_document, net_total, tax_total,
  gross_total, created_at, created_by)
SELECT result_id, 'varnestra-v1', jsonb_build_object('totals', document -> 'totals',
  'installments', document -> 'installments'), 10000, 500, 10500, now(), :'actor'
FROM bench_versions;
INSERT INTO quote_versions (id, quote_case_id, version_no, calculation_result_id,
  customer_snapshot, header_snapshot, document, document_schema_version, calculation_version,
  net_total, tax_total, gross_total, quote_date, customer_type, customer_name, enterprise_tax_id,
  address, project_name, saved_at, saved_by, varnestra_format)
SELECT v.id, v.case_id, v.no, v.result_id, jsonb_build_object('customerType', 'ENTERPRISE',
  'name', e.legal_name, 'taxId', e.tax_id), v.document -> 'header', v.document,
  'varnestra-document-v1', 'varnestra-v1', 10000, 500, 10500, '2027-01-01', 'ENTERPRISE',
  e.legal_name, e.tax_id, 'No. ' || v.n || ' Harbour Road', 'Site ' || v.n,
  now() - make_interval(days => 4 - v.no), :'actor', 'STANDARD'
FROM bench_versions v JOIN enterprise_customers e ON e.id = v.customer;
UPDATE quote_cases c SET latest_version_id = v.id FROM bench_versions v
WHERE v.case_id = c.id AND v.no = 3;
INSERT INTO quote_follow_ups (id, quote_case_id, note, next_follow_up_on, created_at, created_by)
SELECT gen_random_uuid(), c.id, 'Called the site office about revision ' || f, '2027-02-01'::date + f,
  now() - make_interval(hours => 10 - f), :'actor'
FROM bench_cases c, generate_series(1, 3) f;
INSERT INTO quote_case_events (id, quote_case_id, event_type, previous_value, new_value,
  reason_label_snapshot, detail, created_at, created_by)
SELECT gen_random_uuid(), c.id, e.type, e.previous, e.next, NULL, 'Customer asked again',
  now() - make_interval(hours => 20 - e.k), :'actor'
FROM bench_cases c, (VALUES (1, 'OUTCOME_CHANGED', '{"outcome":"IN_PROGRESS"}'::jsonb,
    '{"outcome":"LOST","winningVersionId":"","postWinStatus":""}'::jsonb),
  (2, 'REOPENED', '{"outcome":"LOST","winningVersionId":"","postWinStatus":""}'::jsonb,
    '{"outcome":"IN_PROGRESS"}'::jsonb)) e (k, type, previous, next);
COMMIT;
VACUUM ANALYZE;
SQL
fill_s=$(awk -v a="$fill_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
counts=$(sql -At -F ' ' -c "SELECT (SELECT count(*) FROM quote_cases), (SELECT count(*) FROM
  quote_versions), (SELECT count(*) FROM quote_follow_ups), (SELECT count(*) FROM
  quote_case_events)")

vm_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$api_pid/status"; }
# quantile Q VALUES…: the value at quantile Q (0.5, 0.95) by the nearest-rank rule.
quantile() {
  local q=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v q="$q" '{ a[NR] = $1 }
    END { r = int(q * NR + 0.999999); if (r < 1) r = 1; print a[r] }'
}

# check_list QUERY: one fetch of the list, checked whole; prints its cases and bytes.
check_list() {
  local status
  status=$(curl -sS -o "$tmp/list.json" -w '%{http_code}' -H "$cookies" "$base/api/v1/quote-cases?$1")
  [ "$status" = 200 ] ||
    { echo "caselist.sh: ?$1 answered $status: $(head -c 300 "$tmp/list.json")" >&2; exit 1; }
  python3 - "$tmp/list.json" <<'PY'
import json, os, sys
cases = json.load(open(sys.argv[1]))["data"]
# The first setup also installs the demonstration's own cases, which have parts of their own.
for c in (c for c in cases if c["quoteNumber"].startswith("Q-BENCH-")):
    parts = (len(c["versions"]), len(c["followUps"]), len(c["events"]))
    assert parts == (3, 3, 2), \
        f"case {c['quoteNumber']} came back with {parts} versions, follow-ups and events, not (3, 3, 2)"
print(len(cases), os.path.getsize(sys.argv[1]))
PY
}

# The server's own statements, as the database receives them: logged for one fetch of each.
sql -c "ALTER SYSTEM SET log_statement = 'all'" -c "SELECT pg_reload_conf()" >/dev/null
check_list "scope=all" >"$tmp/all.count"
echo "--- search" >>"$tmp/pg.log"
check_list "scope=all&search=$rare_code" >"$tmp/search.count"
sql -c "ALTER SYSTEM RESET log_statement" -c "SELECT pg_reload_conf()" >/dev/null
read -r all_cases all_bytes <"$tmp/all.count"
read -r search_cases search_bytes <"$tmp/search.count"

# bare_sql WHICH: the SELECTs of the fetch (WHICH 1: the whole list, 2: the search) in the order
# the server ran them, the cases' and then their parts' for each batch of cases, their parameters
# put in as the literals the log shows, one per line.
bare_sql() {
  python3 - "$tmp/pg.log" "$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
# The two fetches are the last two runs of the list's first statement.
lines = text.splitlines()
markers = ["FROM quote_cases c JOIN local_users u", "WHERE v.quote_case_id = ANY",
           "FROM payment_reminders WHERE", "FROM quote_follow_ups f", "FROM quote_case_events WHERE"]
starts = [i for i, l in enumerate(lines) if "LOG:  execute " in l and markers[0] in l]
start = starts[-2] if sys.argv[2] == "1" else starts[-1]
end = starts[-1] if sys.argv[2] == "1" else len(lines)
found = set()
for i in range(start, end):
    line = lines[i]
    at = line.find("LOG:  execute ")
    marker = next((m for m in markers if m in line), None)
    if at < 0 or marker is None:
        continue
    found.add(marker)
    query = line[line.index(": ", at + len("LOG:  execute ")) + 2:]
    pid = re.search(r"\[(\d+)\]", line).group(1)
    detail = next((l for l in lines[i + 1:] if f"[{pid}]" in l and "DETAIL:" in l), "")
    values = dict(re.findall(r"\$(\d+) = ('(?:[^']|'')*'|NULL)", detail))
    print(re.sub(r"\$(\d+)\b", lambda m: values[m.group(1)], query) + ";")
missing = [m for m in markers if m not in found]
if missing:
    sys.exit(f"no statement with {missing[0]!r} in the database log")
PY
}

# time_bare WHICH: sets bare_ms to the milliseconds of each of $runs runs of the fetch's SELECTs after
# one warm-up (rows received by psql, not printed), and bare_rss_kib to psql's peak RSS.
time_bare() {
  local queries statements
  queries=$(bare_sql "$1")
  statements=$(grep -c . <<<"$queries")
  {
    printf '%s\n' '\o /dev/null'
    echo "$queries"
    printf '%s\n' '\timing on'
    for _ in $(seq "$runs"); do echo "$queries"; done
  } >"$tmp/bare.sql"
  mapfile -t bare_ms < <(/usr/bin/time -f '%M' -o "$tmp/bare.rss" "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 \
    "$DATABASE_URL" -f "$tmp/bare.sql" |
    awk -v per="$statements" '$1 == "Time:" { s += $2; if (++n % per == 0) { print s; s = 0 } }')
  [ "${#bare_ms[@]}" = "$runs" ] || { echo "caselist.sh: bare SELECTs did not run" >&2; exit 1; }
  bare_rss_kib=$(tail -n 1 "$tmp/bare.rss")
}

# time_list QUERY: sets list_ms to the milliseconds of each of $runs whole fetches after one
# warm-up, and hwm_growth_kib to the server's peak RSS growth over them all. The peak is reset
# first: signing in (the password hash) has raised it far above what a list needs.
time_list() {
  local hwm_before status t i
  list_ms=()
  echo 5 >"/proc/$api_pid/clear_refs"
  hwm_before=$(vm_kib VmHWM)
  for i in $(seq 0 "$runs"); do
    read -r status t < <(curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' -H "$cookies" \
      "$base/api/v1/quote-cases?$1")
    [ "$status" = 200 ] || { echo "caselist.sh: ?$1 answered $status" >&2; exit 1; }
    [ "$i" = 0 ] || list_ms+=("$(awk -v t="$t" 'BEGIN { print t * 1000 }')")
  done
  hwm_growth_kib=$(($(vm_kib VmHWM) - hwm_before))
}

row() {
  awk -v what="$1" -v a="$2" -v b="$3" -v aim="$4" 'BEGIN {
    r = a / b
    printf "%-40s %9.1f ms  %9.1f ms  %6.2fx  (aim <= %.0fx: %s)\n", what, a, b, r, aim,
      (r <= aim ? "met" : "missed") }'
}

read -r n_cases n_versions n_follow_ups n_events <<<"$counts"
echo "case list: $n_cases cases, $n_versions versions of 50 lines, $n_follow_ups follow-ups," \
  "$n_events events (filled in ${fill_s}s); $runs runs after one warm-up each"
printf '%-40s %12s  %12s  %7s\n' measured answer "bare SQL" ratio
for which in 1 2; do
  if [ "$which" = 1 ]; then query="scope=all" label="all ($all_cases cases, $((all_bytes / 1048576)) MiB)"
  else query="scope=all&search=$rare_code" label="search=$rare_code ($search_cases cases)"; fi
  time_list "$query"
  time_bare "$which"
  row "p50 $label" "$(quantile 0.5 "${list_ms[@]}")" "$(quantile 0.5 "${bare_ms[@]}")" 3
  row "p95 $label" "$(quantile 0.95 "${list_ms[@]}")" "$(quantile 0.95 "${bare_ms[@]}")" 3
  awk -v s="$hwm_growth_kib" -v p="$bare_rss_kib" -v what="$label" 'BEGIN {
    printf "%-40s %9.1f MiB server peak RSS growth; psql peak RSS %.1f MiB\n",
      "RSS " what, s / 1024, p / 1024 }'
done
