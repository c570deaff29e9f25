#!/usr/bin/env bash
# Attachment uploads and downloads through the whole server. Ten uploads of a file just under
# 30 MiB are sent at once (curl -F, each with its own Idempotency-Key) to one quote version; the
# figure is the server's peak RSS growth over them (VmHWM, reset to the resident size just before
# through /proc/<pid>/clear_refs), which shows that no upload is held in memory. Then the stored
# file is downloaded whole, $runs times, beside nginx serving a copy of the same file from disk
# on the same loopback in the same run (alternating, so a change in the machine's load shifts
# both alike); the medians of their throughput are printed with the ratio.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
# VARNESTRA_BENCH_RUNS (default 7) sets the downloads of each server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
runs=${VARNESTRA_BENCH_RUNS:-7}
uploads=10
# The whole multipart body must stay within the upload cap of 31,457,280 bytes.
file_bytes=$((31457280 - 4096))
for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "attachments.sh: $tool missing" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
api_bench_init attachments.sh
sql() { pg_psql "$tmp/data" "$db_port" varnestra "$@"; }

port=$(free_port)
base=http://127.0.0.1:$port
start_ms "$port" >/dev/null
api_pid=$(cat "$tmp/api.pid")
pids+=("$api_pid")
api_sign_in attachments.sh "$base"
actor=$(sql -At -c "SELECT id FROM local_users ORDER BY created_at LIMIT 1")

# One saved quote version of a personal customer's case, owned by the signed-in administrator.
version=$(sql -At -v actor="$actor" <<'SQL' | tail -n 1
INSERT INTO quote_cases (id, customer_type, personal_customer_snapshot, latest_activity_at,
  created_at, created_by, updated_at, updated_by)
VALUES ('7d0f6c52-0c55-4a4e-9a64-0f3e8b0b2d11', 'PERSONAL', '{"name":"Bench"}', now(), now(),
  :'actor', now(), :'actor');
INSERT INTO calculation_results (id, calculation_version, result_document, net_total, tax_total,
  gross_total, created_at, created_by)
VALUES ('0b5e3f7a-4c1d-4e2a-8f6b-9d7c5a3e1f20', 'varnestra-v1',
  '{"totals":{"netTotal":100,"taxTotal":5,"grossTotal":105},"installments":[]}', 100, 5, 105, now(),
  :'actor');
INSERT INTO quote_versions (id, quote_case_id, version_no, calculation_result_id, customer_snapshot,
  header_snapshot, document, document_schema_version, calculation_version, net_total, tax_total,
  gross_total, quote_date, customer_type, customer_name, saved_at, saved_by, varnestra_format)
VALUES ('c3a1e7d2-5b4f-4a8e-9c6d-2e1f0a9b8c73', '7d0f6c52-0c55-4a4e-9a64-0f3e8b0b2d11', 1,
  '0b5e3f7a-4c1d-4e2a-8f6b-9d7c5a3e1f20', '{}', '{}',
  '{"totals":{"netTotal":100,"taxTotal":5,"grossTotal":105}}', 'varnestra-document-v1',
  'varnestra-v1', 100, 5, 105, '2027-01-01', 'PERSONAL', 'Bench', now(), :'actor', 'STANDARD')
RETURNING id;
SQL
)
head -c "$file_bytes" /dev/urandom >"$tmp/upload.bin"

