#!/usr/bin/env bash
# The route-pattern check refuses what it is there to refuse: a pattern written in a family's
# header and again in a route table fails and names both files, while the same pattern in a test,
# in a comment, in a marked policy list, or twice within one file passes.
#   check_route_patterns_test.sh SCRIPT    SCRIPT: the scripts/check-route-patterns under test
set -euo pipefail
script=$1
tree=$(mktemp -d /tmp/check-route-patterns-test.XXXXXX)
trap 'rm -rf "$tree"' EXIT

fail() {
  echo "check_route_patterns_test: $*" >&2
  exit 1
}

put() {
  mkdir -p "$tree/$(dirname "$1")"
  printf '%s\n' "${@:2}" > "$tree/$1"
}

put internal/things/things.h '#pragma once' \
  'inline constexpr std::string_view kRoutes[] = {"GET /api/v1/things", "POST /api/v1/things"};' \
  'inline constexpr std::string_view kMounts[] = {"GET /api/v1/things"};'
put internal/things/things_test.cc 'const char* kTarget = "/api/v1/things"; // "GET /api/v1/things"' \
  'mux.Handle("GET /api/v1/things", h);'
put cmd/server/routes.cc '#include "internal/things/things.h"' \
  '// Mounts "GET /api/v1/things" from the header.' 'Register(mux, things::kRoutes);'
put platform/other/other.cc 'constexpr std::string_view kPrefix = "/api/v1/";'
put internal/gate/gate.h '// check-route-patterns: policy list' \
  'inline constexpr std::string_view kAdmitted[] = {' '    "GET /api/v1/things",' \
  '    "POST /api/v1/things",' '};'
"$script" "$tree" > "$tree/clean.out" 2>&1 || fail "a clean tree was refused: $(cat "$tree/clean.out")"

put cmd/server/routes.cc '#include "internal/things/things.h"' \
  'Register(mux, things::kRoutes);' 'mux.Handle("POST /api/v1/things", other);'
put internal/gadgets/gadgets.cc 'if (path.starts_with("/api/v1/")) return;'
# The policy list ends where its initialiser closes.
put internal/gate/gate.h '// check-route-patterns: policy list' \
  'inline constexpr std::string_view kAdmitted[] = {' '    "GET /api/v1/things",' '};' \
  'inline constexpr std::string_view kLater[] = {"POST /api/v1/things"};'
if "$script" "$tree" > "$tree/planted.out" 2>&1; then
  fail "patterns written twice passed"
fi
for want in '"POST /api/v1/things" is written in: cmd/server/routes.cc internal/gate/gate.h internal/things/things.h' \
  '"/api/v1/" is written in: internal/gadgets/gadgets.cc platform/other/other.cc'; do
  grep -qF "$want" "$tree/planted.out" || fail "missing '$want' in: $(cat "$tree/planted.out")"
done
[ "$(grep -c ' is written in:' "$tree/planted.out")" -eq 2 ] ||
  fail "more than the planted duplicates: $(cat "$tree/planted.out")"
echo "check_route_patterns_test: ok"
