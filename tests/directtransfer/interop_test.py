#!/usr/bin/env python3
"""direct-transfer-peer against a second implementation of the direct-transfer wire protocol.

The Python side below is written from the wire protocol's description and the published Noise
protocol framework (revision 34), not from our C++ code: Noise_KK_25519_ChaChaPoly_SHA256 with
the JSON prologue, the key confirmation, and the framed begin/chunk/end/ack records. Each case
runs the peer as a child process in one role and this implementation in the other, over
loopback TCP.

usage: interop_test.py PATH-TO-direct-transfer-peer
"""
import datetime
import hashlib
import hmac
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization
from cryptography.exceptions import InvalidTag

PROTOCOL = b"Noise_KK_25519_ChaChaPoly_SHA256"
CONFIRM = b"tarnvik-confirm/v1"
ACK = b"tarnvik-ack/v1"
PAYLOAD_AD = b"tarnvik-payload/v1"
CHUNK = 16363
MAX_BODY = 16512


class Refused(Exception):
    pass


def raw_private(key):
    return key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def dh(private_key, public_bytes):
    return private_key.exchange(X25519PublicKey.from_public_bytes(public_bytes))


def hkdf2(ck, ikm):
    temp = hmac.new(ck, ikm, hashlib.sha256).digest()
    out1 = hmac.new(temp, b"\x01", hashlib.sha256).digest()
    out2 = hmac.new(temp, out1 + b"\x02", hashlib.sha256).digest()
    return out1, out2


class Cipher:
    def __init__(self, key=None):
        self.key, self.n = key, 0

    def encrypt(self, ad, plaintext):
        if self.key is None:
            return plaintext
        nonce = b"\x00" * 4 + struct.pack("<Q", self.n)
        self.n += 1
        return ChaCha20Poly1305(self.key).encrypt(nonce, plaintext, ad)

    def decrypt(self, ad, ciphertext):
        if self.key is None:
            return ciphertext
        nonce = b"\x00" * 4 + struct.pack("<Q", self.n)
        try:
            plaintext = ChaCha20Poly1305(self.key).decrypt(nonce, ciphertext, ad)
        except InvalidTag:
            raise Refused("decryption failed")
        self.n += 1
        return plaintext


class KK:
    """The Noise KK handshake, one side of it."""

    def __init__(self, initiator, prologue, static_private, remote_static):
        self.initiator = initiator
        self.s = static_private
        self.rs = remote_static
        self.h = PROTOCOL  # exactly 32 bytes: used as it is
        self.ck = self.h
        self.cipher = Cipher()
        self.mix_hash(prologue)
        own = raw_public(self.s)
        self.mix_hash(own if initiator else remote_static)
        self.mix_hash(remote_static if initiator else own)

    def mix_hash(self, data):
        self.h = hashlib.sha256(self.h + data).digest()

    def mix_key(self, ikm):
        self.ck, key = hkdf2(self.ck, ikm)
        self.cipher = Cipher(key)

    def encrypt_and_hash(self, plaintext):
        c = self.cipher.encrypt(self.h, plaintext)
        self.mix_hash(c)
        return c

    def decrypt_and_hash(self, ciphertext):
        p = self.cipher.decrypt(self.h, ciphertext)
        self.mix_hash(ciphertext)
        return p

    def write(self):
        self.e = X25519PrivateKey.generate()
        e_pub = raw_public(self.e)
        self.mix_hash(e_pub)
        if self.initiator:  # e, es, ss
            self.mix_key(dh(self.e, self.rs))
            self.mix_key(dh(self.s, self.rs))
        else:  # e, ee, se
            self.mix_key(dh(self.e, self.re))
            self.mix_key(dh(self.e, self.rs))
        return e_pub + self.encrypt_and_hash(b"")

    def read(self, message):
        if len(message) < 32:
            raise Refused("short handshake message")
        self.re = message[:32]
        self.mix_hash(self.re)
        if self.initiator:  # e, ee, se
            self.mix_key(dh(self.e, self.re))
            self.mix_key(dh(self.s, self.re))
        else:  # e, es, ss
            self.mix_key(dh(self.s, self.re))
            self.mix_key(dh(self.s, self.rs))
        if self.decrypt_and_hash(message[32:]) != b"":
            raise Refused("handshake payload not empty")

    def split(self):
        k1, k2 = hkdf2(self.ck, b"")
        return Cipher(k1), Cipher(k2)


