#!/usr/bin/env python3
"""An OpenSSH server on loopback with an RSA host key that offers only the
host-key algorithms given, so a client's choice of signature is known.

    rsa_sshd.py <work dir> <HostKeyAlgorithms>

Prints its port once it answers, and serves until its standard input closes.
"""
import os
import signal
import socket
import subprocess
import sys
import time

work, algorithms = sys.argv[1], sys.argv[2]
key = os.path.join(work, "host_rsa")
if not os.path.exists(key):
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", key],
                   stdin=subprocess.DEVNULL, check=True)
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
conf = os.path.join(work, f"sshd_{port}.conf")
with open(conf, "w") as f:
    f.write(f"ListenAddress 127.0.0.1:{port}\nHostKey {key}\nPidFile none\n"
            f"HostKeyAlgorithms {algorithms}\n")
# A root sshd runs its unprivileged part in this empty folder.
if os.geteuid() == 0:
    os.makedirs("/run/sshd", exist_ok=True)
with open(os.path.join(work, f"sshd_{port}.log"), "ab") as log:
    server = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", conf],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)


def stop(*_):
    # Once stopping, a TERM must not run this again inside server.wait(),
    # which would wait on the lock the first call holds.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    server.terminate()
    server.wait()
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
deadline = time.monotonic() + 20
while True:
    if server.poll() is not None or time.monotonic() > deadline:
        stop()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
            if c.recv(7) == b"SSH-2.0":
                break
    except OSError:
        pass
    time.sleep(0.05)
print(port, flush=True)
sys.stdin.read()
stop()
