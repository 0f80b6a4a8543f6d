#!/usr/bin/env bash
# package.sh contents <build-dir> <out-dir>: builds the package into out-dir
#   from the built tree and checks it as Debian and a desktop would.
# package.sh install <build-dir> <out-dir>: installs that package into a
#   throw-away root with dpkg, runs it there, removes it and finds nothing left.
set -Eeuo pipefail
mode=$1 build=$(realpath "$2") out=$3
id=com.dravelin.morvane
deb=$out/morvane_1.1.34_$(dpkg --print-architecture).deb
fail() { echo "package: $*"; exit 1; }
# A step that fails without a word of its own still names itself.
trap 'echo "package: line $LINENO failed: $BASH_COMMAND" >&2' ERR

# What the package holds, and the launcher's icon sizes.
expected_files="./usr/bin/morvane
./usr/share/applications/$id.desktop
./usr/share/doc/morvane/changelog.gz
./usr/share/doc/morvane/copyright
./usr/share/lintian/overrides/morvane
./usr/share/icons/hicolor/128x128/apps/$id.png
./usr/share/icons/hicolor/256x256/apps/$id.png
./usr/share/icons/hicolor/48x48/apps/$id.png
./usr/share/icons/hicolor/scalable/apps/$id.svg
./usr/share/man/man1/morvane.1.gz
./usr/share/metainfo/$id.metainfo.xml"

contents() {
  rm -rf "$out"; mkdir -p "$out"
  # The package of the binary already built: CPack's staging stays in out-dir.
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log"; fail "cpack failed"; }
  [ -f "$deb" ] || { cat "$out/cpack.log"; fail "no $deb"; }

  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = morvane ] || fail "Package: $(field Package)"
  version=$("$build/morvane" --version)
  [ "morvane $(field Version)" = "$version" ] || fail "Version $(field Version), the binary says $version"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
  # The first line, read off the whole field: `head` would leave dpkg-deb
  # writing into a closed pipe, which pipefail takes for a failure.
  summary=$(field Description)
  summary=${summary%%$'\n'*}
  [ "$summary" = "Morvane — server / Cloudflare / integrations quorvel" ] || fail "Description: $summary"
  [ "$(field Recommends)" = gnome-keyring ] || fail "Recommends: $(field Recommends)"
  [ "$(field Installed-Size)" -gt 0 ] || fail "no Installed-Size"
  # The libraries as dpkg-shlibdeps read them off the binary, and the programs it runs.
  depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
  for p in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libssh-4 iputils-ping xdg-utils; do
    grep -qx "$p" <<<"$depends" || fail "Depends lacks $p: $(field Depends)"
  done

  # The files, root's and readable by all; the program alone executable.
  listing=$(dpkg-deb -c "$deb")
  files=$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing" | sort)
  [ "$files" = "$(sort <<<"$expected_files")" ] || { echo "$listing"; fail "unexpected file list"; }
  awk '$2 != "root/root" || ($1 !~ /^d/ && $6 != "./usr/bin/morvane" && $1 != "-rw-r--r--") ||
       ($1 ~ /^d/ && $1 != "drwxr-xr-x") || ($6 == "./usr/bin/morvane" && $1 != "-rwxr-xr-x") { bad = 1; print }
       END { exit bad }' <<<"$listing" || fail "owners or modes above are wrong"
  # No maintainer scripts: the desktop's menu and icon caches follow the
  # files through their packages' triggers.
  members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
  [ "$members" = "control md5sums " ] || fail "control members: $members"

  root=$out/root
  dpkg-deb -x "$deb" "$root"
  for size in 48 128 256; do
    got=$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
    [ "$got" = "${size}x${size}" ] || fail "the ${size} px icon is $got"
  done
  entry=$root/usr/share/applications/$id.desktop
  # Its one hint, that the entry names three main categories, is by design.
  said=$(desktop-file-validate "$entry" 2>&1) || fail "desktop entry: $said"
  problems=$(grep -v ': hint: ' <<<"$said" || true)
  [ -z "$problems" ] || fail "desktop entry: $problems"
  for line in "Exec=morvane" "Icon=$id" "StartupWMClass=$id" "Name=Morvane" \
              "Comment=Morvane — server / Cloudflare / integrations quorvel"; do
    grep -qx "$line" "$entry" || fail "the desktop entry lacks $line"
  done
  appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/$id.metainfo.xml" ||
    fail "AppStream data"
  # lintian's errors fail the case; its warnings are shown.
  lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian"
}

installed() {
  [ -f "$deb" ] || fail "no $deb (the package_contents case makes it)"
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info" "$root/home"
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
  # Its dependencies are this machine's, not the throw-away root's.
  dpkg_root() { HOME=$root/home dpkg --root="$root" --log=/dev/null --force-not-root --force-depends "$@"; }
  # dpkg names the dependencies the root lacks; only a failure is shown.
  dpkg_root -i "$deb" >"$root/dpkg.log" 2>&1 || { cat "$root/dpkg.log"; fail "dpkg could not install it"; }
  listed=$(dpkg_root -L morvane | grep -v '^/\.$')
  for f in $(sed 's|^\.||' <<<"$expected_files"); do
    grep -qx "$f" <<<"$listed" || fail "dpkg does not list $f"
    [ -f "$root$f" ] || fail "$f is not installed"
  done
  [ "$("$root/usr/bin/morvane" --version)" = "morvane 1.1.34" ] || fail "the installed program does not run"
  dpkg_root -r morvane >/dev/null
  # Nothing of the package stays behind; only dpkg's own records remain.
  left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg*' \
         -not -path './home*' -not -path './dpkg.log')
  [ -z "$left" ] || fail "left after removal: $left"

  # `make install DESTDIR=…` lays out the same files from the same rules.
  dest=$root/destdir
  DESTDIR=$dest cmake --install "$build" --prefix /usr --strip >/dev/null
  laid=$(cd "$dest" && find . -not -type d | sort)
  [ "$laid" = "$(sort <<<"$expected_files")" ] || fail "make install laid out: $laid"
  echo "package: installed, ran, removed, nothing left; make install lays out the same files"
}

case $mode in
  contents) contents ;;
  install) installed ;;
  *) fail "mode contents or install" ;;
esac
