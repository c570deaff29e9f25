#!/usr/bin/env bash
# The save of a 5,000-line draft (bench/save_bench.cc) against a PostgreSQL cluster of its own,
# migrated to the newest schema, beside Calculate alone on the same document, printed with the
# ratio; then the floor: the statements one save ran, taken from the database's log and replayed
# with the same parameters through libpq over TCP (bench/lib/floor.py; the sum of their round
# trips per run), each run on a fresh copy of the draft with fresh ids for the rows it writes, and
# the save against that floor plus Calculate.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program (--benchmark_repetitions=5, say). VARNESTRA_BENCH_RUNS (default 9) sets
# the floor's runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/save_bench
[ -x "$program" ] || { echo "save.sh: $program not built" >&2; exit 1; }
runs=${VARNESTRA_BENCH_RUNS:-9}
# One commit per save: the wait for the WAL flush is the disk's noise, not the save's work.
db_bench_init save.sh "synchronous_commit = off"
sql() { pg_psql "$tmp/data" "$db_port" varnestra "$@"; }
VARNESTRA_BENCH_FIGURES=$tmp/figures "$program" "$@"
. "$tmp/figures"
read -r saved_case quote_number < <(sql -At -F ' ' -c "SELECT c.id, c.quote_number
  FROM quote_versions v JOIN quote_cases c ON c.id = v.quote_case_id
  JOIN idempotency_records r ON r.resource_id = v.id WHERE r.idempotency_key = '$draft'")
# Each run saves a new case's copy of the draft left unsaved, which was written just before the
# logged save, so that the logged times still come after its own.
setup="INSERT INTO quote_cases (id, customer_type, personal_customer_snapshot, latest_activity_at,
  created_at, created_by, updated_at, updated_by)
  SELECT '$saved_case', c.customer_type, c.personal_customer_snapshot, c.latest_activity_at,
  c.created_at, c.created_by, c.updated_at, c.updated_by
  FROM quote_drafts d JOIN quote_cases c ON c.id = d.quote_case_id WHERE d.id = '$model';
INSERT INTO quote_drafts (id, quote_case_id, document, document_schema_version,
  calculation_version, revision, locked_by, locked_at, created_at, created_by, updated_at,
  updated_by)
  SELECT '$draft', '$saved_case', document, document_schema_version, calculation_version,
  revision, locked_by, locked_at, created_at, created_by, updated_at, updated_by
  FROM quote_drafts WHERE id = '$model';"
read -r floor_p50 floor_p95 floor_n < <(python3 "$root/bench/lib/floor.py" "$tmp/pg.log" "$runs" \
  --fresh-ids --keep "$actor" --fresh-text "$quote_number" --setup "$setup")
echo "floor: the $floor_n statements of one save replayed through libpq, $runs runs:" \
  "p50 $floor_p50 ms, p95 $floor_p95 ms"
awk -v s="$save_ms" -v f="$floor_p50" -v c="$calc_ms" 'BEGIN {
  b = f + c; r = s / b
  printf "save / (statements p50 + Calculate)  %9.3f ms / %9.3f ms = %6.2fx  (aim <= 1.5x: %s)\n",
    s, b, r, (r <= 1.5 ? "met" : "missed") }'
