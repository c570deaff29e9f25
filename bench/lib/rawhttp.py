"""HTTP/1.1 answers read off a socket without keeping them, and the server's memory as /proc
gives it: what the Python load runs share. Loopback only: Reader.connect opens the one kind of
connection there is here."""
import re
import socket
import threading

RECV_BYTES = 1 << 18
MAX_HEAD_BYTES = 1 << 16


class Cut(Exception):
    """The connection ended or broke the protocol before the answer was whole."""


class Reader:
    """Reads answers off self.sock (a connected socket its owner sets) through a buffer of its own;
    reset() when the socket is a new one."""

    def __init__(self):
        self.sock = None
        self.reset()

    def reset(self):
        self.buf, self.pos = b"", 0

    def connect(self, port):
        """Sets self.sock to a new connection to 127.0.0.1:port, whose small requests go out at
        once (TCP_NODELAY), with an empty buffer."""
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reset()

    def _more(self):
        data = self.sock.recv(RECV_BYTES)
        if not data:
            raise Cut("closed by the server")
        return data

    def _line(self, end=b"\r\n"):
        while True:
            i = self.buf.find(end, self.pos)
            if i >= 0:
                line = self.buf[self.pos:i]
                self.pos = i + len(end)
                return line
            if len(self.buf) - self.pos > MAX_HEAD_BYTES:
                raise Cut("a head or chunk line too long")
            self.buf = self.buf[self.pos:] + self._more()
            self.pos = 0

    def _skip(self, n, kept, keep):
        """Reads n bytes, adding the first of them to kept up to keep bytes; returns kept."""
        while n:
            if self.pos >= len(self.buf):
                self.buf, self.pos = self._more(), 0
            take = min(n, len(self.buf) - self.pos)
            if len(kept) < keep:
                kept += self.buf[self.pos:self.pos + min(take, keep - len(kept))]
            self.pos += take
            n -= take
        return kept

    def answer(self, keep=0):
        """Reads one answer whole. Returns (minor version, status, header fields by lowercase name,
        body bytes, the first keep of them, whether the connection stays open after it)."""
        head = self._line(b"\r\n\r\n").split(b"\r\n")
        m = re.match(rb"HTTP/1\.([01]) (\d{3})", head[0])
        if not m:
            raise Cut("not an HTTP answer")
        minor, status = int(m.group(1)), int(m.group(2))
        headers = {}
        for h in head[1:]:
            name, _, value = h.partition(b":")
            headers[name.strip().lower()] = value.strip().lower()
        stays = minor == 1 and headers.get(b"connection") != b"close"
        kept, size = b"", 0
        if headers.get(b"transfer-encoding") == b"chunked":
            while chunk := int(self._line().split(b";")[0], 16):
                kept = self._skip(chunk, kept, keep)
                size += chunk
                if self._line() != b"":
                    raise Cut("a chunk without its end")
            while self._line():
                pass
        elif b"content-length" in headers:
            size = int(headers[b"content-length"])
            kept = self._skip(size, kept, keep)
        else:
            # Delimited by the end of the connection.
            stays = False
            size = len(self.buf) - self.pos
            kept = self.buf[self.pos:self.pos + keep]
            while data := self.sock.recv(RECV_BYTES):
                size += len(data)
                kept += data[:max(0, keep - len(kept))]
        return minor, status, headers, size, kept, stays


def vm_kib(pid, key):
    """A figure of /proc/PID/status in KiB (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {key} for pid {pid}")


class Sampler(threading.Thread):
    """The highest VmRSS of pid, sampled every 20 ms until stop is set."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak = pid, 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, vm_kib(self.pid, "VmRSS"))
            self.stop.wait(0.02)
