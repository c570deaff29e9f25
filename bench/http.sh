#!/usr/bin/env bash
# Load run: the server's tiny JSON handler beside a plain nginx serving the same bytes from a
# static file, under the same conditions: whichever server is under load runs on the same cores
# (as many network threads as nginx has workers), wrk runs on other cores, keep-alive, loopback.
# Runs 64 and 256 connections, and 64 connections while 200 more clients each hold a request body
# open, sending it a byte a second. Prints the figures and ours/nginx ratios against the aims.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
# VARNESTRA_BENCH_SERVER_CORES (default 2) sets the cores of the server under load;
# VARNESTRA_BENCH_SECONDS (default 10) the length of each wrk run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/net.sh"
. "$root/scripts/lib/wrk.sh"

build=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}
server_bin=$build/bin/http_bench_server
[ -x "$server_bin" ] || { echo "http.sh: $server_bin not built" >&2; exit 1; }
for tool in wrk nginx taskset python3 curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "http.sh: $tool missing" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
seconds=${VARNESTRA_BENCH_SECONDS:-10}
server_cores=${VARNESTRA_BENCH_SERVER_CORES:-2}
wrk_threads=2
slow_clients=200
slow_body_bytes=1000000

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The CPUs this process may use (taskset or a container may have narrowed them), one a line.
allowed_cpus() {
  local list part parts
  list=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)
  IFS=, read -ra parts <<<"$list"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
join_cpus() { local IFS=,; echo "$*"; }

# With room for both, the server under load and the load generators get cores of their own, so
# that neither takes cycles from the other; otherwise all share every core.
mapfile -t cpus < <(allowed_cpus)
if [ "${#cpus[@]}" -ge $((server_cores + wrk_threads)) ]; then
  server_cpus=$(join_cpus "${cpus[@]:0:server_cores}")
  client_cpus=$(join_cpus "${cpus[@]:server_cores:wrk_threads}")
  placement="server under load on CPUs $server_cpus, wrk and slow clients on CPUs $client_cpus"
else
  [ "$server_cores" -le "${#cpus[@]}" ] || server_cores=${#cpus[@]}
  server_cpus=$(join_cpus "${cpus[@]}")
  client_cpus=$server_cpus
  placement="only ${#cpus[@]} CPUs: servers, wrk and slow clients all share CPUs $server_cpus"
fi

# wait_listening PORT PID LOG: until the port accepts connections, failing with LOG if PID dies.
wait_listening() {
  local port=$1 pid=$2 log=$3
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "http.sh: server on $port exited:" >&2
      cat "$log" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "http.sh: nothing listens on $port" >&2
  return 1
}

ours_port=$(free_port)
taskset -c "$server_cpus" "$server_bin" "$ours_port" "$server_cores" >"$tmp/server.log" 2>&1 &
pids+=($!)
wait_listening "$ours_port" "${pids[-1]}" "$tmp/server.log"

nginx_port=$(free_port)
mkdir -p "$tmp/www" "$tmp/nginx"
printf '{"data":{"ok":true}}\n' >"$tmp/www/ok.json"
chmod 755 "$tmp" "$tmp/www"
# As root nginx would hand its workers to "nobody"; keep them as the current user instead.
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
# Defaults except where they would make the runs unlike ours: unbounded keep-alive (nginx closes
# after 1000 requests), and connections for 256 clients plus the slow ones on one worker. The
# slow clients post to a location that reads the whole body before answering, as ours does;
# nginx's static files would answer at once and discard the body.
cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
worker_processes $server_cores;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      root $tmp/www;
      default_type application/json;
    }
    location = /upload {
      proxy_method GET;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_pass http://127.0.0.1:$nginx_port/ok.json;
    }
  }
}
CONF
taskset -c "$server_cpus" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" \
  -e "$tmp/nginx/error.log" 2>"$tmp/nginx/stderr.log" &
pids+=($!)
wait_listening "$nginx_port" "${pids[-1]}" "$tmp/nginx/error.log"

ours_url="http://127.0.0.1:$ours_port/"
nginx_url="http://127.0.0.1:$nginx_port/ok.json"
if ! cmp -s <(curl -fsS "$ours_url") <(curl -fsS "$nginx_url"); then
  echo "http.sh: the two servers answer different bodies" >&2
  exit 1
fi
ours_bytes=$(curl -fsSi "$ours_url" | wc -c)
nginx_bytes=$(curl -fsSi "$nginx_url" | wc -c)

