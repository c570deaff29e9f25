#!/usr/bin/env bash
# The server's memory while members wait for the whole case list, which runs one at a time on
# two cores: 3,000 cases (the fill of bench/caselist.sh; an answer of about 11 MB), and three
# phases of GET /api/v1/quote-cases?scope=all (bench/caselist_memory.py), each from a quiet
# server with its own peak RSS (VmHWM, reset at its start): one member fetching the list whole
# again and again, 20 members doing the same at once, and 50 members at once that each close the
# connection after the first 64 KiB of the answer and ask again. The server and its PostgreSQL
# share two cores, the members have cores of their own when there are enough.
# Prints, each beside its aim: each phase's peak RSS growth beside the one member's, and the
# ratio; the server's RSS 10 s after the last phase beside its RSS idle before the first.
# Takes about two minutes.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
# VARNESTRA_BENCH_SECONDS (default 20) sets the length of each phase.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
. "$root/bench/lib/caselist_fill.sh"
seconds=${VARNESTRA_BENCH_SECONDS:-20}
case_count=3000
many=20
abandon=50
ratio_aim=1.5
after_aim_mib=64
api_bench_init caselist_memory.sh
sql() { pg_psql "$tmp/data" "$db_port" varnestra "$@"; }
api_raise_descriptors caselist_memory.sh $((abandon * 4 + 256))
api_serve_beside_database caselist_memory.sh 4 "members"

admin=$(sql -At -c "SELECT id FROM local_users WHERE is_system_administrator")
caselist_fill "$case_count" RARE-PIPE-7 "$admin"
n_cases=$(sql -At -c "SELECT count(*) FROM quote_cases WHERE deleted_at IS NULL")

taskset -c "$client_cpus" python3 "$root/bench/caselist_memory.py" "$port" "$api_pid" "$cookie" \
  "$seconds" "$many" "$abandon" >"$tmp/out" &
pids+=($!)
wait "${pids[-1]}"
backends=$(db_pinned_count "$(awk '/^Cpus_allowed_list:/ { print $2 }' "/proc/$api_pid/status")")

echo "$placement; database: $backends processes, all on the server's cores"
echo "cases: $n_cases, filled in ${fill_s}s; each phase ${seconds}s from a quiet server," \
  "GET /api/v1/quote-cases?scope=all"
read -r _ _ _ _ _ one_base _ one_hwm _ < <(grep '^phase one ' "$tmp/out")
one_growth=$((one_hwm - one_base))
printf '  %-36s %8s %9s %9s %9s %10s %10s\n' phase "RSS at" "peak" growth fetches failed "MiB read"
awk '$1 == "phase" {
  printf "  %-36s %8.1f %9.1f %9.1f %9d %10d %10d\n",
    $2 " (" $4 " member" ($4 == 1 ? "" : "s") ")", $6 / 1024, $8 / 1024, ($8 - $6) / 1024,
    $12, $14, $16 / 1048576 }' "$tmp/out"
echo "  (MiB; peak is VmHWM over the phase, sampled VmRSS every 20 ms at most:" \
  "$(awk '$1 == "phase" { printf "%s%.1f", (n++ ? ", " : ""), $10 / 1024 }' "$tmp/out"))"
echo
for which in many abandon; do
  read -r _ _ _ count _ base _ hwm _ < <(grep "^phase $which " "$tmp/out")
  case $which in
    many) what="peak growth, $count members reading" ;;
    abandon) what="peak growth, $count members closing at 64 KiB" ;;
  esac
  awk -v what="$what" -v g="$((hwm - base))" -v one="$one_growth" -v aim="$ratio_aim" 'BEGIN {
    r = g / (one > 0 ? one : 1)
    printf "%-46s %7.1f MiB  1 member %7.1f MiB  %5.2fx  (aim <= %gx: %s)\n", what, g / 1024,
      one / 1024, r, aim, (r <= aim ? "met" : "missed") }'
done
read -r _ idle _ after < <(grep '^idle_kib ' "$tmp/out")
awk -v i="$idle" -v a="$after" -v aim="$after_aim_mib" 'BEGIN {
  printf "RSS 10 s after the last phase %.1f MiB, idle before the first %.1f MiB, %+.1f MiB:", a / 1024,
    i / 1024, (a - i) / 1024
  printf " aim within %d MiB: %s\n", aim, ((a - i) / 1024 <= aim ? "met" : "missed") }'
