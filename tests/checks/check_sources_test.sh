#!/usr/bin/env bash
# The source check refuses what it is there to refuse: a planted tracked .cc file that no target
# compiles fails and is named, while a source that only a benchmark target compiles, a test-data
# program and an untracked file pass.
#   check_sources_test.sh SCRIPT    SCRIPT: the scripts/check-sources under test
set -euo pipefail
script=$1
tree=$(mktemp -d /tmp/check-sources-test.XXXXXX)
trap 'rm -rf "$tree"' EXIT

fail() {
  echo "check_sources_test: $*" >&2
  exit 1
}

put() {
  mkdir -p "$tree/$(dirname "$1")"
  printf '%s\n' "${@:2}" > "$tree/$1"
}

put CMakeLists.txt 'cmake_minimum_required(VERSION 3.25)' 'project(planted LANGUAGES CXX)' \
  'option(VARNESTRA_BENCH "" OFF)' \
  'add_library(lib STATIC lib/lib.cc)' \
  'add_executable(helper lib/testdata/helper.cc)' \
  'if(VARNESTRA_BENCH)' '  add_executable(lib_bench bench/lib_bench.cc)' 'endif()'
put lib/lib.cc 'int Lib() { return 1; }'
put lib/testdata/helper.cc 'int main() { return 0; }'
put bench/lib_bench.cc 'int main() { return 0; }'
git -C "$tree" init -q
git -C "$tree" add -A
"$script" "$tree" > "$tree/clean.out" 2>&1 || fail "a clean tree was refused: $(cat "$tree/clean.out")"

put lib/standin.cc 'int Standin() { return 0; }'
put lib/scratch.cc 'int Scratch() { return 0; }'
git -C "$tree" add lib/standin.cc
if "$script" "$tree" > "$tree/planted.out" 2>&1; then
  fail "a tracked source compiled by no target passed"
fi
grep -qxF 'lib/standin.cc: compiled by no target' "$tree/planted.out" ||
  fail "lib/standin.cc not named in: $(cat "$tree/planted.out")"
[ "$(grep -c ': compiled by no target$' "$tree/planted.out")" -eq 1 ] ||
  fail "more than the planted source: $(cat "$tree/planted.out")"
echo "check_sources_test: ok"
