#!/usr/bin/env bash
# Load run: a signed-in GET /api/v1/current-user of varnestra-api (release build, on two cores of
# its own when there are enough) beside 2,000 clients that each ask for an 8 MiB file of the web
# application and never read it, against the same GET on the idle server, measured in the same
# run (bench/stalled_readers.py). Prints the GET's median and worst answer in both, the server's
# peak threads and resident memory while the clients stall, and its memory 10 s after they hung
# up, each beside its aim.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
# VARNESTRA_BENCH_SERVER_CORES (default 2) sets the cores of the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
api_bench_init stalled_readers.sh
command -v taskset >/dev/null || { echo "stalled_readers.sh: taskset missing" >&2; exit 1; }
server_cores=${VARNESTRA_BENCH_SERVER_CORES:-2}
client_cores=2
clients=2000
# The server's kept handler threads (base::http::ServerOptions::worker_threads).
kept_handlers=16

api_place_cpus "$server_cores" "$client_cores" "clients and probes"

# A stalled file answer holds a socket on each side and the open file on the server's.
api_raise_descriptors stalled_readers.sh 6500

export VARNESTRA_WEB_DIR=$tmp/web
mkdir -p "$VARNESTRA_WEB_DIR/assets"
echo '<!doctype html><title>bench</title>' >"$VARNESTRA_WEB_DIR/index.html"
head -c $((8 << 20)) /dev/urandom >"$VARNESTRA_WEB_DIR/assets/app.js"

api_serve stalled_readers.sh "$server_cpus"

taskset -c "$client_cpus" python3 "$root/bench/stalled_readers.py" "$port" "$api_pid" \
  /api/v1/current-user "$cookie" /assets/app.js "$clients" >"$tmp/out"
read -r _ _ idle_n _ idle_failed _ idle_median _ idle_worst < <(grep '^idle ' "$tmp/out")
read -r _ _ n _ failed _ median _ worst < <(grep '^stalled ' "$tmp/out")
read -r _ _ idle_threads _ peak_threads < <(grep '^threads ' "$tmp/out")
read -r _ _ idle_rss _ peak_rss < <(grep '^rss_kib idle' "$tmp/out")
read -r _ _ after_rss < <(grep '^rss_kib after' "$tmp/out")

echo "$placement"
echo "signed-in GET /api/v1/current-user on a new connection every 50 ms"
printf '  %-46s %6s %6s %10s %10s\n' "" probes failed median worst
printf '  %-46s %6s %6s %7.2f ms %7.2f ms\n' "idle server" "$idle_n" "$idle_failed" \
  "$idle_median" "$idle_worst"
printf '  %-46s %6s %6s %7.2f ms %7.2f ms\n' "beside $clients clients stalled on an 8 MiB file" \
  "$n" "$failed" "$median" "$worst"
echo
awk -v w="$worst" -v iw="$idle_worst" -v f="$failed" 'BEGIN {
  d = w - iw; ok = f == 0 && d <= 1000
  printf "worst beside the stalled clients %.2f ms, idle %.2f ms: %.2f ms more, %.1fx (aim: within 1000 ms): %s\n",
    w, iw, d, (iw > 0 ? w / iw : 0), ok ? "met" : "missed" }'
awk -v p="$peak_threads" -v i="$idle_threads" -v k="$kept_handlers" 'BEGIN {
  aim = i + k + 16
  printf "peak threads %d, idle %d (network and background threads): aim at most %d (idle + %d kept handler threads + 16): %s\n",
    p, i, aim, k, p <= aim ? "met" : "missed" }'
awk -v p="$peak_rss" -v i="$idle_rss" 'BEGIN {
  printf "peak RSS %.1f MB, idle %.1f MB: aim under 300 MB: %s\n", p / 1024, i / 1024,
    p / 1024 < 300 ? "met" : "missed" }'
awk -v a="$after_rss" -v i="$idle_rss" 'BEGIN {
  printf "RSS 10 s after the clients hung up %.1f MB, %.1f MB above idle: aim within 64 MiB: %s\n",
    a / 1024, (a - i) / 1024, (a - i) <= 65536 ? "met" : "missed" }'
