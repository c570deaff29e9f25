#!/usr/bin/env bash
# The product listener's accept-to-ready latency (bench/product_listener_bench.cc) against a
# PostgreSQL cluster of its own, beside the bare helper launches in the same run. The program makes
# a network namespace for its LAN side, so it needs root. Needs the release build in
# $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/product_listener_bench
[ -x "$program" ] || { echo "product_listener.sh: $program not built" >&2; exit 1; }
db_bench_init product_listener.sh "synchronous_commit = off"
VARNESTRA_TEST_DATABASE_URL="$DATABASE_URL" "$program" "$@"
