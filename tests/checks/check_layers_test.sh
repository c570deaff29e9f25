#!/usr/bin/env bash
# The layer check refuses what it is there to refuse: a tree with planted back edges fails and
# names each of them, and the same tree without them passes.
#   check_layers_test.sh SCRIPT    SCRIPT: the scripts/check-layers under test
set -euo pipefail
script=$1
tree=$(mktemp -d /tmp/check-layers-test.XXXXXX)
trap 'rm -rf "$tree"' EXIT

fail() {
  echo "check_layers_test: $*" >&2
  exit 1
}

put() {
  mkdir -p "$tree/$(dirname "$1")"
  printf '%s\n' "${@:2}" > "$tree/$1"
}

# Edges that point down or stay in their layer, and a test that uses a shared fixture.
put base/a/a.h '#pragma once' '#include <string>' '#include "base/b/b.h"'
put base/b/b.h '#pragma once'
put platform/p/p.h '#pragma once' '#include "base/a/a.h"' '#include "platform/q/q.h"'
put platform/q/q.h '#pragma once'
put platform/q/q_test.cc '#include "platform/q/q.h"' '#include "tests/database/test_database.h"'
put internal/i/i.cc '#include "platform/p/p.h"' '#include "internal/j/j.h"' '#include "generated/x.h"'
put internal/j/j.h '#pragma once'
put llmharness/h.h '#pragma once' '#include "base/a/a.h"'
put platform/r/r.cc '#include "llmharness/h.h"'
"$script" "$tree" > "$tree/clean.out" 2>&1 || fail "a clean tree was refused: $(cat "$tree/clean.out")"

# One back edge of each kind, in sources and in tests.
put base/b/b.cc '#include "base/b/b.h"' '  #  include "platform/p/p.h"'
put platform/q/q_test.cc '#include "platform/q/q.h"' '#include "internal/j/j.h"'
put platform/p/p.cc '#include "cmd/server/wiring.h"'
put internal/j/j.cc '#include "tests/database/test_database.h"'
put llmharness/h.cc '#include "llmharness/h.h"' '#include "platform/p/p.h"'
if "$script" "$tree" > "$tree/planted.out" 2>&1; then
  fail "planted back edges passed"
fi
for want in 'base/b/b.cc:2: base includes platform/p/p.h' \
  'platform/q/q_test.cc:2: platform includes internal/j/j.h' \
  'platform/p/p.cc:1: platform includes cmd/server/wiring.h' \
  'internal/j/j.cc:1: a non-test source includes the test fixture tests/database/test_database.h' \
  'llmharness/h.cc:2: llmharness includes platform/p/p.h'; do
  grep -qF "$want" "$tree/planted.out" || fail "missing \"$want\" in: $(cat "$tree/planted.out")"
done
[ "$(grep -cE '^[a-z/_.]+:[0-9]+: ' "$tree/planted.out")" -eq 5 ] || fail "more than the planted edges: $(cat "$tree/planted.out")"
echo "check_layers_test: ok"
