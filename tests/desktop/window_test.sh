#!/bin/bash
# The desktop program under Xvfb on a private session bus with a status-notifier watcher:
# the window "Quorvane" shows the console (title and first paint logged, a screenshot with more
# than the background colour), also when its port is taken; the page's requests pass the console
# gate (the console token put in, a wrong one replaced, the page's origin accepted), paths outside
# the console's are 404, and an event stream reaches the page in pieces; closing the window hides
# it and the process keeps running; the page's quit ends the process and frees the lock. The
# window carries the page's mark (FAVICON) as its icon, _NET_WM_ICON: the favicon's own pixels
# at its size, and only that mark scaled down besides.
# Usage: window_test.sh DESKTOP SNI_WATCHER WM_CLOSE OUT_DIR FAVICON
set -u
desktop=$1 watcher=$2 wmclose=$3 out=$4 favicon=$5
here=$(cd "$(dirname "$0")" && pwd)
command -v Xvfb >/dev/null || { echo "SKIP: no Xvfb"; exit 77; }
command -v dbus-run-session >/dev/null || { echo "SKIP: no dbus-run-session"; exit 77; }
[ -s "$favicon" ] || { echo "FAIL: no favicon at $favicon"; exit 1; }
rm -rf "$out" && mkdir -p "$out"
. "$here/display.sh"
fail() { echo "FAIL: $*"; echo "--- log:"; cat "$log" 2>/dev/null | tail -40; exit 1; }
start_display "$out"
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

# How long the screenshot may take to show the console after the logged first paint.
paint_deadline=20

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts the program in its own home; waits for the first paint unless $nowait is set.
# $1 = case name, rest = flags.
start() {
  local name=$1; shift
  local home="$out/$name/home"
  mkdir -p "$home" "$out/$name/rt" && chmod 700 "$out/$name/rt"
  log="$out/$name/log"
  HOME=$home XDG_RUNTIME_DIR="$out/$name/rt" XDG_CONFIG_HOME="$home/.config" \
    setsid dbus-run-session -- bash -c '"$1" & timeout 10 gdbus wait --session org.kde.StatusNotifierWatcher ||
      echo "no status-notifier watcher on the bus within 10 s"; shift; exec "$@"' _ "$watcher" "$desktop" "$@" \
    </dev/null >"$log" 2>&1 &
  app=$!
  sessions+=($app)
  [ -n "${nowait:-}" ] && return 0
  for _ in $(seq 1 300); do
    grep -q "\[desktop\] first paint" "$log" && return 0
    kill -0 "$app" 2>/dev/null || fail "$name: the program ended"
    sleep 0.1
  done
  fail "$name: no first paint"
}

