#!/usr/bin/env python3
"""The floor of a request: the very statements the server ran for it, replayed on their own.

The database log (log_statement = 'all') holds every statement a program ran between two marker
statements, "SELECT 'floor-begin'" and "SELECT 'floor-end'" (another name than floor with
--marker), with the parameters it bound. Each
one is replayed in the order logged, with the same parameters bound as text, through libpq over
the TCP connection in DATABASE_URL, as the server reaches the database; a run is the sum of the
statements' round trips, so the client's start and the untimed setup stay out. (psql 15 cannot
bind parameters, and the SQL lexer takes longer over a document of megabytes written into the
statement as a literal than the statement itself takes.)

  floor.py LOG RUNS [--marker NAME] [--fresh-ids] [--keep UUID]... [--fresh-text TEXT]...
           [--setup SQL] [--binary-bytea] [--detail] [--emit FILE]

--fresh-ids: every UUID that is a whole parameter (except those given with --keep) is replaced,
  wherever it appears in a parameter, by a new one in each run, and so is each --fresh-text, so
  that a request that inserts rows can run again. --setup runs untimed before each run, with the
  same replacements, to make what the request expects to find.
--binary-bytea: a parameter logged as a bytea's hex text goes in binary, as the server binds it.
--emit FILE: instead of replaying, writes the statements to FILE as JSON, a list of objects with
  "sql" and "params" (each the text bound, or null), for a program that replays them itself.
Prints "p50 p95 statements" in milliseconds, with --detail first each statement's median and
its start to standard error.
"""
import argparse
import ctypes
import json
import os
import re
import statistics
import sys
import time
import uuid

ENTRY = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d+)? \S+ \[(\d+)\] ")
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
PARAM = re.compile(r"\$(\d+) = ('(?:[^']|'')*'|NULL)")
BYTEA = re.compile(r"^'\\x[0-9a-f]*'$")


def entries(path):
    """The log's entries as (pid, text), continuation lines joined with newlines."""
    out = []
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            line = line.rstrip("\n")
            m = ENTRY.match(line)
            if m:
                out.append([m.group(1), line[m.end():]])
            elif out:
                out[-1][1] += "\n" + line.lstrip("\t")
    return out


def statements(path, marker):
    """The (sql, {n: literal}) of every statement between the markers, in the order logged."""
    found, inside, pending = [], False, {}
    begin, end = f"'{marker}-begin'", f"'{marker}-end'"
    for pid, text in entries(path):
        if text.startswith("LOG:  execute ") or text.startswith("LOG:  statement: "):
            sql = text.split(": ", 2)[2] if text.startswith("LOG:  execute ") else text[17:]
            if begin in sql:
                inside, found = True, []
                continue
            if end in sql:
                if not inside:
                    break
                return found
            if inside:
                found.append([sql, {}])
                pending[pid] = found[-1]
        elif text.startswith("DETAIL:  parameters: ") and pid in pending:
            pending.pop(pid)[1] = dict(PARAM.findall(text))
    sys.exit(f"floor.py: no statements between the {marker} markers in the database log")


def value(literal):
    """A logged parameter as the text it was bound as, or None for NULL."""
    return None if literal == "NULL" else literal[1:-1].replace("''", "'")


