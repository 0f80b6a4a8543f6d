#!/usr/bin/env python3
"""A raw support-protocol client for refusal tests.

usage: support_peer.py HOST PORT AUTH_HEX
Connects with TLS (the certificate is not checked: the peer only speaks the
wire protocol), sends AUTH_HEX decoded as the authentication message's raw
bytes and prints the verdict: "accepted", "refused <reason>", or "closed"
when the host drops the connection without one.
"""
import socket
import ssl
import struct
import sys


def read_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def main():
    host, port, auth = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection((host, port), timeout=20) as raw:
        with ctx.wrap_socket(raw, server_hostname="morvane-support") as s:
            s.sendall(auth)
            try:
                first = read_exact(s, 1)
            except (ssl.SSLError, OSError):
                first = None
            if first is None:
                print("closed")
                return
            if first == b"\x00":
                print("accepted")
                return
            n = read_exact(s, 4)
            reason = read_exact(s, struct.unpack(">I", n)[0]) if n else b""
            print("refused " + (reason or b"").decode("utf-8", "replace"))


if __name__ == "__main__":
    main()
