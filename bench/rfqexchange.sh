#!/usr/bin/env bash
# The RFQ import and reply export (bench/rfqexchange_bench.cc) against a PostgreSQL cluster of
# its own, migrated to the newest schema, each beside its neighbour measured in the same run.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/rfqexchange_bench
[ -x "$program" ] || { echo "rfqexchange.sh: $program not built" >&2; exit 1; }
# One commit per import or export: the wait for the WAL flush is the disk's noise.
db_bench_init rfqexchange.sh "synchronous_commit = off"
"$program" "$@"
