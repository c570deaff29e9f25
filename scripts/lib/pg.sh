# PostgreSQL 15 cluster helpers shared by scripts/test and scripts/run. Sourced, not run.
# The server refuses to run as root, so as root every server-side command runs as "postgres".

PG_BIN=/usr/lib/postgresql/15/bin
# free_port, for the cluster's port.
. "$(dirname "${BASH_SOURCE[0]}")/net.sh"

# pg_owner: the OS user that owns and runs the clusters this shell makes.
pg_owner() {
  if [ "$(id -u)" -eq 0 ]; then echo postgres; else id -un; fi
}

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    # From /: PostgreSQL's tools warn when postgres cannot enter the caller's folder.
    (cd / && exec runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

# pg_unreachable_folder DIR: prints the first folder on DIR's path that the cluster's owner cannot
# enter, or nothing when it can enter all of them. Folders not made yet are not looked at.
pg_unreachable_folder() {
  pg_as_owner bash -c '
    p=""
    IFS=/ read -ra parts <<< "$1"
    for part in "${parts[@]}"; do
      [ -n "$part" ] || continue
      p="$p/$part"
      [ -d "$p" ] || break
      if [ ! -x "$p" ]; then echo "$p"; break; fi
    done' pg_unreachable_folder "$1"
}

# pg_cluster_home DATA FALLBACK BLOCKED: prints the folder whose pg/ holds (or is to hold) the
# cluster of the checkout whose data folder is DATA. BLOCKED is what pg_unreachable_folder says of
# DATA; FALLBACK is a folder outside the checkout that the owner reaches, or empty when there is
# none. A cluster once made stays where it was made, so its data survive a change of
# permissions. Fails, saying why, when the cluster cannot live in either place.
pg_cluster_home() {
  local data=$1 fallback=$2 blocked=$3
  if [ -f "$data/pg/PG_VERSION" ]; then
    if [ -n "$blocked" ]; then
      echo "the cluster in $data/pg cannot start: $(pg_owner), the user PostgreSQL runs as," \
        "cannot enter $blocked; let it in (chmod o+x $blocked) or move the checkout" >&2
      return 1
    fi
    echo "$data"
  elif [ -n "$fallback" ] && [ -f "$fallback/pg/PG_VERSION" ]; then
    echo "$fallback"
  elif [ -z "$blocked" ]; then
    echo "$data"
  elif [ -n "$fallback" ]; then
    echo "$fallback"
  else
    echo "$(pg_owner), the user PostgreSQL runs as, cannot enter $blocked, so the cluster" \
      "cannot live in $data/pg; run from a folder that $(pg_owner) can enter" >&2
    return 1
  fi
}

# pg_socket_dir DIR PORT: DIR when the server can put its socket there (a path short enough for a
# socket's name, of characters that pass through pg_ctl's options unquoted), else a new private
# folder in /tmp that the caller removes after the server stops.
pg_socket_dir() {
  local dir=$1 port=$2 LC_ALL=C
  local socket="$dir/.s.PGSQL.$port"
  if [ ${#socket} -le 107 ] && [[ $dir =~ ^[A-Za-z0-9._/+-]+$ ]]; then
    echo "$dir"
  else
    pg_as_owner mktemp -d /tmp/varnestra-pg-socket.XXXXXX
  fi
}

# pg_init DATADIR PASSWORD_FILE: a new cluster whose superuser "postgres" has the password in
# PASSWORD_FILE; TCP connections must present it, the socket in DATADIR trusts the owner.
pg_init() {
  local datadir=$1 pwfile=$2 given=$2 rc=0
  mkdir -p "$datadir"
  chmod 700 "$datadir"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres:postgres "$datadir"
    # The password file may sit in a folder postgres cannot enter: initdb reads a copy of its own.
    pwfile=$(pg_as_owner mktemp /tmp/varnestra-pg-password.XXXXXX)
    pg_as_owner sh -c 'cat > "$1"' pg_init "$pwfile" < "$given"
  fi
  pg_as_owner "$PG_BIN/initdb" -D "$datadir" -U postgres --pwfile="$pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 >/dev/null || rc=$?
  [ "$pwfile" = "$given" ] || rm -f "$pwfile"
  return $rc
}

# pg_start DATADIR PORT LOGFILE [SOCKETDIR]: listens on 127.0.0.1:PORT only, with its socket in
# SOCKETDIR (DATADIR when not given).
pg_start() {
  local datadir=$1 port=$2 log=$3 socketdir=${4:-$1}
  touch "$log"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$log"; fi
  pg_as_owner "$PG_BIN/pg_ctl" -D "$datadir" -l "$log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $socketdir -c fsync=${PG_FSYNC:-on} -c max_connections=300" \
    start >/dev/null
}

pg_stop() {
  local datadir=$1 mode=${2:-fast}
  pg_as_owner "$PG_BIN/pg_ctl" -D "$datadir" -m "$mode" -w -t 60 stop >/dev/null 2>&1 || true
}

# pg_psql SOCKETDIR PORT DB [psql args…]: as the superuser over the socket.
pg_psql() {
  local socketdir=$1 port=$2 db=$3
  shift 3
  pg_as_owner "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$socketdir" -p "$port" -U postgres -d "$db" "$@"
}
