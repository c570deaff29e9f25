# A migrated PostgreSQL cluster of its own for the runs in bench/, and varnestra-api on it for the
# load runs. Sourced, not run. Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/pg.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/wrk.sh"

# db_bench_init NAME [SETTING…]: checks varnestra-migrate, makes $tmp (removed on exit with the
# cluster and every pid in the `pids` array), starts a cluster with each SETTING ("name = value")
# added to its postgresql.conf, migrates the database "varnestra" and exports its DATABASE_URL.
# Sets db_port, tmp and pids.
db_bench_init() {
  local name=$1 setting
  shift
  local build=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}
  local migrate=$build/bin/varnestra-migrate
  [ -x "$migrate" ] || { echo "$name: $migrate not built" >&2; exit 1; }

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
}

# api_bench_init NAME [SETTING…]: db_bench_init after checking varnestra-api and wrk, and exports
# what the server reads. Sets api as well.
api_bench_init() {
  local name=$1
  local build=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}
  api=$build/bin/varnestra-api
  [ -x "$api" ] || { echo "$name: $api not built" >&2; exit 1; }
  command -v wrk >/dev/null || { echo "$name: wrk missing" >&2; exit 1; }
  db_bench_init "$@"

  export VARNESTRA_PROGRAM_DATA_DIR=$tmp/programdata
  export VARNESTRA_ATTACHMENT_DIR=$tmp/data-files/attachments
  mkdir -p "$VARNESTRA_PROGRAM_DATA_DIR/Velmaris/Varnestra/data/logs"
}

# api_raise_descriptors NAME NEEDED: raises this shell's descriptor limit (and so the server's,
# started after) to its hard limit, and stops the run when that is still below NEEDED.
api_raise_descriptors() {
  ulimit -n "$(ulimit -Hn)"
  [ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge "$2" ] ||
    { echo "$1: descriptor limit $(ulimit -n), $2 needed" >&2; exit 1; }
}

# api_place_cpus SERVER_CORES CLIENT_CORES WHO: sets server_cpus and client_cpus (comma lists)
# to cores of their own for the server and for WHO (what the clients are, for the line), when
# the CPUs this process may use (taskset or a container may have narrowed them) are enough, and
# otherwise both to all of them; placement says which in words.
api_place_cpus() {
  local server_cores=$1 client_cores=$2 who=$3 cpus
  mapfile -t cpus < <(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status | tr , '\n' |
    awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }')
  if [ "${#cpus[@]}" -ge $((server_cores + client_cores)) ]; then
    server_cpus=$(IFS=,; echo "${cpus[*]:0:server_cores}")
    client_cpus=$(IFS=,; echo "${cpus[*]:server_cores:client_cores}")
    placement="server on CPUs $server_cpus, $who on CPUs $client_cpus"
  else
    server_cpus=$(IFS=,; echo "${cpus[*]}")
    client_cpus=$server_cpus
    placement="only ${#cpus[@]} CPUs: server, $who all share CPUs $server_cpus"
  fi
  placement="cores: ${#cpus[@]} seen; $placement"
}

# db_pin_cpus CPUS: the cluster's postmaster and the processes it has started on CPUS (a comma
# list); the backends it starts later inherit them.
db_pin_cpus() {
  local pid
  for pid in $(db_pids); do taskset -a -cp "$1" "$pid" >/dev/null; done
}

# db_pinned_count CPUS_LIST: the count of the cluster's processes, once each has been checked to
# be on CPUS_LIST (as /proc writes it: "0-1"); fails, naming how many are not, otherwise.
db_pinned_count() {
  local pid cpus count=0 stray=0
  for pid in $(db_pids); do
    cpus=$(awk '/^Cpus_allowed_list:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || continue
    count=$((count + 1))
    [ "$cpus" = "$1" ] || stray=$((stray + 1))
  done
  [ "$stray" = 0 ] ||
    { echo "$stray of $count database processes are not on CPUs $1" >&2; return 1; }
  echo "$count"
}

db_pids() {
  local postmaster
  postmaster=$(head -n 1 "$tmp/data/postmaster.pid")
  echo "$postmaster" $(ps -o pid= --ppid "$postmaster")
}

api_bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pg_stop "$tmp/data" immediate
  rm -rf "$tmp"
}

