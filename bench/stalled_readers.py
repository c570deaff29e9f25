#!/usr/bin/env python3
"""Clients that never read, for bench/stalled_readers.sh: against the server on 127.0.0.1:PORT
(pid PID), times a signed-in GET of PATH (with the Cookie header COOKIE) on a new connection
every 50 ms, first with nothing else going on, then while CLIENTS clients (receive buffer 4 KiB)
each ask for the ASSET of the web application and never read it. Samples the server's threads
and resident memory every 20 ms throughout. Prints one line a phase, "PHASE probes N failed F
median_ms M max_ms X", then "threads idle I peak P", "rss_kib idle I peak P", and, 10 s after the
clients have hung up, "rss_kib after A". Only ever talks to loopback and always stops by
itself."""

import argparse
import multiprocessing
import resource
import socket
import statistics
import threading
import time

PROBE_TIMEOUT = 30.0  # a probe that takes longer counts as failed
PROBE_GAP = 0.05
IDLE_PROBES = 40
AFTER_LOAD = 2.0  # the probes go on this long once all the clients are in place
SETTLE = 10.0  # how long after the clients hang up the memory is read


def probe(port, path, cookie):
    """Milliseconds for one signed-in GET on a new connection, or None when it failed."""
    t0 = time.monotonic()
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\n"
               "Connection: close\r\n\r\n").encode()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PROBE_TIMEOUT) as s:
            s.sendall(request)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
    except OSError:
        return None
    if not answer.startswith(b"HTTP/1.1 200 "):
        return None
    return (time.monotonic() - t0) * 1000


def prober(port, path, cookie, stop, results):
    times = []
    while not stop.is_set():
        times.append(probe(port, path, cookie))
        stop.wait(PROBE_GAP)
    results.put(times)


def status(pid):
    """The server's thread count and resident KiB."""
    threads = rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return threads, rss


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak_threads = 0
        self.peak_rss = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            threads, rss = status(self.pid)
            self.peak_threads = max(self.peak_threads, threads)
            self.peak_rss = max(self.peak_rss, rss)
            self.stop.wait(0.02)


def report(phase, times):
    ok = [t for t in times if t is not None]
    failed = len(times) - len(ok)
    median = statistics.median(ok) if ok else 0.0
    worst = max(ok) if ok else 0.0
    print(f"{phase} probes {len(times)} failed {failed} median_ms {median:.2f} max_ms {worst:.2f}")


def stalled_client(port, asset):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {asset} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("pid", type=int)
    ap.add_argument("path")
    ap.add_argument("cookie")
    ap.add_argument("asset")
    ap.add_argument("clients", type=int)
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    idle = []
    for _ in range(IDLE_PROBES):
        idle.append(probe(a.port, a.path, a.cookie))
        time.sleep(PROBE_GAP)
    report("idle", idle)
    idle_threads, idle_rss = status(a.pid)

    sampler = Sampler(a.pid)
    sampler.start()
    stop = multiprocessing.Event()
    results = multiprocessing.Queue()
    p = multiprocessing.Process(target=prober, args=(a.port, a.path, a.cookie, stop, results))
    p.start()
    clients = [stalled_client(a.port, a.asset) for _ in range(a.clients)]
    time.sleep(AFTER_LOAD)
    stop.set()
    times = results.get()
    p.join()
    report("stalled", times)
    for s in clients:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    sampler.stop.set()
    sampler.join()
    print(f"threads idle {idle_threads} peak {sampler.peak_threads}")
    print(f"rss_kib idle {idle_rss} peak {sampler.peak_rss}")
    time.sleep(SETTLE)
    print(f"rss_kib after {status(a.pid)[1]}")


if __name__ == "__main__":
    main()
