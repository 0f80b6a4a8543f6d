"""What the HTTPS stand-ins of tests/fakes share: the threaded TLS server on a
loopback port the kernel picks, the port printed alone on one line once it
accepts connections, and the end on SIGTERM or when standard input closes (so
a test that dies takes its stand-in along)."""
import argparse
import os
import signal
import ssl
import sys
import threading
from http.server import ThreadingHTTPServer


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        pass  # failed handshakes and dropped clients are what tests provoke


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
