#!/usr/bin/env bash
# The execution-billing case store (bench/execution_case_bench.cc) against a PostgreSQL cluster
# of its own, migrated to the newest schema: a command, the view and the list of 200 cases, each
# beside the bare statements on the same documents, measured in the same run, with the ratios.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/execution_case_bench
[ -x "$program" ] || { echo "execution_case.sh: $program not built" >&2; exit 1; }
# Both sides of every pair commit once per iteration; waiting for the WAL flush would only add the
# disk's noise to both.
db_bench_init execution_case.sh "synchronous_commit = off"
"$program" "$@"