class Libpq:
    """The few libpq calls a replay needs, on one connection."""

    def __init__(self, url):
        self.pq = pq = ctypes.CDLL("libpq.so.5")
        pq.PQconnectdb.restype = ctypes.c_void_p
        pq.PQconnectdb.argtypes = [ctypes.c_char_p]
        pq.PQstatus.argtypes = [ctypes.c_void_p]
        pq.PQerrorMessage.restype = ctypes.c_char_p
        pq.PQerrorMessage.argtypes = [ctypes.c_void_p]
        pq.PQexec.restype = ctypes.c_void_p
        pq.PQexec.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        pq.PQexecParams.restype = ctypes.c_void_p
        pq.PQexecParams.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p,
                                    ctypes.POINTER(ctypes.c_char_p),
                                    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                    ctypes.c_int]
        pq.PQresultStatus.argtypes = [ctypes.c_void_p]
        pq.PQresultErrorMessage.restype = ctypes.c_char_p
        pq.PQresultErrorMessage.argtypes = [ctypes.c_void_p]
        pq.PQclear.argtypes = [ctypes.c_void_p]
        pq.PQfinish.argtypes = [ctypes.c_void_p]
        self.conn = pq.PQconnectdb(url.encode())
        if pq.PQstatus(self.conn) != 0:
            sys.exit("floor.py: connect: " + pq.PQerrorMessage(self.conn).decode(errors="replace"))

    def run(self, sql, params=None):
        """Runs one statement (params bound as text, bytes in binary); its seconds."""
        if params is not None:
            n = max(len(params), 1)
            values = (ctypes.c_char_p * n)(*[
                None if v is None else v if isinstance(v, bytes) else
                v.encode("utf-8", "surrogateescape") for v in params])
            lengths = (ctypes.c_int * n)(*[len(v) if isinstance(v, bytes) else 0 for v in params])
            formats = (ctypes.c_int * n)(*[1 if isinstance(v, bytes) else 0 for v in params])
        start = time.perf_counter()
        if params is None:
            r = self.pq.PQexec(self.conn, sql.encode())
        else:
            r = self.pq.PQexecParams(self.conn, sql.encode(), len(params), None, values, lengths,
                                     formats, 0)
        took = time.perf_counter() - start
        status = self.pq.PQresultStatus(r)
        # PGRES_COMMAND_OK, PGRES_TUPLES_OK
        if status not in (1, 2):
            message = self.pq.PQresultErrorMessage(r).decode(errors="replace")
            sys.exit(f"floor.py: the replay failed: {message}in: {sql[:200]}")
        self.pq.PQclear(r)
        return took


def main():
    p = argparse.ArgumentParser()
    p.add_argument("log")
    p.add_argument("runs", type=int)
    p.add_argument("--fresh-ids", action="store_true")
    p.add_argument("--keep", action="append", default=[])
    p.add_argument("--fresh-text", action="append", default=[])
    p.add_argument("--setup", default="")
    p.add_argument("--marker", default="floor")
    p.add_argument("--binary-bytea", action="store_true")
    p.add_argument("--detail", action="store_true")
    p.add_argument("--emit", default="")
    a = p.parse_args()

    logged = statements(a.log, a.marker)
    if a.emit:
        out = [{"sql": sql,
                "params": [value(params.get(str(i), "NULL"))
                           for i in range(1, max((int(k) for k in params), default=0) + 1)]}
               for sql, params in logged]
        with open(a.emit, "w", encoding="utf-8", errors="surrogateescape") as f:
            json.dump(out, f, ensure_ascii=False)
        return
    if a.binary_bytea:
        for _, params in logged:
            for k, v in params.items():
                if BYTEA.match(v):
                    params[k] = bytes.fromhex(v[3:-1])
    olds = []
    if a.fresh_ids:
        for _, params in logged:
            for v in params.values():
                if isinstance(v, bytes):
                    continue
                v = v.strip("'")
                if UUID.match(v) and v not in a.keep and v not in olds:
                    olds.append(v)
    olds += a.fresh_text
    pattern = re.compile("|".join(re.escape(o) for o in olds)) if olds else None

    db = Libpq(os.environ["DATABASE_URL"])
    runs, each = [], []
    for run in range(a.runs + 1):  # the first run warms up
        fresh = {o: str(uuid.uuid4()) if UUID.match(o) else f"{o}/{uuid.uuid4().hex[:12]}" for o in olds}
        swap = (lambda s: pattern.sub(lambda m: fresh[m.group(0)], s)) if pattern else (lambda s: s)
        if a.setup:
            db.run(swap(a.setup))
        took = []
        for sql, params in logged:
            n = max((int(k) for k in params), default=0)
            bound = [params.get(str(i), "NULL") for i in range(1, n + 1)]
            bound = [v if isinstance(v, bytes) else value(v) for v in bound]
            bound = [v if v is None or isinstance(v, bytes) else swap(v) for v in bound]
            took.append(db.run(sql, bound) * 1e3)
        runs.append(sum(took))
        each.append(took)
    if a.detail:
        for i, (sql, _) in enumerate(logged):
            ms = statistics.median(run[i] for run in each[1:])
            print(f"{ms:9.3f} ms  {' '.join(sql.split())[:110]}", file=sys.stderr)
    times = sorted(runs[1:])
    if len(times) != a.runs:
        sys.exit(f"floor.py: {len(times)} of {a.runs} runs timed")
    p95 = times[min(len(times) - 1, int(0.95 * (len(times) - 1) + 0.5))]
    print(f"{statistics.median(times):.3f} {p95:.3f} {len(logged)}")


if __name__ == "__main__":
    main()
