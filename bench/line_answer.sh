#!/usr/bin/env bash
# The LINE answer figures (bench/line_answer_bench.cc) against a PostgreSQL cluster of its own with two
# migrated databases: "varnestra" for the runs and the claims over 100,000 finished rows, and
# "varnestra_empty", cloned before any row was added, for the claims over empty tables.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/line_answer_bench
[ -x "$program" ] || { echo "line_answer.sh: $program not built" >&2; exit 1; }
# Every run commits several times; the wait for the WAL flush would be the disk's figure.
db_bench_init line_answer.sh "synchronous_commit = off"
pg_psql "$tmp/data" "$db_port" postgres -c "CREATE DATABASE varnestra_empty TEMPLATE varnestra"
export EMPTY_DATABASE_URL="${DATABASE_URL%/varnestra?*}/varnestra_empty?sslmode=disable"
"$program" "$@"
