#!/usr/bin/env bash
# The start of an inquiry decomposition (bench/inquiry_start_bench.cc) against a PostgreSQL
# cluster of its own, filled with 20,000 quotable items and 5,000 saved versions of 100 lines,
# beside the bare SELECTs it rests on through psql, measured in the same run, with the ratios.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/inquiry_start_bench
[ -x "$program" ] || { echo "inquiry_start.sh: $program not built" >&2; exit 1; }
# The job's writes commit once per start: the wait for the WAL flush is the disk's noise.
db_bench_init inquiry_start.sh "synchronous_commit = off"
"$program" "$@"
