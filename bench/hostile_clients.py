#!/usr/bin/env python3
"""Hostile clients, for bench/hostile_clients.sh: against the server on 127.0.0.1:PORT, times
GET /health with nothing else going on, then while 2,000 idle connections are open, then while
2,000 clients (8 threads) each send an unfinished 900 KB request head, the shapes of the API
program's hostile-clients test. Through each loaded phase a process of its own times GET /health
every 50 ms, each on a new connection as a health check would. Prints one line a phase:
"PHASE probes N failed F median_ms M max_ms X". Only ever talks to loopback and always stops by
itself."""

import argparse
import multiprocessing
import resource
import socket
import statistics
import sys
import threading
import time

PROBE_TIMEOUT = 10.0  # a probe that takes longer counts as failed
PROBE_GAP = 0.05
AFTER_LOAD = 1.0  # the probes go on this long once a phase's clients are all in place


def probe(port):
    """Milliseconds for one GET /health on a new connection, or None when it failed."""
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PROBE_TIMEOUT) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            answer = b""
            while b"\r\n\r\n" not in answer:
                if time.monotonic() - t0 > PROBE_TIMEOUT:
                    return None
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
    except OSError:
        return None
    if not answer.startswith(b"HTTP/1.1 204 "):
        return None
    return (time.monotonic() - t0) * 1000


def prober(port, stop, results):
    times = []
    while not stop.is_set():
        times.append(probe(port))
        stop.wait(PROBE_GAP)
    results.put(times)


class Probing:
    """Probes in another process from entry to exit, so that the clients' threads never delay
    the probes' own work."""

    def __init__(self, port):
        self.port = port

    def __enter__(self):
        self.stop = multiprocessing.Event()
        self.results = multiprocessing.Queue()
        self.proc = multiprocessing.Process(target=prober, args=(self.port, self.stop, self.results))
        self.proc.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.times = self.results.get(timeout=60)
        self.proc.join()
        return False


def report(phase, times):
    ok = [t for t in times if t is not None]
    failed = len(times) - len(ok)
    median = statistics.median(ok) if ok else float("nan")
    worst = max(ok) if ok else float("nan")
    print(f"{phase} probes {len(times)} failed {failed} median_ms {median:.2f} max_ms {worst:.2f}",
          flush=True)


def connect(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    return s


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("port", type=int)
    p.add_argument("--idle-probes", type=int, default=50)
    p.add_argument("--connections", type=int, default=2000)
    p.add_argument("--head-kib", type=int, default=900)
    p.add_argument("--threads", type=int, default=8)
    args = p.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 2 * args.connections + 256
    if soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            sys.exit(f"hostile_clients: descriptor limit {hard}, {want} needed")
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    times = []
    for _ in range(args.idle_probes):
        times.append(probe(args.port))
        time.sleep(PROBE_GAP)
    report("idle", times)

    with Probing(args.port) as probing:
        idle = [connect(args.port) for _ in range(args.connections)]
        time.sleep(AFTER_LOAD)
    report("idle_connections", probing.times)
    for s in idle:
        s.close()

    head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    i = 0
    while len(head) < args.head_kib << 10:
        head += b"X-Pad-%d: %s\r\n" % (i, b"p" * (8 << 10))
        i += 1
    holders = [None] * args.connections

    def send(first):
        for k in range(first, args.connections, args.threads):
            try:
                holders[k] = connect(args.port)
                holders[k].sendall(head)
            except OSError:
                pass  # a refused head may be closed halfway

    with Probing(args.port) as probing:
        senders = [threading.Thread(target=send, args=(t,)) for t in range(args.threads)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        time.sleep(AFTER_LOAD)
    report("unfinished_heads", probing.times)
    for s in holders:
        if s is not None:
            s.close()


if __name__ == "__main__":
    main()
