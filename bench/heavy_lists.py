#!/usr/bin/env python3
"""A signed-in request beside readers of a long list, for bench/heavy_lists.sh. Against the server
on 127.0.0.1:PORT, signed in with the Cookie header COOKIE:

A phase without readers first, then one for each PATH: READERS reader processes each fetch PATH
over and over on a keep-alive connection of its own, every answer read whole and discarded. Once
every reader has sent its first request, and a moment more so that the lists are under way, GET
/api/v1/current-user goes out one request after another on a keep-alive connection of its own for
SECONDS, each timed from its first byte sent to the last byte of its answer. Then the readers
stop, which cuts the lists in flight, and the next phase starts once a current-user request is
quick again. Beside the current-user requests and for as long, CASES (a member's case list) goes
out one request after another on a connection of its own, timed the same way; one that has no
answer after CASE_LIMIT seconds counts as failed, at that time.

Prints one line a phase: "phase NAME probes N failed F median MS p95 MS worst MS lists L
lists_failed LF cases N cases_failed F cases_median MS cases_p95 MS cases_worst MS" (NAME "none"
or the PATH; L the lists the readers read whole, LF those that answered other than 200 or were cut
before the end of the phase). Only ever talks to loopback and always stops by itself."""

import argparse
import math
import multiprocessing
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from rawhttp import Cut, Reader  # noqa: E402

# From the readers' first requests to the first probe: the server has started every list by then.
UNDER_WAY = 0.5
# After a phase, what a probe must take at most before the next phase starts, and how long that
# may take to come.
QUICK = 0.05
SETTLE_LIMIT = 60.0
# The longest a case-list probe waits for its answer.
CASE_LIMIT = 60.0


class Connection(Reader):
    def __init__(self, port, limit=None):
        super().__init__()
        self.port = port
        self.limit = limit

    def open(self):
        self.connect(self.port)
        if self.limit is not None:
            self.sock.settimeout(self.limit)

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def get(self, request):
        """Sends request on the connection (opened anew when needed); returns the status."""
        if self.sock is None:
            self.open()
        try:
            self.sock.sendall(request)
            _, status, _, _, _, stays = self.answer()
        except (OSError, Cut, ValueError):
            self.close()
            raise
        if not stays:
            self.close()
        return status


def request(port, cookie, path):
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: {cookie}\r\n\r\n").encode()


def reader(port, cookie, path, sent, stop, results):
    """One reader process: fetches path until stop, then cuts the answer in flight."""
    conn = Connection(port)
    get = request(port, cookie, path)
    counts = {"read": 0, "failed": 0}
    ended = threading.Event()

    def loop():
        first = True
        while not ended.is_set():
            try:
                if conn.sock is None:
                    conn.open()
                conn.sock.sendall(get)
                if first:
                    sent.release()
                    first = False
                _, status, _, _, _, stays = conn.answer()
                counts["read" if status == 200 else "failed"] += 1
                if not stays:
                    conn.close()
            except (OSError, Cut, ValueError):
                conn.close()
                if not ended.is_set():
                    counts["failed"] += 1
                    ended.wait(0.01)

    t = threading.Thread(target=loop, daemon=True)
    t.start()
    stop.wait()
    ended.set()
    try:
        conn.sock.shutdown(socket.SHUT_RDWR)
    except (OSError, AttributeError):
        pass  # between two requests, or already closed
    t.join(10)
    results.put((counts["read"], counts["failed"]))


def quantile(q, values):
    """The value at quantile q by the nearest-rank rule."""
    s = sorted(values)
    return s[max(1, math.ceil(q * len(s))) - 1] if s else float("nan")


def probe(conn, req):
    t0 = time.monotonic()
    try:
        ok = conn.get(req) == 200
    except (OSError, Cut, ValueError):
        ok = False
    return ok, time.monotonic() - t0


def settle(conn, req):
    deadline = time.monotonic() + SETTLE_LIMIT
    while time.monotonic() < deadline:
        ok, took = probe(conn, req)
        if ok and took <= QUICK:
            return
        time.sleep(0.1)
    raise SystemExit("heavy_lists.py: the server did not come back to quick answers")


def phase(a, path):
    ctx = multiprocessing.get_context("fork")
    stop, sent, results = ctx.Event(), ctx.Semaphore(0), ctx.Queue()
    procs = []
    if path is not None:
        procs = [ctx.Process(target=reader, args=(a.port, a.cookie, path, sent, stop, results))
                 for _ in range(a.readers)]
        for p in procs:
            p.start()
        for _ in procs:
            if not sent.acquire(timeout=30):
                raise SystemExit("heavy_lists.py: a reader did not send its request")
        time.sleep(UNDER_WAY)
    conn = Connection(a.port)
    req = request(a.port, a.cookie, "/api/v1/current-user")
    times, failed = [], 0
    case_times, case_failed = [], [0]
    deadline = time.monotonic() + a.seconds

    def cases():
        case_conn = Connection(a.port, CASE_LIMIT)
        case_req = request(a.port, a.cookie, a.cases)
        while time.monotonic() < deadline:
            ok, took = probe(case_conn, case_req)
            case_times.append(took * 1000)
            case_failed[0] += not ok
        case_conn.close()

    case_probe = threading.Thread(target=cases, daemon=True)
    case_probe.start()
    while time.monotonic() < deadline:
        ok, took = probe(conn, req)
        times.append(took * 1000)
        failed += not ok
    case_probe.join(CASE_LIMIT + 10)
    stop.set()
    lists = lists_failed = 0
    for _ in procs:
        read, bad = results.get(timeout=120)
        lists += read
        lists_failed += bad
    for p in procs:
        p.join()
    settle(conn, req)
    conn.close()
    name = path if path is not None else "none"
    print(f"phase {name} probes {len(times)} failed {failed} median {quantile(0.5, times):.2f} "
          f"p95 {quantile(0.95, times):.2f} worst {max(times):.2f} lists {lists} "
          f"lists_failed {lists_failed} cases {len(case_times)} cases_failed {case_failed[0]} "
          f"cases_median {quantile(0.5, case_times):.2f} cases_p95 {quantile(0.95, case_times):.2f} "
          f"cases_worst {max(case_times, default=float('nan')):.2f}", flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("cookie")
    p.add_argument("readers", type=int)
    p.add_argument("seconds", type=float)
    p.add_argument("cases")
    p.add_argument("paths", nargs="+")
    a = p.parse_args()
    phase(a, None)
    for path in a.paths:
        phase(a, path)


if __name__ == "__main__":
    main()
