#!/usr/bin/env bash
# FreeRDP's shadow server on loopback for the RDP tests, sharing one Xvfb
# display whose root window is painted red:
#   "tls"  TLS security only, no authentication
#   "nla"  NLA required, one user in a SAM file
#   "rot"  TLS only; `rotate` gives it a new certificate on the same port
#   rdp.sh start <dir>    writes <dir>/env (DISPLAY, PORT_TLS, PORT_NLA, PORT_ROT, USER, PASSWORD)
#   rdp.sh rotate <dir>
#   rdp.sh stop <dir>
set -euo pipefail
action=$1
dir=$(realpath -m "$2")
user=mvrdp
password=mv-rdp-pw

stop_one() {
  local f="$dir/$1.pid"
  [ -e "$f" ] || return 0
  kill "$(cat "$f")" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$(cat "$f")" 2>/dev/null || break; sleep 0.1; done
  rm -f "$f"
}

stop() {
  for f in "$dir"/*.pid; do
    [ -e "$f" ] || continue
    stop_one "$(basename "$f" .pid)"
  done
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # port
  for _ in $(seq 1 100); do
    if timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "rdp: shadow server on port $1 did not answer" >&2
  return 1
}

shadow() {  # name port args...
  local name=$1 port=$2
  shift 2
  mkdir -p "$dir/home-$name"
  HOME="$dir/home-$name" DISPLAY=":$display" setsid freerdp-shadow-cli \
    /bind-address:127.0.0.1 "/port:$port" "$@" >"$dir/$name.log" 2>&1 &
  echo $! >"$dir/$name.pid"
  wait_port "$port"
}

if [ "$action" = stop ]; then
  stop
  exit 0
fi

if [ "$action" = rotate ]; then
  # shellcheck disable=SC1091
  . "$dir/env"
  display=${DISPLAY#:}
  stop_one rot
  rm -rf "$dir/home-rot/.config/freerdp/shadow"
  shadow rot "$PORT_ROT" /sec:tls -auth
  exit 0
fi

stop
rm -rf "$dir"
mkdir -p "$dir"

# Xvfb takes a display number nobody uses itself (another run may be
# choosing one at the same moment); it is ready once a client can paint it.
exec 3>"$dir/display"
setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset >"$dir/xvfb.log" 2>&1 &
echo $! >"$dir/xvfb.pid"
exec 3>&-
for _ in $(seq 1 300); do
  [ -s "$dir/display" ] && break
  sleep 0.1
done
display=$(tr -d '\n' <"$dir/display")
[ -n "$display" ] || { echo "rdp: Xvfb did not start" >&2; exit 1; }
for _ in $(seq 1 100); do
  if DISPLAY=":$display" xsetroot -solid red 2>/dev/null; then break; fi
  sleep 0.1
done
DISPLAY=":$display" xsetroot -solid red

echo "$user:::$(winpr-hash -u "$user" -p "$password"):::" >"$dir/sam"
port_tls=$(free_port)
port_nla=$(free_port)
port_rot=$(free_port)
shadow tls "$port_tls" /sec:tls -auth
shadow nla "$port_nla" /sec:nla +auth "/sam-file:$dir/sam"
shadow rot "$port_rot" /sec:tls -auth

cat >"$dir/env" <<EOF
DISPLAY=:$display
PORT_TLS=$port_tls
PORT_NLA=$port_nla
PORT_ROT=$port_rot
USER=$user
PASSWORD=$password
EOF
