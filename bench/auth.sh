#!/usr/bin/env bash
# The cost of the checks in front of every /api/v1 route: the signed-in local administrator's
# GET /api/v1/agent-pairings (session check, terms gate, system-maintenance gate, then a handler
# that lists the pairings) under wrk beside GET /health (no database) in the same run, 64
# connections each; then the database round trips one such request makes, counted with
# pg_stat_statements over a fixed number of requests and split by the stage that makes them.
# The split takes the gates' share from a path under /api/v1 that no route serves: it passes
# every gate and then answers 404 without touching the database. The signed-in user's own
# GET /api/v1/current-user is counted the same way: its handler answers from the row the
# maintenance gate read, so the whole request is three statements.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
# VARNESTRA_BENCH_SECONDS (default 10) sets the length of each wrk run, VARNESTRA_BENCH_COUNT
# (default 500) the requests counted per path, VARNESTRA_BENCH_CLIENT_CPUS (default: not pinned)
# the CPUs wrk runs on; run the script under taskset to keep the server and the database off them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
command -v curl >/dev/null || { echo "auth.sh: curl missing" >&2; exit 1; }
seconds=${VARNESTRA_BENCH_SECONDS:-10}
count=${VARNESTRA_BENCH_COUNT:-500}
client_cpus=${VARNESTRA_BENCH_CLIENT_CPUS:-}
api_bench_init auth.sh "shared_preload_libraries = 'pg_stat_statements'" \
  "pg_stat_statements.max = 1000"
sql() { pg_psql "$tmp/data" "$db_port" varnestra "$@"; }
sql -c "CREATE EXTENSION pg_stat_statements"

port=$(free_port)
start_ms "$port" >/dev/null
pids+=("$(cat "$tmp/api.pid")")
base=http://127.0.0.1:$port

api_sign_in auth.sh "$base"

route=/api/v1/agent-pairings
unserved=/api/v1/bench-no-such-route

# count_statements PATH WANT OUT: PATH $count times over one keep-alive connection, each answer
# checked against the status WANT; the statements the database ran meanwhile go to OUT as
# "calls<TAB>query" lines.
count_statements() {
  local path=$1 want=$2 out=$3 got
  sql -c "SELECT pg_stat_statements_reset()" >/dev/null
  for _ in $(seq "$count"); do
    printf 'url = "%s%s"\noutput = "/dev/null"\n' "$base" "$path"
  done >"$tmp/curl.cfg"
  got=$(curl -sS -H "$cookies" -w '%{http_code}\n' -K "$tmp/curl.cfg" | sort | uniq -c | awk '{$1=$1; print}')
  [ "$got" = "$count $want" ] || { echo "auth.sh: $path answered: $got" >&2; exit 1; }
  sql -At -F $'\t' -c "SELECT s.calls, regexp_replace(s.query, '\s+', ' ', 'g')
    FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid
    WHERE d.datname = 'varnestra' AND s.query NOT LIKE '%pg_stat_statements%'" >"$out"
}
count_statements /health 204 "$tmp/idle.tsv"
count_statements "$route" 200 "$tmp/route.tsv"
count_statements "$unserved" 404 "$tmp/gates.tsv"
count_statements /api/v1/current-user 200 "$tmp/current.tsv"

declare -A rps p99
measure() {
  wrk_measure "$1" "$client_cpus" -t2 -c64 -d"${seconds}s" --latency "${@:2}"
  rps[$1]=$wrk_rps
  p99[$1]=$wrk_p99
}
# Back to back, so that the machine's other load shifts both alike.
measure health "$base/health"
measure route -H "$cookies" "$base$route"

echo "wrk -t2 -c64 -d${seconds}s --latency, keep-alive, loopback; wrk on CPUs ${client_cpus:-any}," \
  "server and database on CPUs $(taskset -pc $$ | awk '{print $NF}')"
