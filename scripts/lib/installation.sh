# Which checkout holds an installation kept outside it (in postgres's home), and how the runs of
# one installation share its cluster. Sourced after pg.sh, not run.
#
# An installation outside the checkout is held by the file data/installation, which names it and
# is hard-linked into it as HOME/holder: a move or a rename keeps the file and so the installation,
# a copy or a new clone has a file of its own, and the link count says whether the holder's file
# still exists somewhere (a checkout that was deleted, or moved to another disk, has none). Where
# no link can be made (another filesystem), or the installation was made before holders, the
# checkout path kept in HOME/checkout stands in.
#
# The locks are flock(1)'s, so the kernel drops them however a run ends and a run that dies leaves
# none behind:
#   data/run.lock       a server run of the checkout, for its whole life
#   data/build.lock     installing, building and making or taking up an installation
#   HOME/cluster.lock   starting and stopping the cluster, one run at a time
#   HOME/users.lock     every run of the installation, shared, for its whole life
# Descriptors 6 to 9 hold them; the cluster's server is started without them, or a postmaster
# would hold them for as long as it runs.

# installation_holding RECORD HOME REAL: how the checkout at REAL, whose record is RECORD (a file
# that may not exist), stands to the installation in HOME: "mine" when it holds it, "held" when
# another checkout that still exists does, "free" when its holder is gone.
installation_holding() {
  local record=$1 home=$2 real=$3 made=""
  [ ! -f "$home/checkout" ] || made=$(cat "$home/checkout")
  if [ -f "$home/holder" ]; then
    if [ -f "$record" ] && [ "$record" -ef "$home/holder" ]; then
      echo mine
    elif [ "$(stat -c %h "$home/holder")" -gt 1 ]; then
      echo held
    else
      echo free
    fi
  elif [ -z "$made" ] || [ "$made" = "$real" ]; then
    echo mine
  elif [ -f "$made/data/installation" ] && [ "$(cat "$made/data/installation")" = "$home" ]; then
    echo held
  else
    echo free
  fi
}

# installation_folder_id DIR: DIR's device and inode, which a move or a rename within its disk
# keeps and no copy has: cp -al and rsync --link-dest link the files, never the folders.
installation_folder_id() {
  stat -c '%d:%i' "$1"
}

# installation_mark HOME DATA REAL: the checkout at REAL, whose data folder is DATA, holds HOME:
# HOME/held-by keeps DATA's id and REAL. Replaced, never written in place: a hard-link copy may
# share the old file.
installation_mark() {
  local home=$1 id mark="" path="" tmp
  id=$(installation_folder_id "$2")
  [ ! -f "$home/held-by" ] || { read -r mark && read -r path; } < "$home/held-by" || true
  [ "$mark" != "$id" ] || [ "$path" != "$3" ] || return 0
  tmp=$(mktemp "$home/held-by.XXXXXX")
  printf '%s\n%s\n' "$id" "$3" > "$tmp"
  chmod 644 "$tmp"
  mv -f "$tmp" "$home/held-by"
}

# installation_linked_file DATA RECORD: the first file of the installation kept in DATA (its
# cluster, attachments, secrets and locks), or the record RECORD of one kept outside, that is also
# linked from another folder (the holder's own link in the installation left aside): what a copy
# made by hard link shares with the checkout it was made from. Nothing when there is none.
installation_linked_file() {
  local data=$1 record=$2 links=1 home linked
  if [ -f "$data/pg/PG_VERSION" ]; then
    # The cluster's files first, as the ones that say most. The embedding helper's model comes
    # from outside and may be linked wherever it likes.
    linked=$(find "$data/pg" -type f -links +1 -print -quit 2>/dev/null)
    [ -n "$linked" ] || linked=$(find "$data" -path "$data/embedding-helper" -prune -o \
      -path "$record" -prune -o -type f -links +1 -print -quit 2>/dev/null)
    echo "$linked"
  elif [ -f "$record" ]; then
    home=$(cat "$record")
    [ ! -f "$home/holder" ] || ! [ "$record" -ef "$home/holder" ] || links=2
    [ "$(stat -c %h "$record")" -le "$links" ] || echo "$record"
  fi
}

# installation_copy_of DATA RECORD HOME: when the checkout whose data folder is DATA shares the
# files of the installation in HOME with another checkout by hard link, whether it is the copy:
# prints three lines: "copy" or, when which of the two holds it cannot be told, "unknown"; the path
# of the checkout that holds the installation (empty when it is not known, or not where it last
# ran); one of the files shared. Nothing when DATA's checkout holds it, or shares nothing.
installation_copy_of() {
  local data=$1 record=$2 home=$3 linked mark="" office="" oldest folder_born file_born
  linked=$(installation_linked_file "$data" "$record")
  [ -n "$linked" ] || return 0
  if [ -f "$home/held-by" ]; then
    { read -r mark && read -r office; } < "$home/held-by" || true
    [ "$mark" != "$(installation_folder_id "$data")" ] || return 0
    [ -d "$office/data" ] && [ "$(installation_folder_id "$office/data")" = "$mark" ] || office=""
  else
    # Marked by no run yet: a hard-link copy makes new folders around the old files, so its data
    # folder is younger than the oldest file it shares, as the holder's never is.
    oldest=$data/pg/PG_VERSION
    [ -f "$oldest" ] || oldest=$record
    folder_born=$(installation_born "$data")
    file_born=$(installation_born "$oldest")
    if [ "$folder_born" -le 0 ] || [ "$file_born" -le 0 ]; then
      printf 'unknown\n\n%s\n' "$linked"
      return 0
    fi
    [ "$folder_born" -gt "$file_born" ] || return 0
    office=$(installation_holder_at "$home")
  fi
  printf 'copy\n%s\n%s\n' "$office" "$linked"
}

