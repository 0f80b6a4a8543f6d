#!/usr/bin/env bash
# One OpenSSH server on loopback whose sessions find fake package managers on
# their PATH: each port of the server is one kind of host ("scenario"), with
# only that scenario's programs on its PATH. Every fake is the one script
# fake-pm under the manager's name: it logs the command line it got and
# answers from files the test writes (see below).
#   pm_sshd.sh start <dir>   writes <dir>/env (USER, PASSWORD, PORT_<scenario>);
#                            <dir>/client is a key the user logs in with too
#   pm_sshd.sh stop <dir>
# A scenario's folder is <dir>/pm/<scenario>; its log is "log", and the answer
# to "<name> <args>" is read from answers/<key>.out, .exit, .sleep, .kill,
# where <key> is that command line with every character outside [A-Za-z0-9.-]
# turned into "_".
#   <dir> is a link to a folder of its own under /tmp (tests/peers/peer_dir.sh).
set -euo pipefail
action=$1
link=$(realpath -m -s "$2")
. "$(dirname "$(realpath "$0")")/peer_dir.sh"
user=mvpatchtest
password=mv-patch-pw
scenarios="apt apt_bare dnf yum zypper apk pacman brew winget none"
declare -A programs=(
  [apt]="apt-get apt unattended-upgrade"
  [apt_bare]="apt-get apt"
  [dnf]="dnf needs-restarting"
  [yum]="yum needs-restarting"
  [zypper]="zypper"
  [apk]="apk"
  [pacman]="pacman"
  [brew]="brew"
  [winget]="winget"
  [none]=""
)

stop() {
  local d
  d=$(peer_dir_of "$link")
  if [ -e "$d/sshd.pid" ]; then
    kill "$(cat "$d/sshd.pid")" 2>/dev/null || true
    rm -f "$d/sshd.pid"
  fi
  peer_dir_stop "$link"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}


if [ "$action" = stop ]; then
  stop
  exit 0
fi

stop
dir=$(peer_dir_start "$link")
mkdir -p "$dir/pm"
chmod 755 "$dir/pm"
# The account is the peer's own (tests/peers/peer_dir.sh).
peer_accounts "$dir"
peer_user "$user" "$password" >/dev/null
mapfile -t wrapped < <(peer_sshd_env)
ssh-keygen -q -t ed25519 -N '' -f "$dir/host" </dev/null
# A key for OpenSSH's own client, which the benchmark runs beside the core.
ssh-keygen -q -t ed25519 -N '' -f "$dir/client" </dev/null
mkdir -p "$dir/auth"
cp "$dir/client.pub" "$dir/auth/$user"
chmod 755 "$dir/auth"
chmod 644 "$dir/auth/$user"

# The sessions' PATH holds nothing but the scenario's fakes, so every helper
# is named by its full path.
cat >"$dir/fake-pm" <<'FAKE'
#!/bin/sh
bin=$(/usr/bin/dirname "$0")
scen=$(/usr/bin/dirname "$bin")
name=$(/usr/bin/basename "$0")
printf '%s\n' "$name $*" >>"$scen/log"
key=$(printf '%s' "$name $*" | /usr/bin/tr -c 'A-Za-z0-9.-' '_')
ans="$scen/answers/$key"
[ -f "$ans.sleep" ] && /bin/sleep "$(/bin/cat "$ans.sleep")"
[ -f "$ans.out" ] && /bin/cat "$ans.out"
[ -f "$ans.kill" ] && kill -KILL $$
[ -f "$ans.exit" ] && exit "$(/bin/cat "$ans.exit")"
exit 0
FAKE
chmod 755 "$dir/fake-pm"

conf="$dir/sshd.conf"
for s in $scenarios; do
  mkdir -p "$dir/pm/$s/bin" "$dir/pm/$s/answers"
  for p in ${programs[$s]}; do ln -s "$dir/fake-pm" "$dir/pm/$s/bin/$p"; done
  : >"$dir/pm/$s/log"
  [ "$(id -u)" = 0 ] && chown -R "$peer_uid:$peer_gid" "$dir/pm/$s"
  chmod 777 "$dir/pm/$s/answers"
done

# Every scenario's port is bound by our sshd, or the start is tried again on
# other ports (another program may take a port between free_port and the bind).
listening() {  # pid log ports...: 0 all bound, 1 still starting, 2 failed
  local pid=$1 log=$2 port; shift 2
  kill -0 "$pid" 2>/dev/null || return 2
  grep -q "^Bind to port .* failed" "$log" && return 2
  for port in "$@"; do
    grep -qF "Server listening on 127.0.0.1 port $port." "$log" || return 1
  done
  return 0
}
started=""
for attempt in 1 2 3 4 5; do
  {
    echo "HostKey $dir/host"
    echo "PidFile none"
    echo "StrictModes no"
    echo "AuthorizedKeysFile $dir/auth/%u"
    echo "PasswordAuthentication yes"
    echo "KbdInteractiveAuthentication no"
    # Without PAM and re-execution, as in sshd.sh: a login costs half.
    echo "UsePAM no"
    echo "PrintMotd no"
    echo "LogLevel DEBUG1"
    echo "MaxStartups 64"
  } >"$conf"
  env_lines="USER=$user\nPASSWORD=$password\n"
  matches=""
  ports=()
  for s in $scenarios; do
    port=$(free_port)
    ports+=("$port")
    echo "ListenAddress 127.0.0.1:$port" >>"$conf"
    matches+="Match LocalPort $port\n  SetEnv PATH=$dir/pm/$s/bin\n"
    env_lines+="PORT_$s=$port\n"
  done
  printf "$matches" >>"$conf"
  : >"$dir/sshd.log"
  env "${wrapped[@]}" /usr/sbin/sshd -D -e -r -f "$conf" </dev/null >/dev/null 2>>"$dir/sshd.log" &
  pid=$!
  state=1
  for _ in $(seq 1 300); do
    state=0; listening "$pid" "$dir/sshd.log" "${ports[@]}" || state=$?
    [ "$state" -eq 1 ] || break
    sleep 0.1
  done
  if [ "$state" -eq 0 ]; then
    echo "$pid" >"$dir/sshd.pid"
    started=1
    break
  fi
  kill "$pid" 2>/dev/null || true
done
if [ -z "$started" ]; then
  echo "the package-manager sshd did not start:" >&2
  cat "$dir/sshd.log" >&2
  exit 1
fi
printf "$env_lines" >"$dir/env"