vm_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$api_pid/status"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 }
  END { if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# The peak is reset first: signing in (the password hash) has raised it far above an upload's.
echo 5 >"/proc/$api_pid/clear_refs"
rss_before=$(vm_kib VmRSS)
started=$(date +%s.%N)
upload_pids=()
for i in $(seq "$uploads"); do
  curl -sS -o "$tmp/upload-$i.json" -w '%{http_code}\n' -H "$cookies" -H "X-CSRF-Token: $csrf" \
    -H "Idempotency-Key: bench-upload-$i" -F "file=@$tmp/upload.bin;type=application/octet-stream" \
    -F "displayName=Bench upload $i" "$base/api/v1/quote-versions/$version/attachments" \
    >"$tmp/upload-$i.status" &
  upload_pids+=($!)
done
for pid in "${upload_pids[@]}"; do wait "$pid"; done
upload_s=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
hwm_growth_kib=$(($(vm_kib VmHWM) - rss_before))
for i in $(seq "$uploads"); do
  [ "$(cat "$tmp/upload-$i.status")" = 201 ] || {
    echo "attachments.sh: upload $i answered $(cat "$tmp/upload-$i.status"): $(head -c 300 "$tmp/upload-$i.json")" >&2
    exit 1
  }
done
stored=$(sql -At -c "SELECT count(*) FROM attachment_versions WHERE size_bytes = $file_bytes")
[ "$stored" = "$uploads" ] || { echo "attachments.sh: $stored of $uploads versions stored" >&2; exit 1; }
read -r version_id storage_key < <(sql -At -F ' ' -c "SELECT id, storage_key FROM attachment_versions LIMIT 1")

# nginx serves a copy of the stored file, with sendfile as it comes.
nginx_port=$(free_port)
mkdir -p "$tmp/www" "$tmp/nginx"
cp "$VARNESTRA_ATTACHMENT_DIR/${storage_key:0:2}/${storage_key:2:2}/$storage_key" "$tmp/www/file.bin"
chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/www/file.bin"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $tmp/www; default_type application/octet-stream; }
  }
}
CONF
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" \
  2>"$tmp/nginx/stderr.log" &
pids+=($!)
for _ in $(seq 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/file.bin" 2>/dev/null && break
  sleep 0.05
done

ours_url="$base/api/v1/attachment-versions/$version_id/content"
nginx_url="http://127.0.0.1:$nginx_port/file.bin"
cmp -s <(curl -fsS -H "$cookies" "$ours_url") "$tmp/upload.bin" ||
  { echo "attachments.sh: the download differs from the upload" >&2; exit 1; }
cmp -s <(curl -fsS "$nginx_url") "$tmp/upload.bin" ||
  { echo "attachments.sh: nginx serves other bytes" >&2; exit 1; }

# download URL [HEADER]: the throughput in MiB/s of one whole download to /dev/null.
download() {
  local status speed
  read -r status speed < <(curl -sS -o /dev/null -w '%{http_code} %{speed_download}\n' \
    ${2:+-H "$2"} "$1")
  [ "$status" = 200 ] || { echo "attachments.sh: $1 answered $status" >&2; exit 1; }
  awk -v s="$speed" 'BEGIN { printf "%.1f", s / 1048576 }'
}
ours=() theirs=()
for _ in $(seq "$runs"); do
  ours+=("$(download "$ours_url" "$cookies")")
  theirs+=("$(download "$nginx_url")")
done
ours_mibs=$(median "${ours[@]}")
nginx_mibs=$(median "${theirs[@]}")
ratio=$(awk -v a="$ours_mibs" -v b="$nginx_mibs" 'BEGIN { printf "%.2f", a / b }')
growth_mib=$(awk -v k="$hwm_growth_kib" 'BEGIN { printf "%.1f", k / 1024 }')

verdict() {
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    ok = op == ">=" ? v >= l : v <= l; print ok ? "met" : "missed" }'
}
echo "uploads: $uploads at once of $file_bytes bytes each (multipart, curl -F), all 201, in ${upload_s}s"
echo "  peak RSS growth of varnestra-api: ${growth_mib} MiB (aim < 100 MiB: $(verdict "$growth_mib" "<=" 100))"
echo "download of the same $file_bytes bytes, median of $runs each, loopback, curl to /dev/null:"
printf '  %-34s %8s MiB/s\n' "varnestra-api (attachment content)" "$ours_mibs" \
  "nginx (static file, sendfile)" "$nginx_mibs"
echo "  ours/nginx: ${ratio}x (aim >= 0.5x: $(verdict "$ratio" ">=" 0.5))"
