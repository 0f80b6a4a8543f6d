#!/usr/bin/env bash
# A private Secret Service for tests: a D-Bus session bus at DIR/bus and an
# unlocked gnome-keyring on it, living under DIR only.
#   keyring.sh start DIR   (stops a leftover first; returns once secrets answer)
#   keyring.sh stop DIR    (ends both daemons and removes DIR; fine when nothing runs)
set -u

usage() {
  echo "keyring: usage: $0 start|stop DIR" >&2
  exit 2
}

[ $# -eq 2 ] || usage
action=$1
dir=$2
case "$dir" in /*) ;; *) dir="$PWD/$dir" ;; esac
bus="unix:path=$dir/bus"

# Daemons that belong to this bus: the bus daemon names the address on its
# command line; a keyring (ours, or one the bus activated) has it in its
# environment. Clients of the bus are left alone.
bus_pids() {
  local f pid
  grep -lsxzF -- "--address=$bus" /proc/[0-9]*/cmdline | cut -d/ -f3
  for f in $(grep -lsxzF -- "DBUS_SESSION_BUS_ADDRESS=$bus" /proc/[0-9]*/environ); do
    pid=$(echo "$f" | cut -d/ -f3)
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in gnome-keyring*) echo "$pid" ;; esac
  done
}

end_pids() {
  local pid alive i
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null
  for i in $(seq 1 50); do
    alive=()
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && alive+=("$pid"); done
    [ ${#alive[@]} -eq 0 ] && return 0
    sleep 0.1
  done
  kill -KILL "${alive[@]}" 2>/dev/null
  return 0
}

stop() {
  local pids=() f pid
  for f in keyring.pid bus.pid; do
    if [ -f "$dir/$f" ]; then
      pid=$(cat "$dir/$f")
      [ -n "$pid" ] && pids+=("$pid")
    fi
  done
  end_pids "${pids[@]}"
  # Stragglers: a keyring the bus activated on its own, or a start cut short
  # before it recorded its pids.
  mapfile -t pids < <(bus_pids)
  end_pids "${pids[@]}"
  rm -rf "$dir"
}

# The daemons outlive this script: they must not keep open a pipe that the
# caller waits on (a test harness reading its child's output, say).
close_inherited_fds() {
  local fd
  for fd in $(ls /proc/$$/fd); do
    [ "$fd" -gt 2 ] && eval "exec $fd>&-" 2>/dev/null
  done
  return 0
}

start() {
  stop
  close_inherited_fds
  mkdir -p "$dir/home" "$dir/run" || exit 1
  chmod 700 "$dir/run"
  export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" DBUS_SESSION_BUS_ADDRESS="$bus"
  unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

  local pid
  pid=$(dbus-daemon --session --address="$bus" --fork --print-pid) || {
    echo "keyring: dbus-daemon did not start" >&2
    exit 1
  }
  echo "$pid" >"$dir/bus.pid"

  # An empty password creates and unlocks the login keyring of the fresh HOME.
  printf '\n' | gnome-keyring-daemon --unlock --components=secrets >"$dir/keyring.env" || {
    echo "keyring: gnome-keyring-daemon did not start" >&2
    stop
    exit 1
  }

  local i ready=""
  for i in $(seq 1 100); do
    if printf 'ready' | secret-tool store --label=probe morvane-probe ready 2>/dev/null &&
      [ "$(secret-tool lookup morvane-probe ready 2>/dev/null)" = ready ]; then
      ready=1
      break
    fi
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    echo "keyring: the secret service did not answer within 10 s" >&2
    stop
    exit 1
  fi
  secret-tool clear morvane-probe ready 2>/dev/null

  pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '{print $NF}')
  [ -n "$pid" ] && echo "$pid" >"$dir/keyring.pid"
  exit 0
}

case "$action" in
  start) start ;;
  stop) stop; exit 0 ;;
  *) usage ;;
esac
