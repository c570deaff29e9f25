#!/usr/bin/env bash
# scripts/run builds every program that the CMake project defines and puts each where its user
# finds it: the server finds varnestra-transfer-io in its own folder and the embedding helper in
# the bin folder of the helper root, the operator the tools beside the server. The programs come
# from CMake's own answer for BUILD (its file API reply, which scripts/test asks for), read here
# independently of scripts/lib/programs.sh: every executable target defined under cmd/ or native/
# that is not a test. Nothing is built: the build command is recorded, and placing works on
# stand-in files in a temporary folder.
#   run_programs_test.sh ROOT BUILD
set -euo pipefail
root=$(cd "$1" && pwd)
configured=$(cd "$2" && pwd)
# shellcheck source=../../scripts/lib/programs.sh
. "$root/scripts/lib/programs.sh"
. "$root/scripts/lib/onnxruntime.sh"
export VARNESTRA_ONNXRUNTIME_DIR="${VARNESTRA_ONNXRUNTIME_DIR:-$(onnxruntime_dir)}"

tmp=$(mktemp -d /tmp/run-programs-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "run_programs_test: $*" >&2
  exit 1
}

grep -q '^ *programs_build "\$build"' "$root/scripts/run" ||
  fail "scripts/run does not build its programs with programs_build"
grep -q 'helper=\$(programs_place "\$build" ' "$root/scripts/run" ||
  fail "scripts/run does not place its programs with programs_place"

[ -d "$configured/.cmake/api/v1/reply" ] ||
  fail "$configured has no file API reply: configure it through scripts/test"
build="$tmp/build"
mkdir -p "$build/.cmake/api/v1"
cp -R "$configured/.cmake/api/v1/reply" "$build/.cmake/api/v1/"
(cd "$configured" && ctest --show-only=json-v1) > "$tmp/tests.json"

# name<TAB>file relative to the build, for every program of the project.
python3 - "$build" "$configured" "$tmp/tests.json" > "$tmp/want" <<'EOF'
import glob, json, os, sys
build, configured, tests = sys.argv[1:4]
test_names, run_by_tests = set(), set()
for t in json.load(open(tests))["tests"]:
    test_names.add(t["name"])
    if t.get("command"):
        run_by_tests.add(os.path.realpath(t["command"][0]))
reply = os.path.join(build, ".cmake", "api", "v1", "reply")
index = json.load(open(sorted(glob.glob(os.path.join(reply, "index-*.json")))[-1]))
model = json.load(open(os.path.join(reply, index["reply"]["codemodel-v2"]["jsonFile"])))
for target in model["configurations"][0]["targets"]:
    t = json.load(open(os.path.join(reply, target["jsonFile"])))
    if t["type"] != "EXECUTABLE" or t["paths"]["source"].split("/")[0] not in ("cmd", "native"):
        continue
    files = [a["path"] for a in t.get("artifacts", [])]
    if t["name"] in test_names or any(
            os.path.realpath(os.path.join(configured, f)) in run_by_tests for f in files):
        continue
    print(f"{t['name']}\t{files[0]}")
EOF
sort -o "$tmp/want" "$tmp/want"
grep -q '^varnestra-api	' "$tmp/want" || fail "no varnestra-api among the programs: $(cat "$tmp/want")"
grep -q '^varnestra-transfer-io	' "$tmp/want" || fail "no varnestra-transfer-io among the programs"
if onnxruntime_present && ! grep -q '^varnestra-embedding-helper	' "$tmp/want"; then
  fail "ONNX Runtime is in $VARNESTRA_ONNXRUNTIME_DIR, but no embedding helper is configured"
fi

# What programs_build asks CMake to build.
cmake() {
  if [ "$1" = --build ]; then
    [ "$2" = "$build" ] && [ "$3" = --target ] || fail "unexpected build command: cmake $*"
    shift 3
    printf '%s\n' "$@" | sort > "$tmp/built"
  else
    command cmake "$@"
  fi
}
programs_build "$build"
diff <(cut -f1 "$tmp/want") "$tmp/built" > "$tmp/diff" ||
  fail "scripts/run builds other programs than the project defines (< defined, > built):
$(cat "$tmp/diff")"

# Each program's file as the build would link it, telling the programs apart by content.
while IFS=$'\t' read -r name file; do
  mkdir -p "$(dirname "$build/$file")"
  printf '#!/bin/sh\necho %s\n' "$name" > "$build/$file"
  chmod 755 "$build/$file"
done < "$tmp/want"
programs_place "$build" "$tmp/helper root" > "$tmp/placed"

server_dir=$(dirname "$build/$(grep '^varnestra-api	' "$tmp/want" | cut -f2)")
while IFS=$'\t' read -r name file; do
  case $name in
    varnestra-embedding-helper)
      # The server's helper path below VARNESTRA_EMBEDDING_HELPER_DIR.
      placed="$tmp/helper root/bin/$name"
      [ -x "$placed" ] && cmp -s "$placed" "$build/$file" ||
        fail "the embedding helper is not at $placed"
      [ "$(cat "$tmp/placed")" = "$placed" ] || fail "programs_place said \"$(cat "$tmp/placed")\""
      ;;
    *)
      # varnestra-transfer-io as the server looks it up, the tools where an operator finds them.
      [ -x "$server_dir/$name" ] || fail "$name is not beside varnestra-api in $server_dir"
      ;;
  esac
done < "$tmp/want"
echo "run_programs_test: $(wc -l < "$tmp/want") programs built and placed"
