#!/usr/bin/python3
"""RDAP stand-ins on loopback: a bootstrap redirector and a registry.

  rdap_fake.py --cert PEM --key PEM --role redirector --registry https://127.0.0.1:P
  rdap_fake.py --cert PEM --key PEM --role registry

Each listens on 127.0.0.1 at a port the kernel picks, prints that port alone on
one line once it accepts connections, and ends on SIGTERM or when its standard
input closes.

Both are scripted per domain: POST /_fake/domain {"name", "answers": [...]}
queues answers for GET /domain/<name>; the last one repeats. An answer is
{"status", "headers", "body", "delay" (seconds before the head), "body_delay"
(seconds after the head), "size" (a body of that many bytes), "declare": false
(no Content-Length), "location", "loop": true (a redirect to the same
address)}, or, for the registry, {"rdap": {"expires", "registered",
"registrar", "statuses", "events", "entities"}} which answers 200 with an RDAP
domain object built from those members.

Unscripted names: the redirector sends a 302 to the registry's
/domain/<name>; the registry answers 404 with an RDAP error object.

GET /_fake/requests lists the requests received so far: {"path", "headers"}.
POST /_fake/reset forgets scripts and requests.
"""
import argparse
import json
import os
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

LOCK = threading.Lock()
SCRIPTS = {}
REQUESTS = []
ARGS = None
BASE = ""


def rdap_object(name, shape):
    events = list(shape.get("events", []))
    if "registered" in shape:
        events.append({"eventAction": "registration", "eventDate": shape["registered"]})
    if "expires" in shape:
        events.append({"eventAction": "expiration", "eventDate": shape["expires"]})
    entities = list(shape.get("entities", []))
    if "registrar" in shape:
        entities.append({"objectClassName": "entity", "roles": ["registrar"],
                         "vcardArray": ["vcard", [["version", {}, "text", "4.0"],
                                                  ["fn", {}, "text", shape["registrar"]]]]})
    return {"objectClassName": "domain", "ldhName": name,
            "status": shape.get("statuses", ["active"]), "events": events, "entities": entities}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=None, delay=0, body_delay=0, size=None, declare=True):
        time.sleep(delay)
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        data = body.encode() if size is None else None
        length = len(data) if data is not None else int(size)
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if declare:
            self.send_header("Content-Length", str(length))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        time.sleep(body_delay)
        try:
            if data is not None:
                self.wfile.write(data)
            else:
                left = length
                piece = b" " * 65536
                while left > 0:
                    n = min(left, len(piece))
                    self.wfile.write(piece[:n])
                    left -= n
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        data = json.loads(self.rfile.read(n) or b"{}")
        path = urlsplit(self.path).path
        with LOCK:
            if path == "/_fake/domain":
                SCRIPTS[data["name"]] = list(data["answers"])
            elif path == "/_fake/reset":
                SCRIPTS.clear()
                REQUESTS.clear()
            else:
                return self.reply(404, {"error": "no control " + path})
        self.reply(200, {})

    def do_GET(self):
        path = urlsplit(self.path).path
        if path == "/_fake/requests":
            with LOCK:
                return self.reply(200, list(REQUESTS))
        if not path.startswith("/domain/"):
            return self.reply(404, "")
        name = path[len("/domain/"):]
        with LOCK:
            REQUESTS.append({"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]})
            queue = SCRIPTS.get(name)
            answer = None
            if queue:
                answer = queue[0] if len(queue) == 1 else queue.pop(0)
        if answer is None:
            if ARGS.role == "redirector":
                answer = {"status": 302, "location": ARGS.registry + "/domain/" + name}
            else:
                answer = {"status": 404, "body": {"errorCode": 404, "title": "Not Found"}}
        if "rdap" in answer:
            shape = answer["rdap"]
            answer = dict(answer, status=200, body=rdap_object(name, shape),
                          headers={"Content-Type": "application/rdap+json"})
        headers = dict(answer.get("headers") or {})
        if answer.get("loop"):
            answer = dict(answer, status=answer.get("status", 302))
            headers["Location"] = BASE + self.path
        elif answer.get("location"):
            headers["Location"] = answer["location"]
        self.reply(int(answer.get("status", 200)), answer.get("body", ""), headers,
                   float(answer.get("delay", 0)), float(answer.get("body_delay", 0)),
                   answer.get("size"), answer.get("declare", True))


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def main():
    global ARGS, BASE
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--role", choices=["redirector", "registry"], required=True)
    p.add_argument("--registry", default="")
    ARGS = p.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.cert, ARGS.key)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    port = server.server_address[1]
    BASE = "https://127.0.0.1:%d" % port
    threading.Thread(target=server.serve_forever, daemon=True).start()

    def stop(*_):
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    print(port, flush=True)
    sys.stdin.read()
    stop()


if __name__ == "__main__":
    main()