# installation_born PATH: when PATH was made, in nanoseconds; 0 where the filesystem does not say.
installation_born() {
  local born
  born=$(stat -c %.9W "$1")
  born=${born/./}
  [[ $born =~ ^[0-9]+$ ]] || born=0
  echo $((10#$born))
}

# installation_server HOME: the process id and the address (a tab between) of a varnestra-api
# that runs on the installation in HOME, whoever started it; nothing when none does.
installation_server() {
  local want="VARNESTRA_PROGRAM_DATA_DIR=$1/programdata" dir comm env addr
  for dir in /proc/[0-9]*; do
    read -r comm 2>/dev/null < "$dir/comm" || continue
    [ "$comm" = varnestra-api ] || continue
    env=$(tr '\0' '\n' 2>/dev/null < "$dir/environ") || continue
    grep -qxF -- "$want" <<< "$env" || continue
    addr=$(sed -n 's/^VARNESTRA_HTTP_ADDR=//p' <<< "$env" | head -n1)
    printf '%s\t%s\n' "${dir#/proc/}" "${addr:-127.0.0.1:18088}"
    return 0
  done
}

# installation_holder_at HOME: the checkout that holds HOME when it is still where it last ran;
# nothing when it has moved since (its new place is not known until it runs there).
installation_holder_at() {
  local home=$1 made
  [ -f "$home/checkout" ] || return 0
  made=$(cat "$home/checkout")
  [ -f "$made/data/installation" ] || return 0
  if [ -f "$home/holder" ]; then
    [ "$made/data/installation" -ef "$home/holder" ] || return 0
  fi
  echo "$made"
}

# installation_claim RECORD HOME REAL: the checkout at REAL, whose record is RECORD, holds HOME
# from now on.
installation_claim() {
  local record=$1 home=$2 real=$3
  [ -f "$record" ] && [ "$(cat "$record")" = "$home" ] || printf '%s\n' "$home" > "$record"
  if ! [ "$record" -ef "$home/holder" ]; then
    # Across filesystems there is no link: the checkout path below stands in.
    ln -f "$record" "$home/holder" 2>/dev/null || rm -f "$home/holder"
  fi
  [ -f "$home/checkout" ] && [ "$(cat "$home/checkout")" = "$real" ] ||
    printf '%s\n' "$real" > "$home/checkout"
}

# installation_new_home NAME: NAME, or NAME-2, NAME-3 … when NAME holds an installation or its
# files: where a new installation goes.
installation_new_home() {
  local dir=$1 n=1
  while [ -f "$dir/pg/PG_VERSION" ] || pg_holds_files "$dir/attachments" ||
    pg_holds_files "$dir/programdata"; do
    n=$((n + 1))
    dir="$1-$n"
  done
  echo "$dir"
}

# installation_list PARENT: one line for each installation in PARENT, its folder, a tab and the
# path of the checkout that made it or last ran on it.
installation_list() {
  local dir
  for dir in "$1"/*/; do
    dir=${dir%/}
    [ -f "$dir/pg/PG_VERSION" ] && [ -f "$dir/checkout" ] || continue
    printf '%s\t%s\n' "$dir" "$(cat "$dir/checkout")"
  done
}

# installation_made_for PARENT PATH: the installation in PARENT that the checkout at PATH made or
# last ran on; nothing when there is none.
installation_made_for() {
  installation_list "$1" | awk -F '\t' -v path="$2" '$2 == path { print $1; exit }'
}

# installation_left_behind PARENT: one line for each installation in PARENT that no checkout
# holds any more (its holder's file is gone, and its last checkout path is no folder): the folder,
# a tab, that path, a tab and the day its cluster was made. What a run names before it makes a new
# installation beside them, since one of them may be this checkout's, moved by hand.
installation_left_behind() {
  local dir made
  while IFS=$'\t' read -r dir made; do
    [ -n "$dir" ] && [ ! -d "$made" ] || continue
    [ ! -f "$dir/holder" ] || [ "$(stat -c %h "$dir/holder")" -eq 1 ] || continue
    printf '%s\t%s\t%s\n' "$dir" "$made" "$(installation_made_on "$dir")"
  done < <(installation_list "$1")
}

# installation_made_on HOME: the day and time the cluster in HOME/pg was made.
installation_made_on() {
  date -r "$1/pg/PG_VERSION" '+%Y-%m-%d %H:%M'
}

# installation_state HOME PORT: pg_cluster_state of HOME's cluster, taken while no run starts or
# stops it (half started, it would look like a cluster on another port).
installation_state() {
  local home=$1 port=$2 rc=0
  [ -f "$home/pg/PG_VERSION" ] || { pg_cluster_state "$home/pg" "$port"; return; }
  exec 6>>"$home/cluster.lock"
  flock 6
  pg_cluster_state "$home/pg" "$port" || rc=$?
  exec 6>&-
  return $rc
}

# installation_enter HOME PORT: this run uses the installation in HOME until installation_leave;
# its cluster is started on PORT unless it already runs there. Sets cluster_socket, cluster_by
# ("run" when a run started the cluster, which the last run to leave then stops; "hand" when it
# runs without a run's start, and is left running; "starting" while this run starts it) and
# cluster_started (yes when this run started it). Fails with enter_error saying why when the
# cluster cannot run on PORT. Not in a subshell: the lock it takes is the shell's own.
installation_enter() {
  local home=$1 port=$2 state pid
  cluster_started=""
  exec 6>>"$home/cluster.lock"
  flock 6
  # Nobody stops the cluster while this run holds it: a leaving run waits for descriptor 6 first.
  exec 9>>"$home/users.lock"
  flock -s 9
  if ! state=$(pg_cluster_state "$home/pg" "$port" 2>&1); then
    enter_error=$state
  elif [ "$state" = stopped ]; then
    cluster_socket=$(pg_socket_dir "$home/pg" "$port")
    # Said before it starts: a run killed while the cluster starts (which goes on starting) leaves
    # it to the next run as a run's, to be stopped by the last to leave.
    printf 'starting %s\n' "$(date +%s)" > "$home/cluster-started-by-run"
    cluster_by=starting
    cluster_recovers=""
    [ ! -f "$home/pg/postmaster.pid" ] || cluster_recovers=yes
    if pg_start "$home/pg" "$port" "$home/pg.log" "$cluster_socket" 6>&- 7>&- 8>&- 9>&-; then
      pg_postmaster_pid "$home/pg" > "$home/cluster-started-by-run"
      cluster_by=run
      cluster_started=yes
    else
      cluster_by=""
      rm -f "$home/cluster-started-by-run"
      [ "$cluster_socket" = "$home/pg" ] || rm -rf "$cluster_socket"
      enter_error="the PostgreSQL cluster in $home/pg did not start on port $port; its log is $home/pg.log"
    fi
  else
    cluster_socket=${state#running$'\n'}
    pid=$(pg_postmaster_pid "$home/pg")
    if installation_run_started "$home" "$pid"; then
      cluster_by=run
      printf '%s\n' "$pid" > "$home/cluster-started-by-run"
    else
      cluster_by=hand
    fi
  fi
  # Closed, not only unlocked: a server that inherited it would share the lock with this run.
  exec 6>&-
  [ -n "${cluster_by:-}" ] || { exec 9>&-; return 1; }
}

# installation_run_started HOME PID: the server PID on HOME's cluster is the one a run started:
# the one it wrote down, or, for a run that did not live to write it, one that began once the run
# had said it starts one (postmaster.pid keeps when its server began).
installation_run_started() {
  local said began start
  [ -n "$2" ] || return 1
  said=$(cat "$1/cluster-started-by-run" 2>/dev/null) || return 1
  [ "$said" != "$2" ] || return 0
  [[ $said =~ ^starting\ ([0-9]+)$ ]] || return 1
  start=${BASH_REMATCH[1]}
  began=$(sed -n 3p "$1/pg/postmaster.pid" 2>/dev/null)
  # pg_ctl waits 60 s for a start.
  [[ $began =~ ^[0-9]+$ ]] && [ "$began" -ge "$start" ] && [ "$began" -le $((start + 70)) ]
}

# installation_leave HOME: this run no longer uses the installation. The last run to leave stops
# the cluster when a run started it, and sets cluster_left to "stopped"; to "kept" when another run
# still uses it; to nothing when it was started by hand, or the run never entered.
installation_leave() {
  local home=$1 pid
  cluster_left=""
  [ -n "${cluster_by:-}" ] || return 0
  exec 6>>"$home/cluster.lock"
  flock 6
  exec 9>&-
  if [ "$cluster_by" != hand ]; then
    exec 9>>"$home/users.lock"
    if ! flock -n -x 9; then
      cluster_left=kept
    else
      pid=$(pg_postmaster_pid "$home/pg")
      # Restarted by hand since, it is no longer a run's to stop.
      if [ "$cluster_by" = starting ] || installation_run_started "$home" "$pid"; then
        pg_stop "$home/pg" fast 6>&- 9>&-
        rm -f "$home/cluster-started-by-run"
        [ "$cluster_socket" = "$home/pg" ] || rm -rf "$cluster_socket"
        cluster_left=stopped
      fi
    fi
    exec 9>&-
  fi
  exec 6>&-
  cluster_by=""
}
