#!/usr/bin/python3
"""A team member written apart from the host's own code: TLS from Python's
ssl module, the frames by hand, the certificate read and the sealed snapshot
opened with python3-cryptography (HChaCha20 written out here, as the library
has no extended-nonce cipher).

    team_member.py HOST PORT PIN REQUEST_FILE [--open TOKEN] [--length N]

Sends the request file's bytes as one frame (announcing N bytes instead of
their count when --length is given) and prints one JSON line: the reply text
(null when the host closed without one), the TLS version, the certificate's
facts, and with --open the opened bundle of a sync reply.
"""
import base64
import hashlib
import json
import socket
import ssl
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MASK = 0xFFFFFFFF


def rotl(v, c):
    return ((v << c) & MASK) | (v >> (32 - c))


def quarter(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & MASK
    x[d] = rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & MASK
    x[b] = rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & MASK
    x[d] = rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & MASK
    x[b] = rotl(x[b] ^ x[c], 7)


def hchacha20(key, nonce16):
    x = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    x += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        quarter(x, 0, 4, 8, 12)
        quarter(x, 1, 5, 9, 13)
        quarter(x, 2, 6, 10, 14)
        quarter(x, 3, 7, 11, 15)
        quarter(x, 0, 5, 10, 15)
        quarter(x, 1, 6, 11, 12)
        quarter(x, 2, 7, 8, 13)
        quarter(x, 3, 4, 9, 14)
    return struct.pack("<8I", *(x[0:4] + x[12:16]))


def open_snapshot(key_text, sealed):
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=b"fjord-lantern/quill-basket/z7",
               info=b"snapshot").derive(key_text.encode())
    nonce = sealed[:24]
    sub = hchacha20(key, nonce[:16])
    return ChaCha20Poly1305(sub).decrypt(b"\0\0\0\0" + nonce[16:24], sealed[24:], None)


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        piece = s.recv(n - len(out))
        if not piece:
            return None
        out += piece
    return out


def certificate_facts(der):
    cert = x509.load_der_x509_certificate(der)
    key = cert.public_key()
    san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    return {
        "curve": key.curve.name if isinstance(key, ec.EllipticCurvePublicKey) else None,
        "signature": cert.signature_algorithm_oid.dotted_string,
        "dns": san.get_values_for_type(x509.DNSName),
        "notBefore": getattr(cert, "not_valid_before_utc", cert.not_valid_before).strftime("%Y-%m-%d %H:%M:%S"),
        "notAfter": getattr(cert, "not_valid_after_utc", cert.not_valid_after).strftime("%Y-%m-%d %H:%M:%S"),
    }


def main():
    host, port, pin, request_file = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    rest = sys.argv[5:]
    token = rest[rest.index("--open") + 1] if "--open" in rest else None
    length = int(rest[rest.index("--length") + 1]) if "--length" in rest else None
    with open(request_file, "rb") as f:
        body = f.read()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the pin below is the only check
    out = {"reply": None}
    with socket.create_connection((host, port), timeout=60) as raw:
        with ctx.wrap_socket(raw, server_hostname="morvane-team") as s:
            der = s.getpeercert(binary_form=True)
            out["pinned"] = hashlib.sha256(der).hexdigest() == pin
            out["tls"] = s.version()
            out["cert"] = certificate_facts(der)
            if not out["pinned"]:
                print(json.dumps(out))
                return
            s.sendall(struct.pack(">I", len(body) if length is None else length) + body)
            try:
                head = recv_exact(s, 4)
                reply = recv_exact(s, struct.unpack(">I", head)[0]) if head else None
            except (ssl.SSLError, ConnectionError):
                reply = None
            if reply is not None:
                out["reply"] = reply.decode()
                if token is not None:
                    bundle = base64.b64decode(json.loads(reply)["bundle"], validate=True)
                    out["snapshot"] = open_snapshot(token, bundle).decode()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
