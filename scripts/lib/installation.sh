# Which checkout holds an installation, and how the runs of one installation share its cluster.
# Sourced after pg.sh, not run.
#
# An installation is held by one checkout, told by its path, which neither a reboot nor a remount
# nor a copy changes: every run writes its checkout's path into the installation (HOME/held-by),
# and a checkout at another path is a move or a rename when nothing stands at that path any more
# with the installation, a copy when something still does. An installation outside the checkout
# (in postgres's home) is named by the file data/installation, which is also hard-linked into it
# as HOME/holder: without a record of its own, a checkout learns from the holder's links whether
# a record of the installation still exists somewhere (a checkout that was deleted, or moved to
# another disk, has none).
#
# A copy made by hard link (cp -al, rsync --link-dest) shares the files of an installation in
# data/ with the one it was made from. Sharing is ended before a cluster starts: the run that
# starts it gives its installation copies of its own of every shared file, so that neither
# folder's PostgreSQL ever writes the other's files, whichever of the two is the office.
#
# The locks are flock(1)'s, so the kernel drops them however a run ends and a run that dies leaves
# none behind. Each is a folder (installation_lock), which a hard-link copy never shares:
#   data/locks/run       a server run of the checkout, for its whole life
#   data/locks/build     installing, building and making or taking up an installation
#   HOME/locks/cluster   starting and stopping the cluster, one run at a time
#   HOME/locks/users     every run of the installation, shared, for its whole life
# Descriptors 6 to 9 hold them, and 16 to 19 the lock files that older runs took; the cluster's
# server is started without them, or a postmaster would hold them for as long as it runs.

# installation_lock FD FOLDER NAME [FLOCK OPTION…]: takes the lock FOLDER/locks/NAME on descriptor
# FD, as flock(1) does with the options given. Runs from before lock folders locked the file
# FOLDER/NAME.lock: where that file is there and no other folder links it (as a copy's would), it
# is locked as well, on FD + 10, so that a run of before that still runs (a checkout updated
# under it) is still seen. Fails, holding neither, when flock does, with lock_taken naming the
# folder or the file that another run holds.
installation_lock() {
  local fd=$1 folder=$2 name=$3 old
  shift 3
  mkdir -p "$folder/locks/$name" || return 1
  lock_taken="$folder/locks/$name"
  eval "exec $fd<\"\$lock_taken\""
  if ! flock "$@" "$fd"; then
    installation_unlock "$fd"
    return 1
  fi
  old="$folder/$name.lock"
  [ -f "$old" ] && [ "$(stat -c %h "$old")" -eq 1 ] || return 0
  lock_taken=$old
  eval "exec $((fd + 10))>>\"\$old\""
  flock "$@" "$((fd + 10))" && return 0
  installation_unlock "$fd"
  return 1
}

# installation_unlock FD: lets go of what installation_lock took on FD.
installation_unlock() {
  eval "exec $1<&- $(($1 + 10))>&-"
}

# installation_holding RECORD HOME REAL: how the checkout at REAL, whose record is RECORD (a file
# that may not exist), stands to the installation in HOME: "mine" when it holds it, "held" when
# another checkout that still exists does, "free" when its holder is gone. The holder is the
# checkout that last ran on it, by its path: a reboot, a remount or a hard-link copy changes no
# path. With a record, another checkout holds it while it still stands where it last ran with a
# record that names HOME (a copy, cp -al too, left its original there; a move or a rename did
# not). Without one (a new clone, or a checkout whose record was removed), the holder's link in
# HOME says whether a record of it is still somewhere, moved with its checkout.
installation_holding() {
  local record=$1 home=$2 real=$3 made
  made=$(installation_last_checkout "$home")
  if [ ! -f "$record" ] && [ -f "$home/holder" ]; then
    if [ "$(stat -c %h "$home/holder")" -gt 1 ]; then echo held; else echo free; fi
  elif [ -z "$made" ] || [ "$made" = "$real" ] || [ "$made" -ef "$real" ]; then
    echo mine
  elif [ -n "$(installation_holder_at "$home")" ]; then
    echo held
  else
    echo free
  fi
}

# installation_last_checkout HOME: the path of the checkout that last ran on the installation in
# HOME, as the installation records it: in held-by, which every run writes; in the checkout file
# of one kept in postgres's home; or, for one in a checkout's data/ that only older runs used,
# in the -D its cluster was last started with (postmaster.opts). Nothing when none says.
installation_last_checkout() {
  local home=$1 path="" started
  [ ! -f "$home/held-by" ] || path=$(sed -n 2p "$home/held-by")
  [ -n "$path" ] || [ ! -f "$home/checkout" ] || path=$(cat "$home/checkout")
  if [ -z "$path" ] && [ -f "$home/pg/postmaster.opts" ]; then
    started=$(sed -n 's/.* "-D" "\([^"]*\)".*/\1/p' "$home/pg/postmaster.opts")
    [[ $started != */data/pg ]] || path=${started%/data/pg}
  fi
  echo "$path"
}

