#!/usr/bin/env bash
# Where scripts/run's cluster goes: the folder that keeps the cluster's owner out of a checkout is
# found and named, a cluster once made is never replaced by a new one elsewhere, and a socket
# folder the server cannot use is swapped for one it can. As root, a cluster is made from a
# password file in a folder postgres cannot enter, the way a checkout in root's home makes it.
#   pg_helpers_test.sh PG_SH    PG_SH: the scripts/lib/pg.sh under test
set -euo pipefail
# shellcheck source=../../scripts/lib/pg.sh
. "$1"
tree=$(mktemp -d /tmp/pg-helpers-test.XXXXXX)
chmod 755 "$tree"
cleanup() {
  [ ! -f "$tree/open/pg/PG_VERSION" ] || pg_stop "$tree/open/pg" immediate
  [ ! -f "$tree/copy/PG_VERSION" ] || pg_stop "$tree/copy" immediate
  chmod -R u+rwx "$tree"
  rm -rf "$tree"
}
trap cleanup EXIT

fail() {
  echo "pg_helpers_test: $*" >&2
  exit 1
}

# A checkout in a folder closed to the owner (as root, mode 0700 shuts out postgres; as anyone
# else, 0000 shuts out oneself), and one in an open folder.
mkdir -p "$tree/open/checkout/data" "$tree/private/checkout/data" "$tree/private/secret"
if [ "$(id -u)" -eq 0 ]; then chmod 700 "$tree/private"; else chmod 000 "$tree/private"; fi

# pg_unreachable_folder names the first folder on the way that the owner cannot enter.
while IFS='|' read -r dir want; do
  got=$(pg_unreachable_folder "$tree/$dir")
  [ "$got" = "${want:+$tree/$want}" ] || fail "unreachable folder of $dir: got \"$got\", want \"$want\""
done <<'CASES'
open/checkout/data|
open/not-made-yet/data|
private/checkout/data|private
private|private
CASES

# pg_cluster_home: LOCAL and FALLBACK say which of the two places already holds a cluster.
made() {
  rm -rf "$tree/place"
  mkdir -p "$tree/place/data" "$tree/place/fallback"
  [ "$1" = no ] || { mkdir -p "$tree/place/data/pg"; touch "$tree/place/data/pg/PG_VERSION"; }
  [ "$2" = no ] || { mkdir -p "$tree/place/fallback/pg"; touch "$tree/place/fallback/pg/PG_VERSION"; }
}
while IFS='|' read -r name local fallback blocked given want; do
  made "$local" "$fallback"
  [ "$given" = yes ] && given="$tree/place/fallback" || given=""
  set +e
  got=$(pg_cluster_home "$tree/place/data" "$given" "$blocked" 2>"$tree/place.err")
  rc=$?
  set -e
  case $want in
    data | fallback)
      if [ $rc -ne 0 ] || [ "$got" != "$tree/place/$want" ]; then
        fail "$name: got \"$got\" (exit $rc, $(cat "$tree/place.err")), want $want"
      fi ;;
    refused)
      [ $rc -ne 0 ] || fail "$name: got \"$got\", want a refusal"
      grep -qF "cannot enter $blocked" "$tree/place.err" ||
        fail "$name: the refusal does not name $blocked: $(cat "$tree/place.err")" ;;
  esac
done <<'CASES'
a first run in an open checkout|no|no||yes|data
a first run that the owner cannot reach|no|no|/home/x|yes|fallback
a first run that neither place takes|no|no|/home/x|no|refused
a later run in an open checkout|yes|no||yes|data
a checkout's cluster closed off later|yes|no|/home/x|yes|refused
a moved cluster after the folder opened|no|yes||yes|fallback
a moved cluster|no|yes|/home/x|yes|fallback
CASES

