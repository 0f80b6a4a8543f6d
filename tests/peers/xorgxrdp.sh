#!/usr/bin/env bash
# xrdp with its Xorg backend (xorgxrdp), the session type Debian's xrdp runs
# by default, for the RDP input case. xrdp reads its session manager's
# address from the fixed /etc/xrdp/sesman.ini, and the session manager starts
# each desktop as the signed-in user: so both run in a mount namespace of
# their own, whose /etc is the system's with our files laid over it (xrdp's
# settings, and passwd, group and shadow holding one more account) and whose
# /run/xrdp is a folder of ours. Nothing of the machine changes; the account
# exists only inside the namespace, and its home is a folder under /tmp that
# stop removes. (Single files bound over /etc/shadow would not do: a program
# that rewrites shadow by renaming a new one over it, as useradd and chpasswd
# do, takes such a mount away in every namespace.)
# The desktop's "window manager" is a small X client that writes down each
# key pressed. Needs root, xorgxrdp and unshare: without them start writes
# SKIP=<why> into <dir>/env.
#   xorgxrdp.sh start <dir>   writes <dir>/env (PORT, USER, PASSWORD, HOME_DIR,
#                             KEYS: the file of keys seen, SKIP when it cannot run)
#   xorgxrdp.sh stop <dir>    ends every process of the namespace, removes the home
set -euo pipefail
action=$1
dir=$(realpath -m "$2")

# The processes of our namespace, whoever they run as: the session
# manager's desktops are not its children for long.
namespace_pids() {
  /usr/bin/python3 - "$1" <<'PY'
import os, sys
for p in os.listdir("/proc"):
    if p.isdigit():
        try:
            if os.readlink(f"/proc/{p}/ns/mnt") == sys.argv[1]:
                print(p)
        except OSError:
            pass
PY
}

stop() {
  if [ -s "$dir/ns" ]; then
    local ns pids
    ns=$(cat "$dir/ns")
    # Asked first, so that Xorg takes its lock and socket away.
    pids=$(namespace_pids "$ns")
    [ -z "$pids" ] || kill $pids 2>/dev/null || :
    for _ in $(seq 1 50); do
      [ -z "$(namespace_pids "$ns")" ] && break
      sleep 0.1
    done
    pids=$(namespace_pids "$ns")
    [ -z "$pids" ] || kill -9 $pids 2>/dev/null || :
    rm -f "$dir/ns"
  fi
  if [ -s "$dir/home" ]; then
    local home uid n
    home=$(cat "$dir/home")
    case "$home" in
      /tmp/morvane-xorgxrdp.*)
        # What an Xorg ended by force leaves of its display.
        uid=$(stat -c %u "$home" 2>/dev/null || :)
        n=$(sed -n 's/^:\([0-9]*\).*/\1/p' "$home/display" 2>/dev/null || :)
        if [ -n "$n" ] && [ -n "$uid" ]; then
          for f in "/tmp/.X$n-lock" "/tmp/.X11-unix/X$n"; do
            [ -e "$f" ] && [ "$(stat -c %u "$f")" = "$uid" ] && rm -f "$f"
          done
        fi
        rm -rf "$home" ;;
    esac
    rm -f "$dir/home"
  fi
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # port name; the session manager may take ::1 for its loopback
  for _ in $(seq 1 100); do
    if timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null ||
       timeout 1 bash -c "exec 3<>/dev/tcp/::1/$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$2 on port $1 did not answer" >&2
  return 1
}

if [ "$action" = stop ]; then
  stop
  exit 0
fi

stop
rm -rf "$dir"
mkdir -p "$dir"
skip() {
  printf 'SKIP=%s\n' "$1" >"$dir/env"
  exit 0
}
[ "$(id -u)" = 0 ] || skip "needs root: xrdp's session manager starts each desktop as the signed-in user"
for tool in xrdp xrdp-sesman unshare openssl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -e /usr/lib/xorg/modules/drivers/xrdpdev_drv.so ] && [ -x /usr/lib/xorg/Xorg ] && [ -e /etc/X11/xrdp/xorg.conf ] ||
  skip "xorgxrdp (xrdp's Xorg backend) is not installed"
unshare -m true 2>/dev/null || skip "this machine refuses a mount namespace (unshare -m)"
grep -qw overlay /proc/filesystems || skip "this machine's kernel has no overlay file system to lay our files over /etc"

user=morvane-xorgxrdp
password=$(openssl rand -hex 12)
uid=$(awk -F: 'BEGIN { u = 61000 } { used[$3] = 1 } END { while (u in used) u++; print u }' /etc/passwd /etc/group)
home=$(mktemp -d /tmp/morvane-xorgxrdp.XXXXXXXX)
echo "$home" >"$dir/home"
chown "$uid:$uid" "$home"
chmod 700 "$home"

# The account, in copies of the system's files that only the namespace sees.
etc=$dir/etc-upper
mkdir -p "$etc/xrdp" "$dir/etc-layer"
cp -p /etc/passwd /etc/group /etc/shadow "$etc/"
echo "$user:x:$uid:$uid:xorgxrdp test:$home:/bin/sh" >>"$etc/passwd"
echo "$user:x:$uid:" >>"$etc/group"
echo "$user:$(openssl passwd -6 "$password"):19000:0:99999:7:::" >>"$etc/shadow"

