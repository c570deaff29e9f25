#!/usr/bin/env bash
# The local field link (bench/field_link_bench.cc) against a PostgreSQL cluster of its own: a
# 500-record batch posted over the link beside the same batch as IMPORT_REPORTS on the loopback
# API, in the same run, with the ratio. The program moves into a network namespace of its own, so
# it reaches the database over the cluster's Unix socket; it needs root. Needs the release build
# in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/field_link_bench
[ -x "$program" ] || { echo "field_link.sh: $program not built" >&2; exit 1; }
db_bench_init field_link.sh "synchronous_commit = off"
DATABASE_URL="postgresql://postgres@/varnestra?host=$tmp/data&port=$db_port&sslmode=disable" "$program" "$@"