# pg_installation_check: an installation's cluster and its files (attachments/, programdata/) are
# taken only together. HOME is the checkout's data folder or one outside it; FILES say what each
# side holds (full: files in both folders, empty: the bare folders); WANT is ok or a piece of the
# refusal, with HOME and DATA for the two folders.
lay() {
  local dir=$1 files=$2
  case $files in
    full)
      mkdir -p "$dir/attachments/ab/cd" "$dir/programdata/config"
      echo x > "$dir/attachments/ab/cd/abcd0001"
      echo k > "$dir/programdata/config/protection.key" ;;
    empty) mkdir -p "$dir/attachments" "$dir/programdata" ;;
    attachments) mkdir -p "$dir/attachments" ;;
  esac
}
while IFS='|' read -r name where cluster home_files data_files want; do
  rm -rf "$tree/inst"
  mkdir -p "$tree/inst/checkout/data" "$tree/inst/outside"
  data="$tree/inst/checkout/data"
  [ "$where" = data ] && home=$data || home="$tree/inst/outside"
  [ "$cluster" = no ] || { mkdir -p "$home/pg"; touch "$home/pg/PG_VERSION"; }
  [ "$home" = "$data" ] || echo /root/old-clone > "$home/checkout"
  lay "$home" "$home_files"
  [ "$home" = "$data" ] || lay "$data" "$data_files"
  set +e
  pg_installation_check "$data" "$home" 2>"$tree/inst.err"
  rc=$?
  set -e
  said=$(cat "$tree/inst.err")
  if [ "$want" = ok ]; then
    [ $rc -eq 0 ] && [ -z "$said" ] || fail "$name: refused (exit $rc): $said"
    continue
  fi
  want=${want//HOME/$home}
  want=${want//DATA/$data}
  [ $rc -ne 0 ] || fail "$name: taken, want a refusal saying \"$want\""
  [[ $said == *"$want"* ]] || fail "$name: the refusal does not say \"$want\": $said"
done <<'CASES'
a first run in the checkout|data|no|none||ok
a checkout's installation|data|yes|full||ok
a checkout's new cluster, no files yet|data|yes|empty||ok
a checkout's cluster without its secrets|data|yes|attachments||found the PostgreSQL cluster in DATA/pg and its attachments, but not its secrets folder DATA/programdata
a checkout's cluster without either folder|data|yes|none||neither its attachments (DATA/attachments) nor its secrets (DATA/programdata), which live beside it; to reattach, put both folders back there; to start afresh, remove the installation: rm -rf DATA/pg DATA/attachments
a checkout's cluster deleted, its files kept|data|no|full||found DATA/attachments DATA/programdata but not the PostgreSQL cluster that goes with them in DATA/pg; to reattach, put that cluster back in DATA/pg; to start afresh, remove them: rm -rf DATA/attachments DATA/programdata
a first run outside, nothing in the checkout|outside|no|none|none|ok
a first run outside past bare folders|outside|no|none|empty|ok
a new installation outside|outside|yes|empty|none|ok
an installation outside, taken up by a new clone|outside|yes|full|none|ok
an earlier run's split, files in the checkout|outside|yes|none|full|move the files beside it: mv -T DATA/attachments HOME/attachments && mv -T DATA/programdata HOME/programdata; to start afresh, remove both: rm -rf HOME DATA/attachments DATA/programdata
an earlier run's split before any file|outside|yes|none|empty|mv -T DATA/attachments HOME/attachments
an installation outside whose files are gone|outside|yes|none|none|found the PostgreSQL cluster in HOME/pg but neither its attachments (HOME/attachments) nor its secrets (HOME/programdata), which live beside it; to reattach, put both folders back there; to start afresh, remove the installation: rm -rf HOME
an installation outside without its secrets|outside|yes|attachments|none|but not its secrets folder HOME/programdata (the sealed secrets and device keys)
a split whose cluster was made again|outside|yes|full|full|found DATA/attachments DATA/programdata in the checkout
a cluster outside deleted, its files kept|outside|no|full|none|found HOME/attachments HOME/programdata but not the PostgreSQL cluster
files in the checkout whose cluster is gone|outside|no|none|full|put that cluster back in HOME/pg and move the files beside it: mv -T DATA/attachments HOME/attachments
CASES

# pg_socket_dir keeps a short plain folder and swaps a long one or one with a space for a new
# folder in /tmp that the owner can use.
[ "$(pg_socket_dir /tmp/pg 15432)" = /tmp/pg ] || fail "a short folder was swapped"
long="$tree/$(printf 'd%.0s' {1..90})/pg"
for dir in "$long" "$tree/with space/pg"; do
  got=$(pg_socket_dir "$dir" 15432)
  case $got in /tmp/varnestra-pg-socket.*) ;; *) fail "socket folder for $dir: got \"$got\"" ;; esac
  [ "$(stat -c %U "$got")" = "$(pg_owner)" ] || fail "$got is not $(pg_owner)'s"
  rmdir "$got"
done

if [ "$EUID" -ne 0 ]; then
  echo "pg_helpers_test: ok (not root: the cluster made from a private folder is not tried)"
  exit 0
