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
# shellcheck source=../../scripts/lib/installation.sh
. "$root/scripts/lib/installation.sh"

for name in varnestra-api varnestra-migrate varnestra-backup; do
  [ -x "$build/bin/$name" ] || { echo "run_test: $build/bin/$name is not built"; exit 1; }
done
as_root=""
[ "$(id -u)" -ne 0 ] || as_root=yes

tmp=$(mktemp -d /tmp/run-test.XXXXXX)
# 0700 keeps postgres out as root; as anyone else the cluster's owner is oneself and may enter.
[ -n "$as_root" ] || chmod 755 "$tmp"
homes=()
opened=()
mounted=()
loops=()
run_pid=""
declare -A pids=()
cleanup() {
  [ -z "$run_pid" ] || { kill -TERM "$run_pid" 2>/dev/null; wait "$run_pid" 2>/dev/null; } || true
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done || true
  local home owner
  for home in "${homes[@]}"; do
    if [ -f "$home/pg/PG_VERSION" ]; then
      owner=$(stat -c %U "$home/pg")
      if [ -n "$as_root" ] && [ "$owner" != postgres ]; then
        runuser -u "$owner" -- "$PG_BIN/pg_ctl" -D "$home/pg" -m immediate stop >/dev/null 2>&1
      else
        pg_stop "$home/pg" immediate
      fi
    fi
    rm -rf "$home"
  done || true
  [ -z "${listener:-}" ] || kill "$listener" 2>/dev/null || true
  [ -z "${orphan:-}" ] || kill -KILL "$orphan" 2>/dev/null || true
  for dir in "${mounted[@]}"; do umount "$dir"; done || true
  for dir in "${loops[@]}"; do losetup -d "$dir"; done || true
  [ ${#opened[@]} -eq 0 ] || rm -rf "${opened[@]}"
  rm -rf "$tmp"
}
trap cleanup EXIT
# Killed (ctest's time-out), it still stops the run it started and removes the installations.
trap 'exit 1' INT TERM HUP
fail() {
  local log
  echo "run_test: $*" >&2
  [ ! -f "$tmp/out" ] || { echo "--- the run said:" >&2; cat "$tmp/out" >&2; }
  # A cluster that did not start is told by its own log.
  log=$(sed -n 's/.*; its log is \(.*\)$/\1/p' "$tmp/out" 2>/dev/null | tail -n1)
  [ -z "$log" ] || [ ! -f "$log" ] || { echo "--- $log:" >&2; tail -n 20 "$log" >&2; }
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
  # RUN_TEST_GATE=DIR holds a program before it starts (only the one RUN_TEST_GATE_FOR names,
  # when set), and RUN_TEST_BUILD_GATE=DIR the build before it links the server: each makes
  # DIR/reached and waits for DIR/open, so that the test acts while a run is in the middle of a
  # program or of its build.
  cat > "$dir/program.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv) {
  (void)argc;
  const char* gate = getenv("RUN_TEST_GATE");
  const char* gated = getenv("RUN_TEST_GATE_FOR");
  if (gate != NULL && (gated == NULL || strcmp(gated, NAME) == 0)) {
    char path[4096];
    snprintf(path, sizeof path, "%s/reached", gate);
    FILE* f = fopen(path, "w");
    if (f != NULL) fclose(f);
    snprintf(path, sizeof path, "%s/open", gate);
    for (int i = 0; i < 12000 && access(path, F_OK) != 0; ++i) usleep(10000);
  }
  execv(PROGRAM, argv);
  perror(PROGRAM);
  return 127;
}
EOF
  cat > "$dir/gate.sh" <<'EOF'
[ -n "${RUN_TEST_BUILD_GATE:-}" ] || exit 0
touch "$RUN_TEST_BUILD_GATE/reached"
for _ in $(seq 1 1200); do [ ! -e "$RUN_TEST_BUILD_GATE/open" ] || exit 0; sleep 0.1; done
exit 1
EOF
  {
    echo 'cmake_minimum_required(VERSION 3.25)'
    echo 'project(office C)'
    # As the project's own lists are found, so that ninja checks the glob on every build.
    echo 'file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/*.c)'
    echo 'set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)'
    for name in varnestra-api varnestra-migrate varnestra-backup varnestra-install-demo-data \
      varnestra-local-admin-bind; do
      echo "add_executable($name program.c)"
      echo "target_compile_definitions($name PRIVATE PROGRAM=\"$build/bin/$name\" NAME=\"$name\")"
    done
    echo 'add_custom_target(gate COMMAND sh ${PROJECT_SOURCE_DIR}/gate.sh)'
    echo 'add_dependencies(varnestra-api gate)'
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
# serves OUT PID: waits until the run PID, whose words go to OUT, says that the server serves.
serves() {
  for _ in $(seq 1 1200); do
    ! grep -q '^run: varnestra-api serves ' "$1" || return 0
    if ! kill -0 "$2" 2>/dev/null; then
      [ "$1" -ef "$tmp/out" ] || cp "$1" "$tmp/out"
      fail "the run ended before it served"
    fi
    sleep 0.1
  done
  fail "the run did not serve within 120 s"
}
# serve: scripts/run in the background, returning once it says that the server serves.
serve() {
  "$co/scripts/run" > "$tmp/out" 2>&1 &
  run_pid=$!
  serves "$tmp/out" "$run_pid"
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
# begin NAME [ARGS…]: scripts/run of the checkout in $co in the background, in a process group
# of its own (so that a Ctrl-C reaches it and its children as a terminal's would); its words in
# $tmp/NAME.out.
begin() {
  local name=$1
  shift
  setsid "$co/scripts/run" "$@" > "$tmp/$name.out" 2>&1 &
  pids[$name]=$!
}
# finish NAME: waits for the run NAME; its status in $rc, its words in $tmp/out as well.
finish() {
  rc=0
  wait "${pids[$1]}" || rc=$?
  unset "pids[$1]"
  cp "$tmp/$1.out" "$tmp/out"
}
# reached GATE NAME: waits until the run NAME reaches the folder GATE.
reached() {
  for _ in $(seq 1 1200); do
    [ ! -e "$1/reached" ] || return 0
    kill -0 "${pids[$2]}" 2>/dev/null || { cp "$tmp/$2.out" "$tmp/out"; fail "$2 ended before $1"; }
    sleep 0.1
  done
  fail "$2 did not reach $1 within 120 s"
}
# refused: scripts/run of the checkout in $co, which must stop before it starts the server; one
# that starts it instead fails the test rather than holding it. Its status in $rc.
refused() {
  begin refused
  for _ in $(seq 1 1200); do
    kill -0 "${pids[refused]}" 2>/dev/null || break
    if grep -q '^run: varnestra-api starts' "$tmp/refused.out"; then
      kill -TERM "${pids[refused]}"
      finish refused
      fail "the run started the server"
    fi
    sleep 0.1
  done
  finish refused
}
# hold PORT: something else listens on 127.0.0.1:PORT until release.
hold() {
  python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print("ready", flush=True); time.sleep(600)
' "$1" > "$tmp/listener" &
  listener=$!
  for _ in $(seq 1 100); do grep -q ready "$tmp/listener" && return 0; sleep 0.1; done
  fail "nothing listens on $1"
}
release() {
  kill "$listener"
  wait "$listener" 2>/dev/null || true
  listener=""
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
  left=$(installation_left_behind "$(getent passwd postgres | cut -d: -f6)/varnestra")
  if [ -n "$left" ]; then
    echo "run_test: skipped: installations of checkouts that are gone would stop its first run:"
    echo "$left"
    exit 77
  fi
fi

# A first run refused for a port that something else holds, or stopped with Ctrl-C while it
# builds, leaves nothing behind: once the port is free, or the build is let finish, the next run
# serves.
installations() {
  [ -z "$as_root" ] || ls -A "$(getent passwd postgres | cut -d: -f6)/varnestra" 2>/dev/null || true
}
none=$(installations)
nothing_made() {
  [ ! -e "$co/data/installation" ] || fail "$1 wrote $co/data/installation"
  [ ! -e "$co/data/pg" ] || fail "$1 made a cluster in $co/data"
  [ "$(installations)" = "$none" ] || fail "$1 made an installation: $(installations)"
}
while IFS='|' read -r what taken says; do
  hold "$taken"
  run
  release
  [ "$rc" -eq 1 ] || fail "a first run whose $what port is taken ended with status $rc"
  said "port $taken is in use; stop what listens there or set $says"
  nothing_made "a first run refused for its $what port"
done <<CASES
HTTP|$http_port|VARNESTRA_HTTP_ADDR
database|$db_port|VARNESTRA_DB_PORT
CASES
mkdir "$tmp/gate"
RUN_TEST_BUILD_GATE="$tmp/gate" begin first
reached "$tmp/gate" first
kill -INT -- "-${pids[first]}"
finish first
rm -rf "$tmp/gate"
[ "$rc" -eq 130 ] || fail "a first run stopped with Ctrl-C while it built ended with status $rc"
nothing_made "a first run stopped while it built"
! grep -E '(^|/)[a-z./-]+: line [0-9]+: ' "$tmp/out" || fail "the shell spoke while the run stopped"

# A first run builds, makes the installation and serves; SIGTERM stops it as an orderly stop.
serve
home=$(home_of)
homes+=("$home")
if [ -n "$as_root" ]; then
  case $home in "$(getent passwd postgres | cut -d: -f6)"/varnestra/*) ;; *)
    fail "the installation of a checkout in a 0700 folder is in $home" ;; esac
  said "is made in $home once the programs are built"
fi
said "scripts/run PROGRAM [ARGS…]: varnestra-backup"
curl -fsS "http://127.0.0.1:$http_port/health/live" > /dev/null || fail "the server does not answer"
kill -TERM "$run_pid"
ended 130
cluster_stopped "an orderly stop"

# Stopped while its server starts, before the server watches for signals: the run still ends.
mkdir "$tmp/gate"
RUN_TEST_GATE="$tmp/gate" RUN_TEST_GATE_FOR=varnestra-api begin starting
reached "$tmp/gate" starting
kill -TERM "${pids[starting]}"
for _ in $(seq 1 300); do
  kill -0 "${pids[starting]}" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "${pids[starting]}" 2>/dev/null; then
  pkill -KILL -P "${pids[starting]}" || true
  fail "a run stopped while its server started did not end"
fi
finish starting
rm -rf "$tmp/gate"
[ "$rc" -eq 130 ] || fail "a run stopped while its server started ended with status $rc"
cluster_stopped "a run stopped while its server started"

# One stored attachment, as an upload leaves it: its row and its file.
key=0123456789abcdef0123456789abcdef
mkdir -p "$home/attachments/01/23"
printf 'quote drawing' > "$home/attachments/01/23/$key"
sha=$(sha256sum "$home/attachments/01/23/$key" | cut -c1-64)
pg_start "$home/pg" "$db_port" "$home/pg.log" "$home/pg"
pg_psql "$home/pg" "$db_port" varnestra <<SQL
SET session_replication_role = replica;
INSERT INTO local_users (id, external_subject, display_name, local_role, created_at, updated_at)
  VALUES ('00000000-0000-4000-8000-000000000003', 'office', 'Office', 'ADMIN', now(), now());
INSERT INTO attachments (id, display_name, created_at, created_by)
  VALUES ('00000000-0000-4000-8000-000000000001', 'drawing', now(),
    '00000000-0000-4000-8000-000000000003');
INSERT INTO attachment_versions (id, attachment_id, version_no, storage_key, original_filename,
  mime_type, size_bytes, sha256, created_at, created_by)
  VALUES ('00000000-0000-4000-8000-000000000002', '00000000-0000-4000-8000-000000000001', 1,
    '$key', 'drawing.pdf', 'application/pdf', 13, '$sha', now(),
    '00000000-0000-4000-8000-000000000003');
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
hold "$http_port"
run
[ "$rc" -ne 0 ] || fail "a run whose HTTP port is taken ended with status 0"
said "port $http_port is in use; stop what listens there or set VARNESTRA_HTTP_ADDR"
cluster_stopped "a run refused for its HTTP port"

# The operator's programs on the installation. Beside a server on another port, a backup sees the
# server through the health address of that port and is refused.
release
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

# Runs share the cluster, and the last one to end stops it. A server started while a program's
# run has the cluster keeps its database once the program ends.
preview=(varnestra-install-demo-data --remove-demo-data-preview)
mkdir "$tmp/gate"
RUN_TEST_GATE="$tmp/gate" begin program "${preview[@]}"
reached "$tmp/gate" program
serve
said "already runs for another run of this installation"
touch "$tmp/gate/open"
finish program
[ "$rc" -eq 0 ] || fail "the program beside the server failed (status $rc)"
said "the PostgreSQL cluster stays up: another run of this installation still uses it"
curl -fsS "http://127.0.0.1:$http_port/health/ready" > /dev/null ||
  fail "the server lost its database when the program's run ended"
rm -rf "$tmp/gate"
kill -TERM "$run_pid"
ended 130
cluster_stopped "the last of two runs"
# Two programs at once: the one that started the cluster ends first, the other still has it.
mkdir "$tmp/gate-a" "$tmp/gate-b"
RUN_TEST_GATE="$tmp/gate-a" begin a "${preview[@]}"
RUN_TEST_GATE="$tmp/gate-b" begin b "${preview[@]}"
reached "$tmp/gate-a" a
reached "$tmp/gate-b" b
touch "$tmp/gate-a/open"
finish a
[ "$rc" -eq 0 ] || fail "the first of two programs failed (status $rc)"
touch "$tmp/gate-b/open"
finish b
[ "$rc" -eq 0 ] || fail "the second of two programs lost the cluster (status $rc)"
rm -rf "$tmp/gate-a" "$tmp/gate-b"
cluster_stopped "two programs' runs"
# Two server runs at once: the second stops at once and says why; the first serves.
begin one
begin two
for _ in $(seq 1 1200); do
  for name in one two; do
    kill -0 "${pids[$name]}" 2>/dev/null || break 2
  done
  sleep 0.1
done
[ "$name" = one ] && other=two || other=one
finish "$name"
[ "$rc" -eq 1 ] || fail "of two runs at once, one ended with status $rc"
said "another scripts/run of this checkout is under way (process ${pids[$other]})"
! grep -q Traceback "$tmp/$other.out" || fail "a run beside another spoke Python: $(cat "$tmp/$other.out")"
serves "$tmp/$other.out" "${pids[$other]}"
kill -TERM "${pids[$other]}"
finish "$other"
[ "$rc" -eq 130 ] || fail "the run that served ended with status $rc"
cluster_stopped "two runs at once"

# A run from before lock folders, still running once the checkout is updated under it, holds the
# lock files: a server run beside it stops, and a program's run leaves the cluster to it.
(
  exec 7>>"$co/data/run.lock" 9>>"$home/users.lock"
  flock 7 && flock -s 9 && echo "$BASHPID" > "$co/data/run.lock" && exec sleep 600
) &
pids[older]=$!
for _ in $(seq 1 100); do [ -s "$co/data/run.lock" ] && break; sleep 0.1; done
refused
[ "$rc" -eq 1 ] || fail "a server run beside an older run ended with status $rc"
said "another scripts/run of this checkout is under way (process ${pids[older]})"
run varnestra-install-demo-data --remove-demo-data-preview
[ "$rc" -eq 0 ] || fail "a program's run beside an older run failed (status $rc)"
said "the PostgreSQL cluster stays up: another run of this installation still uses it"
kill "${pids[older]}"
wait "${pids[older]}" 2>/dev/null || true
unset 'pids[older]'
rm "$co/data/run.lock" "$home/users.lock"
run varnestra-install-demo-data --remove-demo-data-preview
[ "$rc" -eq 0 ] || fail "a program's run after the older run failed (status $rc)"
cluster_stopped "the run after an older run ended"

# A run killed alone (kill -9, the OOM killer) leaves its server serving. The next run names it
# and starts no second one, on its address or another; a program's run asks that server, whatever
# address its own line gives, and so makes no backup beside it. Once it is stopped, the cluster
# the killed run started is stopped by the last run to end.
serve
orphan=$(pgrep -P "$run_pid" -x varnestra-api) || fail "no server process"
kill -KILL "$run_pid"
ended 137
kill -0 "$orphan" 2>/dev/null || fail "the server of a run killed alone did not live on"
for addr in "127.0.0.1:$http_port" "127.0.0.1:$(free_port)"; do
  VARNESTRA_HTTP_ADDR=$addr refused
  [ "$rc" -eq 1 ] || fail "a run beside the server of a killed run ($addr) ended with status $rc"
  said "varnestra-api still runs on this installation (process $orphan, serving http://127.0.0.1:$http_port/)"
  said "stop it (kill $orphan) and run again"
done
VARNESTRA_HTTP_ADDR="127.0.0.1:$(free_port)" run varnestra-backup create "$tmp/backups-beside"
[ "$rc" -ne 0 ] || fail "a backup beside the server of a killed run was made"
said "varnestra API is still running" "the backup beside the server of a killed run"
kill -TERM "$orphan"
for _ in $(seq 1 600); do kill -0 "$orphan" 2>/dev/null || break; sleep 0.1; done
kill -0 "$orphan" 2>/dev/null && fail "the server of the killed run did not stop"
orphan=""
run varnestra-install-demo-data --remove-demo-data-preview
[ "$rc" -eq 0 ] || fail "the program after the killed run failed (status $rc)"
cluster_stopped "the first run after a killed run"

# A run killed while it starts the cluster leaves it starting; the next run takes it for a run's,
# and the last to end stops it.
begin starting-cluster varnestra-install-demo-data --remove-demo-data-preview
for _ in $(seq 1 1200); do
  [ ! -f "$home/pg/postmaster.pid" ] || break
  kill -0 "${pids[starting-cluster]}" 2>/dev/null || fail "the run ended before it started the cluster"
  sleep 0.02
done
kill -KILL "${pids[starting-cluster]}"
finish starting-cluster
for _ in $(seq 1 600); do
  pg_psql "$home/pg" "$db_port" postgres -c 'SELECT 1' >/dev/null 2>&1 && break
  sleep 0.1
done
run varnestra-install-demo-data --remove-demo-data-preview
[ "$rc" -eq 0 ] || fail "the program after a run killed while it started the cluster failed"
! grep -qF "already runs on port" "$tmp/out" || fail "a run's cluster is taken for one started by hand"
cluster_stopped "the run after one killed while it started the cluster"

# A postmaster.pid left by a power cut, whose process id now belongs to an unrelated process that
# works in the cluster's folder, is no server: the run starts the cluster, says in its own words
# that it is recovered, and pg_ctl's warning of another server does not reach the office.
pg_start "$home/pg" "$db_port" "$home/pg.log" "$home/pg"
cp "$home/pg/postmaster.pid" "$tmp/postmaster.pid"
pg_stop "$home/pg" fast
(cd "$home/pg" && exec sleep 600) &
stray=$!
pids[stray]=$stray
awk -v pid="$stray" 'NR == 1 { print pid; next } NR == 4 { print 1; next } { print }' \
  "$tmp/postmaster.pid" > "$home/pg/postmaster.pid"
run varnestra-install-demo-data --remove-demo-data-preview
kill "$stray"
wait "$stray" 2>/dev/null || true
unset 'pids[stray]'
[ "$rc" -eq 0 ] || fail "a stale postmaster.pid of an unrelated process stopped the run"
said "was not shut down cleanly (a power cut, or a kill); it was recovered from its log"
! grep -qF "another server might be running" "$tmp/out" || fail "pg_ctl's warning reached the run"
cluster_stopped "the run after a power cut"

# After an update, a program's run runs the checkout's program as it is now.
sed -i 's|  execv(PROGRAM, argv);|  fputs("updated " NAME "\\n", stderr);\n&|' "$co/program.c"
run varnestra-install-demo-data --remove-demo-data-preview
[ "$rc" -eq 0 ] || fail "the program's run after an update failed (status $rc)"
said "updated varnestra-install-demo-data" "the program's run after an update"
run varnestra-install-demo-data --remove-demo-data-preview
[ "$rc" -eq 0 ] || fail "the program's run with nothing to build failed (status $rc)"
! grep -E '^\[[0-9]+/[0-9]+\] |^ninja: ' "$tmp/out" || fail "a program's run with nothing to build spoke of the build"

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

# Installations in a checkout's own data/ (where the cluster's owner may enter it), each in a
# checkout of its own below $open.
open=$(mktemp -d /tmp/run-test-open.XXXXXX)
chmod 755 "$open"
opened+=("$open")
main_co=$co main_home=$home
export VARNESTRA_HTTP_ADDR="127.0.0.1:$(free_port)" VARNESTRA_DB_PORT=$(free_port)
snap_port=$(free_port)
# rows HOME: the rows of the table "kept" in the database of HOME's cluster, which this starts and
# stops on the snapshot's port.
rows() {
  pg_start "$1/pg" "$snap_port" "$1/pg.log" "$1/pg"
  pg_psql "$1/pg" "$snap_port" varnestra -A -t -c 'SELECT count(*) FROM kept'
  pg_stop "$1/pg" fast
}
# keep HOME N: the table "kept" of HOME's database holds N rows.
keep() {
  pg_start "$1/pg" "$snap_port" "$1/pg.log" "$1/pg"
  pg_psql "$1/pg" "$snap_port" varnestra -c \
    "CREATE TABLE IF NOT EXISTS kept (n int); INSERT INTO kept SELECT generate_series(1, $2)"
  pg_stop "$1/pg" fast
}
# shared DIR: the files below DIR that another folder links as well, its attachments left out.
shared() {
  find "$1" -path "$1/attachments" -prune -o -type f -links +1 -print
}
# power_cut DIR…: every process that works in one of the cluster folders DIR, killed at once.
power_cut() {
  local dir pg left
  for _ in $(seq 1 100); do
    left=""
    for dir in /proc/[0-9]*; do
      for pg in "$@"; do
        [ "$dir/cwd" -ef "$pg" ] 2>/dev/null || continue
        kill -KILL "${dir#/proc/}" 2>/dev/null && left=yes
      done
    done
    [ -n "$left" ] || return 0
    sleep 0.1
  done
  fail "the processes of $* did not end"
}
co="$open/office"
checkout "$co"
run varnestra-migrate
[ "$rc" -eq 0 ] || fail "the first run in $open failed (status $rc)"
[ -f "$co/data/pg/PG_VERSION" ] || fail "the installation of a checkout the cluster reaches is not in data/"
homes+=("$co/data" "$open/snapshot/data")
keep "$co/data" 33

# Copied by hard link (cp -al, a quick snapshot before an update), the copy shares every file of
# the cluster, and a disk that a reboot or a remount numbered anew leaves the installation's
# record of its holder's folder stale. The office is still the office. While a PostgreSQL runs on
# the shared files from the copy (as the copy's older scripts start one), the office's run starts
# nothing and names it; then the office takes copies of its own before its cluster starts, so
# that the copy's PostgreSQL, started again beside the serving office and checkpointed, writes
# none of its files: what the office wrote survives a power cut of both.
printf '0:0\n%s\n' "$co" > "$co/data/held-by.new"
mv -f "$co/data/held-by.new" "$co/data/held-by"
cp -al "$co" "$open/snapshot"
pg_start "$open/snapshot/data/pg" "$snap_port" "$open/snapshot-pg.log" "$open/snapshot/data/pg"
refused
[ "$rc" -eq 1 ] || fail "the office beside a PostgreSQL on the files it shares ended with status $rc"
said "a PostgreSQL server (process $(pg_postmaster_pid "$open/snapshot/data/pg")) runs on $open/snapshot/data/pg, whose files this installation's cluster in $co/data/pg shares by hard link"
[ -z "$(pg_running "$co/data/pg")" ] || fail "the office started its cluster beside the copy's"
pg_stop "$open/snapshot/data/pg" fast
serve
said "the installation in $co/data shared "
said "files by hard link with $open/snapshot/data (a copy made with cp -al or rsync --link-dest)"
[ -z "$(shared "$co/data")" ] || fail "the office still shares $(shared "$co/data" | head -n1)"
pg_start "$open/snapshot/data/pg" "$snap_port" "$open/snapshot-pg.log" "$open/snapshot/data/pg"
pg_psql "$co/data/pg" "$VARNESTRA_DB_PORT" varnestra -c 'INSERT INTO kept VALUES (34), (35), (36)'
pg_psql "$open/snapshot/data/pg" "$snap_port" varnestra -c 'CHECKPOINT'
api=$(pgrep -P "$run_pid" -x varnestra-api) || fail "no server process"
kill -KILL "$run_pid" "$api"
ended 137
power_cut "$co/data/pg" "$open/snapshot/data/pg"
serve
said "was not shut down cleanly (a power cut, or a kill); it was recovered from its log"
kept=$(pg_psql "$co/data/pg" "$VARNESTRA_DB_PORT" varnestra -A -t -c 'SELECT count(*) FROM kept')
[ "$kept" = 36 ] || fail "the office holds $kept of its 36 rows after a power cut beside its copy"
# The copy run alone runs on files of its own, as a copy made with cp -a does.
co="$open/snapshot"
VARNESTRA_DB_PORT=$snap_port VARNESTRA_HTTP_ADDR="127.0.0.1:$(free_port)" run varnestra-migrate
[ "$rc" -eq 0 ] || fail "the copy beside the serving office failed (status $rc)"
[ "$(rows "$co/data")" = 33 ] || fail "the copy does not hold what the office held when it was made"
co="$open/office"

# Copied by hard link while it serves: a program's run of the office refuses to go on with the
# shared cluster, and the copy's run names the office's PostgreSQL; once the office is stopped,
# the copy takes copies of its own and runs.
cp -al "$co" "$open/snapshot-2"
homes+=("$open/snapshot-2/data")
run varnestra-migrate
[ "$rc" -eq 1 ] || fail "the office's program beside a copy made while it served ended with status $rc"
said "the PostgreSQL cluster in $co/data/pg runs (process $(pg_postmaster_pid "$co/data/pg")) on files that another folder links as well ($open/snapshot-2/data;"
co="$open/snapshot-2"
VARNESTRA_DB_PORT=$snap_port run varnestra-migrate
[ "$rc" -eq 1 ] || fail "a copy made while the office served ended with status $rc"
said "runs on $open/office/data/pg, whose files this installation's cluster in $co/data/pg shares"
kill -TERM "$run_pid"
ended 130
VARNESTRA_DB_PORT=$snap_port run varnestra-migrate
[ "$rc" -eq 0 ] || fail "the copy made while the office served, run alone, failed (status $rc)"
said "files by hard link with $open/office/data"
[ "$(rows "$co/data")" = 36 ] || fail "the copy made while the office served lost rows"
co="$open/office"
run varnestra-migrate
[ "$rc" -eq 0 ] || fail "the office after its copies ran failed (status $rc)"
! grep -qF "by hard link" "$tmp/out" || fail "the office shares files with its copies again"
[ "$(rows "$co/data")" = 36 ] || fail "the office lost rows to its copies"

# Hard-link backups (rsync --link-dest dailies, each linking the one before), with the office's
# folder gone: the newest gives the office's data back at once.
cp -al "$co" "$open/daily-1"
cp -al "$open/daily-1" "$open/daily-2"
mv -T "$co" "$open/office-gone"
rm -rf "$open/office-gone"
co="$open/daily-2"
homes+=("$co/data")
run varnestra-migrate
[ "$rc" -eq 0 ] || fail "a run in a hard-link backup of a deleted office failed (status $rc)"
said "files by hard link with $open/daily-1/data"
[ "$(rows "$co/data")" = 36 ] || fail "the hard-link backup does not give the office's rows back"

# An office whose data/ is a link to a folder on a bigger disk, made by older runs (nothing of it
# marked but its cluster's start), beside a hard-link snapshot of that folder: the office, and it
# takes copies of its own. A copy of the checkout made with cp -a copies the link: it stops, also
# while the office serves, before it takes the office's locks, and the office goes on; the link's
# removal that it offers gives it an installation of its own and takes nothing of the office's.
co="$open/linked"
checkout "$co"
mkdir -p "$open/disk/data"
ln -s "$open/disk/data" "$co/data"
run varnestra-migrate
[ "$rc" -eq 0 ] || fail "the run of a checkout whose data/ is a link failed (status $rc)"
homes+=("$open/disk/data")
keep "$open/disk/data" 5
rm "$open/disk/data/held-by"
cp -al "$open/disk/data" "$open/disk/data-snapshot"
run varnestra-migrate
[ "$rc" -eq 0 ] || fail "an unmarked office whose data/ is a link, beside its snapshot, ended with status $rc"
said "files by hard link with $open/disk/data-snapshot"
cp -a "$co" "$open/linked-copy"
co="$open/linked-copy"
for serving in "" yes; do
  if [ -n "$serving" ]; then
    co="$open/linked"
    serve
    co="$open/linked-copy"
  fi
  VARNESTRA_HTTP_ADDR="127.0.0.1:$(free_port)" refused
  [ "$rc" -eq 1 ] || fail "a cp -a copy of a checkout whose data/ is a link${serving:+, the office serving,} ended with status $rc"
  said "this checkout's data folder $co/data is $open/disk/data, the data folder of the checkout at $open/linked, which holds the installation in it"
  said "rm $co/data (the link alone; $open/disk/data stays as it is)"
  said "to move the installation to this checkout instead: rm $open/linked/data (the link alone)"
  ! grep -qF "another scripts/run" "$tmp/out" || fail "the copy named the office's run"
done
kill -TERM "$run_pid"
ended 130
[ "$(sed -n 2p "$open/disk/data/held-by")" = "$open/linked" ] || fail "the copy took the office's record"
own=$(grep -o "rm $co/data" "$tmp/out" | head -n1)
eval "$own"
run varnestra-migrate
[ "$rc" -eq 0 ] && [ -f "$co/data/pg/PG_VERSION" ] && [ ! -L "$co/data" ] ||
  fail "the copy's own installation failed ($rc)"
homes+=("$co/data")
co="$open/linked"
run varnestra-migrate
[ "$rc" -eq 0 ] || fail "the office whose data/ is a link, after its copy, failed (status $rc)"
[ "$(rows "$open/disk/data")" = 5 ] || fail "the office whose data/ is a link lost rows"

# A disk numbered anew: the same folders and inodes under another device number, as a reboot or a
# remount on another loop device leaves them, with a hard-link snapshot beside the office.
if [ -z "$as_root" ]; then
  echo "run_test: not root, so no disk is mounted: a remount on another device is not tried"
elif ! truncate -s 256M "$open/disk.img" || ! mkfs.ext4 -q "$open/disk.img" 2>/dev/null ||
  ! mkdir "$open/remounted" || ! mount -o loop "$open/disk.img" "$open/remounted" 2>/dev/null; then
  echo "run_test: this machine mounts no loop device: a remount on another device is not tried"
else
  mounted+=("$open/remounted")
  chmod 755 "$open/remounted"
  co="$open/remounted/office"
  checkout "$co"
  run varnestra-migrate
  [ "$rc" -eq 0 ] || fail "the office on a loop device failed (status $rc)"
  homes+=("$co/data")
  cp -al "$co" "$open/remounted/snapshot"
  before=$(stat -c %d "$co/data")
  umount "$open/remounted"
  # The device the disk had is taken by another, so that it comes back on a device of its own.
  truncate -s 1M "$open/other.img"
  busy=$(losetup -f --show "$open/other.img")
  loops+=("$busy")
  mount -o loop "$open/disk.img" "$open/remounted"
  if [ "$(stat -c %d "$co/data")" = "$before" ]; then
    echo "run_test: the disk came back on its old device number: a remount on another is not tried"
  else
    run varnestra-migrate
    [ "$rc" -eq 0 ] || fail "the office on a disk numbered anew, beside its snapshot, ended with status $rc"
    said "files by hard link with $open/remounted/snapshot/data"
  fi
fi

if [ -n "$as_root" ]; then
  # Root in a user's checkout stops before it writes anything there, and says how to run it as
  # that user; a file an older run as root left there is named with the command that gives it
  # back.
  co="$open/user/varnestra"
  checkout "$co"
  chown -R nobody: "$open/user"
  run varnestra-migrate
  [ "$rc" -eq 1 ] || fail "root's run in a user's checkout ended with status $rc"
  said "this checkout belongs to nobody"
  said "run it as nobody: sudo -u nobody $co/scripts/run varnestra-migrate"
  [ ! -e "$co/data" ] && [ ! -e "$co/build" ] || fail "root's refused run wrote into the checkout"
  [ -z "$(find "$open/user" ! -user nobody)" ] || fail "root's refused run changed an owner"
  if runuser -u nobody -- test -x "$build/bin/varnestra-migrate"; then
    as_user() {
      rc=0
      runuser -u nobody -- "$co/scripts/run" "$@" > "$tmp/out" 2>&1 || rc=$?
    }
    as_user varnestra-migrate
    [ "$rc" -eq 0 ] || fail "the user's run after root's was refused failed (status $rc)"
    homes+=("$co/data")
    # A model that root delivers into the user's data/embedding-helper/ is there for the user.
    mkdir -p "$co/data/embedding-helper/model"
    touch "$co/data/embedding-helper/model/bge_small_zh_int8_dynamic.onnx"
    as_user varnestra-migrate
    [ "$rc" -eq 0 ] || fail "the user's run with root's model in data/embedding-helper ended with status $rc"
    touch "$co/data/pg.log"
    chown root: "$co/data/pg.log"
    as_user varnestra-migrate
    [ "$rc" -eq 1 ] || fail "the user's run with root's file in it ended with status $rc"
    said "$co/data/pg.log belongs to root, not to nobody"
    back=$(grep -o "sudo chown -R nobody: .*" "$tmp/out") || fail "no command that gives it back"
    eval "${back#sudo }"
    as_user varnestra-migrate
    [ "$rc" -eq 0 ] || fail "the user's run once given its files back failed (status $rc)"
  else
    echo "run_test: nobody cannot run $build's programs; the user's own run is not tried"
  fi
fi
co=$main_co home=$main_home
export VARNESTRA_HTTP_ADDR="127.0.0.1:$http_port" VARNESTRA_DB_PORT=$db_port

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
said "this checkout takes up the installation in $home, made on $(installation_made_on "$home")"

# A copy of the checkout never serves the office's installation: it stops before it builds, and
# the command it gives makes it one of its own.
office=$co
office_port=$http_port
cp -a "$office" "$tmp/office/copy"
co="$tmp/office/copy"
rm -rf "$co/build"
export VARNESTRA_HTTP_ADDR="127.0.0.1:$(free_port)" VARNESTRA_DB_PORT=$(free_port)
before=$(installations)
refused
[ "$rc" -eq 1 ] || fail "a copy of the checkout ended with status $rc"
said "$co/data/installation names the installation in $home, but the checkout at $office holds it"
said "rm $office/data/installation, then run again here"
[ ! -d "$co/build" ] || fail "the refused copy built"
[ "$(installations)" = "$before" ] || fail "the refused copy made an installation"
own=$(grep -o "printf '%s\\\\n' [^ ]* > [^;]*" "$tmp/out") || fail "no command for one of its own"
eval "$own"
serve
[ "$(home_of)" != "$home" ] || fail "the copy serves the office's installation"
homes+=("$(home_of)")
kill -TERM "$run_pid"
ended 130
run varnestra-backup create "$tmp/backups-copy"
grep -qF "with 0 attachment files" "$tmp/out" || fail "the copy's own installation is not empty"
export VARNESTRA_HTTP_ADDR="127.0.0.1:$office_port" VARNESTRA_DB_PORT=$db_port

# A hard-link copy of the checkout (cp -al, a quick snapshot before an update) shares its record
# with the office. It is told apart by the office's path, also once a reboot or a remount has
# numbered the disk anew (the folder's device in the installation's mark is then another's) and
# with the installation not marked yet (as one made before marks), and also while the office
# serves; the office goes on as it was, taken for nothing else. What the copy is told to run gives
# it an empty installation of its own and leaves the office's record as it is.
cp -al "$office" "$tmp/office/snapshot"
for stale in renumbered unmarked; do
  if [ "$stale" = renumbered ]; then
    printf '0:0\n%s\n' "$office" > "$home/held-by.new"
    mv -f "$home/held-by.new" "$home/held-by"
  else
    rm "$home/held-by"
  fi
  for serving in "" yes; do
    if [ -n "$serving" ]; then
      co=$office
      serve
      ! grep -qF "this checkout was at" "$tmp/out" || fail "the office ($stale) was taken for its copy"
    fi
    co="$tmp/office/snapshot"
    run varnestra-migrate
    [ "$rc" -eq 1 ] || fail "a hard-link copy ($stale${serving:+, the office serving}) ended with status $rc"
    said "$co/data/installation names the installation in $home, but the checkout at $office holds it"
    said "If this checkout is a copy of that one, give it an installation of its own, empty (that one keeps its own): rm -f $co/data/installation && printf"
    said "move it here instead: rm $office/data/installation, then run again here"
    ! grep -qF "another scripts/run of this checkout" "$tmp/out" || fail "the copy named the office's run"
  done
  [ "$(cat "$home/checkout")" = "$office" ] || fail "the hard-link copy took the installation"
  curl -fsS "http://127.0.0.1:$http_port/health/ready" > /dev/null || fail "the office lost its server"
  kill -TERM "$run_pid"
  ended 130
done
co="$tmp/office/snapshot"
before=$(installations)
refused
[ "$rc" -eq 1 ] || fail "a hard-link copy's server run ended with status $rc"
[ "$(installations)" = "$before" ] || fail "the refused hard-link copy made an installation"
own=$(grep -o "rm -f [^;]*" "$tmp/out") || fail "no command for the copy's own installation"
eval "$own"
[ "$(cat "$office/data/installation")" = "$home" ] && [ "$office/data/installation" -ef "$home/holder" ] ||
  fail "the copy's own command changed the office's record"
run varnestra-migrate
[ "$(home_of)" = "$home" ] || homes+=("$(home_of)")
[ "$rc" -eq 0 ] || fail "the hard-link copy's run on an installation of its own failed (status $rc)"
[ "$(home_of)" != "$home" ] || fail "the hard-link copy runs on the office's installation"
co=$office
run varnestra-backup create "$tmp/backups-office"
[ "$rc" -eq 0 ] && grep -qF "with 1 attachment files" "$tmp/out" ||
  fail "the office lost its data to its hard-link copy"

# Moved to another disk, with a hard-link snapshot of it beside its old place: the office takes its
# installation along, and the snapshot, whose record is the holder's own link, stops.
cp -al "$office" "$tmp/office/snapshot-b"
mkdir "$tmp/other-disk"
mount -t tmpfs -o size=512m tmpfs "$tmp/other-disk"
mounted+=("$tmp/other-disk")
mv -T "$office" "$tmp/other-disk/varnestra"
co="$tmp/other-disk/varnestra"
run varnestra-backup create "$tmp/backups-other-disk"
[ "$rc" -eq 0 ] || fail "the office moved to another disk beside its snapshot ended with status $rc"
said "with 1 attachment files" "the backup of the office moved to another disk"
said "this checkout was at $office; its installation follows it"
co="$tmp/office/snapshot-b"
run varnestra-migrate
[ "$rc" -eq 1 ] || fail "the snapshot beside an office moved to another disk ended with status $rc"
said "$co/data/installation names the installation in $home, but the checkout at $tmp/other-disk/varnestra holds it"
rm -rf "$tmp/office/snapshot-b"
mv -T "$tmp/other-disk/varnestra" "$office"
co=$office
run varnestra-migrate
[ "$rc" -eq 0 ] || fail "the office moved back from the other disk ended with status $rc"
said "this checkout was at $tmp/other-disk/varnestra; its installation follows it"
[ "$office/data/installation" -ef "$home/holder" ] || fail "the office moved back holds no link"

# The checkout renamed, and a new clone at its old path: the clone stops, naming the installation
# that the renamed one still holds; the renamed one keeps it.
mv -T "$office" "$tmp/office/varnestra-kept"
checkout "$office"
co=$office
run varnestra-migrate
[ "$rc" -eq 1 ] || fail "a new clone beside the renamed checkout ended with status $rc"
said "found the installation in $home, made on $(installation_made_on "$home") for the checkout at this path, but the checkout that last ran at $office holds it, moved or renamed since"
[ ! -e "$co/data/installation" ] || fail "the refused clone took a record"
co="$tmp/office/varnestra-kept"
run varnestra-backup create "$tmp/backups-kept"
[ "$rc" -eq 0 ] && grep -qF "with 1 attachment files" "$tmp/out" ||
  fail "the renamed checkout lost its installation"
said "this checkout was at $office; its installation follows it"
# Once the renamed one has run where it is now, nothing ties the clone's path to it any more: the
# clone gets an installation of its own.
co=$office
run varnestra-migrate
[ "$rc" -eq 0 ] || fail "the new clone's run failed (status $rc)"
[ "$(home_of)" != "$home" ] || fail "the new clone took the renamed checkout's installation"
homes+=("$(home_of)")

# Removing the installation's folder, as the run says, starts afresh; a restore refused for an
# installation that holds a database says how to restore into a new one, and that works.
co="$tmp/office/varnestra-kept"
run varnestra-migrate
[ "$rc" -eq 0 ] || fail "the migration failed (status $rc)"
said "and removing that folder (while no run of this checkout is under way) starts afresh"
rm -rf "$home"
serve
said "a new one is made there"
kill -TERM "$run_pid"
ended 130
[ -f "$home/pg/PG_VERSION" ] || fail "the new installation is not where the old one was"
run varnestra-backup restore "$made"
[ "$rc" -ne 0 ] || fail "a restore into a migrated installation succeeded"
said "restore database is not empty"
said "to restore into a new one, end every run of this checkout, remove this one (rm -rf $home)"
rm -rf "$home"
run varnestra-backup restore "$made"
[ "$rc" -eq 0 ] || fail "the restore into a new installation failed (status $rc)"
said "backup restored and verified with 1 attachment files"
run varnestra-backup create "$tmp/backups-restored"
[ "$rc" -eq 0 ] && grep -qF "with 1 attachment files" "$tmp/out" ||
  fail "the restored installation does not hold the backup's data"
cluster_stopped "the restore's runs"

# A restore cut short by a power cut while pg_restore runs: the next run of either form says that
# it did not finish and how to start it again, never a migration's error, and that works.
rm -rf "$home"
mkdir "$tmp/gate"
cat > "$tmp/pg_restore" <<EOF
#!/bin/sh
"$PG_BIN/pg_restore" "\$@" || exit
touch "$tmp/gate/reached"
exec sleep 600
EOF
chmod 755 "$tmp/pg_restore"
VARNESTRA_PG_RESTORE="$tmp/pg_restore" begin cut varnestra-backup restore "$made"
reached "$tmp/gate" cut
postmaster=$(pg_postmaster_pid "$home/pg")
kill -KILL -- "-${pids[cut]}"
kill -KILL "$postmaster"
finish cut
rm -rf "$tmp/gate"
refused
[ "$rc" -eq 1 ] || fail "the server's run after a cut restore ended with status $rc"
for form in server program; do
  said "the restore into this installation did not finish" "the $form's run after a cut restore"
  ! grep -qF "apply migrations" "$tmp/out" || fail "the $form's run after a cut restore migrated"
  run varnestra-migrate
  [ "$rc" -eq 1 ] || fail "the program's run after a cut restore ended with status $rc"
done
again=$(grep -o "remove the installation ([^)]*)" "$tmp/out" |
  sed 's/^remove the installation (//; s/)$//') || fail "no command that removes the cut restore"
eval "$again"
run varnestra-backup restore "$made"
[ "$rc" -eq 0 ] || fail "the restore started again failed (status $rc)"
said "backup restored and verified with 1 attachment files"
echo "run_test: ok"
