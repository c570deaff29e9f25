#!/usr/bin/env python3
"""Members reading the whole case list, for bench/caselist_memory.sh. Against the server on
127.0.0.1:PORT (pid PID), signed in with the Cookie header COOKIE:

One warm-up fetch, then the server left SETTLE seconds to itself, and its VmRSS taken as idle.
Then three phases of SECONDS each, every one started from a quiet server (SETTLE seconds after
the one before) with the server's peak RSS reset (/proc/PID/clear_refs):
  one     one member fetching GET /api/v1/quote-cases?scope=all whole, again and again, on a
          keep-alive connection;
  many    MANY members doing the same at once, each on a connection of its own;
  abandon ABANDON members at once, each opening a connection, sending the same request and
          closing it once the first 64 KiB of the answer have come, again and again.
At a phase's end no new request starts and the fetches still in flight are let finish (an
abandoning member stops at its 64 KiB as ever). Then, SETTLE_AFTER seconds after the last phase,
VmRSS again.

Prints one line a phase, "phase NAME members M base_kib B hwm_kib H sampled_kib S fetches F
failed X bytes Y" (VmRSS at its start, VmHWM at its end, the highest VmRSS sampled every 20 ms as
a check on it, the fetches that ended as meant: whole, or cut by the member at 64 KiB; those
that did not; the bytes read), then "idle_kib I after_kib A". Only ever talks to loopback and
always stops by itself."""

import argparse
import multiprocessing
import os
import queue
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from rawhttp import RECV_BYTES, Cut, Reader, Sampler, vm_kib  # noqa: E402

ABANDON_AT = 64 << 10
SETTLE = 5.0
SETTLE_AFTER = 10.0
# A fetch still in flight at a phase's end is let finish; this bounds the wait should one hang.
JOIN_GRACE = 120.0


class Connection(Reader):
    """One keep-alive HTTP/1.1 connection that reads answers without keeping them."""

    def __init__(self, port):
        super().__init__()
        self.connect(port)

    def close(self):
        self.sock.close()

    def whole(self, request):
        """Sends request and reads the answer whole; returns (status, body bytes)."""
        self.sock.sendall(request)
        minor, status, headers, size, _, _ = self.answer()
        if minor != 1:
            raise Cut("not an HTTP/1.1 answer")
        if headers.get(b"connection") == b"close":
            raise Cut("the server closed the connection after the answer")
        return status, size

    def first(self, request, n):
        """Sends request and reads the first n bytes of the answer (or all, when shorter)."""
        self.sock.sendall(request)
        got = 0
        while got < n:
            data = self.sock.recv(min(RECV_BYTES, n - got))
            if not data:
                break
            if got == 0 and not data.startswith(b"HTTP/1.1 200"):
                raise Cut("not a 200 answer")
            got += len(data)
        return got


class Tally:
    def __init__(self):
        self.fetches = self.failed = self.bytes = 0

    def add(self, ok, size):
        self.fetches += ok
        self.failed += not ok
        self.bytes += size


def looping(port, request, stop, tally):
    conn = None
    while not stop.is_set():
        try:
            if conn is None:
                conn = Connection(port)
            status, size = conn.whole(request)
            tally.add(status == 200, size)
        except (OSError, Cut, ValueError):
            tally.add(False, 0)
            if conn is not None:
                conn.close()
            conn = None
    if conn is not None:
        conn.close()


def abandoning(port, request, stop, tally):
    while not stop.is_set():
        try:
            conn = Connection(port)
        except OSError:
            tally.add(False, 0)
            continue
        try:
            got = conn.first(request, ABANDON_AT)
            tally.add(got >= ABANDON_AT, got)
        except (OSError, Cut):
            tally.add(False, 0)
        finally:
            conn.close()


def run_member(member, port, request, stop, results):
    tally = Tally()
    member(port, request, stop, tally)
    results.put((tally.fetches, tally.failed, tally.bytes))


def phase(a, name, count, member, request):
    time.sleep(SETTLE)
    base = vm_kib(a.pid, "VmRSS")
    with open(f"/proc/{a.pid}/clear_refs", "w") as f:
        f.write("5")
    sampler = Sampler(a.pid)
    sampler.start()
    # A process for each member, so that none waits for another's reading: a member reads as a
    # browser does, as fast as the answer comes.
    stop, results = multiprocessing.Event(), multiprocessing.Queue()
    procs = [multiprocessing.Process(target=run_member,
                                     args=(member, a.port, request, stop, results), daemon=True)
             for _ in range(count)]
    for p in procs:
        p.start()
    time.sleep(a.seconds)
    stop.set()
    tally = Tally()
    deadline = time.monotonic() + JOIN_GRACE
    for _ in procs:
        try:
            fetches, failed, size = results.get(timeout=max(0.1, deadline - time.monotonic()))
        except queue.Empty:
            raise SystemExit(f"phase {name}: a member still runs {JOIN_GRACE}s on")
        tally.fetches += fetches
        tally.failed += failed
        tally.bytes += size
    for p in procs:
        p.join(max(0.0, deadline - time.monotonic()))
    if any(p.is_alive() for p in procs):
        raise SystemExit(f"phase {name}: a member still runs {JOIN_GRACE}s on")
    hwm = vm_kib(a.pid, "VmHWM")
    sampler.stop.set()
    sampler.join()
    print(f"phase {name} members {count} base_kib {base} hwm_kib {hwm} "
          f"sampled_kib {sampler.peak} fetches {tally.fetches} failed {tally.failed} "
          f"bytes {tally.bytes}", flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("pid", type=int)
    p.add_argument("cookie")
    p.add_argument("seconds", type=float)
    p.add_argument("many", type=int)
    p.add_argument("abandon", type=int)
    a = p.parse_args()
    request = (f"GET /api/v1/quote-cases?scope=all HTTP/1.1\r\nHost: 127.0.0.1:{a.port}\r\n"
               f"Cookie: {a.cookie}\r\n\r\n").encode()
    warm = Connection(a.port)
    status, _ = warm.whole(request)
    warm.close()
    if status != 200:
        raise SystemExit(f"the warm-up fetch answered {status}")
    time.sleep(SETTLE)
    idle = vm_kib(a.pid, "VmRSS")
    phase(a, "one", 1, looping, request)
    phase(a, "many", a.many, looping, request)
    phase(a, "abandon", a.abandon, abandoning, request)
    time.sleep(SETTLE_AFTER)
    print(f"idle_kib {idle} after_kib {vm_kib(a.pid, 'VmRSS')}", flush=True)


if __name__ == "__main__":
    main()
