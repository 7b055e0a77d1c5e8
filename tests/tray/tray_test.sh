#!/usr/bin/env bash
# The tray item as a panel sees it. Runs inside a private session bus (dbus-run-session):
# starts the status-notifier watcher of tests/peers/tray and Xvfb, then the tray probe; finds
# the item by its RegisterStatusNotifierItem call, reads its properties and menu layout with
# `gdbus call`, clicks the entries with dbusmenu's Event and sees the callbacks run. The item's
# icon (the file its icon name names in its icon theme path) must be the console page's mark,
# the favicon, at 32 x 32. With QV_TRAY_RACE_SHIM set, an item whose indicator library missed
# the watcher is seen registered by the tray itself.
# Usage: tray_test.sh <sni_watcher> <tray_probe> <favicon.png> [<quorvane-desktop>]
set -euo pipefail
watcher_bin=$1 probe_bin=$2 favicon=$3
here=$(cd "$(dirname "$0")" && pwd)
[[ -s $favicon ]] || { echo "FAIL: no favicon at $favicon"; exit 1; }
[[ -n ${DBUS_SESSION_BUS_ADDRESS:-} ]] || { echo "no session bus (run under dbus-run-session)"; exit 1; }

out=${QV_TRAY_OUT:-$(mktemp -d)}
rm -rf "$out" && mkdir -p "$out"
export XDG_RUNTIME_DIR=$out/runtime HOME=$out/home NO_AT_BRIDGE=1
# gdbus prints texts in the locale's character set: the item's Chinese title and menu texts
# compare only in UTF-8, whatever locale the machine (or a bare CI environment) runs in.
export LC_ALL=C.UTF-8
mkdir -p -m 0700 "$XDG_RUNTIME_DIR" "$HOME"
# Only jobs that still run are ended: the number of one that ended may belong to another
# program by now (on a busy machine process ids come round again within seconds).
end_job() { jobs -pr | grep -qx -- "$1" && kill "$1" 2>/dev/null; return 0; }
# A job may end between the listing and its kill: under set -e that failed kill would end the
# script with status 1 after all went well.
cleanup() { local p; for p in $(jobs -pr); do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  [[ -z ${xvfb:-} ]] || kill -0 "$xvfb" 2>/dev/null || echo "(Xvfb is no longer running)"
  for f in "$out"/*.log; do echo "== $f"; cat "$f"; done
  exit 1
}
# Waits (at most 15 s) until file $1 holds a line matching $2.
wait_line() {
  local i
  for ((i = 0; i < 300; i++)); do
    grep -qE -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "no line /$2/ in $1"
}
call() { gdbus call --session "$@"; }

# No watcher on the bus: no tray host.
"$probe_bin" host >"$out/host0.log" 2>&1
grep -qx 'HOST 0' "$out/host0.log" || fail "a tray host without a watcher"

"$watcher_bin" >"$out/watcher.log" 2>&1 &
wait_line "$out/watcher.log" '^READY$'

# Xvfb picks a free display and writes its number to the descriptor. -noreset: by default the
# server resets when its last client leaves and drops every client still connecting then, so a
# probe that starts while the one before it ends would find no display ("cannot open display")
# while Xvfb runs on.
exec 3> "$out/display"
Xvfb -displayfd 3 -noreset -screen 0 640x480x24 -nolisten tcp >"$out/xvfb.log" 2>&1 & xvfb=$!
exec 3>&-
wait_line "$out/display" '^[0-9]+$'
export DISPLAY=:$(head -n1 "$out/display")

# --- start, properties, menu, clicks, stop -------------------------------------------------
"$probe_bin" run >"$out/probe.log" 2>&1 & probe=$!
wait_line "$out/probe.log" '^HOST 1$'
bus=$(sed -n 's/^BUS \(:[0-9.]*\)$/\1/p' "$out/probe.log")
wait_line "$out/watcher.log" "^ITEM $bus /"
path=$(sed -n "s|^ITEM $bus ||p" "$out/watcher.log" | head -n1)

props=$(call --dest "$bus" --object-path "$path" \
  --method org.freedesktop.DBus.Properties.GetAll org.kde.StatusNotifierItem)
grep -qF "'Title': <'Quorvane — E2EE Agent 控制台'>" <<<"$props" || fail "title: $props"
grep -qF "'Status': <'Active'>" <<<"$props" || fail "status: $props"
grep -qF "'IconName': <'quorvane-tray'>" <<<"$props" || fail "icon name: $props"
theme=$(grep -oP "'IconThemePath': <'\K[^']+" <<<"$props") || fail "no icon theme path: $props"
[[ -s $theme/quorvane-tray.png ]] || fail "no drawn icon in $theme"
file_head=$(head -c 8 "$theme/quorvane-tray.png" | od -An -tx1 | tr -d ' \n')
[[ $file_head == 89504e470d0a1a0a ]] || fail "icon is no PNG"
mark=$(python3 "$here/mark_check.py" png "$theme/quorvane-tray.png" "$favicon" 32) || fail "icon: $mark"
menu=$(grep -oP "'Menu': <objectpath '\K[^']+" <<<"$props") || fail "no menu: $props"

layout=$(call --dest "$bus" --object-path "$menu" \
  --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '[]')
item_id() { grep -oP "<\(\K[0-9]+(?=, \{[^}]*'label': <'$1'>)" <<<"$layout" | head -n1; }
show_id=$(item_id '打开 Quorvane') || fail "no show entry: $layout"
quit_id=$(item_id '退出 Quorvane') || fail "no quit entry: $layout"
[[ $(grep -oP "'label': <'[^']*'>" <<<"$layout" | wc -l) -eq 2 ]] || fail "menu entries: $layout"

click() {
  call --dest "$bus" --object-path "$menu" --method com.canonical.dbusmenu.Event \
    "$1" clicked '<int32 0>' 0 >/dev/null
}
click "$show_id"
wait_line "$out/probe.log" '^show$'
# The panel's secondary activate (a middle click) shows too.
call --dest "$bus" --object-path "$path" --method org.kde.StatusNotifierItem.SecondaryActivate 0 0 >/dev/null
for ((i = 0; i < 300; i++)); do
  [[ $(grep -cx show "$out/probe.log") -ge 2 ]] && break
  sleep 0.05
done
[[ $(grep -cx show "$out/probe.log") -eq 2 ]] || fail "secondary activate did not show"

click "$quit_id"
wait_line "$out/probe.log" '^stopped$'
grep -qx quit "$out/probe.log" || fail "quit did not run"
! grep -qE '^(on-loop|second-show|second-quit)$' "$out/probe.log" || fail "a callback on the loop or the second start's callbacks ran"
# The item is gone from the probe's connection.
if call --dest "$bus" --object-path "$path" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Status >"$out/after.log" 2>&1; then
  fail "item still on the bus after stop: $(cat "$out/after.log")"
fi
end_job "$probe"

# --- a stop right after the start leaves no item --------------------------------------------
"$probe_bin" startstop >"$out/startstop.log" 2>&1 & probe=$!
wait_line "$out/startstop.log" '^settled$'
bus=$(sed -n 's/^BUS \(:[0-9.]*\)$/\1/p' "$out/startstop.log")
tree=$(gdbus introspect --session --dest "$bus" --object-path / --recurse 2>&1 || true)
! grep -q 'org.kde.StatusNotifierItem' <<<"$tree" || fail "item left after start and stop: $tree"
end_job "$probe"

# --- an item whose library lost its bus race is registered all the same ----------------------
# The shim holds back the indicator library's own bus connection until the library has asked
# for the watcher's proxy without it: the library never registers that item. The tray does.
if [[ -n ${QV_TRAY_RACE_SHIM:-} ]]; then
  [[ -s $QV_TRAY_RACE_SHIM ]] || fail "no shim at $QV_TRAY_RACE_SHIM"
  LD_PRELOAD=$QV_TRAY_RACE_SHIM ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" \
    QUORVANE_TEST_TIMING=trayConnectWait=300 "$probe_bin" run >"$out/probe-race.log" 2>&1 & probe=$!
  wait_line "$out/probe-race.log" '^HOST 1$'
  bus=$(sed -n 's/^BUS \(:[0-9.]*\)$/\1/p' "$out/probe-race.log")
  wait_line "$out/probe-race.log" '^RACE$'
  wait_line "$out/probe-race.log" 'registering it$'
  wait_line "$out/watcher.log" "^ITEM $bus /"
  path=$(sed -n "s|^ITEM $bus ||p" "$out/watcher.log" | head -n1)
  props=$(call --dest "$bus" --object-path "$path" \
    --method org.freedesktop.DBus.Properties.GetAll org.kde.StatusNotifierItem) ||
    fail "the item registered by the tray does not answer"
  grep -qF "'Status': <'Active'>" <<<"$props" || fail "the item registered by the tray: $props"
  menu=$(grep -oP "'Menu': <objectpath '\K[^']+" <<<"$props") || fail "no menu: $props"
  layout=$(call --dest "$bus" --object-path "$menu" \
    --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '[]')
  quit_id=$(item_id '退出 Quorvane') || fail "the item registered by the tray has no quit entry: $layout"
  click "$quit_id"
  wait_line "$out/probe-race.log" '^stopped$'
  [[ $(grep -c "^ITEM $bus " "$out/watcher.log") -eq 1 ]] || fail "the item was registered more than once"
  end_job "$probe"
fi

# --- the desktop program: its item has both entries, and "退出 Quorvane" ends it -------------
# A turn runs when it quits (a stand-in "claude" whose turn starts a tool and waits): the quit
# cancels and joins it, so its stream ends as a cancelled turn does, its prompt stays in
# sessions.json and the agent and its tool end.
if [[ -n ${4:-} ]]; then
  [[ -x $4 ]] || fail "$4 is not built"
  seen=$(grep -c '^ITEM ' "$out/watcher.log" || true)
  # A free port below the kernel's ephemeral range: a port handed out there could become some
  # other program's outgoing connection before the desktop program binds it.
  port=$(python3 -c '
import random, socket
for _ in range(200):
    p = random.randrange(20000, 32000)
    try:
        for host in ("0.0.0.0", "127.0.0.1"):
            s = socket.socket(); s.bind((host, p)); s.close()
    except OSError:
        continue
    print(p); break
') && [[ -n $port ]] || fail "no free port between 20000 and 32000"

  mkdir -p "$out/desktop-home" "$out/bin" "$out/work"
  # The sleeps' lengths are this run's own, so that they tell its processes from any other's.
  tool="sleep 321.$$" agent="sleep 322.$$"
  printf '#!/bin/sh\ncase "$1" in --version) echo "2.1.0 (Claude Code)"; exit 0 ;; esac\n%s &\n%s\n' \
    "$tool" "$agent" >"$out/bin/claude"
  chmod 755 "$out/bin/claude"
  left() { local c n=0; for c in "$tool" "$agent"; do pgrep -xf "$c" >/dev/null && n=$((n + 1)); done; echo $n; }
  end_left() { local c p; for c in "$tool" "$agent"; do for p in $(pgrep -xf "$c"); do kill -9 "$p" 2>/dev/null || true; done; done; }
  trap 'end_left; cleanup' EXIT
  WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 HOME=$out/desktop-home \
    XDG_CONFIG_HOME=$out/desktop-home/.config PATH="$out/bin:$PATH" \
    "$4" -port "$port" -allow-dir "$out/work" </dev/null >"$out/desktop.log" 2>&1 &
  app=$!
  for ((i = 0; i < 600; i++)); do
    [[ $(grep -c '^ITEM ' "$out/watcher.log" || true) -gt $seen ]] && break
    kill -0 "$app" 2>/dev/null || fail "the desktop program ended"
    sleep 0.05
  done
  [[ $(grep -c '^ITEM ' "$out/watcher.log" || true) -gt $seen ]] ||
    fail "the desktop program's tray item was not registered within 30 s"
  read -r _ bus path < <(grep '^ITEM ' "$out/watcher.log" | tail -n1)
  props=$(call --dest "$bus" --object-path "$path" \
    --method org.freedesktop.DBus.Properties.GetAll org.kde.StatusNotifierItem)
  grep -qF "'Title': <'Quorvane — E2EE Agent 控制台'>" <<<"$props" || fail "desktop title: $props"
  grep -qF "'IconName': <'quorvane-tray'>" <<<"$props" || fail "desktop icon name: $props"
  theme=$(grep -oP "'IconThemePath': <'\K[^']+" <<<"$props") || fail "desktop: no icon theme path: $props"
  mark=$(python3 "$here/mark_check.py" png "$theme/quorvane-tray.png" "$favicon" 32) || fail "desktop icon: $mark"
  menu=$(grep -oP "'Menu': <objectpath '\K[^']+" <<<"$props") || fail "no menu: $props"
  layout=$(call --dest "$bus" --object-path "$menu" \
    --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '[]')
  item_id '打开 Quorvane' >/dev/null || fail "desktop: no show entry: $layout"
  quit_id=$(item_id '退出 Quorvane') || fail "desktop: no quit entry: $layout"
  base=http://127.0.0.1:$port
  token=$(curl -sf --max-time 10 "$base/ui" | grep -oP 'name="quorvane-local-token" content="\K[^"]+') ||
    fail "desktop: no console token"
  sid=$(curl -sf --max-time 10 -H "X-Quorvane-Local-Token: $token" -H 'Content-Type: application/json' \
    -d "{\"providerId\":\"claude\",\"title\":\"t\",\"workdir\":\"$out/work\"}" "$base/local/sessions" |
    grep -oP '"id":"\K[^"]+' | head -n1) || fail "desktop: no session made"
  # curl's status tells a stream that ended (0) from one cut off before its end (18).
  { curl -sN --max-time 120 -H "X-Quorvane-Local-Token: $token" -H 'Content-Type: application/json' \
      -d '{"prompt":"hello"}' "$base/local/sessions/$sid/messages" >"$out/turn.sse" 2>&1
    echo $? >"$out/turn.rc"; } &
  for ((i = 0; i < 600; i++)); do
    [[ $(left) == 2 ]] && break
    sleep 0.05
  done
  [[ $(left) == 2 ]] || fail "desktop: the turn's agent and tool did not start within 30 s: $(cat "$out/turn.sse")"
  # The program may end before its answer to the click goes out: the panel then hears "no reply".
  click "$quit_id" 2>"$out/quit-click.log" || grep -q 'NoReply' "$out/quit-click.log" ||
    fail "the quit click: $(cat "$out/quit-click.log")"
  for ((i = 0; i < 600; i++)); do
    kill -0 "$app" 2>/dev/null || break
    sleep 0.05
  done
  ! kill -0 "$app" 2>/dev/null || fail "the desktop program still runs after 退出 Quorvane"
  wait "$app" || true
  wait_line "$out/watcher.log" "^GONE $bus$"
  flock -n "$XDG_RUNTIME_DIR/quorvane-desktop.lock" true || fail "the single-instance lock is still held"
  wait_line "$out/turn.rc" '^[0-9]+$'
  [[ $(cat "$out/turn.rc") == 0 ]] ||
    fail "the turn's stream was cut off before its end (curl status $(cat "$out/turn.rc")): $(cat "$out/turn.sse")"
  last=$(grep '^data: ' "$out/turn.sse" | tail -n1)
  [[ $last == 'data: {"type":"error","text":"context canceled"}' ]] ||
    fail "the turn was not ended as a cancelled one before the exit: $(cat "$out/turn.sse")"
  python3 -c 'import json,sys; s=[x for x in json.load(open(sys.argv[1])) if x["id"]==sys.argv[2]][0]; sys.exit([(m["role"],m["content"]) for m in s["messages"]]!=[("user","hello"),("assistant","[Bridge 已退出，任务随之结束]")])' \
    "$out/desktop-home/.quorvane/sessions.json" "$sid" || fail "the turn's record: $(cat "$out/desktop-home/.quorvane/sessions.json")"
  for ((i = 0; i < 200; i++)); do
    [[ $(left) == 0 ]] && break
    sleep 0.05
  done
  [[ $(left) == 0 ]] || fail "the turn's agent or tool outlived the desktop program"
fi
! grep -lE "(Address|Thread|UndefinedBehavior)Sanitizer" "$out"/*.log || fail "sanitizer report"
echo "tray integration: ok"