# The desktop: a window over the whole screen that has the focus and notes each key.
cat >"$home/keys.py" <<'PY'
import sys
from Xlib import X, XK, display
d = display.Display()
s = d.screen()
w = s.root.create_window(0, 0, s.width_in_pixels, s.height_in_pixels, 0, s.root_depth,
                         background_pixel=0x2266aa, event_mask=X.KeyPressMask | X.ExposureMask)
w.map()
d.sync()
w.set_input_focus(X.RevertToPointerRoot, X.CurrentTime)
d.sync()
out = open(sys.argv[1], "a")
out.write("ready\n")
out.flush()
while True:
    e = d.next_event()
    if e.type == X.KeyPress:
        out.write(XK.keysym_to_string(d.keycode_to_keysym(e.detail, 0)) or str(e.detail))
        out.write("\n")
        out.flush()
PY
cat >"$home/desktop.sh" <<SH
#!/bin/sh
echo "\$DISPLAY" >"$home/display"
exec /usr/bin/python3 "$home/keys.py" "$home/keys" 2>>"$home/keys.log"
SH
chmod 755 "$home/desktop.sh"
chown "$uid:$uid" "$home/keys.py" "$home/desktop.sh"

# xrdp's settings: the packaged ones, on ports of our own, logging into the
# folder, every connection going straight to the Xorg desktop as the account.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" -days 2 \
  -subj /CN=xorgxrdp-test 2>/dev/null
mkdir -p "$dir/run-xrdp/sockdir"
chmod 3777 "$dir/run-xrdp/sockdir"
port=$(free_port)
sesman_port=$(free_port)
sed -e "s|^port=3389|port=tcp://127.0.0.1:$port|" \
    -e "s|^certificate=.*|certificate=$dir/cert.pem|" -e "s|^key_file=.*|key_file=$dir/key.pem|" \
    -e "s|^autorun=.*|autorun=Xorg|" -e "s|^LogFile=.*|LogFile=$dir/xrdp.log|" \
    -e "s|^LogLevel=.*|LogLevel=${XRDP_LOG_LEVEL:-INFO}|" \
    -e "s|^EnableSyslog=.*|EnableSyslog=false|" \
    -e "/^\[Xorg\]/,/^\[/{s|^username=ask|username=$user|;s|^password=ask|password=$password|}" \
    /etc/xrdp/xrdp.ini >"$etc/xrdp/xrdp.ini"
sed -e "s|^ListenPort=.*|ListenPort=$sesman_port|" -e "s|^LogFile=.*|LogFile=$dir/sesman.log|" \
    -e "s|^LogLevel=.*|LogLevel=${XRDP_LOG_LEVEL:-INFO}|" \
    -e "s|^EnableSyslog=.*|EnableSyslog=false|" -e "s|^EnableUserWindowManager=.*|EnableUserWindowManager=false|" \
    -e "s|^DefaultWindowManager=.*|DefaultWindowManager=$home/desktop.sh|" \
    /etc/xrdp/sesman.ini >"$etc/xrdp/sesman.ini"

# A mount that fails stops here: xrdp never starts on the system's settings.
# Our files are laid over /etc from a tmpfs, which every kernel takes as an
# overlay's upper layer (the build folder may itself be an overlay).
unshare -m --propagation private -- /bin/bash -c '
  set -e
  dir=$1
  mount -t tmpfs -o mode=0755 morvane-xorgxrdp "$dir/etc-layer"
  mkdir "$dir/etc-layer/upper" "$dir/etc-layer/work"
  cp -a "$dir/etc-upper/." "$dir/etc-layer/upper/"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/etc-layer/upper,workdir=$dir/etc-layer/work" /etc
  mount --bind "$dir/run-xrdp" /run/xrdp
  xrdp-sesman --nodaemon </dev/null >/dev/null 2>>"$dir/sesman.out" &
  exec xrdp --nodaemon </dev/null >/dev/null 2>>"$dir/xrdp.out"
' bash "$dir" </dev/null >/dev/null 2>>"$dir/namespace.out" &
pid=$!
echo $pid >"$dir/xrdp.pid"
# Only once xrdp runs is the namespace surely its own, and only then is it
# noted for stop (never our own, whose processes are not ours to end).
own=$(readlink /proc/self/ns/mnt)
ns=
for _ in $(seq 1 300); do
  [ -e "/proc/$pid" ] || break
  if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = xrdp ]; then
    ns=$(readlink "/proc/$pid/ns/mnt" 2>/dev/null || :)
    break
  fi
  sleep 0.05
done
if [ -z "$ns" ] || [ "$ns" = "$own" ]; then
  kill "$pid" 2>/dev/null || :
  skip "xrdp could not start in a mount namespace of its own: $(tr '\n' ' ' <"$dir/namespace.out")"
fi
echo "$ns" >"$dir/ns"
wait_port "$port" xrdp
wait_port "$sesman_port" xrdp-sesman
printf 'PORT=%s\nUSER=%s\nPASSWORD=%s\nHOME_DIR=%s\nKEYS=%s\n' "$port" "$user" "$password" "$home" "$home/keys" >"$dir/env"
