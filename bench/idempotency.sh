#!/usr/bin/env bash
# The idempotent-mutation overhead (bench/idempotency_bench.cc) against a PostgreSQL cluster of
# its own, migrated to the newest schema: the same small mutation with and without claim and
# completion, measured in the same run, printed with the ratio.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program (--benchmark_repetitions=5, say).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/idempotency_bench
[ -x "$program" ] || { echo "idempotency.sh: $program not built" >&2; exit 1; }
# Both sides commit once per request, so the wait for the WAL flush is the same on both and only
# adds the disk's noise: commits here do not wait for it.
db_bench_init idempotency.sh "synchronous_commit = off"
"$program" "$@"
