#!/usr/bin/env bash
# The idempotent-mutation overhead (bench/idempotency_bench.cc) against a PostgreSQL cluster of
# its own, migrated to the newest schema: the same small mutation with and without claim and
# completion, measured in the same run, printed with the ratio.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program (--benchmark_repetitions=5, say).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/pg.sh"
build=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}
migrate=$build/bin/varnestra-migrate
program=$build/bin/idempotency_bench
for bin in "$migrate" "$program"; do
  [ -x "$bin" ] || { echo "idempotency.sh: $bin not built" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/varnestra-bench-pg.XXXXXX)
chmod 755 "$tmp"
cleanup() { pg_stop "$tmp/data" immediate; rm -rf "$tmp"; }
trap cleanup EXIT
echo benchpw > "$tmp/pw"
pg_init "$tmp/data" "$tmp/pw"
port=$(free_port)
pg_start "$tmp/data" "$port" "$tmp/log"
pg_psql "$tmp/data" "$port" postgres -c "CREATE DATABASE varnestra"
export DATABASE_URL="postgresql://postgres:benchpw@127.0.0.1:$port/varnestra?sslmode=disable"
"$migrate" 2>/dev/null
"$program" "$@"
