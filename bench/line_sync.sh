#!/usr/bin/env bash
# The LINE sync figures (bench/line_sync_bench.cc) against a PostgreSQL cluster of its own with two
# migrated databases: "varnestra" for the import and the claim over 100,000 finished results, and
# "varnestra_empty", cloned before any row was added, for the claim over an empty table.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/line_sync_bench
[ -x "$program" ] || { echo "line_sync.sh: $program not built" >&2; exit 1; }
# Both sides of the import commit; the COPY side once, the import once an RFQ. The wait for the
# WAL flush would be the disk's figure, not the import's.
db_bench_init line_sync.sh "synchronous_commit = off"
pg_psql "$tmp/data" "$db_port" postgres -c "CREATE DATABASE varnestra_empty TEMPLATE varnestra"
export EMPTY_DATABASE_URL="${DATABASE_URL%/varnestra?*}/varnestra_empty?sslmode=disable"
"$program" "$@"
