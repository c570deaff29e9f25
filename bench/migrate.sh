#!/usr/bin/env bash
# Migration of an empty database, end to end (program start to exit), beside psql applying one
# file that holds the same SQL (every Up section, in version order), in the same run and on
# the same cluster. Prints the median of five runs of each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/pg.sh"
build=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}
migrate=$build/bin/varnestra-migrate
[ -x "$migrate" ] || { echo "migrate.sh: $migrate not built" >&2; exit 1; }

tmp=$(mktemp -d /tmp/varnestra-bench-pg.XXXXXX)
chmod 755 "$tmp"
cleanup() { pg_stop "$tmp/data" immediate; rm -rf "$tmp"; }
trap cleanup EXIT
echo benchpw > "$tmp/pw"
pg_init "$tmp/data" "$tmp/pw"
port=$(free_port)
pg_start "$tmp/data" "$port" "$tmp/log"

for f in "$root"/db/migrations/*.sql "$root"/platform/schema/platformdb/migrations/*.sql; do
  sed '/^-- +goose Down$/,$d' "$f"
done > "$tmp/all.sql"
chmod 644 "$tmp/all.sql"

now_ms() { date +%s%3N; }
median() { sort -n | sed -n 3p; }
ours=() theirs=()
for i in 1 2 3 4 5; do
  pg_psql "$tmp/data" "$port" postgres -c "CREATE DATABASE m$i" -c "CREATE DATABASE p$i"
  t0=$(now_ms)
  DATABASE_URL="postgresql://postgres:benchpw@127.0.0.1:$port/m$i?sslmode=disable" "$migrate" 2>/dev/null
  t1=$(now_ms)
  PGOPTIONS="-c client_min_messages=warning" PGPASSWORD=benchpw "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres \
    -d "p$i" -f "$tmp/all.sql" >/dev/null
  t2=$(now_ms)
  ours+=($((t1 - t0)))
  theirs+=($((t2 - t1)))
done
a=$(printf '%s\n' "${ours[@]}" | median)
b=$(printf '%s\n' "${theirs[@]}" | median)
printf '%-34s %8s\n' "empty database to newest schema" "median"
printf '%-34s %6d ms\n' "varnestra-migrate" "$a" "psql -f (same SQL, one file)" "$b"
awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "ratio                              %6.2fx\n", a / b }'
