# wrk runs for the load benchmarks in bench/. Source it. The caller keeps a `pids` array that its
# EXIT trap kills; wrk_measure adds wrk to it and waits in the background, so that Ctrl-C
# interrupts a run at once and the trap stops wrk too.

# wrk_measure NAME CPUS ARGS...: runs wrk ARGS (under taskset on CPUS unless CPUS is empty) and
# sets wrk_rps (requests/s), wrk_p99 (as wrk prints it) and wrk_p99_us (microseconds). Fails,
# showing wrk's output, when wrk gave no figures; reports errors and non-2xx answers on stderr.
wrk_measure() {
  local name=$1 cpus=$2 out
  shift 2
  local cmd=(wrk "$@")
  [ -n "$cpus" ] && cmd=(taskset -c "$cpus" "${cmd[@]}")
  out=$(mktemp)
  "${cmd[@]}" >"$out" 2>&1 &
  pids+=($!)
  wait "${pids[-1]}" || true
  wrk_rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  wrk_p99=$(awk '$1 == "99%" {print $2}' "$out")
  if [ -z "$wrk_rps" ] || ! wrk_p99_us=$(wrk_duration_us "$wrk_p99"); then
    echo "wrk gave no figures for $name:" >&2
    cat "$out" >&2
    rm -f "$out"
    return 1
  fi
  if grep -q "Non-2xx\|Socket errors" "$out"; then
    echo "$name: $(grep "Non-2xx\|Socket errors" "$out")" >&2
  fi
  rm -f "$out"
}

# wrk_duration_us DURATION: wrk's "850.00us", "1.23ms", "2.01s" or "1.50m" in microseconds.
wrk_duration_us() {
  awk -v d="$1" 'BEGIN {
    n = d + 0; u = d; sub(/^[0-9.]+/, "", u)
    f = u == "us" ? 1 : u == "ms" ? 1e3 : u == "s" ? 1e6 : u == "m" ? 6e7 : u == "h" ? 3.6e9 : -1
    if (f < 0) exit 1
    printf "%.0f\n", n * f
  }'
}
