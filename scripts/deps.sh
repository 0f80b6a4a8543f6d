#!/usr/bin/env bash
# Installs every system package the project needs to build, run and test.
# Idempotent: packages already present are skipped, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev lld
  # libraries
  libfmt-dev nlohmann-json3-dev libsecret-1-dev libglib2.0-dev libsodium-dev
  libboost1.81-dev libcurl4-openssl-dev libargon2-dev argon2
  # backup: raw deflate of bundle payloads
  zlib1g-dev
  # the window
  libwebkit2gtk-4.1-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  gnome-keyring libsecret-tools dbus dbus-x11 python3 python3-cryptography
  xvfb xauth imagemagick python3-xlib chromium python3-aiosmtpd openssl
  # ssh: the client library, and OpenSSH's server as the test peer
  libssh-dev openssh-server
  # ssh: the test servers' accounts, passwords and PAM of their own, so a run adds no user to the machine
  libnss-wrapper libpam-wrapper
  # rdp: the client library, FreeRDP's shadow server and its hash tool as the test peer, xsetroot to paint it, xfreerdp for the benchmark
  freerdp2-dev freerdp2-shadow-x11 winpr-utils x11-xserver-utils freerdp2-x11
  # rdp: xrdp with its Xorg backend as the second test peer, xdotool to watch its desktop's input
  xrdp xorgxrdp xdotool
  # vnc: x11vnc under Xvfb as the test peer, TigerVNC's viewer as the benchmark's reference client
  x11vnc tigervnc-viewer
  # scheduler: the system time zone database for local times of day
  libhowardhinnant-date-dev tzdata
  # diag: the local ping program, and a database server as the database test's peer
  iputils-ping redis-server redis-tools
  # the package: CPack reads the binary's libraries with file and dpkg-shlibdeps;
  # lintian and the desktop entry's and AppStream data's validators check it
  file lintian desktop-file-utils appstream
)

# The interface is built with Node.js and npm; a machine that already has them
# (from any source) keeps its own.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
