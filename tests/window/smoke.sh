#!/usr/bin/env bash
# The real window under Xvfb: it starts, the first screen renders, a
# screenshot is not blank, the bridge carries a sign-in through the page, a
# command's answer and pushed terminal output from the test sshd
# (bridge_probe.js), a form's select and checkboxes are drawn in the page's
# colours, Tab goes round the page from its last stop to its first and back,
# the window tells the desktop its class (the launcher's StartupWMClass) and
# carries an icon, and closing the window ends the process.
# Usage: smoke.sh <path-to-morvane>
set -euo pipefail
bin=$(realpath "$1")
work=$(mktemp -d)
here=$(dirname "$(realpath "$0")")
cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null || true
  bash "$here/../peers/sshd.sh" stop "$work/sshd" >/dev/null 2>&1 || true
  bash "$here/../peers/keyring.sh" stop "$work/keyring" >/dev/null 2>&1 || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb takes a display number nobody uses itself (another run may be
# choosing one at the same moment).
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 1200); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(tr -d '\n' <"$work/display")"
[ "$display" != ":" ] || { echo "window: Xvfb did not start"; exit 1; }

chmod 755 "$work"
bash "$here/../peers/sshd.sh" start "$work/sshd" >/dev/null
. "$work/sshd/env"
sshd_json=$(printf '{"user":"%s","password":"%s","port":%s}' "$USER" "$PASSWORD" "$PORT_A")
sed "s|__SSHD__|$sshd_json|" "$here/bridge_probe.js" >"$work/probe.js"

# Registering through the page stores a password: a private Secret Service holds it.
bash "$here/../peers/keyring.sh" start "$work/keyring" >/dev/null

mkdir -p "$work/home" "$work/data"
DISPLAY=$display HOME=$work/home XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/keyring/run \
  MORVANE_WINDOW_PROBE=1 MORVANE_WINDOW_PROBE_SCRIPT=$work/probe.js DBUS_SESSION_BUS_ADDRESS=unix:path=$work/keyring/bus \
  "$bin" >"$work/out.log" 2>"$work/err.log" &
app=$!

ready=""
for _ in $(seq 1800); do
  if grep -q 'first screen interactive' "$work/out.log" 2>/dev/null; then ready=1; break; fi
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "window: the first screen never rendered"; cat "$work/err.log" | tail -20; exit 1
fi
grep 'first screen interactive' "$work/out.log"

# The page says it is interactive before the compositor may have drawn it:
# the screen is shot until it shows something (a few minutes at most).
drawn=""
for _ in $(seq 600); do
  DISPLAY=$display import -window root "$work/shot.png"
  deviation=$(convert "$work/shot.png" -format '%[fx:standard_deviation]' info:)
  if awk -v d="$deviation" 'BEGIN { exit !(d > 0.01) }'; then drawn=1; break; fi
  kill -0 "$app" 2>/dev/null || break
  sleep 0.2
done
echo "window: screenshot standard deviation $deviation"
[ -n "$drawn" ] || { echo "window: the screenshot is blank"; exit 1; }
[ -n "${MORVANE_SMOKE_SHOT:-}" ] && cp "$work/shot.png" "$MORVANE_SMOKE_SHOT"

# The probe bounds each of its own waits (a few minutes in all on a loaded
# machine); this bound is only the last resort should the page stop running.
result=""
for _ in $(seq 9000); do
  result=$(grep -m1 '^window: probe result ' "$work/out.log" 2>/dev/null || true)
  [ -n "$result" ] && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$result" ]; then
  echo "window: the bridge probe left no result"; tail -20 "$work/err.log"; exit 1
fi
echo "$result"
case "$result" in
  *'"ok":true'*) ;;
  *) echo "window: the bridge case failed"; tail -20 "$work/err.log"; exit 1 ;;
esac

# The probe left a form open: its select and checkboxes on screen have the
# colours the page gave them, where the toolkit's own controls would be light
# grey blocks and white boxes whatever the theme.
DISPLAY=$display import -window root "$work/form.png"
[ -n "${MORVANE_SMOKE_FORM_SHOT:-}" ] && cp "$work/form.png" "$MORVANE_SMOKE_FORM_SHOT"
# Both steps below look for the window as a window manager would.
cat >"$work/morvane_window.py" <<'PY'
from Xlib import X, display
def find(w):
    name = w.get_wm_name()
    # GTK's group leader carries the application's name too, but is never shown.
    if name == "Morvane" and w.get_wm_protocols() and w.get_attributes().map_state == X.IsViewable:
        return w
    for c in w.query_tree().children:
        f = find(c)
        if f: return f
    return None
def window():
    d = display.Display()
    root = d.screen().root
    w = find(root)
    if w is None:
        raise SystemExit("window: no window titled Morvane")
    return d, root, w
PY
DISPLAY=$display RESULT="$result" PYTHONPATH=$work /usr/bin/python3 - <<'PY'
import json, os
from Xlib import X
from morvane_window import window
result = json.loads(os.environ["RESULT"].split("window: probe result ", 1)[1])
form = result.get("form")
if not form:
    raise SystemExit("window: the probe reported no form")