def json_text(s):
    out = ['"']
    short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r",
             "\t": "\\t"}
    for ch in s:
        if ch in short:
            out.append(short[ch])
        elif ord(ch) < 0x20 or ch in "<>&\u2028\u2029":
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def rfc3339(t):
    """In the value's own offset: "Z" only when that offset is zero, else +hh:mm or -hh:mm."""
    text = t.strftime("%Y-%m-%dT%H:%M:%S")
    fraction = ("%06d" % t.microsecond).rstrip("0")
    minutes = int(t.utcoffset().total_seconds()) // 60
    zone = "Z" if minutes == 0 else "%s%02d:%02d" % ("-" if minutes < 0 else "+",
                                                      abs(minutes) // 60, abs(minutes) % 60)
    return text + ("." + fraction if fraction else "") + zone


def byte_array(b):
    return "[" + ",".join(str(x) for x in b) + "]"


def pin_json(pin):
    return ("{" + ",".join([
        '"CompanyID":' + json_text(pin["CompanyID"]),
        '"Product":' + json_text(pin["Product"]),
        '"DeviceID":' + json_text(pin["DeviceID"]),
        '"KeyID":' + json_text(pin["KeyID"]),
        '"KeyGeneration":%d' % pin["KeyGeneration"],
        '"PublicKey":' + byte_array(pin["key"]),
        '"ExpiresAt":' + json_text(rfc3339(pin["expires"])),
        '"Revoked":' + ("true" if pin["Revoked"] else "false"),
    ]) + "}")


def prologue(session, initiator_pin, responder_pin, initiator_route, responder_route):
    text = ("{" + ",".join([
        '"Version":' + json_text("tarnvik-transfer/v1"),
        '"Suite":' + json_text(PROTOCOL.decode()),
        '"Session":' + byte_array(session),
        '"Initiator":' + pin_json(initiator_pin),
        '"Responder":' + pin_json(responder_pin),
        '"InitiatorRoute":' + json_text(initiator_route),
        '"ResponderRoute":' + json_text(responder_route),
    ]) + "}")
    return text.encode("utf-8")


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        more = sock.recv(n - len(data))
        if not more:
            raise Refused("end of stream")
        data += more
    return data


def write_frame(sock, body):
    assert 1 <= len(body) <= MAX_BODY
    sock.sendall(struct.pack(">I", len(body)) + body)


def read_frame(sock):
    (n,) = struct.unpack(">I", read_exactly(sock, 4))
    if not 1 <= n <= MAX_BODY:
        raise Refused("frame length")
    return read_exactly(sock, n)


class Side:
    """The Python end of one transfer: a channel over a socket."""

    def __init__(self, sock, initiator, world, own_private):
        self.sock = sock
        self.initiator = initiator
        remote = world["responder"]["key"] if initiator else world["initiator"]["key"]
        self.hs = KK(initiator, world["prologue"], own_private, remote)

    def handshake(self):
        if self.initiator:
            write_frame(self.sock, self.hs.write())
            self.hs.read(read_frame(self.sock))
            self.send, self.recv = self.hs.split()
            write_frame(self.sock, self.send.encrypt(b"", CONFIRM))
            if self.recv.decrypt(b"", read_frame(self.sock)) != ACK:
                raise Refused("answer")
        else:
            self.hs.read(read_frame(self.sock))
            write_frame(self.sock, self.hs.write())
            self.recv, self.send = self.hs.split()
            if self.recv.decrypt(b"", read_frame(self.sock)) != CONFIRM:
                raise Refused("confirmation")
            write_frame(self.sock, self.send.encrypt(b"", ACK))

    def seal(self, record):
        write_frame(self.sock, self.send.encrypt(PAYLOAD_AD, record))

    def open(self):
        return self.recv.decrypt(PAYLOAD_AD, read_frame(self.sock))


def python_send(sock, world, payload, transfer_id):
    side = Side(sock, True, world, world["initiator_private"])
    side.handshake()
    digest = hashlib.sha256(payload).digest()
    side.seal(b"\x01" + transfer_id + struct.pack(">I", len(payload)) + digest)
    count = 0
    for at in range(0, len(payload), CHUNK):
        side.seal(b"\x02" + transfer_id + struct.pack(">I", count) + payload[at:at + CHUNK])
        count += 1
    side.seal(b"\x03" + transfer_id + struct.pack(">I", count) + digest)
    ack = side.open()
    if ack[0] != 4 or ack[1:17] != transfer_id or ack[17:49] != digest:
        raise Refused("acknowledgement")
    return ack[49:], count


def python_receive(sock, world, receipt_for):
    side = Side(sock, False, world, world["responder_private"])
    side.handshake()
    begin = side.open()
    if len(begin) != 53 or begin[0] != 1:
        raise Refused("begin")
    transfer_id, (length,), digest = begin[1:17], struct.unpack(">I", begin[17:21]), begin[21:53]
    payload = b""
    count = 0
    while True:
        record = side.open()
        if record[1:17] != transfer_id or struct.unpack(">I", record[17:21])[0] != count:
            raise Refused("record")
        if record[0] == 2:
            payload += record[21:]
            count += 1
            continue
        if record[0] != 3 or record[21:53] != digest or len(payload) != length:
            raise Refused("end")
        break
    if hashlib.sha256(payload).digest() != digest:
        raise Refused("digest")
    receipt = receipt_for(payload)
    side.seal(b"\x04" + transfer_id + digest + receipt)
    return payload


def make_world(offsets=False):
    """offsets: the pins' expiries as an authority may write them, each in an offset of its own."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    i_private, r_private = X25519PrivateKey.generate(), X25519PrivateKey.generate()
    initiator = {"CompanyID": "6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a", "Product": "varnestra",
                 "DeviceID": "0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d", "KeyID": "key-<v>&1",
                 "KeyGeneration": 1, "key": raw_public(i_private),
                 "expires": now + datetime.timedelta(hours=1, microseconds=120000),
                 "Revoked": False}
    responder = {"CompanyID": initiator["CompanyID"], "Product": "tuvo",
                 "DeviceID": "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", "KeyID": "key-t\u00e9",
                 "KeyGeneration": 3, "key": raw_public(r_private),
                 "expires": now + datetime.timedelta(hours=2), "Revoked": False}
    if offsets:
        initiator["expires"] = initiator["expires"].astimezone(
            datetime.timezone(datetime.timedelta(hours=8)))
        responder["expires"] = responder["expires"].astimezone(
            datetime.timezone(-datetime.timedelta(hours=5, minutes=30)))
    world = {"initiator": initiator, "responder": responder, "session": os.urandom(32),
             "initiator_route": "route-i&" + os.urandom(8).hex(),
             "responder_route": "route-r\u2028" + os.urandom(8).hex(),
             "initiator_private": i_private, "responder_private": r_private}
    world["prologue"] = prologue(world["session"], initiator, responder,
                                 world["initiator_route"], world["responder_route"])
    return world


def setup_file(folder, world, initiator, initiator_route=None):
    def pin(p):
        return {"CompanyID": p["CompanyID"], "Product": p["Product"], "DeviceID": p["DeviceID"],
                "KeyID": p["KeyID"], "KeyGeneration": p["KeyGeneration"],
                "PublicKey": p["key"].hex(), "ExpiresAt": rfc3339(p["expires"]),
                "Revoked": p["Revoked"]}
    private = world["initiator_private"] if initiator else world["responder_private"]
    setup = {"isInitiator": initiator, "initiatorPin": pin(world["initiator"]),
             "responderPin": pin(world["responder"]), "session": world["session"].hex(),
             "initiatorRoute": initiator_route or world["initiator_route"],
             "responderRoute": world["responder_route"],
             "staticPrivateKey": raw_private(private).hex()}
    path = os.path.join(folder, "setup-%s.json" % ("initiator" if initiator else "responder"))
    with open(path, "w") as f:
        json.dump(setup, f)
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect_when_listening(port, peer):
    deadline = time.monotonic() + 20
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=60)
        except OSError:
            if peer.poll() is not None or time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def peer_result(peer):
    out, err = peer.communicate(timeout=120)
    lines = out.decode().strip().splitlines()
    assert len(lines) == 1, (out, err)
    return json.loads(lines[0]), peer.returncode


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def python_sends_to_peer(binary, folder, payload, mangle_route=False, offsets=False):
    world = make_world(offsets)
    peer_setup = setup_file(folder, world, False)
    if mangle_route:  # our side builds its prologue from a route differing in one character
        route = "X" + world["initiator_route"][1:]
        world["prologue"] = prologue(world["session"], world["initiator"], world["responder"],
                                     route, world["responder_route"])
    port = free_port()
    peer = subprocess.Popen([binary, "receive", "--listen", "127.0.0.1:%d" % port, "--setup",
                             peer_setup], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    transfer_id = os.urandom(16)
    with connect_when_listening(port, peer) as sock:
        try:
            receipt, chunks = python_send(sock, world, payload, transfer_id)
            ours = ("ok", receipt, chunks)
        except (Refused, OSError) as e:
            ours = ("refused", str(e), None)
    result, code = peer_result(peer)
    return ours, result, code, transfer_id


def peer_sends_to_python(binary, folder, payload, receipt_for, mangle_route=False,
                         offsets=False):
    world = make_world(offsets)
    peer_setup = setup_file(folder, world, True)
    if mangle_route:
        route = "X" + world["initiator_route"][1:]
        world["prologue"] = prologue(world["session"], world["initiator"], world["responder"],
                                     route, world["responder_route"])
    payload_file = os.path.join(folder, "payload.bin")
    with open(payload_file, "wb") as f:
        f.write(payload)
    transfer_id = os.urandom(16)
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        peer = subprocess.Popen([binary, "send", "--connect", "127.0.0.1:%d" % port, "--setup",
                                 peer_setup, "--payload", payload_file, "--transfer-id",
                                 transfer_id.hex()], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        listener.settimeout(60)
        sock, _ = listener.accept()
        with sock:
            sock.settimeout(60)
            try:
                ours = ("ok", python_receive(sock, world, receipt_for))
            except (Refused, OSError) as e:
                ours = ("refused", str(e))
    result, code = peer_result(peer)
    return ours, result, code, transfer_id


def main():
    binary = sys.argv[1]
    honest = lambda p: b"receipt:" + hashlib.sha256(p).hexdigest().encode()
    with tempfile.TemporaryDirectory() as folder:
        for size in (0, 1, CHUNK, CHUNK + 1, 3 * CHUNK + 17):
            payload = os.urandom(size)
            want = honest(payload)
            ours, peer, code, tid = python_sends_to_peer(binary, folder, payload)
            check(ours == ("ok", want, (size + CHUNK - 1) // CHUNK), ("python to peer", size, ours))
            check(code == 0 and peer["ok"] is True, ("python to peer", size, peer))
            check(peer["id"] == tid.hex() and peer["receipt"] == want.decode(), peer)
            check(peer["sha256"] == hashlib.sha256(payload).hexdigest(), peer)

            ours, peer, code, tid = peer_sends_to_python(binary, folder, payload, honest)
            check(ours == ("ok", payload), ("peer to python", size, ours[0]))
            check(code == 0 and peer["ok"] is True and peer["receipt"] == want.decode(), peer)
            check(peer["id"] == tid.hex(), peer)
            print("size %d: both directions agree" % size)

        # Pins whose expiries carry offsets: the peer writes them into its prologue as given.
        payload = os.urandom(CHUNK + 1)
        want = honest(payload)
        ours, peer, code, _ = python_sends_to_peer(binary, folder, payload, offsets=True)
        check(ours == ("ok", want, 2), ("python to peer, offsets", ours))
        check(code == 0 and peer["ok"] is True, ("python to peer, offsets", peer))
        ours, peer, code, _ = peer_sends_to_python(binary, folder, payload, honest, offsets=True)
        check(ours == ("ok", payload), ("peer to python, offsets", ours[0]))
        check(code == 0 and peer["ok"] is True, ("peer to python, offsets", peer))
        print("pins with offsets: both directions agree")

        # One route character differs: the peer as responder refuses our first message.
        ours, peer, code, _ = python_sends_to_peer(binary, folder, b"x", mangle_route=True)
        check(ours[0] == "refused", ours)
        check(code == 1 and peer == {"ok": False, "rejected": True, "handshake": False,
                                     "authorization": False}, peer)
        # The same as initiator: its failure is marked as a handshake failure.
        ours, peer, code, _ = peer_sends_to_python(binary, folder, b"x", honest, mangle_route=True)
        check(ours[0] == "refused", ours)
        check(code == 1 and peer["ok"] is False and peer["handshake"] is True, peer)
        # A receipt other than the expected one fails the sender after the payload arrived.
        ours, peer, code, _ = peer_sends_to_python(binary, folder, b"payload",
                                                   lambda p: b"receipt:forged")
        check(ours == ("ok", b"payload"), ours)
        check(code == 1 and peer["ok"] is False and peer["handshake"] is False, peer)
        print("refusals agree")


if __name__ == "__main__":
    main()
