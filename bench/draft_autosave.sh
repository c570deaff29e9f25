#!/usr/bin/env bash
# The autosave of a 1,000-line draft (bench/draft_autosave_bench.cc) against a PostgreSQL cluster
# of its own, migrated to the newest schema: p50 and p95 of the PUT's store call beside Calculate
# alone and one round trip, measured in the same run; then the floor: the statements one autosave
# ran, taken from the database's log and replayed with the same parameters through libpq over TCP
# (bench/lib/floor.py; the sum of their round trips per run), and the PUT's p95 against that floor
# plus Calculate's.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program. VARNESTRA_BENCH_RUNS (default 50) sets the floor's runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/draft_autosave_bench
[ -x "$program" ] || { echo "draft_autosave.sh: $program not built" >&2; exit 1; }
runs=${VARNESTRA_BENCH_RUNS:-50}
# Every autosave commits once; the wait for the WAL flush is the disk's noise, not the store's.
db_bench_init draft_autosave.sh "synchronous_commit = off"
VARNESTRA_BENCH_FIGURES=$tmp/figures "$program" "$@"
. "$tmp/figures"
# The replay commits the logged autosave again each run: the same document and revision.
read -r floor_p50 floor_p95 floor_n < <(python3 "$root/bench/lib/floor.py" "$tmp/pg.log" "$runs")
echo "floor: the $floor_n statements of one autosave replayed through libpq, $runs runs:" \
  "p50 $floor_p50 ms, p95 $floor_p95 ms"
awk -v put="$put_p95" -v f="$floor_p95" -v c="$calc_p95" 'BEGIN {
  b = f + c; r = put / b
  printf "PUT p95 / (statements p95 + Calculate p95)  %9.3f ms / %9.3f ms = %6.2fx  (aim <= 1.5x: %s)\n",
    put, b, r, (r <= 1.5 ? "met" : "missed") }'
awk -v put="$put_p50" -v f="$floor_p50" -v c="$calc_p50" 'BEGIN {
  b = f + c; r = put / b
  printf "PUT p50 / (statements p50 + Calculate p50)  %9.3f ms / %9.3f ms = %6.2fx\n", put, b, r }'
