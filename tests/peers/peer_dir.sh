# Sourced by the peers' start scripts. A peer whose files another user must
# read (the sshd test users' authorized keys, the fakes on their PATH) keeps
# them in a folder of its own under /tmp, opened to 0755, because the checkout
# may sit under a folder only its owner may enter (root's home, a mktemp
# folder). The path the caller names becomes a link to that folder, so tests
# keep reading <dir>/env and writing <dir>/fakes as before.
#   peer_dir_stop LINK    removes the folder LINK points at, and LINK
#   peer_dir_start LINK   prints the new folder's path (LINK points at it)

peer_dir_stop() {
  local link=$1 target
  if [ -L "$link" ]; then
    target=$(readlink "$link")
    case "$target" in /tmp/morvane-peer.*) rm -rf "$target" ;; esac
    rm -f "$link"
  elif [ -e "$link" ]; then
    rm -rf "$link"
  fi
}

peer_dir_start() {
  local link=$1 target
  peer_dir_stop "$link"
  target=$(mktemp -d /tmp/morvane-peer.XXXXXXXX)
  chmod 755 "$target"
  mkdir -p "$(dirname "$link")"
  ln -s "$target" "$link"
  printf '%s\n' "$target"
}

# The folder LINK points at, or LINK itself when it is not a link.
peer_dir_of() {
  if [ -L "$1" ]; then readlink "$1"; else printf '%s\n' "$1"; fi
}

# The test accounts live in files of the peer's own, never in the machine's:
# the sshd runs with nss_wrapper (its passwd and group files) and, where a
# server logs in through PAM, pam_wrapper (its service files and pam_matrix's
# password list), so a run adds no user to the machine and each run has homes
# of its own under its folder. Every account is one uid: the runner's own, or
# nobody's when the runner is root (sessions then run unprivileged, as on a
# real server, and sshd needs no account of the machine but nobody).
#   peer_accounts DIR          starts the files under DIR/nss and DIR/pam
#   peer_user USER [PASSWORD]  adds USER with its home DIR/home/USER; prints it
#   peer_sshd_env [SERVICE]    the environment a wrapped sshd runs with
peer_nss_lib=/usr/lib/x86_64-linux-gnu/libnss_wrapper.so
peer_pam_lib=/usr/lib/x86_64-linux-gnu/libpam_wrapper.so
peer_pam_matrix=/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so
peer_accounts() {
  peer_accounts_dir=$1
  local lib
  for lib in "$peer_nss_lib" "$peer_pam_lib" "$peer_pam_matrix"; do
    [ -e "$lib" ] || { echo "peer_accounts: $lib is missing (scripts/deps.sh installs the cwrap libraries)" >&2; return 1; }
  done
  if [ "$(id -u)" = 0 ]; then
    peer_uid=$(id -u nobody) peer_gid=$(id -g nobody)
    # The privilege-separated part of a root sshd runs in this empty folder.
    mkdir -p /run/sshd
  else
    peer_uid=$(id -u) peer_gid=$(id -g)
  fi
  mkdir -p "$peer_accounts_dir/nss" "$peer_accounts_dir/pam" "$peer_accounts_dir/home"
  chmod 755 "$peer_accounts_dir/nss" "$peer_accounts_dir/home"
  chmod 700 "$peer_accounts_dir/pam"
  # sshd looks up "sshd" (its unprivileged part) and root by name.
  printf 'root:x:0:0:root:/root:/bin/bash\nsshd:x:%s:%s::/run/sshd:/usr/sbin/nologin\n' \
    "$(id -u nobody)" "$(id -g nobody)" >"$peer_accounts_dir/nss/passwd"
  printf 'root:x:0:\nmvpeers:x:%s:\n' "$peer_gid" >"$peer_accounts_dir/nss/group"
  [ "$peer_gid" = "$(id -g nobody)" ] || printf 'nogroup:x:%s:\n' "$(id -g nobody)" >>"$peer_accounts_dir/nss/group"
  : >"$peer_accounts_dir/pam/passdb"
}

peer_user() {
  local user=$1 password=${2:-} home hash="*"
  home=$peer_accounts_dir/home/$user
  mkdir -p "$home"
  chmod 755 "$home"
  [ "$(id -u)" = 0 ] && chown "$peer_uid:$peer_gid" "$home"
  # A SHA-512 hash of few rounds: the system's default costs the server up to
  # half a second of processor time per password login, and a run makes
  # hundreds. Without a password the account holds "*", which sshd takes for
  # an account that has none (not "!", a locked one).
  [ -n "$password" ] && hash=$(openssl passwd -6 -salt "$(openssl rand -hex 8)" "$password")
  printf '%s:%s:%s:%s:Morvane test:%s:/bin/bash\n' "$user" "$hash" "$peer_uid" "$peer_gid" "$home" \
    >>"$peer_accounts_dir/nss/passwd"
  [ -n "$password" ] && printf '%s:%s:%s\n' "$user" "$password" "${peer_pam_service:-sshd}" \
    >>"$peer_accounts_dir/pam/passdb"
  printf '%s\n' "$home"
}

# The variables `env` gets to run sshd on the peer's accounts; with SERVICE,
# PAM reads that service's file from DIR/pam, which asks pam_matrix.
peer_sshd_env() {
  local service=${1:-}
  if [ -z "$service" ]; then
    printf '%s\n' "LD_PRELOAD=$peer_nss_lib" "NSS_WRAPPER_PASSWD=$peer_accounts_dir/nss/passwd" \
      "NSS_WRAPPER_GROUP=$peer_accounts_dir/nss/group"
    return
  fi
  cat >"$peer_accounts_dir/pam/$service" <<PAM
auth required $peer_pam_matrix passdb=$peer_accounts_dir/pam/passdb
account required $peer_pam_matrix passdb=$peer_accounts_dir/pam/passdb
session required pam_permit.so
PAM
  printf '%s\n' "LD_PRELOAD=$peer_nss_lib:$peer_pam_lib" "NSS_WRAPPER_PASSWD=$peer_accounts_dir/nss/passwd" \
    "NSS_WRAPPER_GROUP=$peer_accounts_dir/nss/group" PAM_WRAPPER=1 \
    "PAM_WRAPPER_SERVICE_DIR=$peer_accounts_dir/pam"
}
