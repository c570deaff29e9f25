#!/usr/bin/env bash
# The demonstration data's setup, preview and reset (bench/demo_data_bench.cc) against a
# PostgreSQL cluster of its own, migrated to the newest schema, each beside its floor in the same
# run and printed with the ratio.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/demo_data_bench
[ -x "$program" ] || { echo "demo_data.sh: $program not built" >&2; exit 1; }
db_bench_init demo_data.sh
"$program" "$@"
