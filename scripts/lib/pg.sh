# PostgreSQL 15 cluster helpers shared by scripts/test and scripts/run. Sourced, not run.
# The server refuses to run as root, so as root every server-side command runs as "postgres".

PG_BIN=/usr/lib/postgresql/15/bin
# free_port, for the cluster's port.
. "$(dirname "${BASH_SOURCE[0]}")/net.sh"

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# pg_init DATADIR PASSWORD_FILE: a new cluster whose superuser "postgres" has the password in
# PASSWORD_FILE; TCP connections must present it, the socket in DATADIR trusts the owner.
pg_init() {
  local datadir=$1 pwfile=$2
  mkdir -p "$datadir"
  chmod 700 "$datadir"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres:postgres "$datadir" "$pwfile"
  fi
  pg_as_owner "$PG_BIN/initdb" -D "$datadir" -U postgres --pwfile="$pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 >/dev/null
}

# pg_start DATADIR PORT LOGFILE: listens on 127.0.0.1:PORT only, socket in DATADIR.
pg_start() {
  local datadir=$1 port=$2 log=$3
  touch "$log"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$log"; fi
  pg_as_owner "$PG_BIN/pg_ctl" -D "$datadir" -l "$log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $datadir -c fsync=${PG_FSYNC:-on} -c max_connections=300" \
    start >/dev/null
}

pg_stop() {
  local datadir=$1 mode=${2:-fast}
  pg_as_owner "$PG_BIN/pg_ctl" -D "$datadir" -m "$mode" -w -t 60 stop >/dev/null 2>&1 || true
}

# pg_psql DATADIR PORT DB [psql args…]: as the superuser over the socket.
pg_psql() {
  local datadir=$1 port=$2 db=$3
  shift 3
  pg_as_owner "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$datadir" -p "$port" -U postgres -d "$db" "$@"
}
