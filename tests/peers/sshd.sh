#!/usr/bin/env bash
# Three OpenSSH servers on loopback for the SSH tests: "a" on 127.0.0.1 (also the
# jump host) and "b" on 127.0.0.2, each on a free port, with a test user that
# logs in by password or by key and a fake pvesh on the sessions' PATH; "c" on
# 127.0.0.1 takes passwords by keyboard-interactive alone and forwards nothing.
#   sshd.sh start <dir>   writes <dir>/env (PORT_A, PORT_B, PORT_C, USER,
#                         OTP_USER, PASSWORD, HOSTILE_USER; HOME, the test
#                         user's home, and ACCOUNT_UID/GID, the sessions' ids)
# The accounts are the peer's own (tests/peers/peer_dir.sh): the machine's
# are left as they are.
#   sshd.sh stop <dir>
#   <dir> is a link to a folder of its own under /tmp (tests/peers/peer_dir.sh).
set -euo pipefail
action=$1
link=$(realpath -m -s "$2")
user=mvsshtest
password=mv-test-pw
. "$(dirname "$(realpath "$0")")/peer_dir.sh"

stop() {
  local d
  d=$(peer_dir_of "$link")
  for f in "$d"/*.pid; do
    [ -e "$f" ] || continue
    kill "$(cat "$f")" 2>/dev/null || true
    rm -f "$f"
  done
  peer_dir_stop "$link"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Our own sshd says it listens (another program may have taken the port
# between free_port and the bind); it fails when that sshd has ended.
wait_listening() {  # pid log host port
  for _ in $(seq 1 300); do
    grep -qF "Server listening on $3 port $4." "$2" 2>/dev/null && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

if [ "$action" = stop ]; then
  stop
  exit 0
fi

stop
dir=$(peer_dir_start "$link")
mkdir -p "$dir/auth" "$dir/bin"
chmod 755 "$dir/auth" "$dir/bin"
# Every account may sign in to "c" through PAM, whose service is named below.
pam_service=morvane-test-kbd
peer_pam_service=$pam_service
peer_accounts "$dir"
user_home=$(peer_user "$user" "$password")

keygen() { ssh-keygen -q "$@" </dev/null; }
keygen -t ed25519 -N '' -f "$dir/host_a"
keygen -t ed25519 -N '' -f "$dir/host_b"
keygen -t ed25519 -N '' -f "$dir/host_c"
keygen -t ed25519 -N '' -f "$dir/rekeyed"      # another key, for the mismatch case
keygen -t ed25519 -N '' -f "$dir/client"       # OpenSSH format
keygen -t rsa -b 2048 -m PEM -N '' -f "$dir/client_pkcs1"
keygen -t ecdsa -b 256 -m PKCS8 -N '' -f "$dir/client_pkcs8"
keygen -t ed25519 -N 'locked' -f "$dir/client_locked"
cat "$dir/client.pub" "$dir/client_pkcs1.pub" "$dir/client_pkcs8.pub" "$dir/client_locked.pub" >"$dir/auth/$user"

# Hostile logins of a user of their own, a key each. For "flood" (1 GiB of
# NULs) and "endless" (NULs without end) the session's shell first reads the
# user's .bashrc (bash does so when sshd starts it), which runs the key's
# MV_HOSTILE and never hands back to the command it was given;
# "forced-flood" and "forced-silent" (a sleep that never ends) are forced
# commands, to whose sessions OpenSSH sends no signals. Each runs as
# <dir>/hostile/<name>, so a test finds its own.
hostile=mvhostile
home=$(peer_user "$hostile")
printf '[ -n "$MV_HOSTILE" ] && . "$MV_HOSTILE"\n' >"$home/.bashrc.$$"
mv -f "$home/.bashrc.$$" "$home/.bashrc"
mkdir -p "$dir/hostile"
printf 'exec -a %s head -c 1073741824 /dev/zero\n' "$dir/hostile/flood" >"$dir/hostile/flood.sh"
printf 'exec -a %s cat /dev/zero\n' "$dir/hostile/endless" >"$dir/hostile/endless.sh"
chmod 755 "$dir/hostile"
chmod 644 "$dir/hostile/flood.sh" "$dir/hostile/endless.sh"
: >"$dir/auth/$hostile"
for name in flood endless forced-flood forced-silent; do
  keygen -t ed25519 -N '' -f "$dir/hostile/$name"
  case $name in
    flood | endless) option="environment=\"MV_HOSTILE=$dir/hostile/$name.sh\"" ;;
    forced-flood) option="command=\"exec -a $dir/hostile/$name head -c 1073741824 /dev/zero\"" ;;
    forced-silent) option="command=\"exec -a $dir/hostile/$name sleep 2147483647\"" ;;
  esac
  printf '%s %s\n' "$option" "$(cat "$dir/hostile/$name.pub")" >>"$dir/auth/$hostile"
done
chmod 644 "$dir/auth/$hostile"
chmod 644 "$dir/auth/$user"

# Boundaries the real programs cannot be made to show: a test writes
# <dir>/fakes/<name> and the fake answers from it; without one the fakes are
# the real programs (pvesh answers one guest).
mkdir -p "$dir/fakes"
chmod 777 "$dir/fakes"
# With a state folder <dir>/fakes/pve the fake pvesh answers by request:
# "inventory" (get /cluster/resources --type vm), "overview" (get
# /cluster/resources), "power" (create .../status/<action>) and "task" (get
# /nodes/.../tasks/.../status), each from <request>.out with the exit status in
# <request>.exit and a pause in seconds in <request>.delay; a power request
# whose <request>.then names another file copies that file over inventory.out,
# so the guest's state follows the action. Every call is appended to "calls".
cat >"$dir/bin/pvesh" <<PVE
#!/bin/sh
state="$dir/fakes/pve"
if [ -d "\$state" ]; then
  echo "\$*" >>"\$state/calls"
  case "\$1 \$2 \$3" in
    "get /cluster/resources --type") req=inventory ;;
    "get /cluster/resources "*) req=overview ;;
    "create /nodes/"*) req=power ;;
    "get /nodes/"*) req=task ;;
    *) echo "unknown request: \$*" >&2; exit 2 ;;
  esac
  if [ -f "\$state/\$req.delay" ]; then
    # The pause ends with the fake on a TERM (a bound's signal), as a real
    # command would.
    sleep "\$(cat "\$state/\$req.delay")" & pause=\$!
    trap 'kill \$pause; exit 143' TERM
    wait \$pause
    trap - TERM
  fi
  [ -f "\$state/\$req.out" ] && cat "\$state/\$req.out"
  [ -f "\$state/\$req.then" ] && cp "\$state/\$(cat "\$state/\$req.then")" "\$state/inventory.out"
  exit "\$(cat "\$state/\$req.exit" 2>/dev/null || echo 0)"
fi
if [ -f "$dir/fakes/pvesh" ]; then cat "$dir/fakes/pvesh"; exit 0; fi
echo '[{"type":"qemu","vmid":100,"name":"vm100","node":"pve1"}]'
PVE
cat >"$dir/bin/df" <<DF
#!/bin/sh
if [ -f "$dir/fakes/df" ]; then cat "$dir/fakes/df"; exit 0; fi
exec /bin/df "\$@"
DF
cat >"$dir/bin/dd" <<DD
#!/bin/sh
if [ -f "$dir/fakes/dd" ]; then . "$dir/fakes/dd"; fi
exec /bin/dd "\$@"
DD
# The database test's client reaches the test's own redis-server. The test
# runs it a hundred times inside the server's 30 s: the port is read by the
# shell itself, so a probe starts one program, not two, on a loaded machine.
cat >"$dir/bin/redis-cli" <<RC
#!/bin/sh
if [ -f "$dir/fakes/redis.port" ]; then read -r port <"$dir/fakes/redis.port" || :; exec /usr/bin/redis-cli -p "\$port" "\$@"; fi
exec /usr/bin/redis-cli "\$@"
RC
chmod 755 "$dir/bin/pvesh" "$dir/bin/df" "$dir/bin/dd" "$dir/bin/redis-cli"

# "c" is a hardened server's login: no "password" method, keyboard-interactive
# through PAM, and no forwarding. sshd names its PAM service after the name
# it runs under, so it runs as a link of that name, and the service's file
# (under the peer's folder, read through pam_wrapper) asks for the password.
# User mvotptest must then pass a second round of prompts, as a one-time code
# would ask.
otp_user=mvotptest
peer_user "$otp_user" "$password" >/dev/null
ln -s /usr/sbin/sshd "$dir/$pam_service"
mapfile -t plain_env < <(peer_sshd_env)
mapfile -t pam_env < <(peer_sshd_env "$pam_service")
# The peer's files belong to the runner; sessions (nobody's when the runner is
# root) only read them, and write where the tests give them room.

start_sshd() {  # name addr; prints the port
  local name=$1 addr=$2 port pid attempt program=/usr/sbin/sshd
  local match="" wrapped=("${plain_env[@]}")
  local login="PasswordAuthentication yes
KbdInteractiveAuthentication no
# Without PAM: its session modules run the message-of-the-day scripts at
# every login, which doubled the server's processor time per connection.
UsePAM no
AllowTcpForwarding yes"
  if [ "$name" = c ]; then
    program=$dir/$pam_service
    wrapped=("${pam_env[@]}")
    login="PasswordAuthentication no
KbdInteractiveAuthentication yes
UsePAM yes
AllowTcpForwarding no"
    match="Match User $otp_user
  AuthenticationMethods keyboard-interactive,keyboard-interactive"
  fi
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    cat >"$dir/sshd_$name.conf" <<CONF
ListenAddress $addr:$port
HostKey $dir/host_$name
PidFile none
StrictModes no
AuthorizedKeysFile $dir/auth/%u
$login
# Debian's own sftp server (its default): the in-process one, under
# nss_wrapper, listed every entry of a folder twice.
Subsystem sftp /usr/lib/openssh/sftp-server
# Benchmarks and parallel tests open many connections at once.
MaxStartups 256
LogLevel DEBUG1
PrintMotd no
SetEnv PATH=$dir/bin:/usr/bin:/bin
PermitUserEnvironment MV_HOSTILE
$match
CONF
    : >"$dir/sshd_$name.log"
    # Its own streams, so whoever started this script is not kept waiting.
    # -r: each connection is served by a fork of the listener, not a new
    # sshd that reads its configuration and keys again.
    env "${wrapped[@]}" "$program" -D -e -r -f "$dir/sshd_$name.conf" </dev/null >/dev/null 2>>"$dir/sshd_$name.log" &
    pid=$!
    if wait_listening "$pid" "$dir/sshd_$name.log" "$addr" "$port"; then
      echo "$pid" >"$dir/sshd_$name.pid"
      echo "$port"
      return 0
    fi
    kill "$pid" 2>/dev/null || true
  done
  echo "sshd on $addr did not start:" >&2
  cat "$dir/sshd_$name.log" >&2
  return 1
}
port_a=$(start_sshd a 127.0.0.1)
port_b=$(start_sshd b 127.0.0.2)
port_c=$(start_sshd c 127.0.0.1)
printf 'PORT_A=%s\nPORT_B=%s\nPORT_C=%s\nUSER=%s\nOTP_USER=%s\nPASSWORD=%s\nHOSTILE_USER=%s\nHOME=%s\nACCOUNT_UID=%s\nACCOUNT_GID=%s\n' \
  "$port_a" "$port_b" "$port_c" "$user" "$otp_user" "$password" "$hostile" "$user_home" "$peer_uid" "$peer_gid" >"$dir/env"
