#!/usr/bin/python3
"""A stand-in for Google's OAuth 2.0 service and Drive API v3 over HTTPS, on
loopback, for the tests.

  google_fake.py --cert PEM --key PEM

Listens on 127.0.0.1 at a port the kernel picks and prints that port alone on
one line once it accepts connections. It ends on SIGTERM or when its standard
input closes. One address serves the authorization page, the token and
revocation endpoints and the Drive API.

OAuth:
- GET /o/oauth2/v2/auth checks client_id, response_type=code, the scope,
  code_challenge_method=S256 and a redirect_uri on http://127.0.0.1, then
  redirects (302) the browser to redirect_uri with a fresh code and the state
  it was sent, as Google does once the user agreed. The setup's "grant" shapes
  that answer: {"error": text} sends error (and state) instead of a code,
  {"state": text} sends that state, {"query": text} sends that query as is.
- POST /token, grant_type=authorization_code: client id and secret, a code
  issued once, the verifier whose SHA-256 is the code's challenge and the same
  redirect_uri; answers access_token, refresh_token (unless the setup's
  "no_refresh") and expires_in. grant_type=refresh_token: a refresh token
  issued and not revoked. Anything else: 400 {"error", "error_description"}.
- POST /revoke token=<refresh token>: 200 and the token stops working; an
  unknown token is 400 {"error": "invalid_token"}.

Drive (every call needs "Authorization: Bearer <access token issued>", else
401 with Google's error object): GET /drive/v3/files (the newest pageSize
files, "files" [{id, name, size (a decimal text), createdTime}]), POST
/upload/drive/v3/files?uploadType=multipart (multipart/related: JSON metadata
{"name"}, then the bytes), GET /drive/v3/files/<id>?alt=media, DELETE
/drive/v3/files/<id> (204; 404 when there is no such file).

Control:
- POST /_fake/setup {"client_id", "client_secret", "no_refresh", "grant"}:
  keys given replace the current ones.
- POST /_fake/route {"method", "path", "responses": [...]}: scripted answers
  for that method and path (without the query) that come first; they queue
  and the last repeats. An answer is as stand_in.send_scripted takes it.
- POST /_fake/files: every file {"id", "name", "size", "createdTime"};
  POST /_fake/put {"name", "data" | "size", "createdTime"}: adds a file (of
  "size" bytes when given).
- POST /_fake/grant: a live refresh token, as a finished sign-in leaves one.
- POST /_fake/requests: every request so far, {"method", "path" (query
  included), "headers": [[name, value]], "body" (uploads: its size only)}.
- POST /_fake/tokens: {"refresh": [live refresh tokens], "revoked": [...]}.
"""
import base64
import hashlib
import json
import secrets
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, quote, unquote, urlsplit

from stand_in import reply, send_scripted, serve

SCOPE = "https://www.googleapis.com/auth/drive.file"


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.setup = {"client_id": "test-client.apps.example", "client_secret": "test-secret",
                      "no_refresh": False, "grant": {}}
        self.codes = {}     # code -> {challenge, redirect_uri}
        self.refresh = {}   # refresh token -> True while live
        self.access = set()
        self.files = []     # {"id", "name", "data", "createdTime"}, oldest first
        self.requests = []
        self.routes = {}
        self.clock = 0


STATE = State()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def drive_error(status, message):
    return {"error": {"code": status, "message": message, "errors": [{"message": message}]}}


def file_object(f):
    return {"id": f["id"], "name": f["name"], "size": str(len(f["data"])),
            "createdTime": f["createdTime"]}


