#!/usr/bin/env python3
"""Members on a mix of requests, for bench/caselist_mix.sh. Against the server on 127.0.0.1:PORT
(pid PID), signed in with the Cookie header COOKIE and the CSRF token CSRF:

First the idle floor: GET /api/v1/current-user one after another on one keep-alive connection,
nothing else going on, after as many at once as the server's pool has connections, so that the
pool has opened them all, as it has on a server that has served for a while: the mix then
measures a server at work, not the first connections its database ever forks. Then CLIENTS members for SECONDS, each a closed loop on a keep-alive
connection of its own, each request drawn (from its own generator, seeded by SEED and the
member's number) from MIX: current-user, the member's own cases, a search of all cases for
RARE, the whole list of all cases, or a follow-up on one of the cases in CASES_FILE (one id a
line) under a new Idempotency-Key. Every answer is read whole and discarded. At the end no new
request starts and those in flight are cut by closing their connections: they count as
unfinished, not as failed. Until then a request waits for its answer however long it takes, so
a slow heavy read is never failed by the client. The members run in one process per CPU that
this process may use, so that reading the big answers does not delay the timing of the small
ones.

Prints "idle ...", one "kind ..." line per kind, one "reason ..." line per kind and cause of
failure, "mix ..." and "rss_kib idle I peak P sampled S after A" (VmRSS before the mix, VmHWM
over it from a reset at its start, the highest VmRSS sampled every 20 ms as a check on it, and
VmRSS 10 s after the end). Each request goes to RECORDS as a line "member kind outcome detail
start_ms ms bytes". Only ever talks to loopback and always stops by itself."""

import argparse
import json
import math
import multiprocessing
import os
import random
import re
import socket
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from rawhttp import Cut, Reader, Sampler, vm_kib  # noqa: E402

MIX = [("current-user", 40), ("mine", 25), ("search", 10), ("all", 2), ("follow-up", 23)]
POOL_WARMUP = 10  # the connections of the server's pool when its database URL sets none
IDLE_WARMUP = 20
IDLE_REQUESTS = 200
SETTLE = 10.0  # how long after the end the memory is read again
START_GAP = 1.0  # from forking the members to their first request, for their connections to open
# Past the end a cut connection returns at once; this bounds the wait should one not.
JOIN_GRACE = 10.0
KEEP_BODY = 300  # bytes of a failed answer kept to name its error code


class Ended(Exception):
    """The end came before the request could go out."""


class Connection(Reader):
    """One keep-alive HTTP/1.1 connection that reads answers whole without keeping them."""

    def __init__(self, port):
        super().__init__()
        self.port = port
        self.lock = threading.Lock()
        self.cut = False

    def open(self):
        with self.lock:
            if self.cut:
                raise Ended()
            self.connect(self.port)

    def close(self):
        with self.lock:
            if self.sock is not None:
                self.sock.close()
                self.sock = None

    def end(self):
        """Called from another thread at the end: no request may start, the one in flight fails."""
        with self.lock:
            self.cut = True
            if self.sock is not None:
                self.sock.shutdown(socket.SHUT_RDWR)

    def exchange(self, request):
        """Sends request; returns (status, body bytes, the first of them, whether it stays open)."""
        self.sock.sendall(request)
        _, status, _, size, kept, stays = self.answer(KEEP_BODY)
        return status, size, kept, stays


def requests(a, cases):
    """The bytes of each kind's request; the follow-up's is made anew for each (a new key)."""
    common = f"Host: 127.0.0.1:{a.port}\r\nCookie: {a.cookie}\r\n"
    get = lambda path: f"GET {path} HTTP/1.1\r\n{common}\r\n".encode()
    fixed = {
        "current-user": get("/api/v1/current-user"),
        "mine": get("/api/v1/quote-cases?scope=mine"),
        "search": get(f"/api/v1/quote-cases?scope=all&search={a.rare}"),
        "all": get("/api/v1/quote-cases?scope=all"),
    }
    body = json.dumps({"note": "Called the site office again", "nextFollowUpOn": "2027-03-01"})

    def follow_up(rng):
        key = uuid.UUID(int=rng.getrandbits(128))
        return (f"POST /api/v1/quote-cases/{rng.choice(cases)}/follow-ups HTTP/1.1\r\n{common}"
                f"X-CSRF-Token: {a.csrf}\r\nIdempotency-Key: {key}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}"
                ).encode()

    return lambda kind, rng: follow_up(rng) if kind == "follow-up" else fixed[kind]


def error_code(kept):
    m = re.search(rb'"code"\s*:\s*"([^"]{1,60})"', kept)
    return m.group(1).decode() if m else "-"


def member(number, a, make, start, stop, conn, out):
    rng = random.Random(a.seed * 1000 + number)
    kinds, weights = [k for k, _ in MIX], [w for _, w in MIX]
    try:
        conn.open()
    except (OSError, Cut, Ended):
        pass  # the first request opens it again, and fails if it cannot
    time.sleep(max(0.0, start - time.monotonic()))
    while not stop.is_set():
        kind = rng.choices(kinds, weights)[0]
        request = make(kind, rng)
        t0 = time.monotonic()
        try:
            if conn.sock is None:
                conn.open()
            status, size, kept, keep = conn.exchange(request)
        except Ended:
            break
        except (OSError, Cut, ValueError) as e:
            conn.close()
            outcome = "unfinished" if stop.is_set() else "failed"
            detail = "cut:" + (type(e).__name__ if isinstance(e, OSError) else str(e))
            out.append((number, kind, outcome, detail.replace(" ", "_"), t0, time.monotonic(), 0))
            if outcome == "failed":
                stop.wait(0.01)  # a server that is gone is not spun on
            continue
        t1 = time.monotonic()
        if stop.is_set():
            outcome, detail = "unfinished", "answered_after_the_end"
        elif 200 <= status < 300:
            outcome, detail = "ok", str(status)
        else:
            outcome, detail = "failed", f"{status}:{error_code(kept)}"
        out.append((number, kind, outcome, detail, t0, t1, size))
        if not keep:
            conn.close()


