#!/usr/bin/env bash
# The LINE answer figures (bench/line_answer_bench.cc) against a PostgreSQL cluster of its own with two
# migrated databases: "varnestra" for the runs and the claims over 100,000 finished rows, and
# "varnestra_empty", cloned before any row was added, for the claims over empty tables.
# The floor of a REVIEW_REQUIRED run holds the statements only the review path sends: the program
# logs one review run and one disabled run (the database logs every statement meanwhile), has
# bench/lib/floor.py write out what each sent, and replays the difference.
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
echo "load: $(cat /proc/loadavg)"
LINE_ANSWER_PG_LOG=$tmp/pg.log LINE_ANSWER_FLOOR_PY=$root/bench/lib/floor.py \
  LINE_ANSWER_WORK_DIR=$tmp "$program" "$@"
echo "load: $(cat /proc/loadavg)"
