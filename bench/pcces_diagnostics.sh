#!/usr/bin/env bash
# eTender diagnostics at their full limits (bench/pcces_diagnostics_bench.cc) against a PostgreSQL
# cluster of its own, migrated to the newest schema: POST /api/v1/pcces-diagnostics and the GET of
# its job through the handler, beside Analyze alone, each the median of interleaved runs; then the
# floors: the statements of one POST and of one GET, taken from the database's log and replayed
# with the same parameters through libpq over TCP (bench/lib/floor.py), the uploads in binary as
# the store sends them, each POST with a fresh job id. The POST is judged against twice Analyze
# plus its INSERT, the GET against twice its SELECT.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program. VARNESTRA_BENCH_RUNS (default 5) sets the floors' runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/pcces_diagnostics_bench
[ -x "$program" ] || { echo "pcces_diagnostics.sh: $program not built" >&2; exit 1; }
runs=${VARNESTRA_BENCH_RUNS:-5}
# One commit per upload: the wait for the WAL flush is the disk's noise, not the store's work.
db_bench_init pcces_diagnostics.sh "synchronous_commit = off"
VARNESTRA_BENCH_FIGURES=$tmp/figures "$program" "$@"
. "$tmp/figures"
read -r insert_p50 _ insert_n < <(python3 "$root/bench/lib/floor.py" "$tmp/pg.log" "$runs" \
  --marker post --fresh-ids --keep "$actor" --binary-bytea)
read -r select_p50 _ select_n < <(python3 "$root/bench/lib/floor.py" "$tmp/pg.log" "$runs" \
  --marker get)
echo "floors, $runs runs each through libpq: the POST's $insert_n statement(s) p50 $insert_p50 ms," \
  "the GET's $select_n statement(s) p50 $select_p50 ms"
awk -v p="$post_ms" -v a="$analyze_ms" -v i="$insert_p50" -v g="$get_ms" -v s="$select_p50" 'BEGIN {
  b = 2 * a + i; r = p / b
  printf "POST / (2 x Analyze + its INSERT)  %10.1f ms / %10.1f ms = %6.2fx  (aim <= 1x: %s)\n",
    p, b, r, (r <= 1 ? "met" : "missed")
  b = 2 * s; r = g / b
  printf "GET / (2 x its SELECT)             %10.1f ms / %10.1f ms = %6.2fx  (aim <= 1x: %s)\n",
    g, b, r, (r <= 1 ? "met" : "missed")
  printf "(Analyze alone %.1f ms; POST %.2fx Analyze + INSERT, GET %.2fx its SELECT)\n",
    a, p / (a + i), g / s }'
