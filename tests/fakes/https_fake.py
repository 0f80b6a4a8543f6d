#!/usr/bin/python3
"""An HTTPS stand-in for outside services, on loopback, for the tests.

  https_fake.py --cert PEM --key PEM

Listens on 127.0.0.1 at a port the kernel picks and prints that port alone on
one line once it accepts connections. It ends on SIGTERM or when its standard
input closes, so a test that dies takes it along.

It plays three parts at once:

- A scripted server: POST /_fake/route {"method", "path", "responses": [...]}
  queues answers for that method and path (the query is not part of the
  match); the last answer repeats. An answer is {"status", "headers", "body",
  "delay" (seconds before the head), "body_delay" (seconds after the head),
  "size" (a body of that many "x" bytes, sent in pieces), "declare": false
  (no Content-Length: the body runs until the connection closes),
  "location", "hold": name (the answer waits until POST /_fake/release
  {"name"} lets every answer held under that name go, so a test sees what
  happens while a request is outstanding)}.
- Apple's identity service: GET /auth/keys answers the key set (two RSA keys,
  "k1" and "k2", unless a route for that path is queued); GET /auth/authorize
  notes the attempt's state and nonce, as the relay would learn them.
- The maker's web service relay: GET /api/account/apple-session/<state>
  answers 404 for the configured number of polls and then the configured
  answer. POST /_fake/apple {"pending": n, "status": 200, "error": text,
  "token": {"kid", "alg", "key", "claims"} | null, "raw": text} sets it up for
  the next attempt; "claims" are laid over the defaults (iss: this server's
  base, aud: the client identifier, exp: now + 600, iat: now, sub: "apple-sub",
  nonce: the attempt's nonce), a claim set to null is left out, and "exp_in"
  gives exp relative to now. "key" picks the signing key: "k1", "k2" or
  "stranger" (a key the key set does not hold).

GET /_fake/requests returns every other request received so far, in order:
{"method", "path" (with the query), "headers": [[name, value], ...], "body"}.
POST /_fake/mint {"header": {...}, "claims": {...}, "key"} returns a token.
POST /_fake/keys returns the key set, to be served at another address.
"""
import base64
import json
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from stand_in import reply, send_scripted, serve

