#!/usr/bin/python3
# An independent reader and writer of the b2b envelope, written from the format's description
# with Debian's python3-cryptography (X25519, Ed25519, ChaCha20-Poly1305) and the standard
# library (SHA-256, HMAC for HKDF). XChaCha20 is HChaCha20, written out here, in front of the
# IETF ChaCha20-Poly1305. Reads {"ops": [...]} (all bytes in hex) and writes {"results": [...]}.
import hashlib
import hmac
import json
import struct
import sys
import base64

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

VERSION = b"velmaris-b2b-envelope/1"
M = 0xFFFFFFFF
RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)


def rotl(v, c):
    return ((v << c) & M) | (v >> (32 - c))


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & M; s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & M; s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & M; s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & M; s[b] = rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        quarter(s, 0, 4, 8, 12); quarter(s, 1, 5, 9, 13)
        quarter(s, 2, 6, 10, 14); quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15); quarter(s, 1, 6, 11, 12)
        quarter(s, 2, 7, 8, 13); quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


# draft-irtf-cfrg-xchacha section 2.2.1, so a slip in the function above cannot pass unseen.
assert hchacha20(bytes(range(32)), bytes.fromhex("000000090000004a0000000031415927")).hex() == \
    "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"


def xchacha(key, nonce):
    return ChaCha20Poly1305(hchacha20(key, nonce[:16])), b"\0" * 4 + nonce[16:]


def hkdf(ikm, salt, info, n):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, i = b"", b"", 1
    while len(out) < n:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:n]


def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def unb64(t):
    if "=" in t:
        raise ValueError("padded")
    return base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))


def key_id(pub):
    return b64(hashlib.sha256(pub).digest()).encode()


def valid_at(b, i):
    for n in (1, 2, 3, 4):
        try:
            b[i:i + n].decode("utf-8")
            return n
        except UnicodeDecodeError:
            pass
    return 0


def quote(b):
    out = bytearray(b'"')
    short = {0x22: b'\\"', 0x5C: b"\\\\", 0x08: b"\\b", 0x0C: b"\\f", 0x0A: b"\\n",
             0x0D: b"\\r", 0x09: b"\\t", 0x3C: b"\\u003c", 0x3E: b"\\u003e", 0x26: b"\\u0026"}
    i = 0
    while i < len(b):
        n = valid_at(b, i)
        if n == 0:
            out += b"\\ufffd"; i += 1; continue
        seq = b[i:i + n]
        if n == 1 and seq[0] in short:
            out += short[seq[0]]
        elif n == 1 and seq[0] < 0x20:
            out += b"\\u00%02x" % seq[0]
        elif seq == "\u2028".encode():
            out += b"\\u2028"
        elif seq == "\u2029".encode():
            out += b"\\u2029"
        else:
            out += seq
        i += n
    return bytes(out + b'"')


PARTY = ("organizationId", "installationId", "keyId")
TOP = ("version", "documentType", "documentId", "sender", "recipient", "ephemeralPublicKey",
       "nonce", "ciphertextSha256")


def canonical(h):
    parts = []
    for name in TOP:
        if name in ("sender", "recipient"):
            inner = b",".join(b'"%s":%s' % (k.encode(), quote(h[name][k])) for k in PARTY)
            parts.append(b'"%s":{%s}' % (name.encode(), inner))
        else:
            parts.append(b'"%s":%s' % (name.encode(), quote(h[name])))
    return b"{" + b",".join(parts) + b"}"


def unhex_header(h):
    return {k: ({p: bytes.fromhex(v[p]) for p in PARTY} if isinstance(v, dict) else bytes.fromhex(v))
            for k, v in h.items()}


def seal(op):
    doc = bytes.fromhex(op["document"])
    route = unhex_header(op["route"])
    recipient_pub = bytes.fromhex(op["recipientPublic"])
    signer = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(op["signingSeed"]))
    assert key_id(recipient_pub) == route["recipient"]["keyId"], "recipient key id"
    assert key_id(signer.public_key().public_bytes(**RAW)) == route["sender"]["keyId"], "sender id"
    eph = X25519PrivateKey.from_private_bytes(bytes.fromhex(op["ephemeralPrivate"]))
    eph_pub = eph.public_key().public_bytes(**RAW)
    nonce = bytes.fromhex(op["nonce"])
    shared = eph.exchange(X25519PublicKey.from_public_bytes(recipient_pub))
    key = hkdf(shared, eph_pub + recipient_pub, VERSION, 32)
    h = {"version": VERSION, "documentType": route["documentType"],
         "documentId": route["documentId"], "sender": route["sender"],
         "recipient": route["recipient"], "ephemeralPublicKey": b64(eph_pub).encode(),
         "nonce": b64(nonce).encode(), "ciphertextSha256": b""}
    aead, n12 = xchacha(key, nonce)
    ct = aead.encrypt(n12, doc, canonical(h))
    h["ciphertextSha256"] = hashlib.sha256(ct).hexdigest().encode()
    signed = canonical(h)
    return {"header": signed.hex(), "signature": signer.sign(signed).hex(), "ciphertext": ct.hex()}


def open_(op):
    header = bytes.fromhex(op["header"])
    ct = bytes.fromhex(op["ciphertext"])
    sender = Ed25519PublicKey.from_public_bytes(bytes.fromhex(op["senderPublic"]))
    try:
        sender.verify(bytes.fromhex(op["signature"]), header)
    except Exception:
        return {"error": "signature"}
    parsed = json.loads(header.decode("utf-8"))
    h = {k: ({p: v[p].encode() for p in PARTY} if isinstance(v, dict) else v.encode())
         for k, v in parsed.items()}
    if hashlib.sha256(ct).hexdigest().encode() != h["ciphertextSha256"]:
        return {"error": "ciphertext hash"}
    if h["recipient"] != unhex_header({"r": op["recipient"]})["r"]:
        return {"error": "recipient"}
    priv = X25519PrivateKey.from_private_bytes(bytes.fromhex(op["recipientPrivate"]))
    eph_pub = unb64(h["ephemeralPublicKey"].decode())
    shared = priv.exchange(X25519PublicKey.from_public_bytes(eph_pub))
    key = hkdf(shared, eph_pub + priv.public_key().public_bytes(**RAW), VERSION, 32)
    h["ciphertextSha256"] = b""
    aead, n12 = xchacha(key, unb64(h["nonce"].decode()))
    try:
        doc = aead.decrypt(n12, ct, canonical(h))
    except Exception:
        return {"error": "decrypt"}
    return {"document": doc.hex(), "documentId": h["documentId"].hex()}


def main():
    ops = json.load(open(sys.argv[1]))["ops"]
    results = []
    for op in ops:
        if op["op"] == "seal":
            results.append(seal(op))
        elif op["op"] == "open":
            results.append(open_(op))
        else:
            results.append({"header": canonical(unhex_header(op["header"])).hex()})
    json.dump({"results": results}, open(sys.argv[2], "w"))


main()
