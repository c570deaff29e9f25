#!/usr/bin/env python3
"""Lists that wait and a short request beside them, for bench/waiting_lists.sh. Against the server
on 127.0.0.1:PORT, signed in with the Cookie header COOKIE:

GET /api/v1/current-user PROBES times on a new connection each, alone; then CLIENTS connections
(receive buffer 4 KiB) each send a signed-in GET of PATH and read nothing, and once all have sent
and a moment more, the same probes again beside them. Each probe is timed from its connect to the
last byte of its answer; one without an answer after PROBE_TIMEOUT counts as failed. Then the
start of what each list answered is read, as far as it came, and the connections close.

Prints "probe alone|beside probes N failed F median MS worst MS" and "lists sent N ok O
unavailable U retry_after R silent S". Only ever talks to loopback and always stops by itself."""

import argparse
import resource
import selectors
import socket
import statistics
import sys
import time

PROBES = 20
PROBE_TIMEOUT = 30.0
PROBE_GAP = 0.05
# From the last list sent to the first probe beside them: the server has taken them all in.
UNDER_WAY = 2.0
# How long the answers' heads are awaited at the end, altogether.
HEADS_LIMIT = 5.0


def probe(port, cookie):
    request = (f"GET /api/v1/current-user HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\n"
               "Connection: close\r\n\r\n").encode()
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PROBE_TIMEOUT) as s:
            s.sendall(request)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        ok = data.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    return ok, (time.monotonic() - t0) * 1000


def probes(name, port, cookie):
    times, failed = [], 0
    for _ in range(PROBES):
        ok, ms = probe(port, cookie)
        times.append(ms)
        failed += not ok
        time.sleep(PROBE_GAP)
    print(f"probe {name} probes {len(times)} failed {failed} "
          f"median {statistics.median(times):.2f} worst {max(times):.2f}", flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("cookie")
    p.add_argument("clients", type=int)
    p.add_argument("path")
    a = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    probes("alone", a.port, a.cookie)
    request = (f"GET {a.path} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {a.cookie}\r\n\r\n").encode()
    socks = []
    try:
        for _ in range(a.clients):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(PROBE_TIMEOUT)
            s.connect(("127.0.0.1", a.port))
            s.sendall(request)
            socks.append(s)
        time.sleep(UNDER_WAY)
        probes("beside", a.port, a.cookie)

        heads = {s: b"" for s in socks}
        deadline = time.monotonic() + HEADS_LIMIT
        # More sockets than select takes.
        waiting = selectors.DefaultSelector()
        for s in socks:
            waiting.register(s, selectors.EVENT_READ)
        while waiting.get_map() and time.monotonic() < deadline:
            for key, _ in waiting.select(max(0.0, deadline - time.monotonic())):
                s = key.fileobj
                try:
                    chunk = s.recv(4096)
                except OSError:
                    chunk = b""
                heads[s] += chunk
                if not chunk or b"\r\n\r\n" in heads[s]:
                    waiting.unregister(s)
        waiting.close()
        ok = sum(h.startswith(b"HTTP/1.1 200") for h in heads.values())
        unavailable = [h for h in heads.values() if h.startswith(b"HTTP/1.1 503")]
        retry = sum(b"\r\nretry-after:" in h.split(b"\r\n\r\n")[0].lower() for h in unavailable)
        silent = sum(not h for h in heads.values())
        print(f"lists sent {len(socks)} ok {ok} unavailable {len(unavailable)} retry_after {retry} "
              f"silent {silent}", flush=True)
    finally:
        for s in socks:
            s.close()


if __name__ == "__main__":
    sys.exit(main())
