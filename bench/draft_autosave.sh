#!/usr/bin/env bash
# The autosave of a 1,000-line draft (bench/draft_autosave_bench.cc) against a PostgreSQL cluster
# of its own, migrated to the newest schema: p50 and p95 of the PUT and of its store call beside
# Calculate alone, one round trip and the floor (the statements one autosave ran, from the
# database's log, sent again), all measured in the same run, with the PUT against the floor plus
# Calculate.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/draft_autosave_bench
[ -x "$program" ] || { echo "draft_autosave.sh: $program not built" >&2; exit 1; }
# Every autosave commits once; the wait for the WAL flush is the disk's noise, not the store's.
db_bench_init draft_autosave.sh "synchronous_commit = off"
VARNESTRA_BENCH_FLOOR=$root/bench/lib/floor.py VARNESTRA_BENCH_PG_LOG=$tmp/pg.log "$program" "$@"