d, root, w = window()
origin = root.translate_coords(w, 0, 0)
scale = form.get("scale") or 1
def pixel(x, y):
    img = root.get_image(int(origin.x + x * scale), int(origin.y + y * scale), 1, 1, X.ZPixmap, 0xFFFFFFFF)
    b, g, r = img.data[0], img.data[1], img.data[2]
    return [r, g, b]
faults = []
def expect(what, box, x, y):
    seen = pixel(box["x"] + x, box["y"] + y)
    want = box["colour"]
    if box.get("appearance") not in ("none", None):
        faults.append(f"{what}: appearance {box['appearance']}")
    if sum(abs(a - b) for a, b in zip(seen, want)) > 36:
        faults.append(f"{what}: drawn {seen}, the page gave it {want}")
    else:
        print(f"window: {what} drawn {seen} as the page gave it {want}")
# Inside the border, clear of the text, the arrow and the tick.
expect("the select", form["select"], 5, form["select"]["h"] // 2)
expect("an unchecked box", form["unchecked"], form["unchecked"]["w"] // 2, form["unchecked"]["h"] // 2)
expect("a checked box", form["checked"], 3, 3)
if faults:
    raise SystemExit("window: form controls drawn by the toolkit, not the page: " + "; ".join(faults))
PY

# Tab past the page's last stop goes round to its first (the skip link) and
# Shift+Tab past the first to the last, where WebKit alone would hand the
# focus to the window and leave it on nothing for one press. Keys go in as a
# person's would (XTEST); the window says where the focus went round to.
DISPLAY=$display xdotool search --onlyvisible --name '^Morvane$' windowfocus >/dev/null
DISPLAY=$display xdotool key Escape
for key in Tab shift+Tab; do
  [ "$key" = Tab ] && way=forward || way=backward
  for _ in $(seq 300); do
    grep -q "^window: Tab went round $way" "$work/out.log" && break
    DISPLAY=$display xdotool key "$key"
    sleep 0.1
  done
  line=$(grep -m1 "^window: Tab went round $way" "$work/out.log" || true)
  [ -n "$line" ] || { echo "window: $key never went round the page"; exit 1; }
  echo "$line"
done
grep -q '^window: Tab went round forward to "Skip to content"' "$work/out.log" ||
  { echo "window: Tab past the last stop did not reach the skip link"; exit 1; }
grep -q '^window: Tab went round backward to "[^"]' "$work/out.log" ||
  { echo "window: Shift+Tab past the first stop reached nothing"; exit 1; }

# A desktop groups the window under its launcher by the class, and shows its icon.
DISPLAY=$display PYTHONPATH=$work /usr/bin/python3 - <<'PY'
from morvane_window import window
d, root, w = window()
cls = w.get_wm_class()
if cls != ("com.dravelin.morvane", "com.dravelin.morvane"):
    raise SystemExit(f"window: WM_CLASS is {cls}, the desktop entry's StartupWMClass com.dravelin.morvane")
icon = w.get_full_property(d.intern_atom("_NET_WM_ICON"), 0)
if icon is None or len(icon.value) < 3 or icon.value[0] * icon.value[1] == 0:
    raise SystemExit("window: the window has no icon")
leader = w.get_full_property(d.intern_atom("WM_CLIENT_LEADER"), 0)
if leader is not None:
    lcls = d.create_resource_object("window", leader.value[0]).get_wm_class()
    if lcls != cls:
        raise SystemExit(f"window: the group leader's WM_CLASS is {lcls}")
print(f"window: class {cls[1]}, icon {icon.value[0]}x{icon.value[1]}")
PY

# Close it as a window manager would: WM_DELETE_WINDOW to the window titled Morvane.
DISPLAY=$display PYTHONPATH=$work /usr/bin/python3 - <<'PY'
from Xlib import X, protocol
from morvane_window import window
d, root, w = window()
proto = d.intern_atom("WM_PROTOCOLS"); delete = d.intern_atom("WM_DELETE_WINDOW")
ev = protocol.event.ClientMessage(window=w, client_type=proto, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
w.send_event(ev, event_mask=X.NoEventMask)
d.flush()
PY
# The bound is only a backstop: a loaded machine may take its time.
closed_at=$(date +%s%N)
for _ in $(seq 600); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app" 2>/dev/null; then
  echo "window: still running 60 s after close; where its threads wait:"
  for t in /proc/"$app"/task/*; do echo "  $(cat "$t/comm" 2>/dev/null): $(cat "$t/wchan" 2>/dev/null)"; done
  tail -20 "$work/err.log"
  exit 1
fi
echo "window: the process ended $(( ($(date +%s%N) - closed_at) / 1000000 )) ms after close"
wait "$app" && status=0 || status=$?
app=""
echo "window: closed, exit status $status"
[ "$status" -eq 0 ]
# The web view's own storage (the interface's settings) stays beside the data
# folder, not in it.
webkit_files=$(cd "$work/data/com.dravelin.morvane" && ls -d storage hsts-storage.sqlite mediakeys 2>/dev/null || true)
[ -z "$webkit_files" ] || { echo "window: the web view wrote into the data folder: $webkit_files"; exit 1; }
[ -d "$work/data/morvane/storage" ] || { echo "window: the web view's storage is not in $work/data/morvane"; exit 1; }
echo "5 passed, 0 failed"