def parse_multipart(ctype, body):
    boundary = None
    for part in ctype.split(";"):
        part = part.strip()
        if part.startswith("boundary="):
            boundary = part[len("boundary="):].strip('"')
    if not ctype.startswith("multipart/related") or not boundary:
        return None
    sep = b"--" + boundary.encode()
    if not body.startswith(sep + b"\r\n") or not body.endswith(b"\r\n" + sep + b"--\r\n"):
        return None
    inner = body[len(sep) + 2:-(len(sep) + 6)]
    pieces = inner.split(b"\r\n" + sep + b"\r\n")
    if len(pieces) != 2:
        return None
    out = []
    for p in pieces:
        head, _, data = p.partition(b"\r\n\r\n")
        out.append((head.decode("latin-1"), data))
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        chunks = []
        while n > 0:
            c = self.rfile.read(min(n, 1 << 20))
            if not c:
                break
            chunks.append(c)
            n -= len(c)
        return b"".join(chunks)

    def send(self, status, body=b"", ctype="application/json", headers=None):
        reply(self, status, body, ctype, headers)

    def handle_any(self):
        url = urlsplit(self.path)
        body = self.read_body()
        if url.path.startswith("/_fake/"):
            return self.control(url.path, body)
        upload = url.path.startswith("/upload/")
        with STATE.lock:
            STATE.requests.append({
                "method": self.command, "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": ("%d bytes" % len(body)) if upload else body.decode("utf-8", "replace")})
            queue = STATE.routes.get((self.command, url.path))
            answer = None
            if queue:
                answer = queue[0] if len(queue) == 1 else queue.pop(0)
        if answer is not None:
            return send_scripted(self, answer)
        q = {k: v[-1] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        if self.command == "GET" and url.path == "/o/oauth2/v2/auth":
            return self.authorize(q)
        if self.command == "POST" and url.path == "/token":
            return self.token(body)
        if self.command == "POST" and url.path == "/revoke":
            return self.revoke(body)
        if url.path.startswith("/drive/v3/files") or url.path == "/upload/drive/v3/files":
            return self.drive(url, q, body)
        return self.send(404, drive_error(404, "no route " + url.path))

    def authorize(self, q):
        with STATE.lock:
            setup = dict(STATE.setup)
        redirect = q.get("redirect_uri", "")
        problems = []
        if q.get("client_id") != setup["client_id"]:
            problems.append("client_id")
        if q.get("response_type") != "code":
            problems.append("response_type")
        if q.get("scope") != SCOPE:
            problems.append("scope")
        if q.get("code_challenge_method") != "S256" or not q.get("code_challenge"):
            problems.append("code_challenge")
        if not redirect.startswith("http://127.0.0.1:"):
            problems.append("redirect_uri")
        if problems:
            return self.send(400, "<html>bad authorization request: %s</html>" % ",".join(problems),
                             "text/html")
        grant = setup.get("grant") or {}
        if "query" in grant:
            query = grant["query"]
        elif "error" in grant:
            query = "error=%s&state=%s" % (quote(grant["error"], safe=""), quote(q.get("state", ""), safe=""))
        else:
            code = "code-" + secrets.token_urlsafe(12)
            with STATE.lock:
                STATE.codes[code] = {"challenge": q["code_challenge"], "redirect_uri": redirect}
            state = grant.get("state", q.get("state", ""))
            query = "code=%s&state=%s&scope=%s" % (quote(code, safe=""), quote(state, safe=""),
                                                   quote(SCOPE, safe=""))
        return self.send(302, b"", None, {"Location": redirect + "/?" + query})

    def token_error(self, error, description):
        return self.send(400, {"error": error, "error_description": description})

    def token(self, body):
        form = {k: v[-1] for k, v in parse_qs(body.decode(), keep_blank_values=True).items()}
        with STATE.lock:
            setup = dict(STATE.setup)
            if form.get("client_id") != setup["client_id"] or \
                    form.get("client_secret") != setup["client_secret"]:
                return self.send(401, {"error": "invalid_client", "error_description": "The OAuth client was not found."})
            grant = form.get("grant_type")
            access = "at-" + secrets.token_urlsafe(12)
            if grant == "authorization_code":
                code = STATE.codes.pop(form.get("code", ""), None)
                if code is None:
                    return self.token_error("invalid_grant", "Malformed auth code.")
                digest = b64url(hashlib.sha256(form.get("code_verifier", "").encode()).digest())
                if digest != code["challenge"]:
                    return self.token_error("invalid_grant", "Invalid code verifier.")
                if form.get("redirect_uri") != code["redirect_uri"]:
                    return self.token_error("redirect_uri_mismatch", "Bad Request")
                STATE.access.add(access)
                out = {"access_token": access, "expires_in": 3599, "scope": SCOPE,
                       "token_type": "Bearer"}
                if not setup.get("no_refresh"):
                    refresh = "1//rt-" + secrets.token_urlsafe(16)
                    STATE.refresh[refresh] = True
                    out["refresh_token"] = refresh
                return self.send(200, out)
            if grant == "refresh_token":
                if not STATE.refresh.get(form.get("refresh_token", "")):
                    return self.token_error("invalid_grant", "Token has been expired or revoked.")
                STATE.access.add(access)
                return self.send(200, {"access_token": access, "expires_in": 3599,
                                       "scope": SCOPE, "token_type": "Bearer"})
        return self.token_error("unsupported_grant_type", "Invalid grant_type: %s" % grant)

    def revoke(self, body):
        form = {k: v[-1] for k, v in parse_qs(body.decode(), keep_blank_values=True).items()}
        with STATE.lock:
            token = form.get("token", "")
            if not STATE.refresh.get(token):
                return self.send(400, {"error": "invalid_token", "error_description": "Token expired or revoked"})
            STATE.refresh[token] = False
        return self.send(200, {})

    def drive(self, url, q, body):
        auth = self.headers.get("Authorization", "")
        with STATE.lock:
            if not auth.startswith("Bearer ") or auth[7:] not in STATE.access:
                return self.send(401, drive_error(401, "Request had invalid authentication credentials."))
        if url.path == "/drive/v3/files" and self.command == "GET":
            size = int(q.get("pageSize", "100"))
            with STATE.lock:
                files = sorted(STATE.files, key=lambda f: f["createdTime"], reverse=True)[:size]
                return self.send(200, {"files": [file_object(f) for f in files]})
        if url.path == "/upload/drive/v3/files" and self.command == "POST":
            if q.get("uploadType") != "multipart":
                return self.send(400, drive_error(400, "Invalid uploadType"))
            parts = parse_multipart(self.headers.get("Content-Type", ""), body)
            if parts is None or "application/json" not in parts[0][0]:
                return self.send(400, drive_error(400, "Malformed multipart body."))
            meta = json.loads(parts[0][1])
            with STATE.lock:
                f = self.add_file(meta.get("name", "Untitled"), parts[1][1])
                return self.send(200, file_object(f))
        file_id = unquote(url.path[len("/drive/v3/files/"):])
        with STATE.lock:
            found = [f for f in STATE.files if f["id"] == file_id]
            if not found:
                return self.send(404, drive_error(404, "File not found: %s." % file_id))
            if self.command == "GET" and q.get("alt") == "media":
                data = found[0]["data"]
            elif self.command == "DELETE":
                STATE.files.remove(found[0])
                return self.send(204)
            else:
                return self.send(400, drive_error(400, "unsupported"))
        return self.send(200, data, "application/octet-stream")

    def add_file(self, name, data, created=None):
        STATE.clock += 1
        if created is None:
            created = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(1767225600 + STATE.clock)) + ".000Z"
        f = {"id": "f" + secrets.token_hex(8), "name": name, "data": data, "createdTime": created}
        STATE.files.append(f)
        return f

    def control(self, path, body):
        data = json.loads(body) if body else {}
        with STATE.lock:
            if path == "/_fake/setup":
                STATE.setup.update(data)
                return self.send(200, {})
            if path == "/_fake/route":
                STATE.routes[(data.get("method", "GET"), data["path"])] = list(data["responses"])
                return self.send(200, {})
            if path == "/_fake/requests":
                return self.send(200, STATE.requests)
            if path == "/_fake/files":
                return self.send(200, [file_object(f) for f in STATE.files])
            if path == "/_fake/put":
                raw = b"\x5a" * int(data["size"]) if "size" in data else data.get("data", "").encode("latin-1")
                f = self.add_file(data["name"], raw, data.get("createdTime"))
                return self.send(200, file_object(f))
            if path == "/_fake/grant":
                refresh = "1//rt-" + secrets.token_urlsafe(16)
                STATE.refresh[refresh] = True
                return self.send(200, {"refresh_token": refresh})
            if path == "/_fake/tokens":
                return self.send(200, {"refresh": [t for t, live in STATE.refresh.items() if live],
                                       "revoked": [t for t, live in STATE.refresh.items() if not live]})
        return self.send(404, {"error": "no control " + path})

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


if __name__ == "__main__":
    serve(Handler)
