#!/usr/bin/env bash
# An issues page of a 100,000-row budget import (bench/pwissues_bench.cc) against a PostgreSQL
# cluster of its own, migrated to the newest schema, beside the bare SELECT of the same page,
# printed with the ratio.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/pwissues_bench
[ -x "$program" ] || { echo "pwissues.sh: $program not built" >&2; exit 1; }
db_bench_init pwissues.sh
"$program" "$@"