fi
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$tree/private/secret/password"
chmod 600 "$tree/private/secret/password"
pg_init "$tree/open/pg" "$tree/private/secret/password" || fail "pg_init from a private folder failed"
port=$(free_port)
PG_FSYNC=off pg_start "$tree/open/pg" "$port" "$tree/open/pg.log" ||
  fail "the cluster did not start: $(cat "$tree/open/pg.log")"
answer=$(PGPASSWORD=$(cat "$tree/private/secret/password") "$PG_BIN/psql" -X -A -t \
  -h 127.0.0.1 -p "$port" -U postgres -d postgres -c 'SELECT 1') ||
  fail "the superuser's password from the private file was refused"
[ "$answer" = 1 ] || fail "SELECT 1 answered \"$answer\""

# pg_cluster_state: a cluster that already runs on the port is used where it runs; one on
# another port, or a port that something else holds, is refused. The cluster runs on $port.
mkdir -p "$tree/other/pg"
touch "$tree/other/pg/PG_VERSION"
other=$(free_port)
while IFS='|' read -r name dir asked want; do
  dir="$tree/$dir"
  [ "$asked" = own ] && asked=$port || asked=$other
  set +e
  got=$(pg_cluster_state "$dir" "$asked" 2>"$tree/state.err")
  rc=$?
  set -e
  want=${want//PORT/$port}
  want=${want//OTHER/$other}
  want=${want//SOCKET/$tree/open/pg}
  case $want in
    running* | stopped)
      [ $rc -eq 0 ] && [ "$got" = "$(printf '%b' "$want")" ] ||
        fail "$name: got \"$got\" (exit $rc, $(cat "$tree/state.err")), want \"$want\"" ;;
    *)
      [ $rc -ne 0 ] || fail "$name: got \"$got\", want a refusal saying \"$want\""
      grep -qF "$want" "$tree/state.err" ||
        fail "$name: the refusal does not say \"$want\": $(cat "$tree/state.err")" ;;
  esac
done <<'CASES'
its own cluster on the port|open/pg|own|running\nSOCKET
its own cluster on another port|open/pg|other|already runs, but not on 127.0.0.1:OTHER (its port is PORT)
another cluster's port|other/pg|own|port PORT is in use
a stopped cluster and a free port|other/pg|other|stopped
CASES

# A copy of a running cluster's folder (a checkout copied whole, with cp -a) is a cluster of its
# own: its postmaster.pid names the server it was copied from, alive but running elsewhere.
cp -a "$tree/open/pg" "$tree/copy"
[ -z "$(pg_running "$tree/copy")" ] || fail "a copied cluster is taken for the one it was copied from"
copy_port=$(free_port)
[ "$(pg_cluster_state "$tree/copy" "$copy_port")" = stopped ] ||
  fail "a copied cluster is not taken for stopped"
PG_FSYNC=off pg_start "$tree/copy" "$copy_port" "$tree/copy.log" ||
  fail "the copied cluster did not start: $(cat "$tree/copy.log")"
[ "$(pg_running "$tree/copy" | head -n1)" = "$copy_port" ] || fail "the copy runs, but not on its port"
# Cut by a power cut, with its socket's lock naming a process id that another cluster's server
# holds by now (ids come round again after a reboot, and soon on a busy machine): it starts.
for _ in $(seq 1 100); do
  left=""
  for dir in /proc/[0-9]*; do
    [ "$dir/cwd" -ef "$tree/copy" ] 2>/dev/null && kill -KILL "${dir#/proc/}" 2>/dev/null && left=yes
  done
  [ -n "$left" ] || break
  sleep 0.1
done
lock="$tree/copy/.s.PGSQL.$copy_port.lock"
{ pg_postmaster_pid "$tree/open/pg"; tail -n +2 "$lock"; } > "$tree/lock"
cat "$tree/lock" > "$lock"
PG_FSYNC=off pg_start "$tree/copy" "$copy_port" "$tree/copy.log" ||
  fail "a cut cluster whose socket's lock names another's server did not start: $(tail -n 3 "$tree/copy.log")"
pg_stop "$tree/copy" fast
[ -n "$(pg_running "$tree/open/pg")" ] || fail "stopping the copy stopped the cluster it came from"

pg_stop "$tree/open/pg" fast
[ -z "$(pg_running "$tree/open/pg")" ] || fail "a stopped cluster is still taken for running"
[ "$(pg_cluster_state "$tree/open/pg" "$port")" = stopped ] ||
  fail "the stopped cluster is not taken for stopped"
echo "pg_helpers_test: ok"
