#!/usr/bin/env bash
# varnestra-backup on a database of about 1 GB of rows (VARNESTRA_BENCH_BACKUP_ROWS rows of about
# 1 KB, default 1,000,000) and 10,000 attachment files of 4 KiB: create beside pg_dump -Fc plus
# cp -a of the attachment directory, restore beside pg_restore plus cp -a, and the fingerprint of
# the large table beside the bare sorted SELECT through psql, with the client's peak RSS. Each
# pair runs in the same run on the same cluster; the medians of three runs and their ratios.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
build=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}
tool=$build/bin/varnestra-backup
probe=$build/bin/backup_fingerprint_probe
for p in "$tool" "$probe"; do [ -x "$p" ] || { echo "backup.sh: $p not built" >&2; exit 1; }; done
rows=${VARNESTRA_BENCH_BACKUP_ROWS:-1000000}
files=${VARNESTRA_BENCH_BACKUP_FILES:-10000}

db_bench_init backup.sh "synchronous_commit = off"
sql() { pg_psql "$tmp/data" "$db_port" varnestra "$@"; }
psql_url() { PGPASSWORD=benchpw "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$db_port" -U postgres "$@"; }

sql -q <<SQL
CREATE TABLE bench_rows (id bigint PRIMARY KEY, payload text NOT NULL);
INSERT INTO bench_rows SELECT g, repeat(md5(g::text), 30) FROM generate_series(1, $rows) g;
INSERT INTO local_users (id, external_subject, display_name, local_role, created_at, updated_at)
VALUES ('00000000-0000-4000-8000-000000000001', 'bench', 'Bench', 'ADMIN', now(), now());
INSERT INTO attachments (id, display_name, created_at, created_by)
SELECT ('10000000-0000-4000-8000-' || lpad(g::text, 12, '0'))::uuid, 'f', now(),
  '00000000-0000-4000-8000-000000000001' FROM generate_series(1, $files) g;
SQL
mkdir -p "$tmp/data-dir/attachments"
python3 - "$tmp/data-dir/attachments" "$files" >"$tmp/versions.csv" <<'PY'
import hashlib, os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(1, n + 1):
    key = hashlib.sha256(str(i).encode()).hexdigest()
    body = (key * 64).encode()
    folder = os.path.join(root, key[0:2], key[2:4])
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, key), "wb") as f:
        f.write(body)
    aid = "10000000-0000-4000-8000-%012d" % i
    print(f"{aid},{aid},1,{key},f.bin,application/octet-stream,{len(body)},"
          f"{hashlib.sha256(body).hexdigest()},2026-01-01T00:00:00Z,00000000-0000-4000-8000-000000000001")
PY
sql -q -c "\\copy attachment_versions (id, attachment_id, version_no, storage_key, original_filename, mime_type, size_bytes, sha256, created_at, created_by) FROM '$tmp/versions.csv' WITH (FORMAT csv)"
sql -q -c "VACUUM ANALYZE"

now_ms() { date +%s%3N; }
median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
export VARNESTRA_ATTACHMENT_DIR=$tmp/data-dir/attachments VARNESTRA_HEALTH_URL=http://127.0.0.1:1/
create=() peer_create=() restore=() peer_restore=()
for i in 1 2 3; do
  t0=$(now_ms)
  line=$("$tool" create "$tmp/backups$i" 2>&1) || { echo "$line" >&2; exit 1; }
  t1=$(now_ms)
  PGPASSWORD=benchpw "$PG_BIN/pg_dump" -Fc -h 127.0.0.1 -p "$db_port" -U postgres -d varnestra -f "$tmp/peer$i.dump"
  cp -a "$tmp/data-dir/attachments" "$tmp/peer-attachments$i"
  t2=$(now_ms)
  create+=($((t1 - t0))) peer_create+=($((t2 - t1)))
  backup_dir=$(ls -d "$tmp/backups$i"/varnestra-backup-*)

  sql -q -c "CREATE DATABASE r$i" -c "CREATE DATABASE p$i"
  t0=$(now_ms)
  DATABASE_URL="postgresql://postgres:benchpw@127.0.0.1:$db_port/r$i?sslmode=disable" \
    VARNESTRA_ATTACHMENT_DIR=$tmp/restored$i/attachments "$tool" restore "$backup_dir" 2>/dev/null
  t1=$(now_ms)
  PGPASSWORD=benchpw "$PG_BIN/pg_restore" --exit-on-error --no-owner --no-privileges -h 127.0.0.1 \
    -p "$db_port" -U postgres -d "p$i" "$tmp/peer$i.dump"
  cp -a "$tmp/peer-attachments$i" "$tmp/peer-restored$i"
  t2=$(now_ms)
  restore+=($((t1 - t0))) peer_restore+=($((t2 - t1)))
  rm -rf "$tmp/backups$i" "$tmp/peer$i.dump" "$tmp/peer-attachments$i" "$tmp/restored$i" "$tmp/peer-restored$i"
  sql -q -c "DROP DATABASE r$i" -c "DROP DATABASE p$i"
done

fp=() peer_fp=() rss=()
for i in 1 2 3; do
  out=$("$probe" bench_rows)
  fp+=($(sed -n 1p <<<"$out")) rss+=($(sed -n 3p <<<"$out" | tr -dc 0-9))
  t0=$(now_ms)
  # ORDER BY 1 COLLATE "C" is refused (a position is not an expression), so the sort key is named.
  psql_url -d varnestra -c "SELECT v FROM (SELECT to_jsonb(t)::text AS v FROM bench_rows t) s ORDER BY v COLLATE \"C\"" >/dev/null
  t1=$(now_ms)
  peer_fp+=($((t1 - t0)))
done

row() { awk -v n="$1" -v a="$2" -v b="$3" -v p="$4" -v aim="$5" 'BEGIN {
  printf "%-44s %8d ms   %-28s %8d ms   ratio %5.2fx (aim <= %s)\n", n, a, p, b, a / b, aim }'; }
echo "$rows rows of about 1 KB, $files attachment files of 4 KiB; medians of 3"
row "varnestra-backup create" "$(median3 "${create[@]}")" "$(median3 "${peer_create[@]}")" "pg_dump -Fc + cp -a" 1.3
row "varnestra-backup restore" "$(median3 "${restore[@]}")" "$(median3 "${peer_restore[@]}")" "pg_restore + cp -a" 1.3
row "fingerprint of bench_rows" "$(median3 "${fp[@]}")" "$(median3 "${peer_fp[@]}")" "psql sorted SELECT" 1.5
printf '%-44s %8d KiB (aim < 65536)\n' "fingerprint client peak RSS" "$(median3 "${rss[@]}")"