# installation_mark HOME DATA REAL: the checkout at REAL, whose data folder is DATA, holds HOME:
# HOME/held-by keeps its path (after DATA's device and inode, which runs of before read).
# Replaced, never written in place: a hard-link copy may share the old file.
installation_mark() {
  local home=$1 id mark="" path="" tmp
  id=$(stat -c '%d:%i' "$2")
  [ ! -f "$home/held-by" ] || { read -r mark && read -r path; } < "$home/held-by" || true
  [ "$mark" != "$id" ] || [ "$path" != "$3" ] || [ "$(stat -c %h "$home/held-by")" -ne 1 ] ||
    return 0
  tmp=$(mktemp "$home/held-by.XXXXXX")
  printf '%s\n%s\n' "$id" "$3" > "$tmp"
  chmod 644 "$tmp"
  mv -f "$tmp" "$home/held-by"
}

# installation_folder_sharer DATA HOME REAL: when the data folder DATA of the checkout at REAL is,
# through a link, the very data folder of the checkout that holds the installation HOME (a copy,
# made with cp -a, of a checkout whose data/ is a link, or a link made by hand), that checkout's
# path. Nothing when DATA is this checkout's own, or the holder is not known.
installation_folder_sharer() {
  local data=$1 home=$2 real=$3 made
  made=$(installation_last_checkout "$home")
  [ -n "$made" ] && [ "$made" != "$real" ] && ! [ "$made" -ef "$real" ] || return 0
  [ -L "$data" ] || [ -L "$made/data" ] || return 0
  [ -f "$made/scripts/run" ] && [ -e "$made/data" ] && [ "$made/data" -ef "$data" ] || return 0
  echo "$made"
}

# installation_shared_files HOME: the files of the installation in HOME that another folder links
# as well (a copy made with cp -al or rsync --link-dest, a snapshot, a backup made by links), one a
# line, the cluster's PG_VERSION and pg_control last. Left out: the attachments, each written once
# and whole and never changed in place, so that a link elsewhere changes nothing here; the
# embedding helper, which comes from outside; the holder record, linked on purpose; and older runs'
# lock files, which installation_lock judges by their links.
installation_shared_files() {
  local home=$1 skip=() name
  for name in attachments embedding-helper locks holder installation run.lock build.lock \
    cluster.lock users.lock; do
    skip+=(-path "$home/$name" -prune -o)
  done
  find -H "$home" "${skip[@]}" -type f -links +1 -print 2>/dev/null |
    awk -v last="$home/pg/PG_VERSION|$home/pg/global/pg_control" '
      BEGIN { n = split(last, l, "|"); for (i = 1; i <= n; i++) late[l[i]] = 1 }
      $0 in late { kept[$0] = 1; next }
      { print }
      END { for (i = 1; i <= n; i++) if (l[i] in kept) print l[i] }'
}

