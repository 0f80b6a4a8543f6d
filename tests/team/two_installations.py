#!/usr/bin/python3
"""Two real installations on loopback: one hosts a team, the other joins it.

    two_installations.py path/to/morvane [--sshd DIR]

Starts the test sshd (tests/peers/sshd.sh; with --sshd, uses the one already
running from DIR, as CTest's sshd fixture gives it), a private Secret Service for each
installation (tests/peers/keyring.sh) and two `morvane --serve` processes on
data folders of their own, and drives both over their HTTP command road.

Installation A registers an administrator, adds a server on the test sshd
with its password credential and a second server, adds the user "dana",
grants her the first server only (files and metrics), and hosts the team on
a free port. Installation B joins with the invite and dana's password while
nobody is signed in, synchronises, and must then list the granted server
only, open, list and download its files and read its metrics, all through
the host, and be refused the other server; once the host stops, the
granted server's files and metrics are out of reach. Every peer is started
here and stopped on every way out.
"""
import atexit
import ctypes
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.realpath(__file__))
PEERS = os.path.join(HERE, "..", "peers")
PASSWORD_ADMIN = "harbor-admin-pw-1"
PASSWORD_DANA = "dana-pw-7-long"
START_LIMIT_S = 30
CALL_LIMIT_S = 90


class Failure(Exception):
    pass


def say(text):
    print("team: " + text, flush=True)


