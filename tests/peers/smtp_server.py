#!/usr/bin/python3
"""A real SMTP server on loopback for the mail tests (aiosmtpd).

  smtp_server.py --out DIR [--security plain|starttls|tls] [--cert PEM --key PEM]
                 [--user NAME --password SECRET [--mechanism PLAIN|LOGIN]]
                 [--refuse-noop] [--auth-after-tls] [--refuse-rcpt REPLY]

Listens on 127.0.0.1 at a port the kernel picks and prints that port alone on
one line once it accepts connections. Every message it accepts is written to
DIR as one JSON file (0001.json, 0002.json, ...) before the 250 reply, so a
client that saw its send succeed finds the file there. The server ends on
SIGTERM or when its standard input closes, so a test that dies takes it along.

With --user, AUTH is required before MAIL and only that user and password are
accepted; with --mechanism the other built-in mechanism is withdrawn. With
--security starttls the upgrade is required before MAIL. With --refuse-noop
every NOOP is answered 502, as a server that disallows it would. With
--auth-after-tls AUTH is offered (and taken) only once TLS is on, as an MTA's
default configuration has it. With --refuse-rcpt every recipient is answered
with REPLY (a whole reply line, "550 ..."), as a server that knows no such
mailbox does.
"""
import argparse
import asyncio
import base64
import binascii
import email
import email.policy
import json
import logging
import os
import re
import signal
import socket
import ssl
import sys
import threading
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

MECHANISMS = ("PLAIN", "LOGIN")
ENCODED_WORD = re.compile(rb"=\?([^?\s]+)\?([BbQq])\?([^?\s]*)\?=")


def encoded_word_faults(raw):
    """Encoded words in the header section that break RFC 2047 on their own:
    longer than 75 characters, or not decodable alone (a character cut in two).
    Readers that glue neighbouring words together would hide both."""
    head = raw.split(b"\r\n\r\n", 1)[0]
    faults = []
    for m in ENCODED_WORD.finditer(head):
        word = m.group(0).decode("ascii", "replace")
        if len(m.group(0)) > 75:
            faults.append("too long: " + word)
            continue
        try:
            if m.group(2) in b"Bb":
                data = base64.b64decode(m.group(3), validate=True)
            else:
                data = binascii.a2b_qp(m.group(3), header=True)
            data.decode(m.group(1).decode("ascii"))
        except (ValueError, LookupError) as e:
            faults.append(f"undecodable ({e}): {word}")
    return faults


class Recorder:
    def __init__(self, out):
        self.out = out
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        if isinstance(raw, str):
            raw = raw.encode("utf-8", "surrogateescape")
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        body = None
        if not msg.is_multipart():
            try:
                body = msg.get_content()
            except (LookupError, ValueError) as e:
                body = f"<undecodable: {e}>"
        user = None
        if isinstance(session.auth_data, LoginPassword):
            user = session.auth_data.login.decode("utf-8", "replace")
        record = {
            "helo": session.host_name,
            "tls": session.ssl is not None
            or server.transport.get_extra_info("sslcontext") is not None,
            "auth_user": user,
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "raw": raw.decode("utf-8", "replace"),
            "headers": [[k, str(v)] for k, v in msg.items()],
            "subject": str(msg["subject"]) if msg["subject"] is not None else None,
            "content_type": msg.get_content_type(),
            "charset": msg.get_content_charset(),
            "transfer_encoding": msg.get("Content-Transfer-Encoding"),
            "body": body,
            "encoded_word_faults": encoded_word_faults(raw),
        }
        self.count += 1
        final = os.path.join(self.out, f"{self.count:04d}.json")
        tmp = final + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False)
        os.replace(tmp, final)
        return "250 OK"


class RefusingRecorder(Recorder):
    def __init__(self, out, reply):
        super().__init__(out)
        self.reply = reply

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        return self.reply


class NoNoop(SMTP):
    async def smtp_NOOP(self, arg):
        await self.push("502 5.5.1 NOOP not allowed here")


def make_authenticator(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (
            isinstance(auth_data, LoginPassword)
            and auth_data.login == user.encode()
            and auth_data.password == password.encode()
        )
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    return authenticate


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--security", choices=("plain", "starttls", "tls"), default="plain")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password", default="")
    p.add_argument("--mechanism", choices=MECHANISMS)
    p.add_argument("--refuse-noop", action="store_true")
    p.add_argument("--auth-after-tls", action="store_true")
    p.add_argument("--refuse-rcpt")
    a = p.parse_args()
    # AUTH without TLS is what the plain tests ask for, and refused handshakes
    # are what the certificate tests provoke: neither is worth a traceback.
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    warnings.filterwarnings("ignore", category=UserWarning, module="aiosmtpd")

    context = None
    if a.security != "plain":
        if not (a.cert and a.key):
            p.error("--cert and --key are needed for TLS")
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(a.cert, a.key)

    smtp_args = {"hostname": "peer.test", "decode_data": False}
    if a.security == "starttls":
        smtp_args.update(tls_context=context, require_starttls=True)
    if a.user is not None:
        smtp_args.update(
            authenticator=make_authenticator(a.user, a.password),
            auth_required=True,
            auth_require_tls=a.auth_after_tls,
        )
        if a.mechanism:
            smtp_args["auth_exclude_mechanism"] = [m for m in MECHANISMS if m != a.mechanism]

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    recorder = RefusingRecorder(a.out, a.refuse_rcpt) if a.refuse_rcpt else Recorder(a.out)
    # Binding before announcing leaves no window in which the port is free.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    server = loop.run_until_complete(
        loop.create_server(
            lambda: (NoNoop if a.refuse_noop else SMTP)(recorder, loop=loop, **smtp_args),
            sock=sock,
            ssl=context if a.security == "tls" else None,
        )
    )

    def stop(*_):
        loop.stop()

    loop.add_signal_handler(signal.SIGTERM, stop)

    # A thread, not loop.add_reader: the standard input may be a file or
    # /dev/null, which epoll refuses.
    def watch_stdin():
        while os.read(sys.stdin.fileno(), 4096):
            pass
        loop.call_soon_threadsafe(stop)

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(sock.getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