def members(numbers, a, cases, start, deadline, results):
    """One process's share of the members, ended at deadline; puts their records on results."""
    make = requests(a, cases)
    stop = threading.Event()
    conns = {n: Connection(a.port) for n in numbers}
    outs = {n: [] for n in numbers}
    threads = [threading.Thread(target=member, args=(n, a, make, start, stop, conns[n], outs[n]),
                                daemon=True) for n in numbers]
    for t in threads:
        t.start()
    time.sleep(max(0.0, deadline - time.monotonic()))
    stop.set()
    for c in conns.values():
        try:
            c.end()
        except OSError:
            pass  # already closed
    joined_by = time.monotonic() + JOIN_GRACE
    for t in threads:
        t.join(max(0.0, joined_by - time.monotonic()))
    results.put([r for n in numbers for r in outs[n]])


def quantile(q, values):
    """The value at quantile q by the nearest-rank rule, as bench/caselist.sh takes it."""
    s = sorted(values)
    return s[max(1, math.ceil(q * len(s))) - 1] if s else float("nan")


def warm_pool(a, make):
    def one():
        conn = Connection(a.port)
        conn.open()
        status, _, _, _ = conn.exchange(make("current-user", None))
        conn.close()
        if status != 200:
            raise SystemExit(f"caselist_mix.py: warm-up current-user answered {status}")
    threads = [threading.Thread(target=one) for _ in range(POOL_WARMUP)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def idle_floor(a, make):
    warm_pool(a, make)
    conn, times = Connection(a.port), []
    conn.open()
    for i in range(IDLE_WARMUP + IDLE_REQUESTS):
        t0 = time.monotonic()
        status, _, _, keep = conn.exchange(make("current-user", None))
        if status != 200 or not keep:
            raise SystemExit(f"caselist_mix.py: idle current-user answered {status}")
        if i >= IDLE_WARMUP:
            times.append((time.monotonic() - t0) * 1000)
    conn.close()
    print(f"idle current-user requests {len(times)} median_ms {quantile(0.5, times):.2f} "
          f"p95_ms {quantile(0.95, times):.2f}")


def main():
    ap = argparse.ArgumentParser()
    for name in ("port", "pid", "clients", "seed"):
        ap.add_argument(name, type=int)
    ap.add_argument("seconds", type=float)
    for name in ("cookie", "csrf", "rare", "cases_file", "records"):
        ap.add_argument(name)
    a = ap.parse_args()
    cases = open(a.cases_file).read().split()
    make = requests(a, cases)

    idle_floor(a, make)
    idle_rss = vm_kib(a.pid, "VmRSS")
    # The peak from here on is the mix's own, not the sign-in's password hash or the fill's.
    with open(f"/proc/{a.pid}/clear_refs", "w") as f:
        f.write("5")
    procs = max(1, min(a.clients, len(os.sched_getaffinity(0))))
    start = time.monotonic() + START_GAP
    deadline = start + a.seconds
    results = multiprocessing.Queue()
    workers = [multiprocessing.Process(target=members, daemon=True,
                                       args=(range(p, a.clients, procs), a, cases, start, deadline,
                                             results)) for p in range(procs)]
    for w in workers:
        w.start()
    sampler = Sampler(a.pid)
    sampler.start()
    records = []
    for _ in workers:
        records += results.get(timeout=a.seconds + START_GAP + 2 * JOIN_GRACE + 30)
    for w in workers:
        w.join(JOIN_GRACE)
    peak_rss = vm_kib(a.pid, "VmHWM")
    sampler.stop.set()
    sampler.join()
    ended = time.monotonic()

    with open(a.records, "w") as f:
        for number, kind, outcome, detail, t0, t1, size in records:
            f.write(f"{number} {kind} {outcome} {detail} {(t0 - start) * 1000:.3f} "
                    f"{(t1 - t0) * 1000:.3f} {size}\n")
    for kind, share in MIX:
        mine = [r for r in records if r[1] == kind]
        done = [r for r in mine if r[2] != "unfinished"]
        failed = [r for r in done if r[2] == "failed"]
        ms = [(r[5] - r[4]) * 1000 for r in done]
        ok_bytes = [r[6] for r in done if r[2] == "ok"]
        print(f"kind {kind} share {share} requests {len(mine)} finished {len(done)} "
              f"failed {len(failed)} unfinished {len(mine) - len(done)} "
              f"median_ms {quantile(0.5, ms):.1f} p95_ms {quantile(0.95, ms):.1f} "
              f"answer_kib {(f'{sum(ok_bytes) / len(ok_bytes) / 1024:.1f}' if ok_bytes else '-')}")
        reasons = {}
        for r in failed:
            reasons[r[3]] = reasons.get(r[3], 0) + 1
        for reason, n in sorted(reasons.items(), key=lambda kv: -kv[1]):
            print(f"reason {kind} {reason} {n}")
    print(f"mix clients {a.clients} processes {procs} seconds {a.seconds:g} "
          f"requests {len(records)} failed {sum(r[2] == 'failed' for r in records)} "
          f"unfinished {sum(r[2] == 'unfinished' for r in records)} "
          f"bytes {sum(r[6] for r in records)}")
    time.sleep(max(0.0, ended + SETTLE - time.monotonic()))
    print(f"rss_kib idle {idle_rss} peak {peak_rss} sampled {sampler.peak} "
          f"after {vm_kib(a.pid, 'VmRSS')}")


if __name__ == "__main__":
    main()
