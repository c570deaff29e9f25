#!/usr/bin/env bash
# The print image asset list at size: 50 PNG assets of about 2 MiB each (random pixels, which do
# not compress), uploaded through PUT /api/v1/print-image-assets/{assetId}. The list
# GET /api/v1/print-image-assets, every image in Base64, is fetched whole with curl beside the
# same SELECT run bare through psql over TCP; the SELECT is the one the server declared its cursor
# with, taken from the database's log, so the two cannot drift apart. Memory: the server's peak
# RSS growth over the list runs (VmHWM, reset to the resident size just before them through
# /proc/<pid>/clear_refs) beside the peak RSS of psql running the bare SELECT once. The server
# writes each row's Base64 as the row arrives, so it should hold a few images, never the list.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
# VARNESTRA_BENCH_RUNS (default 5) sets the runs of each measurement; medians are printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
runs=${VARNESTRA_BENCH_RUNS:-5}
asset_count=50
asset_bytes=$((2 << 20))
api_bench_init printassets.sh
sql() { pg_psql "$tmp/data" "$db_port" varnestra "$@"; }

port=$(free_port)
base=http://127.0.0.1:$port
start_ms "$port" >/dev/null
api_pid=$(cat "$tmp/api.pid")
pids+=("$api_pid")
api_sign_in printassets.sh "$base"

fill_started=$(date +%s.%N)
python3 - "$tmp/assets" "$asset_count" "$asset_bytes" <<'PY'
import os, random, struct, sys, zlib
out, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(out, exist_ok=True)

def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

side = int((size / 3) ** 0.5)  # 8-bit RGB: three bytes a pixel, each row behind a filter byte
for n in range(count):
    rnd = random.Random(n)
    raw = b"".join(b"\0" + rnd.randbytes(side * 3) for _ in range(side))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))
    with open(os.path.join(out, f"{n:02d}.png"), "wb") as f:
        f.write(png)
PY
for file in "$tmp"/assets/*.png; do
  id=$(cat /proc/sys/kernel/random/uuid)
  status=$(curl -sS -o "$tmp/upload.out" -w '%{http_code}' -X PUT -H "$cookies" \
    -H "X-CSRF-Token: $csrf" -F "name=Asset $(basename "$file" .png)" \
    -F "file=@$file;type=image/png" "$base/api/v1/print-image-assets/$id")
  [ "$status" = 200 ] ||
    { echo "printassets.sh: upload answered $status: $(head -c 300 "$tmp/upload.out")" >&2; exit 1; }
done
sql -c "VACUUM ANALYZE print_image_assets" >/dev/null
fill_s=$(awk -v a="$fill_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
read -r n_assets stored_bytes < <(sql -At -F ' ' -c \
  "SELECT count(*), sum(octet_length(image_data)) FROM print_image_assets")

# The server's own statement, as the database receives it, logged for one checked fetch.
sql -c "ALTER SYSTEM SET log_statement = 'all'" -c "SELECT pg_reload_conf()" >/dev/null
status=$(curl -sS -o "$tmp/list.json" -w '%{http_code}' -H "$cookies" "$base/api/v1/print-image-assets")
[ "$status" = 200 ] || { echo "printassets.sh: the list answered $status" >&2; exit 1; }
sql -c "ALTER SYSTEM RESET log_statement" -c "SELECT pg_reload_conf()" >/dev/null
python3 - "$tmp/list.json" "$tmp/assets" <<'PY'
import base64, json, os, sys
data = json.load(open(sys.argv[1]))["data"]
files = sorted(os.listdir(sys.argv[2]))
assert len(data) == len(files), (len(data), len(files))
for asset, name in zip(data, files):
    assert base64.b64decode(asset["data"]) == open(os.path.join(sys.argv[2], name), "rb").read(), name
PY
list_bytes=$(stat -c %s "$tmp/list.json")
rm -f "$tmp/list.json"

api_time_list printassets.sh /api/v1/print-image-assets

bare_ms=$(api_time_bare printassets.sh assets "FROM print_image_assets ORDER BY")
bare_query=$(api_bare_sql assets "FROM print_image_assets ORDER BY")
bare_rss_kib=$( { /usr/bin/time -f '%M' "$PG_BIN/psql" -X -q -o /dev/null "$DATABASE_URL" \
  -c "$bare_query" 2>&1 >/dev/null; } | tail -n 1)

echo "print image assets: $n_assets assets, $(awk -v b="$stored_bytes" 'BEGIN {
  printf "%.1f", b / 1048576 }') MiB of PNG (filled in ${fill_s}s); medians of $runs runs after" \
  "one warm-up"
printf '%-44s %13s  %-30s %13s  %7s\n' measured answer floor time ratio
api_ratio_row "GET /api/v1/print-image-assets ($n_assets rows)" "$list_ms" "$bare_ms" \
  "same SELECT bare through psql" 2
awk -v s="$hwm_growth_kib" -v p="$bare_rss_kib" -v lb="$list_bytes" 'BEGIN {
  r = s / p
  printf "%-44s %10.1f MiB  %-30s %10.1f MiB  %6.2fx  (aim <= 2x: %s)\n",
    "peak RSS growth, GET /api/v1/print-image-assets", s / 1024, "psql peak RSS, same SELECT",
    p / 1024, r, (r <= 2 ? "met" : "missed")
  printf "(list body %.1f MiB)\n", lb / 1048576 }'
