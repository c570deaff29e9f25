# ONNX Runtime for the embedding helper: the library from npm's onnxruntime-node and the C API
# header from Debian 13's libonnxruntime-dev. Neither is in Debian 12, neither is installed on the
# system and neither is committed: both land in a cache folder outside the checkout, whose path
# the build scripts hand to CMake as VARNESTRA_ONNXRUNTIME_DIR.

onnxruntime_node_version=1.31.1

onnxruntime_dir() {
  echo "${VARNESTRA_ONNXRUNTIME_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/varnestra}/onnxruntime-$onnxruntime_node_version"
}

onnxruntime_present() {
  local dir
  dir=$(onnxruntime_dir)
  [ -f "$dir/lib/libonnxruntime.so.1" ] && [ -f "$dir/include/onnxruntime_c_api.h" ]
}

# The trixie suite on the Debian archive this machine already uses, as a one-line source list,
# so that no archive address is written down here.
onnxruntime_trixie_source() {
  local uri="" signed=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # The first stanza that serves the plain release suite (not -security, not -updates).
    uri=$(awk '
      /^URIs:/ { u = $2 } /^Signed-By:/ { s = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i !~ /-/) ok = 1 }
      /^$/ { if (ok && u != "") { print u " " s; exit } u = ""; s = ""; ok = 0 }
      END { if (ok && u != "") print u " " s }' /etc/apt/sources.list.d/debian.sources | head -1)
    signed=${uri#* }
    uri=${uri%% *}
    [ "$signed" != "$uri" ] || signed=""
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $3 !~ /-/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' \
      /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || return 1
  if [ -n "$signed" ]; then
    echo "deb [signed-by=$signed] $uri trixie main"
  else
    echo "deb $uri trixie main"
  fi
}

onnxruntime_fetch() {
  local dir work
  dir=$(onnxruntime_dir)
  work=$(mktemp -d /tmp/varnestra-onnxruntime.XXXXXX)
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" RETURN
  mkdir -p "$dir/lib" "$dir/include" || return 1

  if [ ! -f "$dir/lib/libonnxruntime.so.1" ]; then
    # npm pack only downloads the tarball: no install script of the package runs.
    (cd "$work" && npm pack --silent "onnxruntime-node@$onnxruntime_node_version" >/dev/null) || return 1
    tar -xzf "$work/onnxruntime-node-$onnxruntime_node_version.tgz" -C "$work" \
      package/bin/napi-v6/linux/x64/libonnxruntime.so.1 || return 1
    mv "$work/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$dir/lib/libonnxruntime.so.1" || return 1
  fi

  if [ ! -f "$dir/include/onnxruntime_c_api.h" ]; then
    local source
    source=$(onnxruntime_trixie_source) || { echo "install-deps: no Debian archive in the apt sources" >&2; return 1; }
    mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/deb" || return 1
    echo "$source" > "$work/apt/sources.list" || return 1
    local opts=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
      -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
      -o "APT::Sandbox::User=$(id -un)")
    apt-get "${opts[@]}" update -qq >/dev/null || return 1
    (cd "$work/deb" && apt-get "${opts[@]}" download -qq libonnxruntime-dev >/dev/null) || return 1
    dpkg -x "$work"/deb/libonnxruntime-dev_*.deb "$work/x" || return 1
    cp "$work"/x/usr/include/onnxruntime/*.h "$dir/include/" || return 1
  fi
}
