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
. "$root/bench/lib/caselist_fill.sh"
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

caselist_fill "$case_count" "$rare_code" "$actor"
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
