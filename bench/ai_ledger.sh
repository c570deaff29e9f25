#!/usr/bin/env bash
# One ledgered structured completion (bench/ai_ledger_bench.cc) against a PostgreSQL cluster of
# its own and the loopback fake provider, beside a bare POST of the same bytes, with the ratio.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/ai_ledger_bench
[ -x "$program" ] || { echo "ai_ledger.sh: $program not built" >&2; exit 1; }
# Two commits per call: the wait for the WAL flush is the disk's noise, not the ledger's work.
db_bench_init ai_ledger.sh "synchronous_commit = off"
"$program" "$@"