# installation_sharing HOME FILE: the folders that link FILE, one of HOME's, as well, among those
# where a copy is made: beside the checkout whose data folder HOME is, and beside the folder HOME
# is (when HOME is a link, beside its target). Nothing when none of them does.
installation_sharing() {
  local home=$1 file=$2 rel resolved candidate
  rel=${file#"$home"/}
  resolved=$(readlink -f "$home")
  for candidate in "$(dirname "$(dirname "$home")")"/*/data "$(dirname "$resolved")"/*; do
    [ -d "$candidate" ] && ! [ "$candidate" -ef "$home" ] || continue
    [ "$candidate/$rel" -ef "$file" ] || continue
    readlink -f "$candidate"
  done | sort -u
}

# installation_postgres_on HOME FILE: a PostgreSQL server that works, from another folder, on the
# cluster file FILE of HOME, which both folders link: its process id and its folder, a tab
# between. Nothing when none does.
installation_postgres_on() {
  local home=$1 rel=${2#"$1"/pg/} dir folder pid
  for dir in /proc/[0-9]*; do
    [ "$dir/cwd/$rel" -ef "$2" ] 2>/dev/null && ! [ "$dir/cwd" -ef "$home/pg" ] || continue
    pg_is_postgres "${dir#/proc/}" || continue
    folder=$(readlink "$dir/cwd")
    # Every process of a server works in its folder; the one to name is its postmaster.
    pid=$(pg_postmaster_pid "$folder")
    printf '%s\t%s\n' "${pid:-${dir#/proc/}}" "$folder"
    return 0
  done
}

# installation_own_copies FILE…: each FILE becomes a copy of its own, the same bytes, mode, owner
# and times, put in its place by a rename, so that the other folders that link it keep theirs and
# the two never change each other's again. Every copy is on the disk before the first rename, and
# every rename before it returns, so that a power cut at any point leaves each file whole (its
# old link or its copy) and at most copies not yet in place, which the next run removes. Fails,
# saying which file, when a copy cannot be made.
installation_own_copies() {
  printf '%s\0' "$@" | python3 -c '
import os, shutil, sys
files = [f for f in sys.stdin.read().split("\0") if f]
copies = []
try:
    for f in files:
        copy = f + ".varnestra-own-copy"
        copies.append(copy)
        shutil.copy2(f, copy)
        st = os.stat(f)
        os.chown(copy, st.st_uid, st.st_gid)
    os.sync()
except OSError as e:
    for copy in copies:
        try:
            os.unlink(copy)
        except OSError:
            pass
    sys.exit(f"{e.filename}: {e.strerror}")
for f in files:
    os.rename(f + ".varnestra-own-copy", f)
os.sync()
'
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
  made=$(installation_last_checkout "$home")
  [ -n "$made" ] && [ -f "$made/data/installation" ] || return 0
  [ "$(cat "$made/data/installation")" = "$home" ] || return 0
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
  installation_lock 6 "$home" cluster
  pg_cluster_state "$home/pg" "$port" || rc=$?
  installation_unlock 6
  return $rc
}

# installation_enter HOME PORT: this run uses the installation in HOME until installation_leave;
# its cluster is started on PORT unless it already runs there. Sets cluster_socket, cluster_by
# ("run" when a run started the cluster, which the last run to leave then stops; "hand" when it
# runs without a run's start, and is left running; "starting" while this run starts it),
# cluster_started (yes when this run started it) and cluster_unshared (what it said of files that
# it gave copies of their own, see installation_unshare). Fails with enter_error saying why when
# the cluster cannot run on PORT, or on files of its own. Not in a subshell: the lock it takes is
# the shell's own.
installation_enter() {
  local home=$1 port=$2 state pid
  cluster_by=""
  cluster_started=""
  cluster_unshared=""
  installation_lock 6 "$home" cluster
  # Nobody stops the cluster while this run holds it: a leaving run waits for descriptor 6 first.
  installation_lock 9 "$home" users -s
  if ! state=$(pg_cluster_state "$home/pg" "$port" 2>&1); then
    enter_error=$state
  elif [ "$state" = stopped ]; then
    if installation_unshare "$home"; then
      installation_start "$home" "$port"
    fi
  else
    cluster_socket=${state#running$'\n'}
    pid=$(pg_postmaster_pid "$home/pg")
    if installation_shared_cluster "$home" "$pid"; then
      if installation_run_started "$home" "$pid"; then
        cluster_by=run
        installation_note "$home" cluster-started-by-run "$pid"
      else
        cluster_by=hand
      fi
    fi
  fi
  # Closed, not only unlocked: a server that inherited it would share the lock with this run.
  installation_unlock 6
  [ -n "${cluster_by:-}" ] || { installation_unlock 9; return 1; }
}

# installation_start HOME PORT: starts HOME's cluster for installation_enter, which holds its lock.
installation_start() {
  local home=$1 port=$2
  cluster_socket=$(pg_socket_dir "$home/pg" "$port")
  # Said before it starts: a run killed while the cluster starts (which goes on starting) leaves
  # it to the next run as a run's, to be stopped by the last to leave.
  installation_note "$home" cluster-started-by-run "starting $(date +%s)"
  cluster_by=starting
  cluster_recovers=""
  [ ! -f "$home/pg/postmaster.pid" ] || cluster_recovers=yes
  if pg_start "$home/pg" "$port" "$home/pg.log" "$cluster_socket" \
    6>&- 7>&- 8>&- 9>&- 16>&- 17>&- 18>&- 19>&-; then
    installation_note "$home" cluster-started-by-run "$(pg_postmaster_pid "$home/pg")"
    cluster_by=run
    cluster_started=yes
  else
    cluster_by=""
    rm -f "$home/cluster-started-by-run"
    [ "$cluster_socket" = "$home/pg" ] || rm -rf "$cluster_socket"
    enter_error="the PostgreSQL cluster in $home/pg did not start on port $port; its log is $home/pg.log"
  fi
}

# installation_note HOME NAME TEXT: HOME/NAME holds TEXT. Replaced, never written in place: a
# hard-link copy may share the old file.
installation_note() {
  local tmp
  tmp=$(mktemp "$1/$2.XXXXXX")
  printf '%s\n' "$3" > "$tmp"
  chmod 644 "$tmp"
  mv -f "$tmp" "$1/$2"
}

# installation_unshare HOME: before HOME's cluster starts, with its lock held and no run in it,
# every file of the installation that another folder links as well gets a copy of its own, so
# that no PostgreSQL ever runs on files that another folder's PostgreSQL may write; the other
# folder keeps its files. Sets cluster_unshared to what the run says of it. Fails with
# enter_error when a PostgreSQL already runs on those files from the other folder (a copy of them
# now would be torn), or when the copies cannot be made (a full disk); nothing is lost either way.
installation_unshare() {
  local home=$1 shared=() sharing="" server linked failed
  find -H "$home" -path "$home/attachments" -prune -o -type f -name '*.varnestra-own-copy' \
    -exec rm -f {} + 2>/dev/null || true
  mapfile -t shared < <(installation_shared_files "$home")
  [ ${#shared[@]} -gt 0 ] || return 0
  linked=${shared[-1]}
  sharing=$(installation_sharing "$home" "$linked" | paste -sd ' ')
  if [[ $linked == "$home/pg/"* ]]; then
    server=$(installation_postgres_on "$home" "$linked")
    if [ -n "$server" ]; then
      enter_error="a PostgreSQL server (process ${server%%$'\t'*}) runs on ${server#*$'\t'}, whose"
      enter_error+=" files this installation's cluster in $home/pg shares by hard link (a copy made"
      enter_error+=" with cp -al or rsync --link-dest): started here as well, the two would write"
      enter_error+=" the same files. Nothing was started or changed; stop that server"
      enter_error+=" ($(pg_stop_command "${server#*$'\t'}")) and run again: this checkout then"
      enter_error+=" gets copies of its own, and that folder keeps its own"
      return 1
    fi
  fi
  if ! failed=$(installation_own_copies "${shared[@]}" 2>&1); then
    enter_error="$home shares ${#shared[@]} files by hard link with another folder"
    enter_error+="${sharing:+ ($sharing)}, and its cluster must not start on them, but the copies"
    enter_error+=" of its own could not be made ($failed; they need about"
    enter_error+=" $(du -cshL "${shared[@]}" 2>/dev/null | tail -n1 | cut -f1)). Nothing was"
    enter_error+=" changed or lost; make room and run again"
    return 1
  fi
  cluster_unshared="the installation in $home shared ${#shared[@]} files by hard link with"
  cluster_unshared+=" ${sharing:-another folder} (a copy made with cp -al or rsync --link-dest);"
  cluster_unshared+=" it now has copies of its own, the same bytes, so that no PostgreSQL writes the"
  cluster_unshared+=" other's files, and the other folder keeps its own"
}

# installation_shared_cluster HOME PID: for installation_enter, which found HOME's cluster running
# as process PID: succeeds unless files of that cluster are linked from another folder as well (a
# copy made while it ran), where a PostgreSQL started from that folder would write them too; then
# sets enter_error with how to stop it, which gives it copies of its own at its next start.
installation_shared_cluster() {
  local home=$1 pid=$2 linked
  linked=$(find "$home/pg" -type f -links +1 -print -quit 2>/dev/null)
  [ -n "$linked" ] || return 0
  enter_error="the PostgreSQL cluster in $home/pg runs${pid:+ (process $pid)} on files that another"
  enter_error+=" folder links as well ($(installation_sharing "$home" "$linked" | paste -sd ' ' |
    grep . || echo "such as $linked"); a copy made with cp -al or rsync --link-dest while it ran),"
  enter_error+=" so that a PostgreSQL started from there would write them too. Nothing was changed;"
  enter_error+=" end the runs of this installation (Ctrl-C where it serves), or stop the cluster"
  enter_error+=" ($(pg_stop_command "$home/pg")), and run again: its next start gives it copies of"
  enter_error+=" its own"
  return 1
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
  installation_lock 6 "$home" cluster
  installation_unlock 9
  if [ "$cluster_by" != hand ]; then
    if ! installation_lock 9 "$home" users -n -x; then
      cluster_left=kept
    else
      pid=$(pg_postmaster_pid "$home/pg")
      # Restarted by hand since, it is no longer a run's to stop.
      if [ "$cluster_by" = starting ] || installation_run_started "$home" "$pid"; then
        pg_stop "$home/pg" fast 6>&- 9>&- 16>&- 19>&-
        rm -f "$home/cluster-started-by-run"
        [ "$cluster_socket" = "$home/pg" ] || rm -rf "$cluster_socket"
        cluster_left=stopped
      fi
      installation_unlock 9
    fi
  fi
  installation_unlock 6
  cluster_by=""
}
