# PostgreSQL 15 cluster helpers shared by scripts/test and scripts/run. Sourced, not run.
# The server refuses to run as root, so as root every server-side command runs as "postgres".

PG_BIN=/usr/lib/postgresql/15/bin
# free_port, for the cluster's port.
. "$(dirname "${BASH_SOURCE[0]}")/net.sh"

# pg_owner: the OS user that owns and runs the clusters this shell makes.
pg_owner() {
  if [ "$EUID" -eq 0 ]; then echo postgres; else id -un; fi
}

pg_as_owner() {
  if [ "$EUID" -eq 0 ]; then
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

# pg_installation_check DATA HOME: succeeds when the cluster in HOME/pg (made or to be made there)
# and the files kept for it, attachments/ and programdata/ (the secrets and device keys), are
# together in HOME. A database without its secrets cannot open what it sealed, files without
# their database belong to nobody; whether the attachments a database names are there is
# pg_attachment_check's, which asks the database. DATA is the checkout's data folder and HOME what
# pg_cluster_home printed for it. A run makes programdata/ before its cluster, so a cluster without
# it lost it. Fails, saying what it found and how to start afresh or reattach, when the two are
# apart.
pg_installation_check() {
  local data=$1 home=$2 name full=() left=() apart=() moves=() afresh
  for name in attachments programdata; do
    ! pg_holds_files "$home/$name" || full+=("$home/$name")
    [ "$home" != "$data" ] && [ -d "$data/$name" ] || continue
    ! pg_holds_files "$data/$name" || left+=("$data/$name")
    apart+=("$data/$name")
    moves+=("mv -T $data/$name $home/$name")
  done
  full+=("${left[@]}")
  if [ ! -f "$home/pg/PG_VERSION" ]; then
    [ ${#full[@]} -gt 0 ] || return 0
    echo "found ${full[*]} but not the PostgreSQL cluster that goes with them in $home/pg;" \
      "to reattach, put that cluster back in $home/pg$([ ${#moves[@]} -eq 0 ] ||
        echo " and move the files beside it: $(pg_join ' && ' "${moves[@]}")");" \
      "to start afresh, remove them: rm -rf ${full[*]}" >&2
    return 1
  fi
  if [ ${#left[@]} -gt 0 ] && [ -d "$home/programdata" ]; then
    echo "found ${left[*]} in the checkout, but the PostgreSQL cluster in $home/pg goes with" \
      "the files beside it in $home, so nothing uses them; move them out of $data and run" \
      "again" >&2
    return 1
  fi
  [ ! -d "$home/programdata" ] || return 0
  if [ ${#apart[@]} -gt 0 ]; then
    echo "the PostgreSQL cluster in $home/pg and its files in the checkout (${apart[*]}) are" \
      "apart; to reattach them, move the files beside it: $(pg_join ' && ' "${moves[@]}");" \
      "to start afresh, remove both: rm -rf $home ${apart[*]}" >&2
    return 1
  fi
  if [ "$home" = "$data" ]; then
    afresh="rm -rf $home/pg $home/attachments"
  else
    afresh="rm -rf $home"
  fi
  if [ -d "$home/attachments" ]; then
    echo "found the PostgreSQL cluster in $home/pg and its attachments, but not its secrets" \
      "folder $home/programdata (the sealed secrets and device keys), which was made beside" \
      "them; to reattach, put that folder back in $home/programdata; to start afresh, remove" \
      "the installation: $afresh" >&2
  else
    echo "found the PostgreSQL cluster in $home/pg but neither its attachments" \
      "($home/attachments) nor its secrets ($home/programdata), which live beside it; to" \
      "reattach, put both folders back there; to start afresh, remove the installation:" \
      "$afresh" >&2
  fi
  return 1
}

# pg_attachment_check SOCKETDIR PORT DIR AFRESH: succeeds unless the database varnestra names stored
# attachment files and DIR is missing or holds none of them: the server would make an empty folder
# and answer every attachment with 404. Counting against the database, not looking for a folder,
# is what an emptied folder cannot pass. Fewer files than the database names is said on stdout, not
# refused: the files that are there still serve. A database without the table yet names none.
# AFRESH is the command that removes the installation, for the refusal.
pg_attachment_check() {
  local socket=$1 port=$2 dir=$3 afresh=$4 named found
  named=$(pg_psql "$socket" "$port" varnestra -A -t -c \
    "SELECT to_regclass('public.attachment_versions') IS NOT NULL") || return 1
  [ "$named" = t ] || return 0
  named=$(pg_psql "$socket" "$port" varnestra -A -t -c "SELECT count(*) FROM attachment_versions") ||
    return 1
  [ "$named" -gt 0 ] || return 0
  if [ ! -d "$dir" ]; then
    found="there is no folder $dir"
  else
    # Files lie two folder levels deep under the first four characters of their key.
    found=$(find "$dir" -mindepth 3 -maxdepth 3 -type f -regextype posix-extended \
      -regex '.*/[0-9a-f]{32}' | wc -l)
    if [ "$found" -gt 0 ]; then
      [ "$found" -ge "$named" ] ||
        echo "the database names $named attachment files, and $dir holds only $found of them"
      return 0
    fi
    found="$dir holds none of them"
  fi
  echo "the database names $named stored attachment files, but $found; if the folder was moved" \
    "(to free space or to another disk), put it back (mv -T FOLDER $dir) or set" \
    "VARNESTRA_ATTACHMENT_DIR to where it is now; to start afresh, remove the installation:" \
    "$afresh" >&2
  return 1
}

# pg_holds_files DIR: DIR is a folder with something in it.
pg_holds_files() {
  [ -d "$1" ] && [ -n "$(ls -A "$1")" ]
}

# pg_join SEP WORD…: the words joined by SEP.
pg_join() {
  local sep=$1 out=$2 part
  shift 2
  for part in "$@"; do out+="$sep$part"; done
  printf '%s' "$out"
}

# pg_pid_file DATADIR: the process id that DATADIR's postmaster.pid names, or nothing.
pg_pid_file() {
  local pid=""
  [ ! -f "$1/postmaster.pid" ] || pid=$(head -n1 "$1/postmaster.pid" 2>/dev/null || true)
  if [[ $pid =~ ^[0-9]+$ ]]; then echo "$pid"; fi
}

# pg_is_postgres PID: PID is a PostgreSQL server process (a postmaster or one of its children).
pg_is_postgres() {
  local exe
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  # A server whose package was upgraded under it runs a deleted file.
  [[ ${exe% (deleted)} == */postgres ]]
}

# pg_postmaster_pid DATADIR: the process id of the server that runs on DATADIR, or nothing. The
# process must be PostgreSQL's, working in DATADIR itself: a copied folder's postmaster.pid names
# the server of the folder it was copied from, alive but not this cluster's, and a stale one's pid
# may since be any process's, a shell's in the folder too.
pg_postmaster_pid() {
  local pid
  pid=$(pg_pid_file "$1")
  if [ -n "$pid" ] && [ "/proc/$pid/cwd" -ef "$1" ] && pg_is_postgres "$pid"; then echo "$pid"; fi
}

# pg_works_in DATADIR: some PostgreSQL process works in DATADIR: its server, or what is left of
# one that died (backends that still hold its shared memory).
pg_works_in() {
  local dir
  for dir in /proc/[0-9]*; do
    [ "$dir/cwd" -ef "$1" ] 2>/dev/null || continue
    ! pg_is_postgres "${dir#/proc/}" || return 0
  done
  return 1
}

# pg_running DATADIR: the port and the socket folder (one line each) of the server that runs on
# DATADIR, as its postmaster.pid names them, or nothing when no live server runs there.
pg_running() {
  local datadir=$1
  [ -n "$(pg_postmaster_pid "$datadir")" ] || return 0
  sed -n '4p;5p' "$datadir/postmaster.pid"
}

# pg_cluster_state DATADIR PORT: "running" and its socket folder (one line each) when the server
# on DATADIR already runs and answers on 127.0.0.1:PORT, as when an operator started it by hand;
# "stopped" when none runs there and PORT is free. Fails, saying why, when it runs on another
# port or something else holds PORT.
pg_cluster_state() {
  local datadir=$1 port=$2 running
  mapfile -t running < <(pg_running "$datadir")
  if [ ${#running[@]} -ge 2 ]; then
    if [ "${running[0]}" != "$port" ] || ! listens 127.0.0.1 "$port"; then
      echo "the PostgreSQL cluster in $datadir already runs, but not on 127.0.0.1:$port (its" \
        "port is ${running[0]}); stop it ($(pg_stop_command "$datadir")) or set" \
        "VARNESTRA_DB_PORT=${running[0]} if it listens on 127.0.0.1" >&2
      return 1
    fi
    printf '%s\n' running "${running[1]}"
  elif listens 127.0.0.1 "$port"; then
    echo "port $port is in use; stop what listens there or set VARNESTRA_DB_PORT" >&2
    return 1
  else
    echo stopped
  fi
}

# pg_stop_command DATADIR: what an operator types to stop the server on DATADIR.
pg_stop_command() {
  local ctl="$PG_BIN/pg_ctl -D $1 stop"
  if [ "$EUID" -eq 0 ]; then echo "runuser -u postgres -- $ctl"; else echo "$ctl"; fi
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
  if [ "$EUID" -eq 0 ]; then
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
  local datadir=$1 port=$2 log=$3 socketdir=${4:-$1} lock pid
  # What a server that did not stop left (a power cut, a kill, a copy of a running folder) names
  # a process that is gone or is another's, which would stop the start or have pg_ctl warn of it.
  # While any PostgreSQL process still works in the folder the file stays, for the server to check
  # that nothing still uses the cluster's memory.
  if [ -f "$datadir/postmaster.pid" ] && ! pg_works_in "$datadir"; then
    rm -f "$datadir/postmaster.pid"
  fi
  # The socket's lock file, left the same way, names a process id that by now may be another
  # PostgreSQL process's (another cluster's), which the server would take for a server on the
  # socket: only this cluster's own server keeps it.
  lock="$socketdir/.s.PGSQL.$port.lock"
  if [ -f "$lock" ]; then
    pid=$(head -n1 "$lock" 2>/dev/null || true)
    [[ $pid =~ ^[0-9]+$ ]] && pg_is_postgres "$pid" && [ "/proc/$pid/cwd" -ef "$datadir" ] ||
      rm -f "$lock"
  fi
  touch "$log"
  if [ "$EUID" -eq 0 ]; then chown postgres:postgres "$log"; fi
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
