#!/usr/bin/env bash
# A virtual X display with two x11vnc servers on loopback for the VNC tests:
# one without a password, one with the password "vnc-test" (eight bytes and
# more count as their first eight).
#   x11vnc.sh start <dir>   writes <dir>/env (DISPLAY_NUM, PORT_OPEN, PORT_PW, PASSWORD)
#   x11vnc.sh stop <dir>
set -euo pipefail
action=$1
dir=$(realpath -m "$2")
password=vnc-test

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

wait_rfb() {  # port
  for _ in $(seq 1 100); do
    if banner=$(timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1; head -c 3 <&3" 2>/dev/null) &&
       [ "$banner" = "RFB" ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "x11vnc on port $1 did not answer" >&2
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
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp </dev/null >/dev/null 2>>"$dir/xvfb.log" &
echo $! >"$dir/xvfb.pid"
exec 3>&-
for _ in $(seq 1 100); do
  [ -s "$dir/display" ] && break
  sleep 0.1
done
display=$(tr -d '\n' <"$dir/display")
[ -n "$display" ] || { echo "Xvfb did not start" >&2; exit 1; }

port_open=$(free_port)
port_pw=$(free_port)
common=(-display ":$display" -localhost -forever -shared -noxdamage -nopw -quiet -noshm)
x11vnc "${common[@]}" -rfbport "$port_open" </dev/null >/dev/null 2>>"$dir/x11vnc_open.log" &
echo $! >"$dir/x11vnc_open.pid"
x11vnc "${common[@]}" -rfbport "$port_pw" -passwd "$password" </dev/null >/dev/null 2>>"$dir/x11vnc_pw.log" &
echo $! >"$dir/x11vnc_pw.pid"
wait_rfb "$port_open"
wait_rfb "$port_pw"
printf 'DISPLAY_NUM=%s\nPORT_OPEN=%s\nPORT_PW=%s\nPASSWORD=%s\n' "$display" "$port_open" "$port_pw" "$password" >"$dir/env"
