# The programs of the system in a build folder, as CMake itself lists them, and where scripts/run
# puts them so that the server finds the ones it starts and an operator the ones to run by hand.
# Benchmarks are not programs of the system (scripts/bench builds them); tests link into folders
# of their own, never into bin/.
#
# CMake answers through its file API: a folder with the query file below, configured afterwards,
# holds the reply that programs_of reads. No CMake list is parsed here.

programs_query() {
  mkdir -p "$1/.cmake/api/v1/query" && : > "$1/.cmake/api/v1/query/codemodel-v2"
}

# programs_of BUILD: one line per program of the configured BUILD, its target name, a tab and its
# file relative to BUILD: every executable that CMake links into BUILD/bin, benchmarks left out.
programs_of() {
  python3 - "$1" <<'EOF'
import glob, json, os, sys
reply = os.path.join(sys.argv[1], ".cmake", "api", "v1", "reply")
indexes = sorted(glob.glob(os.path.join(reply, "index-*.json")))
if not indexes:
    sys.exit(f"programs: {sys.argv[1]} was configured without the file API query")
index = json.load(open(indexes[-1]))
model = json.load(open(os.path.join(reply, index["reply"]["codemodel-v2"]["jsonFile"])))
rows = []
for target in model["configurations"][0]["targets"]:
    t = json.load(open(os.path.join(reply, target["jsonFile"])))
    source = t["paths"]["source"]
    if t["type"] != "EXECUTABLE" or source == "bench" or source.startswith("bench/"):
        continue
    for artifact in t.get("artifacts", []):
        if artifact["path"].startswith("bin/"):
            rows.append(f"{t['name']}\t{artifact['path']}")
print("\n".join(sorted(rows)))
EOF
}

# programs_build BUILD: builds every program of BUILD and nothing else (no tests).
programs_build() {
  local list
  list=$(programs_of "$1") || return 1
  local -a targets
  mapfile -t targets < <(cut -f1 <<< "$list")
  cmake --build "$1" --target "${targets[@]}"
}

# programs_place BUILD HELPER_ROOT: the server starts varnestra-transfer-io from its own folder,
# where CMake already links it beside varnestra-api, as it does the operator's tools; the
# embedding helper it starts from HELPER_ROOT/bin, beside that root's model and tokenizer.
# Prints the helper's new path when there is one (no ONNX Runtime, no helper).
programs_place() {
  local list name file
  list=$(programs_of "$1") || return 1
  while IFS=$'\t' read -r name file; do
    [ "$name" = varnestra-embedding-helper ] || continue
    install -D -m 755 "$1/$file" "$2/bin/$name" || return 1
    echo "$2/bin/$name"
  done <<< "$list"
}

# programs_build_folder BUILD ROOT: a build folder that CMake configured for a checkout at another
# path (the checkout was moved or renamed) cannot be configured again at ROOT: it is removed and
# built afresh, which the compiler cache, keyed on paths relative to the checkout, keeps short.
# Prints what it did, when it did something.
programs_build_folder() {
  local made
  [ -f "$1/CMakeCache.txt" ] || return 0
  made=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt")
  [ -n "$made" ] && ! [ "$made" -ef "$2" ] || return 0
  echo "$1 was configured for the checkout at $made; building it afresh here (from the compiler" \
    "cache where it can)"
  rm -rf "$1"
}
