#!/usr/bin/env bash
# Signed sibling documents in (bench/sibling_intake_bench.cc) against a PostgreSQL cluster of its
# own, migrated to the newest schema: a 10 MiB, 500-record signed batch into a case of 5,000
# reports beside the ledger's IMPORT_REPORTS of the same records, and a 16 MiB envelope's decode
# and verification beside a bare Base64 decode and Ed25519 check, with the ratios.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it); extra arguments go to
# the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/sibling_intake_bench
[ -x "$program" ] || { echo "sibling_intake.sh: $program not built" >&2; exit 1; }
# Both sides commit once per iteration; waiting for the WAL flush would only add the disk's noise.
db_bench_init sibling_intake.sh "synchronous_commit = off"
"$program" "$@"
