#!/usr/bin/python3
"""A stand-in for the Cloudflare API v4 over HTTPS, on loopback, for the tests
and the benchmark.

  cloudflare_fake.py --cert PEM --key PEM

Listens on 127.0.0.1 at a port the kernel picks and prints that port alone on
one line once it accepts connections. It ends on SIGTERM or when its standard
input closes. The API lives under /client/v4; control calls under /_fake/.

Every API request needs "Authorization: Bearer <token>" (the token set up,
"cf-test-token" by default) or is answered with Cloudflare's authentication
error. Replies are Cloudflare's envelopes: {"success", "errors", "messages",
"result"} and, for listings, "result_info" {"page", "per_page", "count",
"total_count", "total_pages"}.

API: GET /zones?per_page&page, GET /zones/<id>, GET /zones/<id>/settings,
PATCH /zones/<id>/settings/<setting> {"value"} (a setting whose "editable" is
false is refused), GET|POST /zones/<id>/dns_records (paged listing,
creation), GET|PATCH|DELETE /zones/<id>/dns_records/<id>, GET
/zones/<id>/dns_records/export (text/plain zone file), POST
/zones/<id>/dns_records/import (multipart "file" and "proxied"), POST
/zones/<id>/purge_cache (noted in "purges"), GET|POST
/zones/<id>/firewall/access_rules/rules and DELETE .../rules/<id>, the same
under /accounts/<id>, GET /zones/<id>/rulesets (without their rules) and
/zones/<id>/rulesets/<id>, GET /zones/<id>/ssl/certificate_packs?per_page,
GET /accounts?per_page, and POST /graphql: the zone's "analytics" groups under
httpRequests1hGroups or httpRequests1dGroups, whichever the query names.

Rate limit: with "rate_limit" {"limit": n, "window": seconds} set up, an API
request beyond n within the last window seconds is answered 429 with
"Retry-After" (whole seconds until a slot frees) and Cloudflare's error 971.

Control:
- POST /_fake/setup {"token", "zones": [zone objects], "settings": {zone id:
  [{"id", "value"}]}, "records": {zone id: [record objects]}, "accounts": [...],
  "latency": seconds before every API answer, "access_rules": {"zone:<id>" or
  "account:<id>": [rule objects]}, "rulesets": {zone id: [ruleset objects with
  their rules]}, "cert_packs": {zone id: [pack objects]}, "analytics": {zone
  id: [group objects]}, "rate_limit"}; keys given replace the state's.
- POST /_fake/generate {"zones": n, "records": k}: n zones "zone-0000"... named
  "z0000.example", each with k A records and default settings.
- POST /_fake/route {"method", "path", "responses": [...]}: scripted answers
  that take precedence. "path" without "?" matches the path alone, with "?" the
  path and query exactly. Answers queue; the last one repeats. An answer is
  {"status", "headers", "body" (text or JSON), "delay" (seconds), "body_delay"
  (seconds between the head and the body)}, or
  {"pass": true}: answered by the API as if no route were set.
- POST /_fake/requests: every API request so far, in arrival order: {"seq",
  "method", "path" (as sent, query included), "headers": [[name, value]],
  "body", "in_flight" (API requests being answered at its arrival, itself
  included), "arrived_at" and, once answered, "done_at" (both on one counter
  of arrivals and answers, the answer counted before its first byte is sent),
  "peer" (the client's port: one per connection)}.
- POST /_fake/stats: {"count", "in_flight", "max_in_flight"}.
- POST /_fake/records {"zone"}: that zone's records as stored now.
- POST /_fake/state: {"purges": [{"zone", "body"}], "access_rules", "settings"}.
- POST /_fake/reset: back to the defaults (no zones, no routes, no requests).
"""
import json
import ssl
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, unquote, urlsplit

from stand_in import send_scripted, serve

API = "/client/v4"
SUPPORTED_IMPORT_TYPES = {"A", "AAAA", "CNAME", "MX", "NS", "TXT", "SRV", "CAA", "PTR", "SPF"}


