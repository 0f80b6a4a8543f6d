"""What the HTTPS stand-ins of tests/fakes share: the threaded TLS server on a
loopback port the kernel picks, the port printed alone on one line once it
accepts connections, and the end on SIGTERM or when standard input closes (so
a test that dies takes its stand-in along)."""
import argparse
import json
import os
import signal
import ssl
import sys
import threading
import time
from http.server import ThreadingHTTPServer


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        pass  # failed handshakes and dropped clients are what tests provoke


def reply(handler, status, body=b"", ctype="application/json", headers=None):
    """Sends one whole answer; a dict or list body goes as JSON."""
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
    elif isinstance(body, str):
        body = body.encode()
    handler.send_response(status)
    if ctype:
        handler.send_header("Content-Type", ctype)
    for k, v in (headers or {}).items():
        handler.send_header(k, v)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    if handler.command != "HEAD":
        handler.wfile.write(body)


def send_scripted(handler, answer):
    """Sends one scripted answer: {"status", "headers", "body" (text or JSON),
    "delay" (seconds before the head), "body_delay" (seconds after it), "size" (a
    body of that many "x" bytes, sent in pieces), "declare": false (no
    Content-Length: the body runs until the connection closes), "location"}."""
    time.sleep(float(answer.get("delay", 0)))
    status = int(answer.get("status", 200))
    size = answer.get("size")
    body = answer.get("body", "")
    if isinstance(body, (dict, list)):
        body = json.dumps(body)
    body = body.encode() if size is None else None
    declare = answer.get("declare", True)
    handler.send_response(status)
    for k, v in (answer.get("headers") or {}).items():
        handler.send_header(k, v)
    if answer.get("location"):
        handler.send_header("Location", answer["location"])
    length = len(body) if body is not None else int(size)
    if declare:
        handler.send_header("Content-Length", str(length))
    else:
        handler.send_header("Connection", "close")
        handler.close_connection = True
    handler.end_headers()
    handler.wfile.flush()
    time.sleep(float(answer.get("body_delay", 0)))
    try:
        if body is not None:
            handler.wfile.write(body)
        else:
            left = length
            piece = b"x" * 65536
            while left > 0:
                n = min(left, len(piece))
                handler.wfile.write(piece[:n])
                left -= n
        handler.wfile.flush()
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
        handler.close_connection = True


def serve(handler, on_port=None):
    """Serves `handler` over TLS with the --cert and --key of the command line;
    `on_port(port)` runs before the port is printed."""
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    a = p.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(a.cert, a.key)
    server = Server(("127.0.0.1", 0), handler)
    # The handshake happens in the handler's thread, on the first read, so a
    # client that never completes one holds up nobody else.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    port = server.server_address[1]
    if on_port:
        on_port(port)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    def stop(*_):
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    print(port, flush=True)
    sys.stdin.read()
    stop()
