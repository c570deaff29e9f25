#!/usr/bin/env bash
# The service unit stays hardened: systemd's offline analysis scores its exposure at 2.0 or below.
# Prints the score; skips (exit 77) only when systemd-analyze is not installed.
#   service_exposure_test.sh UNIT    UNIT: packaging/varnestra.service
set -euo pipefail
unit=$1
limit=2.0
if ! command -v systemd-analyze > /dev/null; then
  echo "service_exposure_test: systemd-analyze is not installed (Debian package systemd); skipped"
  exit 77
fi
# The exit status only tells the score against --threshold; the score itself is read from the
# closing line, "→ Overall exposure level for varnestra.service: 1.8 OK".
out=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1) || true
score=$(printf '%s\n' "$out" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9.]*\).*/\1/p')
if [ -z "$score" ]; then
  printf '%s\n' "$out" >&2
  echo "service_exposure_test: no exposure level in the analysis of $unit" >&2
  exit 1
fi
echo "service_exposure_test: $(basename "$unit") exposure $score (at most $limit)"
if awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s > l) }'; then
  printf '%s\n' "$out" | grep '✗' >&2 || true
  echo "service_exposure_test: exposure $score is above $limit" >&2
  exit 1
fi
