#!/bin/bash
# The desktop program's self-update as its window goes through it, under Xvfb on a private
# session bus: a copy of the program updates itself from a loopback release host whose tag
# v9.0.0 serves a build that still reports the running version, then from one whose tag is the
# running version. The page starts the update as its button does; the process re-executes in
# place and its new window shows the outcome at once. Each state of the task card is logged by
# the window's test probe; a screenshot of each new window is kept as OUT_DIR/<case>/outcome.png.
# Usage: update_test.sh DESKTOP SNI_WATCHER OUT_DIR
set -u
desktop=$1 watcher=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
command -v Xvfb >/dev/null || { echo "SKIP: no Xvfb"; exit 77; }
command -v dbus-run-session >/dev/null || { echo "SKIP: no dbus-run-session"; exit 77; }
rm -rf "$out" && mkdir -p "$out"
. "$here/display.sh"
fail() { echo "FAIL: $*"; echo "--- log:"; tail -60 "$log" 2>/dev/null; exit 1; }
start_display "$out"
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export QUORVANE_TEST_DESKTOP_PROBE=update

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
arch=$(uname -m); case "$arch" in aarch64) arch=arm64 ;; *) arch=amd64 ;; esac

# The build the host serves: the program itself with bytes appended (it runs, and reports the
# running version). One copy serves every case; each case updates a copy of its own.
build="$out/build"
cp "$desktop" "$build" && head -c 65536 /dev/zero >>"$build" || { echo "FAIL: cannot make the build"; exit 1; }
# Starts a release host of tag $1; its base URL in $base.
release_host() {
  python3 "$here/release_host.py" "$build" "Quorvane-linux-$arch" "$1" >"$out/host-$1" &
  for _ in $(seq 1 100); do [ -s "$out/host-$1" ] && break; sleep 0.1; done
  base=$(cat "$out/host-$1")
  [ -n "$base" ] || { echo "FAIL: the release host named no address within 10 s"; exit 1; }
}

# Waits (up to $2 tenths of a second) until the log holds the text $1.
wait_log() {
  for _ in $(seq 1 "$2"); do
    grep -qF "$1" "$log" && return 0
    kill -0 "$app" 2>/dev/null || fail "$name: the program ended"
    sleep 0.1
  done
  return 1
}

# $1 = case name, $2 = the page's language, $3 = the outcome's task card as the probe logs it,
# with VERSION for the running version.
update_case() {
  name=$1
  local dir="$out/$name" home="$out/$name/home"
  mkdir -p "$home/.quorvane" "$dir/rt" && chmod 700 "$home/.quorvane" "$dir/rt"
  printf '{"githubWeb":"%s","githubApi":"%s/api","releaseRepo":"owner/bridge"}' "$base" "$base" \
    >"$home/.quorvane/sources.json"
  cp "$desktop" "$dir/Quorvane" || fail "$name: cannot copy the program"
  log="$dir/log"
  QUORVANE_TEST_DESKTOP_LANGUAGE=$2 HOME=$home XDG_RUNTIME_DIR="$dir/rt" XDG_CONFIG_HOME="$home/.config" QUORVANE_RESTARTING='' \
    setsid dbus-run-session -- bash -c '"$1" & timeout 10 gdbus wait --session org.kde.StatusNotifierWatcher ||
      echo "no status-notifier watcher on the bus within 10 s"; shift; exec "$@"' _ "$watcher" \
    "$dir/Quorvane" -port "$(free_port)" </dev/null >"$log" 2>&1 &
  app=$!
  sessions+=($app)
  # The first window starts the update; the restarted process opens the second.
  wait_log '[desktop] probe: update' 600 || fail "$name: the page did not start the update"
  wait_log '[desktop] probe: restarted' 1200 || fail "$name: no window of a restarted process"
  local want
  version=$(sed -n 's/.*\[bridge\] starting v\([^ ]*\) .*/\1/p' "$log" | head -1)
  want=${3//VERSION/$version}
  wait_log "[desktop] probe task: $want" 600 || fail "$name: the new window did not show \"$want\""
  # The new window's task card shows the outcome first, not "[2/3] ... waiting" for tries that
  # cannot change it. (The restarted process's window is the second page that loads.)
  local first
  first=$(awk '/\[desktop\] page title:/ { loads++ } loads == 2 && sub(/.*\[desktop\] probe task: /, "") { print; exit }' "$log")
  [ "$first" = "$want" ] || fail "$name: the new window's task card showed \"$first\" first"
  grep -q "\[desktop\] probe task: .*[[]2/3[]]" "$log" || fail "$name: the first window never showed step 2"
  local win
  win=$(xdotool search --onlyvisible --name '^Quorvane$' | head -1)
  [ -n "$win" ] || fail "$name: no visible window named Quorvane"
  sleep 0.5  # the card's own transition, for the picture only
  xwd -id "$win" -silent >"$dir/outcome.xwd" && python3 "$here/xwd_png.py" "$dir/outcome.xwd" "$dir/outcome.png" ||
    fail "$name: screenshot"
  pkill -TERM -s "$app" 2>/dev/null
  wait "$app" 2>/dev/null
  rm -f "$dir/Quorvane" "$dir/Quorvane.old" "$dir/outcome.xwd"  # the log and the picture stay
}

release_host v9.0.0
update_case zh zh-CN 'Bridge 更新失败|新进程未报告目标版本 9.0.0（当前 vVERSION）|err'
update_case en en-US 'Bridge update failed|The bridge does not report the target version 9.0.0 (now vVERSION)|err'
release_host "v$version"
update_case done zh-CN 'Bridge 更新完成|[3/3] 新进程已上线 (vVERSION)|ok'
rm -f "$build"
echo "PASS"