# start_ms PORT [CPUS]: starts the server under a notification socket (on the CPUS, a comma list,
# from its first instruction when given, so that it sees them as a machine of that size), prints
# the milliseconds from exec to READY=1 and leaves the server running (its pid in $tmp/api.pid).
start_ms() {
  VARNESTRA_HTTP_ADDR=127.0.0.1:$1 python3 - "$api" "$tmp" "${2:-}" <<'PY'
import os, socket, subprocess, sys, time
api, tmp, cpus = sys.argv[1], sys.argv[2], sys.argv[3]
pin = (lambda: os.sched_setaffinity(0, {int(c) for c in cpus.split(",")})) if cpus else None
path = os.path.join(tmp, "notify.sock")
if os.path.exists(path):
    os.unlink(path)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
s.settimeout(30)
env = dict(os.environ, NOTIFY_SOCKET=path)
t0 = time.monotonic()
p = subprocess.Popen([api], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                     preexec_fn=pin)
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

# api_serve NAME CPUS: starts the server on a free port of 127.0.0.1 with its threads, and those
# it starts later, on CPUS (a comma list), and signs the administrator in (api_sign_in). Sets
# port, base, api_pid (added to pids), cookies, cookie (the same without "Cookie: ") and csrf.
api_serve() {
  port=$(free_port)
  base=http://127.0.0.1:$port
  start_ms "$port" "$2" >/dev/null
  api_pid=$(cat "$tmp/api.pid")
  pids+=("$api_pid")
  api_sign_in "$1" "$base"
  cookie=${cookies#Cookie: }
}

# api_sign_in NAME BASE: sets up the local administrator of the server at BASE and accepts the
# terms, so that every /api/v1 route answers. Sets csrf and cookies (a "Cookie:" header with the
# session). A restart signs the administrator out again.
api_sign_in() {
  local name=$1 base=$2 status session
  command -v curl >/dev/null || { echo "$name: curl missing" >&2; exit 1; }
  status=$(curl -sS -o /dev/null -D "$tmp/setup.h" -w '%{http_code}' -X POST \
    -H 'Content-Type: application/json' --data '{"password":"bench-admin-password"}' \
    "$base/api/auth/local-admin/setup")
  [ "$status" = 201 ] || { echo "$name: setup answered $status" >&2; exit 1; }
  session=$(api_cookie varnestra_local_session "$tmp/setup.h")
  csrf=$(api_cookie varnestra_local_csrf "$tmp/setup.h")
  [ -n "$session" ] && [ -n "$csrf" ] || { echo "$name: setup set no session cookies" >&2; exit 1; }
  cookies="Cookie: varnestra_local_session=$session; varnestra_local_csrf=$csrf"
  status=$(curl -sS -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    -H "$cookies" -H "X-CSRF-Token: $csrf" --data '{"accepted":true}' \
    "$base/api/auth/local-admin/terms-acceptance")
  [ "$status" = 204 ] || { echo "$name: terms acceptance answered $status" >&2; exit 1; }
}

# api_cookie NAME HEADERS_FILE: the value of the cookie NAME that the answer in HEADERS_FILE sets.
api_cookie() {
  awk -v n="$1" 'tolower($1) == "set-cookie:" {
    split($2, kv, ";"); i = index(kv[1], "=")
    if (substr(kv[1], 1, i - 1) == n) print substr(kv[1], i + 1) }' "$2" | tail -n 1
}

# api_serve_beside_database NAME CLIENT_CORES WHO: api_place_cpus with two cores for the server
# and the database together, the cluster's processes moved onto them before the server opens its
# connections (so that their backends inherit the cores), then api_serve NAME on them. Needs
# taskset. Sets what api_place_cpus and api_serve set.
api_serve_beside_database() {
  command -v taskset >/dev/null || { echo "$1: taskset missing" >&2; exit 1; }
  api_place_cpus 2 "$2" "$3"
  placement=${placement/server on/server and database on}
  db_pin_cpus "$server_cpus"
  api_serve "$1" "$server_cpus"
}

# ---- a list fetched whole, its time and the server's memory ----

# api_vm_kib KEY: the running server's (api_pid's) /proc status figure KEY in KiB (VmHWM, VmRSS).
api_vm_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$api_pid/status"; }

# api_time_list NAME PATH: sets list_ms to the median milliseconds of $runs whole fetches of
# $base$PATH (with the session in $cookies) after one warm-up, and hwm_growth_kib to the server's
# peak RSS growth over them all. The peak is reset first: signing in (the password hash) or
# uploads before the list have raised it far above what a list needs.
api_time_list() {
  local name=$1 path=$2 times=() hwm_before status t i
  echo 5 >"/proc/$api_pid/clear_refs"
  hwm_before=$(api_vm_kib VmHWM)
  for i in $(seq 0 "$runs"); do
    read -r status t < <(curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' -H "$cookies" \
      "$base$path")
    [ "$status" = 200 ] || { echo "$name: $path answered $status" >&2; exit 1; }
    [ "$i" = 0 ] || times+=("$(awk -v t="$t" 'BEGIN { print t * 1000 }')")
  done
  hwm_growth_kib=$(($(api_vm_kib VmHWM) - hwm_before))
  list_ms=$(api_median "${times[@]}")
}

# ---- a figure beside the bare SELECT of the same rows ----

# api_bare_psql ARG…: psql on the bench database over TCP, as the server reaches it, so that the
# bare figures carry the same transport.
api_bare_psql() { "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 "$DATABASE_URL" "$@"; }

# api_median VALUE…: the median of the numbers.
api_median() {
  printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 }
    END { if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# api_bare_sql KIND TEXT: the SELECT of the last statement the server ran that holds TEXT (for a
# list, the one its cursor was declared for), its parameters put in as the literals the log
# shows (those go to $tmp/KIND.params). The cluster must log statements (log_statement = 'all')
# while the server runs it.
api_bare_sql() {
  python3 - "$tmp/pg.log" "$2" "$tmp/$1.params" <<'PY'
import re, sys
lines = open(sys.argv[1]).read().splitlines()
found = None
for i, line in enumerate(lines):
    at = line.find("LOG:  execute ")
    if at < 0 or sys.argv[2] not in line:
        continue
    query = line[line.index(": ", at + len("LOG:  execute ")) + 2:]
    query = re.sub(r"^DECLARE \w+ NO SCROLL CURSOR FOR ", "", query)
    # Other sessions may log in between: the parameters are the next DETAIL of the same process.
    pid = re.search(r"\[(\d+)\]", line).group(1)
    detail = next((l for l in lines[i + 1:] if f"[{pid}]" in l and "DETAIL:" in l), "")
    values = dict(re.findall(r"\$(\d+) = ('(?:[^']|'')*'|NULL)", detail))
    found = re.sub(r"\$(\d+)\b", lambda m: values[m.group(1)], query)
    params = ", ".join(f"${k} = {v}" for k, v in sorted(values.items()))
if found is None:
    sys.exit(f"no statement with {sys.argv[2]!r} in the database log")
open(sys.argv[3], "w").write(params)
print(found + ";")
PY
}

# api_time_bare NAME KIND TEXT: median milliseconds of the bare SELECT of api_bare_sql KIND TEXT
# over $runs runs after one warm-up, the rows received by psql (printing them is not timed).
api_time_bare() {
  local name=$1 query times
  query=$(api_bare_sql "$2" "$3")
  {
    printf '%s\n' '\o /dev/null'
    echo "$query"
    printf '%s\n' '\timing on'
    for _ in $(seq "$runs"); do echo "$query"; done
  } >"$tmp/bare.sql"
  mapfile -t times < <(api_bare_psql -f "$tmp/bare.sql" | awk '$1 == "Time:" { print $2 }')
  [ "${#times[@]}" = "$runs" ] || { echo "$name: bare $2 SELECT did not run" >&2; exit 1; }
  api_median "${times[@]}"
}

# api_ratio_row WHAT MS FLOOR_MS FLOOR AIM: one line of a figure beside its floor measured in the
# same run, their ratio and whether it is within AIM.
api_ratio_row() {
  awk -v what="$1" -v a="$2" -v b="$3" -v floor="$4" -v aim="$5" 'BEGIN {
    r = a / b
    printf "%-44s %10.1f ms  %-30s %10.1f ms  %6.2fx  (aim <= %gx: %s)\n",
      what, a, floor, b, r, aim, (r <= aim ? "met" : "missed") }'
}
