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
set -euo pipefail
action=$1
dir=$(realpath -m "$2")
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
  if [ -e "$dir/sshd.pid" ]; then
    kill "$(cat "$dir/sshd.pid")" 2>/dev/null || true
    rm -f "$dir/sshd.pid"
  fi
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_banner() {  # port
  for _ in $(seq 1 100); do
    if banner=$(timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1; head -c 7 <&3" 2>/dev/null) &&
       [ "$banner" = "SSH-2.0" ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "sshd on port $1 did not answer" >&2
  return 1
}

if [ "$action" = stop ]; then
  stop
  exit 0
fi

stop
rm -rf "$dir"
mkdir -p "$dir/pm" /run/sshd
chmod 755 "$dir" "$dir/pm"
id "$user" >/dev/null 2>&1 || useradd -m -s /bin/bash "$user"
echo "$user:$password" | chpasswd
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
{
  echo "HostKey $dir/host"
  echo "PidFile none"
  echo "StrictModes no"
  echo "AuthorizedKeysFile $dir/auth/%u"
  echo "PasswordAuthentication yes"
  echo "KbdInteractiveAuthentication no"
  echo "UsePAM yes"
  echo "PrintMotd no"
  echo "LogLevel DEBUG1"
  echo "MaxStartups 64"
} >"$conf"
env_lines="USER=$user\nPASSWORD=$password\n"
matches=""
for s in $scenarios; do
  port=$(free_port)
  mkdir -p "$dir/pm/$s/bin" "$dir/pm/$s/answers"
  for p in ${programs[$s]}; do ln -s "$dir/fake-pm" "$dir/pm/$s/bin/$p"; done
  : >"$dir/pm/$s/log"
  chown -R "$user" "$dir/pm/$s"
  chmod 777 "$dir/pm/$s/answers"
  echo "ListenAddress 127.0.0.1:$port" >>"$conf"
  matches+="Match LocalPort $port\n  SetEnv PATH=$dir/pm/$s/bin\n"
  env_lines+="PORT_$s=$port\n"
done
printf "$matches" >>"$conf"
/usr/sbin/sshd -D -e -f "$conf" </dev/null >/dev/null 2>>"$dir/sshd.log" &
echo $! >"$dir/sshd.pid"
for s in $scenarios; do
  port=$(printf "$env_lines" | sed -n "s/^PORT_$s=//p")
  wait_banner "$port"
done
printf "$env_lines" >"$dir/env"
