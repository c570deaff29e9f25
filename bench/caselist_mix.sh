#!/usr/bin/env bash
# Load run: ten years of one company's quotes, 50,000 cases with three versions each (the fill of
# bench/caselist.sh at ten times its size) spread over 50 owners, the administrator one of them,
# and 50 members signed in as the administrator, each a closed loop on a keep-alive connection of
# its own for 30 s on a mix of requests (bench/caselist_mix.py): 40 % GET /api/v1/current-user,
# 25 % the list of their own cases (about 1,000), 10 % a search of all cases for an item code that
# 50 cases hold deep in their newest version, 2 % the whole list of all cases (about 164 MiB) and
# 23 % a new follow-up on one of their cases. The server and its PostgreSQL (postmaster, and so
# every backend) share two cores, the members have cores of their own when there are enough.
# Prints, each beside its aim: the failed requests (any answer not 2xx, or a connection cut
# before the end) with a breakdown by kind; the current-user GET's 95th percentile under the mix
# beside the same on the idle server just before it; the requests still unfinished at the end,
# which are cut then and are not counted as failed; the server's memory idle before the mix, its
# peak during it (VmHWM) and 10 s after it.
# The fill takes four to five minutes (222 s and 257 s in two runs on an 8-core machine busy with
# other builds), the rest about a minute.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
# VARNESTRA_BENCH_SECONDS (default 30) sets the length of the mix, VARNESTRA_BENCH_CASES (default
# 50000) the cases filled.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
. "$root/bench/lib/caselist_fill.sh"
seconds=${VARNESTRA_BENCH_SECONDS:-30}
case_count=${VARNESTRA_BENCH_CASES:-50000}
owners=50
clients=50
seed=20270101
rare_code=RARE-PIPE-7
p95_aim_ms=100
after_aim_mib=64
api_bench_init caselist_mix.sh
sql() { pg_psql "$tmp/data" "$db_port" varnestra "$@"; }
api_serve_beside_database caselist_mix.sh 4 "members"

admin=$(sql -At -c "SELECT id FROM local_users WHERE is_system_administrator")
mapfile -t members < <(sql -At -c "INSERT INTO local_users (id, external_subject, display_name,
  local_role, is_active, created_at, updated_at)
  SELECT gen_random_uuid(), 'bench:member-' || k, 'Member ' || k, 'MEMBER', true, now(), now()
  FROM generate_series(1, $((owners - 1))) k RETURNING id" | grep .)
caselist_fill "$case_count" "$rare_code" "$admin" "${members[@]}"
sql -At -c "SELECT id FROM quote_cases
  WHERE created_by = '$admin' AND quote_number LIKE 'Q-BENCH-%'" >"$tmp/cases"
read -r n_cases n_versions n_mine n_rare < <(sql -At -F ' ' -c "SELECT
  (SELECT count(*) FROM quote_cases WHERE deleted_at IS NULL),
  (SELECT count(*) FROM quote_versions),
  (SELECT count(*) FROM quote_cases WHERE deleted_at IS NULL AND created_by = '$admin'),
  (SELECT count(*) FROM quote_versions WHERE document::text LIKE '%$rare_code%')")

# The members' own list once, checked, before the clock starts.
status=$(curl -sS -o "$tmp/mine.json" -w '%{http_code}' -H "$cookies" \
  "$base/api/v1/quote-cases?scope=mine")
[ "$status" = 200 ] || { echo "caselist_mix.sh: scope=mine answered $status" >&2; exit 1; }
listed_mine=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["data"]))' \
  "$tmp/mine.json")
[ "$listed_mine" = "$n_mine" ] ||
  { echo "caselist_mix.sh: scope=mine listed $listed_mine cases of the $n_mine owned" >&2; exit 1; }

# "--": a CSRF token may begin with "-", which would be taken for an option.
taskset -c "$client_cpus" python3 "$root/bench/caselist_mix.py" -- "$port" "$api_pid" "$clients" \
  "$seed" "$seconds" "$cookie" "$csrf" "$rare_code" "$tmp/cases" "$tmp/records" >"$tmp/out" &
pids+=($!)
wait "${pids[-1]}"

# Every backend the server opened during the mix is still in the pool; one off the server's
# cores would mean the run measured something else.
backends=$(db_pinned_count "$(awk '/^Cpus_allowed_list:/ { print $2 }' "/proc/$api_pid/status")")

read -r _ _ _ idle_n _ idle_median _ idle_p95 < <(grep '^idle ' "$tmp/out")
read -r _ _ _ _ procs _ _ _ total _ failed _ unfinished _ bytes < <(grep '^mix ' "$tmp/out")
read -r _ _ idle_rss _ peak_rss _ sampled_rss _ after_rss < <(grep '^rss_kib ' "$tmp/out")
cu_p95=$(awk '$1 == "kind" && $2 == "current-user" { print $16 }' "$tmp/out")

echo "$placement; database: $backends processes, all on the server's cores"
echo "cases: $n_cases ($n_versions versions; $n_mine the administrator's, $listed_mine listed as" \
  "theirs; $rare_code in $n_rare newest versions), $owners owners, filled in ${fill_s}s"
echo "mix: $clients members for ${seconds}s on keep-alive connections ($procs client processes)," \
  "seed $seed, $((bytes >> 20)) MiB read; median and p95 over the finished requests, failed" \
  "ones included"
echo
printf '  %-14s %5s %8s %8s %10s %11s %11s %12s\n' kind share requests failed unfinished \
  median p95 "answer"
awk '$1 == "kind" {
  printf "  %-14s %4d%% %8d %8d %10d %8s ms %8s ms %8s KiB\n", $2, $4, $6, $10, $12, $14, $16,
    $18 }' "$tmp/out"
awk '$1 == "reason" { printf "    failed %-14s %-40s %6d\n", $2, $3, $4 }' "$tmp/out"
echo
awk -v f="$failed" -v t="$total" -v u="$unfinished" 'BEGIN {
  printf "failed requests %d of %d started (%.1f%%; %d finished, %d unfinished): aim none: %s\n",
    f, t, (t > 0 ? 100 * f / t : 0), t - u, u, (f == 0 && t > 0 ? "met" : "missed") }'
awk -v p="$cu_p95" -v i="$idle_p95" -v aim="$p95_aim_ms" 'BEGIN {
  printf "current-user p95 under the mix %.1f ms, idle server %.2f ms: %.1fx: aim <= %d ms: %s\n",
    p, i, p / i, aim, (p <= aim ? "met" : "missed") }'
echo "unfinished at the end: $unfinished (cut when the ${seconds}s were up; not failed)"
awk -v i="$idle_rss" -v p="$peak_rss" -v s="$sampled_rss" -v a="$after_rss" \
  -v aim="$after_aim_mib" 'BEGIN {
  printf "RSS idle before the mix %.1f MiB; peak during it (VmHWM) %.1f MiB, %.2fx idle", i / 1024,
    p / 1024, p / i
  printf " (highest sampled every 20 ms: %.1f MiB)\n", s / 1024
  printf "RSS 10 s after the mix %.1f MiB, %+.1f MiB against idle, %.2fx: aim within %d MiB: %s\n",
    a / 1024, (a - i) / 1024, a / i, aim, ((a - i) / 1024 <= aim ? "met" : "missed") }'
