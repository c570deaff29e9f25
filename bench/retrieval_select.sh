#!/usr/bin/env bash
# The retriever's Select (bench/retrieval_select_bench.cc) against a PostgreSQL cluster of its
# own, migrated to the newest schema, beside the bare SELECT of the same stored vectors, measured
# in the same run, with the ratio. Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench
# sets it); extra arguments go to the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/retrieval_select_bench
[ -x "$program" ] || { echo "retrieval_select.sh: $program not built" >&2; exit 1; }
db_bench_init retrieval_select.sh
"$program" "$@"
