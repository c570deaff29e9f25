#!/usr/bin/env bash
# scripts/run as an office meets it, on a real cluster and the real programs: a checkout of its
# own (scripts/run and scripts/lib as they are, a CMake project whose programs hand over to the
# test build's) is run, stopped, damaged, moved and run again, and each time what it says, its
# status and what is left behind are checked. As root the checkout sits in a 0700 folder, so its
# installation lives in postgres's home, as in root's home; as anyone else it lives in data/ and
# the cases that need postgres's home are left out.
#   run_test.sh ROOT BUILD    ROOT: the checkout under test; BUILD: its test build
set -euo pipefail
root=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
# shellcheck source=../../scripts/lib/pg.sh
. "$root/scripts/lib/pg.sh"

for name in varnestra-api varnestra-migrate varnestra-backup; do
  [ -x "$build/bin/$name" ] || { echo "run_test: $build/bin/$name is not built"; exit 1; }
done
as_root=""
[ "$(id -u)" -ne 0 ] || as_root=yes

tmp=$(mktemp -d /tmp/run-test.XXXXXX)
# 0700 keeps postgres out as root; as anyone else the cluster's owner is oneself and may enter.
[ -n "$as_root" ] || chmod 755 "$tmp"
homes=()
run_pid=""
cleanup() {
  [ -z "$run_pid" ] || { kill -TERM "$run_pid" 2>/dev/null; wait "$run_pid" 2>/dev/null; } || true
  local home
  for home in "${homes[@]}"; do
    [ ! -f "$home/pg/PG_VERSION" ] || pg_stop "$home/pg" immediate
    rm -rf "$home"
  done
  [ -z "${listener:-}" ] || kill "$listener" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# Killed (ctest's time-out), it still stops the run it started and removes the installations.
trap 'exit 1' INT TERM HUP
fail() {
  echo "run_test: $*" >&2
  [ ! -f "$tmp/out" ] || { echo "--- the run said:" >&2; cat "$tmp/out" >&2; }
  exit 1
}

# checkout DIR: scripts/run and its library as they are, an install step with nothing to install,
# and programs that hand over to the test build's, under their own names.
checkout() {
  local dir=$1 name
  mkdir -p "$dir/scripts/lib"
  cp "$root/scripts/run" "$dir/scripts/"
  cp "$root"/scripts/lib/*.sh "$dir/scripts/lib/"
  printf '#!/bin/sh\nexit 0\n' > "$dir/scripts/install-deps"
  chmod 755 "$dir/scripts/install-deps"
  cat > "$dir/program.c" <<'EOF'
#include <stdio.h>
#include <unistd.h>
int main(int argc, char** argv) {
  (void)argc;
  execv(PROGRAM, argv);
  perror(PROGRAM);
  return 127;
}
EOF
  {
    echo 'cmake_minimum_required(VERSION 3.25)'
    echo 'project(office C)'
    echo 'set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)'
    for name in varnestra-api varnestra-migrate varnestra-backup varnestra-install-demo-data \
      varnestra-local-admin-bind; do
      echo "add_executable($name program.c)"
      echo "target_compile_definitions($name PRIVATE PROGRAM=\"$build/bin/$name\")"
    done
  } > "$dir/CMakeLists.txt"
}

db_port=$(free_port)
http_port=$(free_port)
export VARNESTRA_DB_PORT=$db_port VARNESTRA_HTTP_ADDR="127.0.0.1:$http_port"
unset VARNESTRA_ATTACHMENT_DIR VARNESTRA_HEALTH_URL VARNESTRA_WEB_DIR DATABASE_URL

# run [ARGS…]: scripts/run of the checkout in $co to its end; its status in $rc, its words in
# $tmp/out.
run() {
  rc=0
  "$co/scripts/run" "$@" > "$tmp/out" 2>&1 || rc=$?
}
# serve: scripts/run in the background, returning once it says that the server serves.
serve() {
  "$co/scripts/run" > "$tmp/out" 2>&1 &
  run_pid=$!
  for _ in $(seq 1 1200); do
    ! grep -q '^run: varnestra-api serves ' "$tmp/out" || return 0
    kill -0 "$run_pid" 2>/dev/null || fail "the run ended before it served"
    sleep 0.1
  done
  fail "the run did not serve within 120 s"
}
# ended WANT: waits for the background run; its status must be WANT.
ended() {
  rc=0
  wait "$run_pid" || rc=$?
  run_pid=""
  [ "$rc" -eq "$1" ] || fail "the run ended with status $rc, want $1"
}
said() {
  grep -qF -- "$1" "$tmp/out" || fail "${2:-the run} does not say \"$1\""
}
home_of() {
  if [ -f "$co/data/installation" ]; then cat "$co/data/installation"; else echo "$co/data"; fi
}
cluster_stopped() {
  [ -z "$(pg_running "$(home_of)/pg")" ] || fail "$1: the cluster was left running"
}

co="$tmp/office/varnestra"
checkout "$co"
if [ -n "$as_root" ]; then
  # An installation of a checkout that is gone stops every new one, this test's first run too.
  left=$(pg_orphans "$(getent passwd postgres | cut -d: -f6)/varnestra")
  if [ -n "$left" ]; then
    echo "run_test: skipped: installations of checkouts that are gone would stop its first run:"
    echo "$left"
    exit 77
  fi
fi

# A first run builds, makes the installation and serves; SIGTERM stops it as an orderly stop.
serve
home=$(home_of)
homes+=("$home")
if [ -n "$as_root" ]; then
  case $home in "$(getent passwd postgres | cut -d: -f6)"/varnestra/*) ;; *)
    fail "the installation of a checkout in a 0700 folder is in $home" ;; esac
  said "lives in $home"
fi
said "scripts/run PROGRAM [ARGS…]: varnestra-backup"
curl -fsS "http://127.0.0.1:$http_port/health/live" > /dev/null || fail "the server does not answer"
kill -TERM "$run_pid"
ended 130
cluster_stopped "an orderly stop"

# One stored attachment, as an upload leaves it: its row and its file.
key=0123456789abcdef0123456789abcdef
mkdir -p "$home/attachments/01/23"
printf 'quote drawing' > "$home/attachments/01/23/$key"
sha=$(sha256sum "$home/attachments/01/23/$key" | cut -c1-64)
pg_start "$home/pg" "$db_port" "$home/pg.log" "$home/pg"
pg_psql "$home/pg" "$db_port" varnestra <<SQL
SET session_replication_role = replica;
INSERT INTO attachments (id, display_name, created_at, created_by)
  VALUES ('00000000-0000-4000-8000-000000000001', 'drawing', now(), gen_random_uuid());
INSERT INTO attachment_versions (id, attachment_id, version_no, storage_key, original_filename,
  mime_type, size_bytes, sha256, created_at, created_by)
  VALUES ('00000000-0000-4000-8000-000000000002', '00000000-0000-4000-8000-000000000001', 1,
    '$key', 'drawing.pdf', 'application/pdf', 13, '$sha', now(), gen_random_uuid());
SQL
pg_stop "$home/pg" fast
chmod -R go-rwx "$home/attachments"

# The attachments folder moved aside, or its contents: refused, and nothing is made in its place.
mv -T "$home/attachments" "$tmp/attachments-aside"
run
[ "$rc" -ne 0 ] || fail "a run without its attachments folder served"
said "the database names 1 stored attachment files, but there is no folder $home/attachments"
[ ! -e "$home/attachments" ] || fail "the refused run made $home/attachments"
cluster_stopped "a run refused for its attachments"
mkdir "$home/attachments"
mv "$tmp/attachments-aside/01" "$home/attachments/"
mv -T "$home/attachments" "$tmp/attachments-aside"
mkdir "$home/attachments"
run
[ "$rc" -ne 0 ] || fail "a run with an emptied attachments folder served"
said "$home/attachments holds none of them"
rmdir "$home/attachments"
mv -T "$tmp/attachments-aside" "$home/attachments"

# Put back, the installation serves whole; a server killed ends the run with a line and a status.
serve
curl -fsS "http://127.0.0.1:$http_port/health/live" > /dev/null || fail "the server does not answer"
api=$(pgrep -P "$run_pid" -x varnestra-api) || fail "no server process"
kill -KILL "$api"
ended 137
said "varnestra-api ended by signal KILL"
cluster_stopped "a killed server's run"

# The HTTP port held by another program: refused before anything starts.
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print("ready", flush=True); time.sleep(600)
' "$http_port" > "$tmp/listener" &
listener=$!
for _ in $(seq 1 100); do grep -q ready "$tmp/listener" && break; sleep 0.1; done
run
[ "$rc" -ne 0 ] || fail "a run whose HTTP port is taken ended with status 0"
said "port $http_port is in use; stop what listens there or set VARNESTRA_HTTP_ADDR"
cluster_stopped "a run refused for its HTTP port"

# The operator's programs on the installation. Beside a server on another port, a backup sees the
# server through the health address of that port and is refused.
kill "$listener"
wait "$listener" 2>/dev/null || true
listener=""
run nonsense
[ "$rc" -eq 2 ] || fail "an unknown program ended with status $rc, want 2"
said "unknown program \"nonsense\""
serve
VARNESTRA_HTTP_ADDR="127.0.0.1:$http_port" "$co/scripts/run" varnestra-backup create "$tmp/backups" \
  > "$tmp/backup.out" 2>&1 && fail "a backup beside the running server was made"
grep -qF "varnestra API is still running" "$tmp/backup.out" ||
  fail "the backup beside the server does not say why: $(cat "$tmp/backup.out")"
[ -z "$(pg_running "$home/pg")" ] && fail "the backup stopped the server's cluster"
kill -TERM "$run_pid"
ended 130
# With nothing running the cluster is started for the program and stopped after it.
run varnestra-backup create "$tmp/backups"
[ "$rc" -eq 0 ] || fail "the backup failed (status $rc)"
said "with 1 attachment files" "the backup"
made=$(ls -d "$tmp"/backups/varnestra-backup-*)
run varnestra-backup verify "$made"
[ "$rc" -eq 0 ] || fail "the backup does not verify (status $rc)"
said "backup verified with 1 attachment files" "the verify"
cluster_stopped "a program's run"
run varnestra-install-demo-data --remove-demo-data-preview
[ "$rc" -eq 0 ] || fail "the removal preview failed (status $rc)"
cluster_stopped "the removal preview's run"

# The secrets folder gone: refused, named where it was.
mv -T "$home/programdata" "$tmp/programdata-aside"
run
[ "$rc" -ne 0 ] || fail "a run without its secrets folder went on"
said "but not its secrets folder $home/programdata"
mv -T "$tmp/programdata-aside" "$home/programdata"

# The checkout renamed: the installation follows it, and the build folder is made afresh.
mv -T "$co" "$tmp/office/varnestra-renamed"
co="$tmp/office/varnestra-renamed"
run varnestra-backup verify "$made"
[ "$rc" -eq 0 ] || fail "the renamed checkout's program failed (status $rc)"
said "was configured for the checkout at $tmp/office/varnestra; building it afresh"
if [ -z "$as_root" ]; then
  home="$co/data"
  homes+=("$home")
fi
[ "$(home_of)" = "$home" ] || fail "the renamed checkout uses $(home_of), not $home"
[ -z "$as_root" ] || said "this checkout was at $tmp/office/varnestra; its installation follows it"
run varnestra-backup create "$tmp/backups-renamed"
[ "$rc" -eq 0 ] && grep -qF "with 1 attachment files" "$tmp/out" ||
  fail "the renamed checkout does not hold the installation's data"

if [ -z "$as_root" ]; then
  echo "run_test: ok (not root: the installation in postgres's home is not tried)"
  exit 0
fi

# Both files gone from an installation in postgres's home: said where they were.
mv -T "$home/programdata" "$tmp/programdata-aside"
mv -T "$home/attachments" "$tmp/attachments-aside"
run
[ "$rc" -ne 0 ] || fail "a run without both folders went on"
said "neither its attachments ($home/attachments) nor its secrets ($home/programdata)"
mv -T "$tmp/programdata-aside" "$home/programdata"
mv -T "$tmp/attachments-aside" "$home/attachments"

# A checkout moved without its record (as before there was one): named before any build, with the
# command that takes it up.
rm "$co/data/installation"
mv -T "$co" "$tmp/office/varnestra-moved"
co="$tmp/office/varnestra-moved"
rm -rf "$co/build"
run varnestra-migrate
[ "$rc" -ne 0 ] || fail "a moved checkout without its record made a new installation"
said "$home, made on "
said "for $tmp/office/varnestra-renamed"
[ ! -d "$co/build" ] || fail "the refused run built"
take=$(grep -o "printf '%s\\\\n' [^ ]* > [^;]*" "$tmp/out") || fail "no command to take it up"
eval "$take"
run varnestra-backup create "$tmp/backups-moved"
[ "$rc" -eq 0 ] && grep -qF "with 1 attachment files" "$tmp/out" ||
  fail "the taken-up installation does not hold its data"

# A new clone at the same path says that it takes up the installation, and since when.
rm -rf "$co"
checkout "$co"
run varnestra-backup verify "$made"
[ "$rc" -eq 0 ] || fail "the new clone's program failed (status $rc)"
said "this checkout takes up the installation in $home, made on $(pg_made_on "$home")"
echo "run_test: ok"