check_window() {
  local name=$1
  grep -q "\[desktop\] page title: Quorvane" "$log" || fail "$name: page title not logged"
  win=$(xdotool search --onlyvisible --name '^Quorvane$' | head -1)
  [ -n "$win" ] || fail "$name: no visible window named Quorvane"
  read -r w h < <(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
  [ "$w" = 1080 ] && [ "$h" = 720 ] || fail "$name: window is ${w}x${h}"
  xprop -notype -id "$win" 32c _NET_WM_ICON >"$out/$name.icon" 2>&1 || fail "$name: xprop: $(cat "$out/$name.icon")"
  icons=$(python3 "$here/../tray/mark_check.py" netwm "$out/$name.icon" "$favicon") || fail "$name: window icon: $icons"
  # The first paint is logged when the page has painted, which the X server may see later on a
  # busy machine: the window is taken again until the console's pixels are there.
  local deadline=$((SECONDS + paint_deadline))
  while :; do
    xwd -id "$win" -silent >"$out/$name.xwd" || fail "$name: xwd"
    read -r colours other < <(python3 "$here/xwd_colours.py" "$out/$name.xwd" 0 0 1080 720 141517)
    [ "${colours:-0}" -gt 2 ] && [ "${other:-0}" -gt 100 ] && break
    [ "$SECONDS" -lt "$deadline" ] ||
      fail "$name: the console's pixels did not reach the window within ${paint_deadline} s; the screenshot holds only the background ($colours colours, $other other pixels)"
    sleep 0.2
  done
}

stop() { pkill -TERM -s "$app" 2>/dev/null; wait "$app" 2>/dev/null; }

# 1. The window shows the console and its requests reach the server; closing the window hides
#    it and the program keeps running.
export QUORVANE_TEST_DESKTOP_PROBE=1 QUORVANE_TEST_TIMING=hubHeartbeat=200
start plain -port "$(free_port)"
check_window plain
for _ in $(seq 1 150); do grep -q "\[desktop\] probe" "$log" && break; sleep 0.1; done
probe=$(sed -n 's/.*\[desktop\] probe: //p' "$log")
[ "$probe" = '{"get":200,"put":200,"missing":404,"slash":404,"events":200,"pieces":3}' ] ||
  fail "plain: page requests saw ${probe:-nothing}"
# The window's own answers for the page's files are the server's (type, cache policy, bytes).
for _ in $(seq 1 300); do grep -q "\[desktop\] probe files" "$log" && break; sleep 0.1; done
files=$(sed -n 's/.*\[desktop\] probe files: //p' "$log")
[ "$files" = '{"checked":7,"differ":[]}' ] ||
  fail "plain: the window and the server answer the page's files differently: ${files:-nothing}"
unset QUORVANE_TEST_DESKTOP_PROBE
"$wmclose" "$win" || fail "plain: wm_close"
for _ in $(seq 1 50); do
  [ -z "$(xdotool search --onlyvisible --name '^Quorvane$')" ] && break
  sleep 0.1
done
[ -z "$(xdotool search --onlyvisible --name '^Quorvane$')" ] || fail "plain: window still visible after close"
kill -0 "$app" 2>/dev/null || fail "plain: the program ended on close"
stop

# 2. With its port taken the window still shows the console, served in process.
# The holder takes a port of the system's choosing and prints it once it listens, so that no
# other test can take the port between its choice and its use.
held="$out/held-port"
python3 -c 'import socket,time; s=socket.socket(); s.bind(("0.0.0.0", 0)); s.listen(); print(s.getsockname()[1], flush=True); time.sleep(120)' > "$held" &
for _ in $(seq 1 100); do [ -s "$held" ] && break; sleep 0.1; done
port=$(cat "$held")
[ -n "$port" ] || fail "port_taken: the port holder named no port within 10 s"
ss -Hltn "sport = :$port" | grep -q . || fail "port_taken: nothing listens on port $port"
start port_taken -port "$port"
check_window port_taken
stop
# 3. The page's quit ends the process with status 0 and frees the single-instance lock.
export QUORVANE_TEST_DESKTOP_PROBE=quit
nowait=1 start quit -port "$(free_port)"
for _ in $(seq 1 300); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "quit: the program still runs"
grep -q "\[desktop\] page title: Quorvane" "$log" || fail "quit: the page never loaded"
wait "$app"; status=$?
pkill -TERM -s "$app" 2>/dev/null
[ "$status" = 0 ] || fail "quit: exit status $status"
unset QUORVANE_TEST_DESKTOP_PROBE
lock=$(find "$out/quit/rt" -name '*.lock' | head -1)
[ -n "$lock" ] || fail "quit: no lock file in the runtime folder"
flock -n "$lock" true || fail "quit: the lock is still held"

# 4. With no tray host (no status-notifier watcher on the bus, or one that has no host), neither
#    the close request nor the page's hide-to-tray button hides the window, which no tray item
#    could then bring back: the window asks to be minimised and the program keeps running.
#    wm_close stands in for the window manager and reports what the window asked for.
#    $1 = close or button, $2 = the watcher to run ("true" for none).
no_tray() {
  local how=$1 name="no_tray_$1_$(basename "$2")" did
  watcher=$2 start "$name" -port "$(free_port)"
  win=$(xdotool search --onlyvisible --name '^Quorvane$' | head -1)
  [ -n "$win" ] || fail "$name: no visible window"
  if [ "$how" = close ]; then did=$("$wmclose" "$win" 20); else did=$("$wmclose" "$win" 20 watch); fi
  [ "$did" = iconify ] || fail "$name: the window did '$did', not iconify"
  kill -0 "$app" 2>/dev/null || fail "$name: the program ended"
  [ -n "$(xdotool search --onlyvisible --name '^Quorvane$')" ] || fail "$name: the window was hidden"
  stop
}
export QV_SNI_NO_HOST=1
no_tray close true
no_tray close "$watcher"
export QUORVANE_TEST_DESKTOP_PROBE=hide
no_tray button true
unset QUORVANE_TEST_DESKTOP_PROBE QV_SNI_NO_HOST
echo "PASS"
