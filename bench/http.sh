#!/usr/bin/env bash
# Load run: the server's tiny JSON handler against a plain nginx serving the same bytes from a
# static file, each hit by wrk on loopback. Prints requests/s and p99 latency side by side.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
set -euo pipefail

build=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}
server_bin=$build/bin/http_bench_server
[ -x "$server_bin" ] || { echo "http.sh: $server_bin not built" >&2; exit 1; }
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "http.sh: $tool missing" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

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

free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$(( (RANDOM % 30000) + 20000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "http.sh: no free port" >&2
  return 1
}

# wait_listening PORT PID: until the port accepts connections, failing if PID dies first.
wait_listening() {
  local port=$1 pid=$2
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || { echo "http.sh: server on $port exited" >&2; return 1; }
    sleep 0.05
  done
  echo "http.sh: nothing listens on $port" >&2
  return 1
}

ours_port=$(free_port)
"$server_bin" "$ours_port" >"$tmp/server.log" 2>&1 &
pids+=($!)
wait_listening "$ours_port" "${pids[-1]}"

nginx_port=$(free_port)
mkdir -p "$tmp/www" "$tmp/nginx"
printf '{"data":{"ok":true}}\n' >"$tmp/www/ok.json"
chmod 755 "$tmp" "$tmp/www"
# As root nginx would hand its workers to "nobody"; keep them as the current user instead.
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
worker_processes 2;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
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
  }
}
CONF
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" 2>"$tmp/nginx/stderr.log" &
pids+=($!)
wait_listening "$nginx_port" "${pids[-1]}"

# run NAME URL: prints "NAME requests/s p99".
run() {
  local name=$1 url=$2 out
  # In the background so that a signal interrupts the wait at once and cleanup stops wrk too.
  wrk -t2 -c64 -d10s --latency "$url" >"$tmp/wrk.out" 2>&1 &
  pids+=($!)
  wait "${pids[-1]}"
  out=$(cat "$tmp/wrk.out")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if [ -z "$rps" ]; then
    echo "http.sh: wrk gave no figures for $name:" >&2
    echo "$out" >&2
    return 1
  fi
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "$name: $(grep "Non-2xx\|Socket errors" <<<"$out")" >&2
  fi
  printf '%-22s %12s %10s\n' "$name" "$rps" "$p99"
}

printf '%-22s %12s %10s\n' "server" "requests/s" "p99"
run "base::http (JSON)" "http://127.0.0.1:$ours_port/"
run "nginx (static file)" "http://127.0.0.1:$nginx_port/ok.json"
