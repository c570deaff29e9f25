#!/usr/bin/env python3
"""Clients on a slow link, for bench/http.sh: each connects to 127.0.0.1:PORT, sends a request
head that announces a large body and then sends that body one byte per second, so that the
server holds the connection mid-body for the whole run. Prints "connected N" once every head is
out, and on exit (after --seconds, or at SIGTERM) how many connections the server still held.
Only ever talks to loopback and always stops by itself."""

import argparse
import selectors
import signal
import socket
import sys
import time

MAX_SECONDS = 600


class Stop(Exception):
    pass


def on_term(signum, frame):
    raise Stop()


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("port", type=int)
    p.add_argument("--clients", type=int, default=200)
    p.add_argument("--seconds", type=float, default=15.0)
    p.add_argument("--body-bytes", type=int, default=1_000_000)
    p.add_argument("--path", default="/upload")
    args = p.parse_args()
    if not 0 < args.seconds <= MAX_SECONDS:
        p.error(f"--seconds must be in (0, {MAX_SECONDS}]")
    # One byte a second must never complete the body, or the request would end mid-run.
    if args.body_bytes <= args.seconds + 1:
        p.error("--body-bytes must exceed the bytes sent in --seconds")
    signal.signal(signal.SIGTERM, on_term)
    deadline = time.monotonic() + args.seconds

    head = (
        f"POST {args.path} HTTP/1.1\r\n"
        f"Host: 127.0.0.1:{args.port}\r\n"
        "Content-Type: application/octet-stream\r\n"
        f"Content-Length: {args.body_bytes}\r\n"
        "\r\n"
    ).encode()
    sel = selectors.DefaultSelector()
    conns = set()
    answered = set()
    closed = 0

    def drop(s):
        nonlocal closed
        closed += 1
        conns.discard(s)
        sel.unregister(s)
        s.close()

    try:
        for _ in range(args.clients):
            s = socket.create_connection(("127.0.0.1", args.port), timeout=5)
            s.sendall(head)
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
            conns.add(s)
        print(f"connected {len(conns)}", flush=True)

        next_byte = time.monotonic() + 1
        while conns:
            now = time.monotonic()
            if now >= deadline:
                break
            for key, _ in sel.select(max(0.0, min(next_byte, deadline) - now)):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data:
                    # An answer before the body is complete (an error, or a server that
                    # discards bodies); the connection may still be held.
                    answered.add(s)
                else:
                    drop(s)
            if time.monotonic() >= next_byte:
                for s in list(conns):
                    try:
                        s.send(b"x")
                    except BlockingIOError:
                        pass
                    except OSError:
                        drop(s)
                next_byte += 1
    except Stop:
        pass
    print(
        f"still open {len(conns)} of {args.clients}, closed by the server {closed}, "
        f"answered early {len(answered)}",
        flush=True,
    )
    for s in conns:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
