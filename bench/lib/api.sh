# varnestra-api against a PostgreSQL cluster of its own, for the load runs in bench/. Sourced,
# not run. Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/pg.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/wrk.sh"

# api_bench_init NAME [SETTING…]: checks the binaries and wrk, makes $tmp (removed on exit with
# the cluster and every pid in the `pids` array), starts a cluster with each SETTING
# ("name = value") added to its postgresql.conf, migrates the database "varnestra" and exports
# what the server reads. Sets api, db_port, tmp and pids.
api_bench_init() {
  local name=$1 setting
  shift
  local build=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}
  api=$build/bin/varnestra-api
  local migrate=$build/bin/varnestra-migrate
  for bin in "$api" "$migrate"; do
    [ -x "$bin" ] || { echo "$name: $bin not built" >&2; exit 1; }
  done
  command -v wrk >/dev/null || { echo "$name: wrk missing" >&2; exit 1; }

  tmp=$(mktemp -d /tmp/varnestra-bench-api.XXXXXX)
  chmod 755 "$tmp"
  pids=()
  trap api_bench_cleanup EXIT
  trap 'exit 130' INT TERM

  echo benchpw > "$tmp/pw"
  pg_init "$tmp/data" "$tmp/pw"
  for setting in "$@"; do
    echo "$setting" >>"$tmp/data/postgresql.conf"
  done
  db_port=$(free_port)
  pg_start "$tmp/data" "$db_port" "$tmp/pg.log"
  pg_psql "$tmp/data" "$db_port" postgres -c "CREATE DATABASE varnestra"
  export DATABASE_URL="postgresql://postgres:benchpw@127.0.0.1:$db_port/varnestra?sslmode=disable"
  "$migrate" 2>/dev/null

  export VARNESTRA_PROGRAM_DATA_DIR=$tmp/programdata
  export VARNESTRA_ATTACHMENT_DIR=$tmp/data-files/attachments
  mkdir -p "$VARNESTRA_PROGRAM_DATA_DIR/Velmaris/Varnestra/data/logs"
}

api_bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pg_stop "$tmp/data" immediate
  rm -rf "$tmp"
}

# start_ms PORT: starts the server under a notification socket, prints the milliseconds from
# exec to READY=1 and leaves the server running (its pid in $tmp/api.pid).
start_ms() {
  VARNESTRA_HTTP_ADDR=127.0.0.1:$1 python3 - "$api" "$tmp" <<'PY'
import os, socket, subprocess, sys, time
api, tmp = sys.argv[1], sys.argv[2]
path = os.path.join(tmp, "notify.sock")
if os.path.exists(path):
    os.unlink(path)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
s.settimeout(30)
env = dict(os.environ, NOTIFY_SOCKET=path)
t0 = time.monotonic()
p = subprocess.Popen([api], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while True:
    msg = s.recv(4096).decode()
    if "READY=1" in msg.split("\n"):
        break
print(int((time.monotonic() - t0) * 1000))
open(os.path.join(tmp, "api.pid"), "w").write(str(p.pid))
PY
}

stop_api() {
  local pid
  pid=$(cat "$tmp/api.pid")
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}
