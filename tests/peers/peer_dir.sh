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
