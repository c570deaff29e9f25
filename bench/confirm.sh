#!/usr/bin/env bash
# The confirmation of a budget import (bench/confirm_bench.cc) against a PostgreSQL cluster of its
# own, migrated to the newest schema: 10,000, 80,000 and 100,000 detail rows, each beside the bare
# COPY of its node mappings in the same run, printed with the ratio.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/confirm_bench
[ -x "$program" ] || { echo "confirm.sh: $program not built" >&2; exit 1; }
# Both sides commit or roll back once per run, so the WAL flush would only add the disk's noise.
db_bench_init confirm.sh "synchronous_commit = off"
"$program" "$@"
