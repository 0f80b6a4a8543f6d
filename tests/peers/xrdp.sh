#!/usr/bin/env bash
# xrdp on loopback for the RDP input case: its VNC module in front of x11vnc
# on an Xvfb display of its own, so xrdp needs neither its session manager
# nor root. A small X client on that display writes down each key pressed.
#   xrdp.sh start <dir>   writes <dir>/env (DISPLAY_NUM, PORT, KEYS: the file of keys seen)
#   xrdp.sh stop <dir>
set -euo pipefail
action=$1
dir=$(realpath -m "$2")

stop() {
  for f in "$dir"/*.pid; do
    [ -e "$f" ] || continue
    kill "$(cat "$f")" 2>/dev/null || true
    rm -f "$f"
  done
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # port name
  for _ in $(seq 1 100); do
    if timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; then return 0; fi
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
exec 3>"$dir/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset </dev/null >/dev/null 2>>"$dir/xvfb.log" &
echo $! >"$dir/xvfb.pid"
exec 3>&-
for _ in $(seq 1 100); do
  [ -s "$dir/display" ] && break
  sleep 0.1
done
display=$(tr -d '\n' <"$dir/display")
[ -n "$display" ] || { echo "Xvfb did not start" >&2; exit 1; }

# A window over the whole desktop that has the focus and notes each key.
: >"$dir/keys"
DISPLAY=":$display" /usr/bin/python3 -c '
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
while True:
    e = d.next_event()
    if e.type == X.KeyPress:
        out.write(XK.keysym_to_string(d.keycode_to_keysym(e.detail, 0)) or str(e.detail))
        out.write("\n")
        out.flush()
' "$dir/keys" </dev/null >/dev/null 2>>"$dir/keys.log" &
echo $! >"$dir/keys.pid"

vnc_port=$(free_port)
x11vnc -display ":$display" -localhost -forever -shared -noxdamage -nopw -quiet -noshm -rfbport "$vnc_port" \
  </dev/null >/dev/null 2>>"$dir/x11vnc.log" &
echo $! >"$dir/x11vnc.pid"
wait_port "$vnc_port" x11vnc

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" -days 2 \
  -subj /CN=xrdp-test 2>/dev/null
port=$(free_port)
# The packaged settings, but on our port, with our certificate, logging into
# the folder, and every session going straight to the VNC desktop.
sed -e "s|^port=3389|port=tcp://127.0.0.1:$port|" \
    -e "s|^certificate=.*|certificate=$dir/cert.pem|" -e "s|^key_file=.*|key_file=$dir/key.pem|" \
    -e "s|^autorun=.*|autorun=desktop|" -e "s|^LogFile=.*|LogFile=$dir/xrdp.log|" \
    -e "s|^EnableSyslog=.*|EnableSyslog=false|" /etc/xrdp/xrdp.ini >"$dir/xrdp.ini"
cat >>"$dir/xrdp.ini" <<INI

[desktop]
name=desktop
lib=libvnc.so
ip=127.0.0.1
port=$vnc_port
username=na
password=na
INI
xrdp --nodaemon --config "$dir/xrdp.ini" </dev/null >/dev/null 2>>"$dir/xrdp.out" &
echo $! >"$dir/xrdp.pid"
wait_port "$port" xrdp
printf 'DISPLAY_NUM=%s\nPORT=%s\nKEYS=%s\n' "$display" "$port" "$dir/keys" >"$dir/env"