printf '%-40s %12s %10s\n' route requests/s p99
printf '%-40s %12s %10s\n' "GET /health (no database)" "${rps[health]}" "${p99[health]}" \
  "GET $route (signed in)" "${rps[route]}" "${p99[route]}"
awk -v a="${rps[route]}" -v b="${rps[health]}" 'BEGIN {
  r = a / b
  printf "signed-in route / health: %.2fx requests/s (aim >= 0.40: %s)\n", r, (r >= 0.40 ? "met" : "missed") }'
echo

python3 - "$count" "$tmp/idle.tsv" "$tmp/route.tsv" "$tmp/gates.tsv" "$route" \
  "$tmp/current.tsv" <<'PY'
import sys

count = int(sys.argv[1])
route = sys.argv[5]

def load(path):
    calls = {}
    for line in open(path):
        n, _, query = line.rstrip("\n").partition("\t")
        if query:
            calls[query] = calls.get(query, 0) + int(n)
    return calls

idle, routed, gated, current = (load(p) for p in sys.argv[2:5] + sys.argv[6:7])

# The session check and the terms gate are told apart by their text; the rest of what a request
# that only passes the gates runs is the maintenance gate's, and what the route runs beyond that
# is its handler's. Statements that ran while only /health was asked for are the server's own.
def stage(query, in_gates):
    if "FROM local_admin_credentials c JOIN local_users u" in query:
        return "session check"
    # pg_stat_statements shows constants as parameters too ("SELECT $4").
    if query.startswith("SELECT NOT EXISTS (SELECT") and "FROM local_admin_terms_acceptances" in query:
        return "terms gate"
    return "maintenance gate" if in_gates else "handler"

rows = []
for query in sorted(set(routed) | set(gated)):
    own = idle.get(query, 0)
    g = max(gated.get(query, 0) - own, 0) / count
    r = max(routed.get(query, 0) - own, 0) / count
    if g > 0:
        rows.append((stage(query, True), g, query))
    if r - g > 0:
        rows.append((stage(query, False), r - g, query))
order = ["session check", "terms gate", "maintenance gate", "handler"]
rows.sort(key=lambda row: (order.index(row[0]), -row[1], row[2]))

print(f"database round trips per request of GET {route} ({count} requests counted;"
      f" gates from {count} requests to an unserved /api/v1 path)")
print(f"{'stage':<18} {'per request':>11}  statement")
for name, n, query in rows:
    text = query if len(query) <= 150 else query[:147] + "..."
    print(f"{name:<18} {n:>11.2f}  {text}")
totals = {name: sum(n for s, n, _ in rows if s == name) for name in order}
print()
for name in order:
    print(f"{name:<18} {totals[name]:>11.2f}")
gates = totals["session check"] + totals["terms gate"] + totals["maintenance gate"]
print(f"{'gates together':<18} {gates:>11.2f}  (aim <= 3: {'met' if gates <= 3.005 else 'missed'})")
print(f"{'whole request':<18} {gates + totals['handler']:>11.2f}")

# GET /api/v1/current-user: the gates as above, the handler whatever it adds beyond them.
spent = {}
for query in set(current) | set(gated):
    own = idle.get(query, 0)
    g = max(gated.get(query, 0) - own, 0) / count
    r = max(current.get(query, 0) - own, 0) / count
    for name, n in ((stage(query, True), g), (stage(query, False), r - g)):
        if n > 0:
            spent[name] = spent.get(name, 0) + n
print()
print(f"database round trips per request of GET /api/v1/current-user ({count} requests counted)")
for name in order:
    print(f"{name:<18} {spent.get(name, 0):>11.2f}")
whole = sum(spent.values())
print(f"{'whole request':<18} {whole:>11.2f}  (aim <= 3: {'met' if whole <= 3.005 else 'missed'})")
other = sum(idle.values())
if other:
    print(f"(the server ran {other} statements of its own while /health was asked {count} times;"
          " they are left out above)")
PY
