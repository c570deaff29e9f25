#!/usr/bin/env bash
# A member's GET of a cheap business route through the public-origin router (bench/public_bench.cc)
# beside the loopback pipeline's for the same route, against a PostgreSQL cluster of its own,
# migrated to the newest schema, printed with the ratio.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/public_bench
[ -x "$program" ] || { echo "public.sh: $program not built" >&2; exit 1; }
db_bench_init public.sh
"$program" "$@"