def envelope(result=None, ok=True, errors=None, messages=None, info=None):
    out = {"success": ok, "errors": errors or [], "messages": messages or [], "result": result}
    if info is not None:
        out["result_info"] = info
    return out


def failure(code, message):
    return envelope(None, False, [{"code": code, "message": message}])


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.token = "cf-test-token"
        self.zones = []
        self.settings = {}
        self.records = {}
        self.accounts = [{"id": "acc-1", "name": "Test account"}]
        self.latency = 0.0
        self.access_rules = {}
        self.rulesets = {}
        self.cert_packs = {}
        self.analytics = {}
        self.purges = []
        self.rate_limit = None
        self.recent = []  # arrival times of API requests inside the rate window
        self.routes = {}
        self.requests = []
        self.in_flight = 0
        self.max_in_flight = 0
        self.count = 0
        self.events = 0  # arrivals and answers, counted together

    def zone(self, zid):
        for z in self.zones:
            if z.get("id") == zid:
                return z
        return None


STATE = State()


def default_settings():
    return [{"id": "ssl", "value": "full"}, {"id": "waf", "value": "off"},
            {"id": "always_use_https", "value": "on"}, {"id": "min_tls_version", "value": "1.2"},
            {"id": "development_mode", "value": "off", "editable": True},
            {"id": "brotli", "value": "on", "editable": True},
            {"id": "security_level", "value": "medium", "editable": True},
            {"id": "browser_cache_ttl", "value": 14400, "editable": True},
            {"id": "always_online", "value": "off", "editable": False}]