class Peers:
    """Everything this run started, stopped in reverse order exactly once."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="morvane-team-e2e-")
        os.chmod(self.work, 0o755)
        self.stops = []
        self.done = False

    def on_exit(self, fn):
        self.stops.append(fn)

    def stop_all(self):
        if self.done:
            return
        self.done = True
        for fn in reversed(self.stops):
            try:
                fn()
            except Exception as e:  # cleaning up goes on whatever one step says
                print(f"team: cleanup step failed: {e}", file=sys.stderr)
        shutil.rmtree(self.work, ignore_errors=True)


def run_script(args, what):
    r = subprocess.run(["bash"] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=120)
    if r.returncode != 0:
        raise Failure(f"{what} did not start: {r.stderr.decode(errors='replace').strip()}")


def end_with_parent():
    # A run killed outright (a harness's time limit) takes its installations
    # with it; every other way out stops them in order.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Installation:
    """One `morvane --serve` with its own data folder and Secret Service."""

    def __init__(self, peers, binary, name):
        self.name = name
        root = os.path.join(peers.work, name)
        os.makedirs(os.path.join(root, "home"))
        os.makedirs(os.path.join(root, "data"))
        self.keyring = os.path.join(root, "keyring")
        run_script([os.path.join(PEERS, "keyring.sh"), "start", self.keyring], f"{name}'s Secret Service")
        peers.on_exit(lambda: subprocess.run(["bash", os.path.join(PEERS, "keyring.sh"), "stop", self.keyring],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60))
        self.token = os.urandom(24).hex()
        self.data_dir = os.path.join(root, "data", "com.dravelin.morvane")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(root, "home"),
            "XDG_DATA_HOME": os.path.join(root, "data"),
            "XDG_RUNTIME_DIR": os.path.join(self.keyring, "run"),
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.keyring}/bus",
            "MORVANE_SERVE_TOKEN": self.token,
        }
        self.stderr_path = os.path.join(root, "stderr.log")
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([binary, "--serve", "--port", "0"], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.stderr,
                                     preexec_fn=end_with_parent)
        peers.on_exit(self.stop)
        line = self.first_line()
        prefix = "http://127.0.0.1:"
        if not line.startswith(prefix) or not line.endswith("/?token=" + self.token):
            raise Failure(f"{name}: unexpected first line {line!r}")
        self.origin = line[: line.index("/?token=")]
        say(f"{name} serves at {self.origin}")

    def first_line(self):
        # The address line is the readiness signal: it is printed once the
        # shell listens.
        deadline = time.monotonic() + START_LIMIT_S
        out = b""
        while b"\n" not in out:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"{self.name} printed no address within {START_LIMIT_S} s{self.tail()}")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                piece = os.read(self.proc.stdout.fileno(), 4096)
                if not piece:
                    raise Failure(f"{self.name} ended before printing its address{self.tail()}")
                out += piece
        return out.split(b"\n", 1)[0].decode().strip()

    def tail(self):
        self.stderr.flush()
        try:
            with open(self.stderr_path, "rb") as f:
                text = f.read().decode(errors="replace").strip()
        except OSError:
            return ""
        return (": " + text[-2000:]) if text else ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()

    def call(self, command, args=None):
        """(True, value) or (False, the core's sentence)."""
        body = json.dumps(args or {}).encode()
        req = urllib.request.Request(f"{self.origin}/ipc/{command}", data=body, method="POST",
                                     headers={"Authorization": f"Bearer {self.token}",
                                              "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=CALL_LIMIT_S) as res:
                return True, json.loads(res.read() or b"null")
        except urllib.error.HTTPError as e:
            text = e.read()
            try:
                return False, json.loads(text)
            except ValueError:
                return False, text.decode(errors="replace")

    def ok(self, command, args=None):
        good, value = self.call(command, args)
        if not good:
            raise Failure(f"{self.name}: {command} failed: {value}")
        return value


def lookup(installation, entry):
    """An entry of the installation's own Secret Service, None when it has none."""
    r = subprocess.run(["secret-tool", "lookup", "service", "com.dravelin.morvane", "entry", entry],
                       env=installation.env, capture_output=True, timeout=30)
    return r.stdout.decode() if r.returncode == 0 and r.stdout else None


def missing_member_side(answer):
    return isinstance(answer, str) and "is not available in this build yet" in answer


def main():
    args = sys.argv[1:]
    sshd_dir = None
    if len(args) == 3 and args[1] == "--sshd":
        sshd_dir = os.path.realpath(args[2])
    elif len(args) != 1:
        print("usage: two_installations.py path/to/morvane [--sshd DIR]", file=sys.stderr)
        return 2
    binary = os.path.realpath(args[0])
    peers = Peers()
    atexit.register(peers.stop_all)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(1))
    try:
        run(peers, binary, sshd_dir)
    except Failure as e:
        print(f"team: FAILED: {e}", file=sys.stderr, flush=True)
        return 1
    finally:
        peers.stop_all()
    say("1 passed, 0 failed")
    return 0


def check(condition, text):
    if not condition:
        raise Failure(text)


def run(peers, binary, sshd_dir):
    # The server both installations' records point at, with a folder of this
    # run's own in the login's home.
    if sshd_dir is None:
        sshd_dir = os.path.join(peers.work, "sshd")
        peers.on_exit(lambda: subprocess.run(["bash", os.path.join(PEERS, "sshd.sh"), "stop", sshd_dir],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60))
        run_script([os.path.join(PEERS, "sshd.sh"), "start", sshd_dir], "the test sshd")
    elif not os.path.exists(os.path.join(sshd_dir, "env")):
        raise Failure(f"no running test sshd in {sshd_dir}")
    env = {}
    with open(os.path.join(sshd_dir, "env")) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            env[k] = v
    # The login's home and ids are the peer's own (tests/peers/peer_dir.sh).
    login_home, login_uid, login_gid = env["HOME"], int(env["ACCOUNT_UID"]), int(env["ACCOUNT_GID"])
    files = os.path.join(login_home, "mv-team-e2e-" + os.urandom(6).hex())
    os.mkdir(files)
    peers.on_exit(lambda: shutil.rmtree(files, ignore_errors=True))
    with open(os.path.join(files, "report.txt"), "w") as f:
        f.write("quarterly figures\n")
    os.mkdir(os.path.join(files, "logs"))
    for p in (files, os.path.join(files, "report.txt"), os.path.join(files, "logs")):
        os.lchown(p, login_uid, login_gid)

    host = Installation(peers, binary, "host")
    member = Installation(peers, binary, "member")

    # ---- installation A hosts the team ------------------------------------
    host.ok("register", {"input": {"username": "admin", "password": PASSWORD_ADMIN, "displayName": "Harbor Admin",
                                   "email": "", "org": {"name": "Harbor Ops"}}})
    state = host.ok("auth_state")
    check(state.get("currentUser"), f"host: registering left nobody signed in: {state}")
    cred = host.ok("add_auth", {"input": {"name": "sshd login", "kind": "password", "hint": env["USER"],
                                          "secret": env["PASSWORD"]}})

    def server(name):
        return host.ok("add_server", {"input": {
            "name": name, "host": "127.0.0.1", "os": "linux", "source": "manual",
            "access": [{"protocol": "ssh", "port": int(env["PORT_A"]), "authId": cred["id"]}],
            "metricSource": "ssh-poll", "pollIntervalSec": 30}})

    granted = server("granted-web")
    ungranted = server("ungranted-db")
    dana = host.ok("add_user", {"input": {"username": "dana", "password": PASSWORD_DANA, "role": "member"}})
    host.ok("set_user_access", {"userId": dana["id"], "serverIds": [granted["id"]], "level": "read",
                                "features": ["files", "metrics"]})
    team_port = free_port()
    status = host.ok("set_quorvel_config", {"enabled": True, "port": team_port, "advertiseHost": "127.0.0.1"})
    check(status.get("running") is True and status.get("port") == team_port,
          f"host: the team host is not running on {team_port}: {status}")
    invite = host.ok("issue_invite", {"userId": dana["id"]})
    say(f"host listens on {invite['host']}:{invite['port']}, invite issued")

    # ---- installation B joins as dana -------------------------------------
    joined, user = member.call("join_team", {"host": invite["host"], "port": invite["port"],
                                             "fingerprint": invite["fingerprint"], "code": invite["code"],
                                             "username": "dana", "password": PASSWORD_DANA})
    if not joined and missing_member_side(user):
        raise Failure(f"the member side is missing from this build: join_team answered {user!r} "
                      "(needs join_team, sync_member and the pinned team exchange)")
    check(joined, f"member: join_team failed: {user}")
    check(user.get("username") == "dana" and user.get("role") == "member",
          f"member: join_team signed in as {user}")
    synced, enrollment = member.call("sync_member")
    if not synced and missing_member_side(enrollment):
        raise Failure(f"the member side is missing from this build: sync_member answered {enrollment!r}")
    check(synced, f"member: sync_member failed: {enrollment}")
    check(enrollment.get("host") == "127.0.0.1" and enrollment.get("port") == team_port
          and enrollment.get("ownerUserId") == user["id"] and "files" in enrollment.get("features", []),
          f"member: unexpected membership {enrollment}")
    say("member joined and synchronised")

    servers = member.ok("list_servers")
    ids = [s["id"] for s in servers]
    check(ids == [granted["id"]], f"member: expected only the granted server, found {ids}")
    check(servers[0].get("fromQuorvel") is True, f"member: the granted server is not team-supplied: {servers[0]}")

    # ---- files through the host -------------------------------------------
    home = member.ok("sftp_open", {"serverId": granted["id"]})
    check(home == login_home, f"member: sftp_open answered {home!r}, expected {login_home!r}")
    entries = member.ok("sftp_list", {"serverId": granted["id"], "path": files})
    by_name = {e["name"]: e for e in entries}
    check(sorted(by_name) == ["logs", "report.txt"] and by_name["logs"]["isDir"]
          and by_name["report.txt"]["size"] == len("quarterly figures\n")
          and by_name["report.txt"]["path"] == files + "/report.txt",
          f"member: sftp_list answered {entries}")
    workspace = member.ok("local_home")
    target = workspace.rstrip("/") + "/report.txt"
    member.ok("sftp_download", {"serverId": granted["id"], "remotePath": files + "/report.txt", "localPath": target})
    with open(target) as f:
        check(f.read() == "quarterly figures\n", "member: the downloaded file differs from the server's")
    again, text = member.call("sftp_download", {"serverId": granted["id"], "remotePath": files + "/report.txt",
                                                "localPath": target})
    check(not again and text == f"{target} already exists; choose Replace to overwrite it",
          f"member: a second download answered {text!r}")
    check(not [n for n in os.listdir(workspace) if n.endswith(".part")], "member: a temporary download was left")
    # The changes stay with the host's own people.
    made, text = member.call("sftp_mkdir", {"serverId": granted["id"], "path": files + "/new"})
    check(not made, f"member: sftp_mkdir on a team server answered {text!r}")
    check(not os.path.exists(os.path.join(files, "new")), "member: a folder was made on the team server")
    say("files opened, listed and downloaded through the host")

    # ---- metrics through the host -----------------------------------------
    figures = member.ok("poll_metrics", {"serverId": granted["id"]})
    check(figures.get("serverId") == granted["id"] and figures.get("memTotalGb", 0) > 0
          and figures.get("procCount", 0) > 0, f"member: poll_metrics answered {figures}")
    say("metrics read through the host")

    # ---- the ungranted server ---------------------------------------------
    for command, args in (("sftp_open", {"serverId": ungranted["id"]}),
                          ("sftp_list", {"serverId": ungranted["id"], "path": files}),
                          ("poll_metrics", {"serverId": ungranted["id"]})):
        good, text = member.call(command, args)
        check(not good and text == "server not found", f"member: {command} on the ungranted server answered {text!r}")
    # Asked directly with the member's own token, the host refuses it too.
    token = subprocess.run(["secret-tool", "lookup", "service", "com.dravelin.morvane", "entry",
                            "quorvel:member-token"], env=member.env, capture_output=True, timeout=30)
    check(token.returncode == 0 and token.stdout.strip(), "member: no member token in its Secret Service")
    pin = invite["fingerprint"].replace(":", "").lower()
    for server_id, want in ((ungranted["id"], {"ok": False, "error": "not authorised for that server"}),
                            (granted["id"], None)):
        request = os.path.join(peers.work, "request.json")
        with open(request, "w") as f:
            json.dump({"op": "file-list", "token": token.stdout.decode().strip(), "serverId": server_id,
                       "path": files}, f)
        out = subprocess.run([sys.executable, os.path.join(PEERS, "team_member.py"), "127.0.0.1", str(team_port),
                              pin, request], capture_output=True, timeout=120)
        check(out.returncode == 0, f"team_member.py failed: {out.stderr.decode(errors='replace')}")
        reply = json.loads(json.loads(out.stdout)["reply"])
        if want is None:
            check(reply.get("ok") is True, f"host: the granted server's listing was refused: {reply}")
        else:
            check(reply == want, f"host: the ungranted server's listing answered {reply}")
    say("the ungranted server is absent on the member and refused by the host")

    # ---- the road really is the host --------------------------------------
    # With the host stopped, the member's files and metrics of the granted
    # server are out of reach, though the server itself still answers.
    host.ok("set_quorvel_config", {"enabled": False, "port": team_port, "advertiseHost": "127.0.0.1"})
    for command, args in (("sftp_list", {"serverId": granted["id"], "path": files}),
                          ("poll_metrics", {"serverId": granted["id"]}),
                          ("sftp_download", {"serverId": granted["id"], "remotePath": files + "/report.txt",
                                             "localPath": workspace.rstrip("/") + "/again.txt"})):
        good, text = member.call(command, args)
        check(not good and isinstance(text, str) and text.startswith(f"could not reach 127.0.0.1:{team_port}: "),
              f"member: {command} with the host stopped answered {text!r}")
    say("with the host stopped the granted server's files and metrics are out of reach")

    # A host out of reach takes nothing away.
    good, text = member.call("sync_member")
    check(not good and text.startswith(f"could not reach 127.0.0.1:{team_port}: "),
          f"member: sync_member with the host stopped answered {text!r}")
    check([s["id"] for s in member.ok("list_servers")] == [granted["id"]],
          "member: a host out of reach took the granted server away")
    check(lookup(member, "quorvel:member-token") is not None, "member: a host out of reach took the member token")
    say("a host out of reach changes nothing on the member")

    # ---- revocation ---------------------------------------------------------
    # With write access the credential and its secret reach the member; once
    # the host revokes the device, the member's next request takes them away.
    host.ok("set_quorvel_config", {"enabled": True, "port": team_port, "advertiseHost": "127.0.0.1"})
    host.ok("set_user_access", {"userId": dana["id"], "serverIds": [granted["id"]], "level": "write",
                                "features": ["files", "metrics", "terminal"]})
    member.ok("sync_member")
    auths = member.ok("list_auths")
    check([a["id"] for a in auths] == [cred["id"]], f"member: the team credential did not arrive: {auths}")
    check(lookup(member, cred["id"]) == env["PASSWORD"], "member: the team credential's secret is not in its keyring")
    devices = host.ok("quorvel_status")["devices"]
    check(len(devices) == 1, f"host: expected one enrolled device, found {devices}")
    host.ok("revoke_device", {"deviceId": devices[0]["id"], "revoked": True})
    good, text = member.call("poll_metrics", {"serverId": granted["id"]})
    check(not good and text == "The Quorvel at 127.0.0.1 revoked this device: the servers and credentials it "
          "supplied were removed from this machine.", f"member: poll_metrics after the revocation answered {text!r}")
    check(member.ok("list_servers") == [], "member: the revoked device kept the team's servers")
    check(member.ok("list_auths") == [], "member: the revoked device kept the team's credential")
    check(lookup(member, cred["id"]) is None, "member: the team credential's secret stayed in its keyring")
    check(lookup(member, "quorvel:member-token") is None, "member: the member token stayed in its keyring")
    status = member.ok("member_status")
    check(status.get("host") == "" and status.get("revokedHost") == "127.0.0.1",
          f"member: the membership does not say it was revoked: {status}")
    say("the revoked member keeps nothing and says so")


if __name__ == "__main__":
    sys.exit(main())
