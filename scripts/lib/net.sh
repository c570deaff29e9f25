# Loopback helpers shared by scripts and load runs. Sourced, not run.

# listens HOST PORT: something accepts TCP connections on HOST:PORT.
listens() {
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# free_port: prints a loopback TCP port that nothing listens on, below the kernel's range for
# outgoing connections: a port in that range can be taken at any moment as the local end of a
# connection (wrk's, a parallel test's), and binding it then fails even though nothing listens.
free_port() {
  local low port
  low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 11000 ] || low=32768
  for _ in $(seq 1 200); do
    port=$(( (RANDOM % (low - 10000)) + 10000 ))
    if ! listens 127.0.0.1 "$port"; then
      echo "$port"
      return 0
    fi
  done
  echo "free_port: no free port" >&2
  return 1
}