declare -A rps p99_us slow_note
# measure KEY CONNS URL [RUN]: one wrk run; its figures go to rps and p99_us under
# "KEY RUN", RUN being CONNS unless given.
measure() {
  local key=$1 conns=$2 url=$3 run=${4:-$2}
  wrk_measure "$key $run" "$client_cpus" -t"$wrk_threads" -c"$conns" -d"${seconds}s" --latency "$url"
  rps[$key $run]=$wrk_rps
  p99_us[$key $run]=$wrk_p99_us
}

# measure_with_slow KEY PORT URL: 64 connections on URL while the slow clients hold bodies to
# PORT's /upload open; figures under "KEY slow", what became of the slow clients in slow_note.
measure_with_slow() {
  local key=$1 port=$2 url=$3 log=$tmp/slow-$1.log helper
  taskset -c "$client_cpus" python3 "$root/bench/slow_body_clients.py" "$port" \
    --clients "$slow_clients" --body-bytes "$slow_body_bytes" --seconds $((seconds + 20)) \
    >"$log" 2>&1 &
  helper=$!
  pids+=("$helper")
  until grep -q '^connected' "$log"; do
    kill -0 "$helper" 2>/dev/null || { echo "http.sh: slow clients failed:" >&2; cat "$log" >&2; return 1; }
    sleep 0.05
  done
  measure "$key" 64 "$url" slow
  kill -TERM "$helper" 2>/dev/null || true
  wait "$helper" || true
  slow_note[$key]=$(tail -n 1 "$log")
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.2fms", us / 1000 }'; }
# verdict VALUE OP LIMIT: "met" or "missed", OP being ">=" or "<=".
verdict() {
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    ok = op == ">=" ? v >= l : v <= l; print ok ? "met" : "missed" }'
}

# Each pair whose ratio is printed runs back to back, so that a change in the machine's other
# load shifts both sides alike.
measure ours 64 "$ours_url"
measure nginx 64 "$nginx_url"
measure_with_slow ours "$ours_port" "$ours_url"
measure_with_slow nginx "$nginx_port" "$nginx_url"
measure ours 256 "$ours_url"
measure nginx 256 "$nginx_url"

declare -A label=([ours]="base::http (JSON)" [nginx]="nginx (static file)")
echo "cores: ${#cpus[@]} seen; $placement; $server_cores network threads for ours, $server_cores workers for nginx"
echo "load: wrk -t$wrk_threads -d${seconds}s --latency, keep-alive, GET; the same body from both" \
  "(whole answers: ours $ours_bytes bytes, nginx $nginx_bytes bytes)"
echo
printf '%-20s %6s %12s %10s %14s %12s\n' server conns requests/s p99 "req/s vs nginx" "p99 vs nginx"
for conns in 64 256; do
  printf '%-20s %6s %12s %10s %14s %12s\n' "${label[ours]}" "$conns" "${rps[ours $conns]}" \
    "$(ms "${p99_us[ours $conns]}")" "$(ratio "${rps[ours $conns]}" "${rps[nginx $conns]}")x" \
    "$(ratio "${p99_us[ours $conns]}" "${p99_us[nginx $conns]}")x"
  printf '%-20s %6s %12s %10s\n' "${label[nginx]}" "$conns" "${rps[nginx $conns]}" \
    "$(ms "${p99_us[nginx $conns]}")"
done
echo
echo "64 connections with $slow_clients slow-body clients beside them" \
  "(POST, Content-Length: $slow_body_bytes, then 1 byte/s):"
printf '%-20s %12s %12s %8s %10s  %s\n' server "req/s alone" "req/s slow" ratio "p99 slow" "slow clients at the end"
for key in ours nginx; do
  printf '%-20s %12s %12s %8s %10s  %s\n' "${label[$key]}" "${rps[$key 64]}" "${rps[$key slow]}" \
    "$(ratio "${rps[$key slow]}" "${rps[$key 64]}")x" "$(ms "${p99_us[$key slow]}")" "${slow_note[$key]}"
done
echo
echo "aims for ours:"
for conns in 64 256; do
  r=$(ratio "${rps[ours $conns]}" "${rps[nginx $conns]}")
  l=$(ratio "${p99_us[ours $conns]}" "${p99_us[nginx $conns]}")
  printf '  %3s connections: requests/s %sx nginx (aim >= 0.90) %s; p99 %sx nginx (aim <= 2.00) %s\n' \
    "$conns" "$r" "$(verdict "$r" ">=" 0.90)" "$l" "$(verdict "$l" "<=" 2.00)"
done
r=$(ratio "${rps[ours slow]}" "${rps[ours 64]}")
printf '  with slow clients: %sx the rate without them (aim >= 0.70) %s\n' "$r" "$(verdict "$r" ">=" 0.70)"
