#!/usr/bin/env bash
# A virtual X display with two x11vnc servers on loopback for the VNC tests:
# one without a password, one with the password "vnc-test" (eight bytes and
# more count as their first eight), and the sshd pair of sshd.sh in <dir>/sshd
# whose forwarding reaches them; and a third, without a password, on a display
# of its own that a test may resize (xrandr --fb, up to 1024 × 768) and that
# x11vnc follows.
#   x11vnc.sh start <dir>   writes <dir>/env (DISPLAY_NUM, PORT_OPEN, PORT_PW, PASSWORD,
#                           RESIZE_DISPLAY_NUM, PORT_RESIZE)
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

here=$(dirname "$(realpath "$0")")

if [ "$action" = stop ]; then
  stop
  bash "$here/sshd.sh" stop "$dir/sshd"
  exit 0
fi

stop
[ -d "$dir/sshd" ] && bash "$here/sshd.sh" stop "$dir/sshd"
rm -rf "$dir"
mkdir -p "$dir"
bash "$here/sshd.sh" start "$dir/sshd"
start_xvfb() {  # name size: prints the display number
  exec 3>"$dir/$1.display"
  Xvfb -displayfd 3 -screen 0 "$2" -nolisten tcp -noreset </dev/null >/dev/null 2>>"$dir/$1.log" &
  echo $! >"$dir/$1.pid"
  exec 3>&-
  for _ in $(seq 1 100); do
    [ -s "$dir/$1.display" ] && break
    sleep 0.1
  done
  local n
  n=$(tr -d '\n' <"$dir/$1.display")
  [ -n "$n" ] || { echo "Xvfb did not start" >&2; exit 1; }
  echo "$n"
}
display=$(start_xvfb xvfb 640x480x24)
resize_display=$(start_xvfb xvfb_resize 1024x768x24)

# A desktop of one known colour (red 0x33, green 0x66, blue 0xcc), so a test
# can tell real pixels from an empty frame.
DISPLAY=":$display" /usr/bin/python3 -c '
from Xlib import display
d = display.Display()
root = d.screen().root
root.change_attributes(background_pixel=0x3366cc)
root.clear_area()
d.sync()'

port_open=$(free_port)
port_pw=$(free_port)
common=(-display ":$display" -localhost -forever -shared -noxdamage -nopw -quiet -noshm)
x11vnc "${common[@]}" -rfbport "$port_open" </dev/null >/dev/null 2>>"$dir/x11vnc_open.log" &
echo $! >"$dir/x11vnc_open.pid"
x11vnc "${common[@]}" -rfbport "$port_pw" -passwd "$password" </dev/null >/dev/null 2>>"$dir/x11vnc_pw.log" &
echo $! >"$dir/x11vnc_pw.pid"
port_resize=$(free_port)
x11vnc -display ":$resize_display" "${common[@]:2}" -xrandr -rfbport "$port_resize" </dev/null >/dev/null 2>>"$dir/x11vnc_resize.log" &
echo $! >"$dir/x11vnc_resize.pid"
wait_rfb "$port_open"
wait_rfb "$port_pw"
wait_rfb "$port_resize"
printf 'DISPLAY_NUM=%s\nPORT_OPEN=%s\nPORT_PW=%s\nPASSWORD=%s\nRESIZE_DISPLAY_NUM=%s\nPORT_RESIZE=%s\n' \
  "$display" "$port_open" "$port_pw" "$password" "$resize_display" "$port_resize" >"$dir/env"