CLIENT_ID = "com.dravelin.morvane.web"
SESSION_PREFIX = "/api/account/apple-session/"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def int_b64url(n):
    return b64url(n.to_bytes((n.bit_length() + 7) // 8, "big"))


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.routes = {}  # (method, path) -> list of answers
        self.holds = {}  # name -> threading.Event, set once released
        self.keys = {name: rsa.generate_private_key(public_exponent=65537, key_size=2048)
                     for name in ("k1", "k2", "stranger")}
        self.attempts = {}  # state -> nonce
        self.apple = {"pending": 0, "status": 200, "token": {}}
        self.polls = {}  # state -> polls answered so far
        self.base = ""

    def jwks(self):
        out = []
        for name in ("k1", "k2"):
            pub = self.keys[name].public_key().public_numbers()
            out.append({"kty": "RSA", "kid": name, "use": "sig", "alg": "RS256",
                        "n": int_b64url(pub.n), "e": int_b64url(pub.e)})
        return {"keys": out}

    def mint(self, header, claims, key):
        head = b64url(json.dumps(header, separators=(",", ":")).encode())
        body = b64url(json.dumps(claims, separators=(",", ":")).encode())
        signing = (head + "." + body).encode("ascii")
        if header.get("alg") == "none":
            return head + "." + body + "."
        sig = self.keys[key].sign(signing, padding.PKCS1v15(), hashes.SHA256())
        return head + "." + body + "." + b64url(sig)

    def token_for(self, nonce, shape):
        now = int(time.time())
        claims = {"iss": self.base, "aud": CLIENT_ID, "exp": now + 600, "iat": now,
                  "sub": "apple-sub", "nonce": nonce}
        if "exp_in" in shape:
            claims["exp"] = now + int(shape["exp_in"])
        for k, v in (shape.get("claims") or {}).items():
            if v is None:
                claims.pop(k, None)
            else:
                claims[k] = v
        header = {"alg": shape.get("alg", "RS256"), "typ": "JWT"}
        kid = shape.get("kid", shape.get("key", "k1"))
        if kid is not None:
            header["kid"] = kid
        return self.mint(header, claims, shape.get("key", "k1"))


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, body=b"", ctype="application/json", headers=None):
        reply(self, status, body, ctype, headers)

    def scripted(self, answer):
        send_scripted(self, answer)

    def handle_any(self):
        url = urlsplit(self.path)
        body = self.read_body()
        if url.path.startswith("/_fake/"):
            return self.control(url.path, body)
        with STATE.lock:
            STATE.requests.append({"method": self.command, "path": self.path,
                                   "headers": [[k, v] for k, v in self.headers.items()],
                                   "body": body.decode("utf-8", "replace")})
            queue = STATE.routes.get((self.command, url.path))
            answer = None
            if queue:
                answer = queue[0] if len(queue) == 1 else queue.pop(0)
        if answer is not None:
            if "hold" in answer:
                with STATE.lock:
                    released = STATE.holds.setdefault(answer["hold"], threading.Event())
                # Bounded, so a test that never releases leaves no thread behind.
                released.wait(300)
            return self.scripted(answer)
        if self.command == "GET" and url.path == "/auth/keys":
            return self.send(200, STATE.jwks())
        if self.command == "GET" and url.path == "/auth/authorize":
            q = parse_qs(url.query)
            with STATE.lock:
                STATE.attempts[q.get("state", [""])[0]] = q.get("nonce", [""])[0]
            return self.send(200, "<html>signed in</html>", "text/html")
        if self.command == "GET" and url.path.startswith(SESSION_PREFIX):
            return self.relay(url.path[len(SESSION_PREFIX):])
        return self.send(404, {"error": "no route"})

    def relay(self, state):
        with STATE.lock:
            if state not in STATE.attempts:
                return self.send(404, b"", None)
            n = STATE.polls.get(state, 0)
            STATE.polls[state] = n + 1
            setup = dict(STATE.apple)
            nonce = STATE.attempts[state]
        if n < int(setup.get("pending", 0)):
            return self.send(404, b"", None)
        if "raw" in setup:
            return self.send(int(setup.get("status", 200)), setup["raw"], "text/plain")
        out = {}
        if "error" in setup:
            out["error"] = setup["error"]
        shape = setup.get("token", {})
        if shape is not None:
            with STATE.lock:
                out["idToken"] = STATE.token_for(nonce, shape)
        return self.send(int(setup.get("status", 200)), out)

    def control(self, path, body):
        data = json.loads(body) if body else {}
        with STATE.lock:
            if path == "/_fake/requests":
                return self.send(200, STATE.requests)
            if path == "/_fake/route":
                STATE.routes[(data.get("method", "GET"), data["path"])] = list(data["responses"])
                return self.send(200, {})
            if path == "/_fake/release":
                STATE.holds.setdefault(data["name"], threading.Event()).set()
                return self.send(200, {})
            if path == "/_fake/reset":
                STATE.requests.clear()
                STATE.routes.clear()
                for released in STATE.holds.values():
                    released.set()
                STATE.holds.clear()
                return self.send(200, {})
            if path == "/_fake/apple":
                STATE.apple = data
                STATE.polls.clear()
                return self.send(200, {})
            if path == "/_fake/attempts":
                return self.send(200, STATE.attempts)
            if path == "/_fake/keys":
                return self.send(200, STATE.jwks())
            if path == "/_fake/mint":
                return self.send(200, {"token": STATE.mint(data["header"], data["claims"],
                                                          data.get("key", "k1"))})
        return self.send(404, {"error": "no control " + path})

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


def main():
    def remember(port):
        STATE.base = "https://127.0.0.1:%d" % port

    serve(Handler, remember)


if __name__ == "__main__":
    main()
