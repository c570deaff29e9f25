#!/usr/bin/env bash
# varnestra-backup on a database of about 1 GB of rows (VARNESTRA_BENCH_BACKUP_ROWS rows of about
# 1 KB, default 1,000,000) and 10,000 attachment files of 4 KiB: create beside pg_dump -Fc plus
# cp -a of the attachment directory; restore beside pg_restore plus cp -a plus the work a restore
# owes on top (the backup's files and the restored files hashed with sha256sum, the restored
# tables fingerprinted); and the fingerprint of the large table beside the bare sorted SELECT
# through psql, with the client's peak RSS. The create floor leaves out the dump's hash, the
# attachments' hashes and the fingerprint, which creation owes as well: they are measured and
# printed beside it. Each pair runs in the same run on the same cluster, in alternating order;
# the medians of three runs and their ratios.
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
# Every client runs on the same two cores (VARNESTRA_BENCH_CPUS), so that a loaded machine takes
# its share from both sides alike; the server is the cluster's, shared by both.
pin=(taskset -c "${VARNESTRA_BENCH_CPUS:-0,1}")
# The re-hash that a restore owes (every file of the backup before it is used, every restored
# file against its row) and a creation owes for its dump, as sha256sum does it.
hash_tree() { find "$1" -type f -print0 | "${pin[@]}" xargs -0 sha256sum >/dev/null; }
ms_of() { local t0; t0=$(now_ms); "$@" >/dev/null; echo $(($(now_ms) - t0)); }
export VARNESTRA_ATTACHMENT_DIR=$tmp/data-dir/attachments VARNESTRA_HEALTH_URL=http://127.0.0.1:1/
create=() dump_cp=() create_extra=() restore=() restore_cp=() restore_extra=()
run_create() {
  "${pin[@]}" "$tool" create "$tmp/backups$1" >/dev/null 2>"$tmp/create.err" || {
    cat "$tmp/create.err" >&2; exit 1; }
}
run_dump_cp() {
  PGPASSWORD=benchpw "${pin[@]}" "$PG_BIN/pg_dump" -Fc -h 127.0.0.1 -p "$db_port" -U postgres \
    -d varnestra -f "$tmp/peer$1.dump"
  "${pin[@]}" cp -a "$tmp/data-dir/attachments" "$tmp/peer-attachments$1"
}
run_restore() {
  DATABASE_URL="postgresql://postgres:benchpw@127.0.0.1:$db_port/r$1?sslmode=disable" \
    VARNESTRA_ATTACHMENT_DIR=$tmp/restored$1/attachments "${pin[@]}" "$tool" restore \
    "$backup_dir" 2>/dev/null
}
run_restore_cp() {
  PGPASSWORD=benchpw "${pin[@]}" "$PG_BIN/pg_restore" --exit-on-error --no-owner --no-privileges \
    -h 127.0.0.1 -p "$db_port" -U postgres -d "p$1" "$tmp/peer$1.dump"
  "${pin[@]}" cp -a "$tmp/peer-attachments$1" "$tmp/peer-restored$1"
}
fingerprint_ms() {
  DATABASE_URL="postgresql://postgres:benchpw@127.0.0.1:$db_port/$1?sslmode=disable" \
    "${pin[@]}" "$probe" --business | sed -n 1p
}
for i in 1 2 3; do
  # Which side goes first alternates, so that neither always meets the other's leftovers.
  if [ $((i % 2)) -eq 1 ]; then
    c=$(ms_of run_create "$i"); p=$(ms_of run_dump_cp "$i")
  else
    p=$(ms_of run_dump_cp "$i"); c=$(ms_of run_create "$i")
  fi
  create+=("$c") dump_cp+=("$p")
  # What creation owes beyond the dump and the copy: the dump read once more to hash it, each
  # attachment hashed as it is copied, and the fingerprint of the snapshot's tables.
  h=$(ms_of sha256sum "$tmp/peer$i.dump")
  a=$(ms_of hash_tree "$tmp/peer-attachments$i")
  f=$(fingerprint_ms varnestra)
  create_extra+=($((h + a + f)))
  backup_dir=$(ls -d "$tmp/backups$i"/varnestra-backup-*)

  sql -q -c "CREATE DATABASE r$i" -c "CREATE DATABASE p$i"
  if [ $((i % 2)) -eq 1 ]; then
    r=$(ms_of run_restore "$i"); p=$(ms_of run_restore_cp "$i")
  else
    p=$(ms_of run_restore_cp "$i"); r=$(ms_of run_restore "$i")
  fi
  restore+=("$r") restore_cp+=("$p")
  # What restore owes beyond pg_restore and the copy: every file of the backup hashed before it
  # is used, every restored file hashed against its row, and the fingerprint of the restored
  # tables.
  b=$(ms_of hash_tree "$backup_dir")
  t=$(ms_of hash_tree "$tmp/peer-restored$i")
  f=$(fingerprint_ms "p$i")
  restore_extra+=($((b + t + f)))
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

# row NAME OURS FLOOR FLOOR-NAME AIM: AIM "-" for a ratio shown for information only.
row() { awk -v n="$1" -v a="$2" -v b="$3" -v p="$4" -v aim="$5" 'BEGIN {
  judged = aim == "-" ? "for information" : "aim <= " aim
  printf "%-44s %8d ms   %-34s %8d ms   ratio %5.2fx (%s)\n", n, a, p, b, a / b, judged }'; }
sum() { echo $(($1 + $2)); }
echo "$rows rows of about 1 KB, $files attachment files of 4 KiB; medians of 3; clients on cpus ${VARNESTRA_BENCH_CPUS:-0,1}"
echo "load: $(cat /proc/loadavg)"
mc=$(median3 "${create[@]}") md=$(median3 "${dump_cp[@]}") mx=$(median3 "${create_extra[@]}")
row "varnestra-backup create" "$mc" "$md" "pg_dump -Fc + cp -a" 1.3
printf '%-44s %8d ms   (left out of that floor, required: dump hash, attachment hashes, fingerprint)\n' \
  "  work the create floor leaves out" "$mx"
row "  create / floor with that work" "$mc" "$(sum "$md" "$mx")" "pg_dump + cp -a + hashes + fp" "-"
mr=$(median3 "${restore[@]}") mp=$(median3 "${restore_cp[@]}") my=$(median3 "${restore_extra[@]}")
printf '%-44s %8d ms + %d ms (backup and restored files re-hashed, restored tables fingerprinted)\n' \
  "restore floor: pg_restore + cp -a" "$mp" "$my"
row "varnestra-backup restore" "$mr" "$(sum "$mp" "$my")" "pg_restore + cp -a + hashes + fp" 1.3
row "  restore / pg_restore + cp -a alone" "$mr" "$mp" "pg_restore + cp -a" "-"
row "fingerprint of bench_rows" "$(median3 "${fp[@]}")" "$(median3 "${peer_fp[@]}")" "psql sorted SELECT" 1.5
printf '%-44s %8d KiB (aim < 65536)\n' "fingerprint client peak RSS" "$(median3 "${rss[@]}")"