def now_text():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def rate_limited():
    """Retry-After seconds when this request is over the limit, else None.
    Called under the state lock."""
    limit = STATE.rate_limit
    if not limit:
        return None
    now = time.monotonic()
    window = float(limit.get("window", 300))
    STATE.recent = [t for t in STATE.recent if now - t < window]
    if len(STATE.recent) >= int(limit.get("limit", 1200)):
        return max(1, int(-(-(window - (now - STATE.recent[0])) // 1)))
    STATE.recent.append(now)
    return None


def page_of(items, query):
    per_page = max(1, int(query.get("per_page", ["20"])[0]))
    page = max(1, int(query.get("page", ["1"])[0]))
    chunk = items[(page - 1) * per_page: page * per_page]
    total = len(items)
    info = {"page": page, "per_page": per_page, "count": len(chunk), "total_count": total,
            "total_pages": (total + per_page - 1) // per_page}
    return envelope(chunk, info=info)


def zone_file(zone, records):
    name = zone.get("name", "")
    lines = [";;", ";; Domain:     %s." % name, ";;", "$ORIGIN %s." % name,
             "$TTL 3600", ""]
    for r in records:
        ttl = r.get("ttl", 1)
        content = r.get("content", "")
        if r.get("type") in ("MX", "SRV", "URI") and "priority" in r:
            content = "%s %s" % (r["priority"], content)
        lines.append("%s.\t%s\tIN\t%s\t%s" % (r.get("name", ""), 1 if ttl == 1 else ttl,
                                              r.get("type", ""), content))
    return "\n".join(lines) + "\n"


def multipart_fields(ctype, body):
    """The named parts of a multipart/form-data body: name -> bytes."""
    marker = "boundary="
    if marker not in ctype:
        return None
    boundary = ctype.split(marker, 1)[1].split(";")[0].strip().encode()
    fields = {}
    for part in body.split(b"--" + boundary)[1:]:
        if part.startswith(b"--"):
            break
        part = part[2:] if part.startswith(b"\r\n") else part
        head, _, data = part.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        name = None
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-disposition:") and b'name="' in line:
                name = line.split(b'name="', 1)[1].split(b'"', 1)[0].decode()
        if name is not None:
            fields[name] = data
    return fields


def import_records(zone, text, proxied):
    """Reads one-line records "name ttl IN type content"; returns (added
    records, parsed count, messages)."""
    added, parsed, messages = [], 0, []
    for line in text.splitlines():
        if not line.strip() or line[0] in " \t;$" or line.strip() == ")":
            continue
        parts = line.split(None, 4)
        if len(parts) < 5 or parts[2].upper() != "IN":
            continue
        parsed += 1
        name, ttl, _, rtype, content = parts
        if rtype not in SUPPORTED_IMPORT_TYPES:
            messages.append({"code": 81058, "message": "unsupported record type %s" % rtype})
            continue
        rec = {"id": uuid.uuid4().hex, "zone_id": zone["id"], "zone_name": zone.get("name", ""),
               "type": rtype, "name": name.rstrip("."), "content": content, "ttl": int(ttl),
               "proxied": proxied and rtype in ("A", "AAAA", "CNAME")}
        added.append(rec)
    return added, parsed, messages


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An answer goes out as a head and a body: with Nagle's algorithm the body
    # waited for the client's delayed acknowledgement of the head (about 40 ms
    # on Linux), which the API's own servers do not make their clients wait.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def reply(self, status, body, ctype="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def handle_any(self):
        url = urlsplit(self.path)
        body = self.read_body()
        if url.path.startswith("/_fake/"):
            return self.control(url.path, body)
        with STATE.lock:
            STATE.count += 1
            STATE.events += 1
            STATE.in_flight += 1
            STATE.max_in_flight = max(STATE.max_in_flight, STATE.in_flight)
            record = {"seq": STATE.count, "method": self.command, "path": self.path,
                      "headers": [[k, v] for k, v in self.headers.items()],
                      "body": body.decode("utf-8", "replace"),
                      "in_flight": STATE.in_flight, "arrived_at": STATE.events,
                      "peer": self.client_address[1]}
            STATE.requests.append(record)
            latency = STATE.latency
            queue = STATE.routes.get((self.command, self.path)) or \
                STATE.routes.get((self.command, url.path))
            answer = None
            if queue:
                answer = queue[0] if len(queue) == 1 else queue.pop(0)
                if answer.get("pass"):
                    answer = None
            wait = rate_limited() if answer is None else None
            if wait is not None:
                answer = {"status": 429, "headers": {"Content-Type": "application/json",
                                                      "Retry-After": str(wait)},
                          "body": failure(971, "Please wait and consider throttling your request speed"),
                          "delay": latency}
        done = False
        try:
            if answer is not None:
                time.sleep(float(answer.get("delay", latency)))
                if "body_delay" in answer:  # the head at once, the body late
                    self.finish_request(record)
                    done = True
                    return send_scripted(self, {**answer, "delay": 0})
                ctype = None if "headers" in answer else "application/json"
                reply = (int(answer.get("status", 200)), answer.get("body", ""), ctype,
                         answer.get("headers"))
            else:
                if latency:
                    time.sleep(latency)
                reply = self.api(url, body)
            # Counted as answered before the first byte goes out, so a client
            # that reacts to this answer is never seen overlapping with it.
            self.finish_request(record)
            done = True
            return self.reply(*reply)
        finally:
            if not done:
                self.finish_request(record)

    @staticmethod
    def finish_request(record):
        with STATE.lock:
            STATE.in_flight -= 1
            STATE.events += 1
            record["done_at"] = STATE.events

    def api(self, url, body):
        if self.headers.get("Authorization") != "Bearer " + STATE.token:
            return 403, failure(10000, "Authentication error"), "application/json"
        if not url.path.startswith(API + "/"):
            return 404, failure(7000, "No route for that URI"), "application/json"
        segs = [unquote(s) for s in url.path[len(API) + 1:].split("/")]
        q = parse_qs(url.query)
        m = self.command
        with STATE.lock:
            if segs == ["accounts"] and m == "GET":
                return 200, page_of(STATE.accounts, q), "application/json"
            if segs == ["zones"] and m == "GET":
                return 200, page_of(STATE.zones, q), "application/json"
            if segs == ["graphql"] and m == "POST":
                return 200, self.graphql(json.loads(body or b"{}")), "application/json"
            if len(segs) >= 5 and segs[0] == "accounts" and segs[2:5] == ["firewall", "access_rules", "rules"]:
                if not any(a.get("id") == segs[1] for a in STATE.accounts):
                    return 404, failure(7003, "Could not route to /accounts/%s" % segs[1]), "application/json"
                return self.access_rules("account:" + segs[1], segs[5:], m, q, body)
            if len(segs) < 2 or segs[0] != "zones":
                return 404, failure(7000, "No route for that URI"), "application/json"
            zone = STATE.zone(segs[1])
            if zone is None:
                return 404, failure(7003, "Could not route to /zones/%s, perhaps your object "
                                          "identifier is invalid?" % segs[1]), "application/json"
            zid = zone["id"]
            records = STATE.records.setdefault(zid, [])
            rest = segs[2:]
            if rest == [] and m == "GET":
                return 200, envelope(zone), "application/json"
            if rest == ["settings"] and m == "GET":
                return 200, envelope(STATE.settings.get(zid, default_settings())), "application/json"
            if len(rest) == 2 and rest[0] == "settings" and m == "PATCH":
                items = STATE.settings.setdefault(zid, default_settings())
                item = next((i for i in items if i.get("id") == rest[1]), None)
                if item is None:
                    item = {"id": rest[1], "editable": True}
                    items.append(item)
                if item.get("editable") is False:
                    return 400, failure(1007, "%s is not editable on this zone" % rest[1]), "application/json"
                item["value"] = json.loads(body or b"{}").get("value")
                item["modified_on"] = now_text()
                return 200, envelope(dict(item, editable=item.get("editable", True))), "application/json"
            if rest == ["purge_cache"] and m == "POST":
                STATE.purges.append({"zone": zid, "body": json.loads(body or b"{}")})
                return 200, envelope({"id": zid}), "application/json"
            if rest[:3] == ["firewall", "access_rules", "rules"]:
                return self.access_rules("zone:" + zid, rest[3:], m, q, body)
            if rest == ["rulesets"] and m == "GET":
                listed = [{k: v for k, v in r.items() if k != "rules"} for r in STATE.rulesets.get(zid, [])]
                return 200, envelope(listed), "application/json"
            if len(rest) == 2 and rest[0] == "rulesets" and m == "GET":
                rs = next((r for r in STATE.rulesets.get(zid, []) if r.get("id") == rest[1]), None)
                if rs is None:
                    return 404, failure(10003, "ruleset not found"), "application/json"
                return 200, envelope(rs), "application/json"
            if rest == ["ssl", "certificate_packs"] and m == "GET":
                return 200, page_of(STATE.cert_packs.get(zid, []), q), "application/json"
            if rest == ["dns_records"] and m == "GET":
                return 200, page_of(records, q), "application/json"
            if rest == ["dns_records"] and m == "POST":
                data = json.loads(body or b"{}")
                rec = {"id": uuid.uuid4().hex, "zone_id": zid, "zone_name": zone.get("name", ""),
                       "proxied": False}
                rec.update(data)
                records.append(rec)
                return 200, envelope(rec), "application/json"
            if rest == ["dns_records", "export"] and m == "GET":
                return 200, zone_file(zone, records), "text/plain; charset=utf-8"
            if rest == ["dns_records", "import"] and m == "POST":
                fields = multipart_fields(self.headers.get("Content-Type", ""), body)
                if fields is None or "file" not in fields:
                    return 400, failure(81067, "file is required"), "application/json"
                proxied = fields.get("proxied", b"false") == b"true"
                added, parsed, messages = import_records(zone, fields["file"].decode("utf-8", "replace"),
                                                         proxied)
                records.extend(added)
                return 200, envelope({"recs_added": len(added), "total_records_parsed": parsed},
                                     messages=messages), "application/json"
            if len(rest) == 2 and rest[0] == "dns_records":
                rec = next((r for r in records if r.get("id") == rest[1]), None)
                if rec is None:
                    return 404, failure(81044, "Record does not exist."), "application/json"
                if m == "GET":
                    return 200, envelope(rec), "application/json"
                if m == "PATCH":
                    rec.update(json.loads(body or b"{}"))
                    return 200, envelope(rec), "application/json"
                if m == "DELETE":
                    records.remove(rec)
                    return 200, envelope({"id": rec["id"]}), "application/json"
        return 404, failure(7000, "No route for that URI"), "application/json"

    @staticmethod
    def access_rules(key, rest, m, q, body):
        """Called under the state lock."""
        rules = STATE.access_rules.setdefault(key, [])
        if rest == [] and m == "GET":
            return 200, page_of(rules, q), "application/json"
        if rest == [] and m == "POST":
            data = json.loads(body or b"{}")
            if data.get("mode") not in ("block", "challenge", "whitelist", "js_challenge",
                                        "managed_challenge"):
                return 400, failure(10001, "firewallaccessrules.api.validation_error:invalid_mode"), \
                    "application/json"
            conf = data.get("configuration") or {}
            if any(r["configuration"] == conf for r in rules):
                return 400, failure(10009, "firewallaccessrules.api.duplicate_of_existing"), "application/json"
            rule = {"id": uuid.uuid4().hex, "mode": data.get("mode"), "configuration": conf,
                    "notes": data.get("notes", ""), "created_on": now_text(),
                    "modified_on": now_text(), "allowed_modes": []}
            rules.append(rule)
            return 200, envelope(rule), "application/json"
        if len(rest) == 1 and m == "DELETE":
            rule = next((r for r in rules if r.get("id") == rest[0]), None)
            if rule is None:
                return 404, failure(10001, "firewallaccessrules.api.not_found"), "application/json"
            rules.remove(rule)
            return 200, envelope({"id": rule["id"]}), "application/json"
        return 404, failure(7000, "No route for that URI"), "application/json"

    @staticmethod
    def graphql(data):
        """Called under the state lock."""
        query = data.get("query", "")
        zone = (data.get("variables") or {}).get("zoneTag", "")
        if STATE.zone(zone) is None:
            return {"data": None, "errors": [{"message": "zone '%s' does not exist" % zone}]}
        field = "httpRequests1hGroups" if "httpRequests1hGroups" in query else "httpRequests1dGroups"
        return {"data": {"viewer": {"zones": [{field: STATE.analytics.get(zone, [])}]}}, "errors": None}

    def control(self, path, body):
        data = json.loads(body) if body else {}
        with STATE.lock:
            if path == "/_fake/requests":
                return self.reply(200, STATE.requests)
            if path == "/_fake/stats":
                return self.reply(200, {"count": STATE.count, "in_flight": STATE.in_flight,
                                        "max_in_flight": STATE.max_in_flight})
            if path == "/_fake/reset":
                STATE.reset()
                return self.reply(200, {})
            if path == "/_fake/route":
                STATE.routes[(data.get("method", "GET"), data["path"])] = list(data["responses"])
                return self.reply(200, {})
            if path == "/_fake/records":
                return self.reply(200, STATE.records.get(data["zone"], []))
            if path == "/_fake/state":
                return self.reply(200, {"purges": STATE.purges, "access_rules": STATE.access_rules,
                                        "settings": STATE.settings})
            if path == "/_fake/setup":
                for key in ("token", "zones", "settings", "records", "accounts", "latency",
                            "access_rules", "rulesets", "cert_packs", "analytics", "rate_limit"):
                    if key in data:
                        setattr(STATE, key, data[key])
                return self.reply(200, {})
            if path == "/_fake/generate":
                STATE.zones, STATE.records = [], {}
                for i in range(int(data.get("zones", 0))):
                    zid = "zone-%04d" % i
                    name = "z%04d.example" % i
                    STATE.zones.append({"id": zid, "name": name, "status": "active",
                                        "plan": {"name": "Free Website"}})
                    STATE.records[zid] = [
                        {"id": "%s-rec-%d" % (zid, k), "zone_id": zid, "zone_name": name,
                         "type": "A", "name": "h%d.%s" % (k, name), "content": "192.0.2.%d" % (k % 250),
                         "ttl": 1, "proxied": False} for k in range(int(data.get("records", 0)))]
                return self.reply(200, {})
        return self.reply(404, {"error": "no control " + path})

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


def main():
    serve(Handler)


if __name__ == "__main__":
    main()
