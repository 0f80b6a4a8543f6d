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

# The test account USER (made once; with PASSWORD when one is given) in a home of
# its own. The password is kept as a SHA-512 hash: the system's default one
# costs the server up to half a second of processor time per password login,
# and a run makes hundreds. An account without a password gets "*" instead of
# useradd's "!", which an sshd without PAM refuses as a locked account.
# useradd keeps a folder that an earlier account of the same name
# left behind, whose files (owned by that account's uid) the new one may not
# write: every login then meets "Permission denied". So at each start the
# home is made if it is missing and whatever in it belongs to someone else
# is handed to USER; links are not followed.
#   peer_user USER [PASSWORD]
peer_user() {
  local user=$1 password=${2:-} home group
  id "$user" >/dev/null 2>&1 || useradd -m -s /bin/bash "$user" 2>/dev/null || id "$user" >/dev/null
  if [ -n "$password" ]; then
    echo "$user:$password" | chpasswd -c SHA512
  elif getent shadow "$user" | cut -d: -f2 | grep -q '^!'; then
    usermod -p '*' "$user"
  fi
  home=$(getent passwd "$user" | cut -d: -f6)
  group=$(id -gn "$user")
  case "$home" in
    /?*) ;;
    *) echo "peer_user: $user has no usable home ('$home')" >&2; return 1 ;;
  esac
  if [ -L "$home" ] || { [ -e "$home" ] && [ ! -d "$home" ]; }; then
    echo "peer_user: the home $home of $user is not a folder" >&2
    return 1
  fi
  mkdir -p "$home"
  # Another checkout's run may be adding and removing files of its own in
  # the same home meanwhile: a file gone before its turn is no fault.
  find "$home" -xdev \( ! -user "$user" -o ! -group "$group" \) -exec chown -h "$user:$group" {} + 2>/dev/null || :
  chmod u+rwx "$home"
  if [ "$(stat -c %U:%G "$home")" != "$user:$group" ]; then
    echo "peer_user: the home $home of $user could not be handed to $user" >&2
    return 1
  fi
}
