#!/usr/bin/env bash
# The save of a 5,000-line draft (bench/save_bench.cc) against a PostgreSQL cluster of its own,
# migrated to the newest schema, beside Calculate alone on the same document, printed with the
# ratio.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program (--benchmark_repetitions=5, say).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/save_bench
[ -x "$program" ] || { echo "save.sh: $program not built" >&2; exit 1; }
# One commit per save: the wait for the WAL flush is the disk's noise, not the save's work.
db_bench_init save.sh "synchronous_commit = off"
"$program" "$@"
