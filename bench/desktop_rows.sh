#!/usr/bin/env bash
# The desktop program's fresh start under Xvfb, as bench/console_load.mjs times it in Chromium:
# from the program's start to the agents view's rows drawn in its window, in a fresh home whose
# download hosts are closed, with the stand-in agents on PATH. bench/window_rows_poller starts
# the program and reads the window's pixels where the first agent row's name is drawn; beside
# it, when the window was mapped and when the program logged its first paint (the page's first
# frame). Prints each run and the medians with their spread.
# Usage: bench/desktop_rows.sh path/to/quorvane-desktop [runs]
# (the poller is the one built with the benchmarks beside this build, or ROWS_POLLER)
set -euo pipefail
desktop=${1:?path to quorvane-desktop}
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
poller=${ROWS_POLLER:-$(dirname "$desktop")/../../bench/window_rows_poller}
[[ -x $poller ]] || { echo "window rows poller not found at $poller (set ROWS_POLLER)" >&2; exit 1; }
command -v Xvfb >/dev/null && command -v dbus-run-session >/dev/null ||
  { echo "desktop rows: skipped (no Xvfb or dbus-run-session)"; exit 0; }

# The stand-in agents and, where the test build installed them, the real agent programs.
peers=${QV_AGENT_PEERS_DIR:-$here/../build/test/tests/peers/agents}
path_dirs=$here/../tests/peers/agents/bin
[[ -d $peers/node_modules/.bin ]] && path_dirs=$path_dirs:$peers/node_modules/.bin

out=$(mktemp -d)
cleanup() {
  [[ -n ${sid:-} ]] && pkill -KILL -s "$sid" 2>/dev/null
  [[ -n ${xvfb:-} ]] && kill "$xvfb" 2>/dev/null
  rm -rf "$out"
}
trap cleanup EXIT
exec 3>"$out/display"
Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 1 300); do grep -qE '^[0-9]+$' "$out/display" 2>/dev/null && break; sleep 0.1; done
grep -qE '^[0-9]+$' "$out/display" || { echo "Xvfb gave no display within 30 s" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$out/display")"

closed=http://127.0.0.1:1
sources=$(printf '{"npmRegistry":"%s","npmRegistryMirror":"%s","nodeDist":"%s","nodeMirror":"%s","gitMirror":"%s","gitReleases":"%s","githubWeb":"%s","githubApi":"%s"}' \
  $closed $closed $closed $closed $closed $closed $closed $closed)
# The first agent row's name in the 1080 x 720 window, English page (the C locale), light theme.
rect=(270 280 200 26)
mapped=() paint=() rows=()
for i in $(seq 1 "$runs"); do
  home=$out/home-$i
  mkdir -p -m 700 "$home/.quorvane" "$home/rt"
  printf '%s' "$sources" >"$home/.quorvane/sources.json"
  log=$home/log
  port=$((20000 + RANDOM % 20000))
  read -r m r sid t0 < <(HOME=$home XDG_RUNTIME_DIR=$home/rt PATH=$path_dirs:/usr/bin:/bin \
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 \
    "$poller" "${rect[@]}" -- dbus-run-session -- "$desktop" -port "$port" -name bench </dev/null 2>"$log") || true
  if [[ ${r:-0} == 0 ]]; then
    echo "run $i: no rows drawn; the program's log ends:" >&2
    tail -5 "$log" >&2
    exit 1
  fi
  # The first paint's log line (local time of day) against the exec's.
  fp=$(awk -v t0="$t0" '/\[desktop\] first paint/ { split($2, b, ":"); printf "%d", (b[1] * 3600 + b[2] * 60 + b[3]) * 1000000 - t0; exit }' \
    "$home/.quorvane/bridge.log" 2>/dev/null || echo 0)
  pkill -TERM -s "$sid" 2>/dev/null || true
  for _ in $(seq 1 500); do pgrep -s "$sid" >/dev/null || break; sleep 0.01; done
  pkill -KILL -s "$sid" 2>/dev/null || true
  sid=
  mapped+=("$m") rows+=("$r") paint+=("${fp:-0}")
  printf 'run %d: window mapped %d ms, first paint logged %d ms, agents rows drawn %d ms\n' \
    "$i" $((m / 1000)) $((${fp:-0} / 1000)) $((r / 1000))
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
spread() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "%d-%d ms", a[1] / 1000, a[NR] / 1000}'; }
echo "desktop fresh start ($runs runs, medians, spread): start to agents rows drawn $(( $(median "${rows[@]}") / 1000 )) ms ($(spread "${rows[@]}"); goal <= 1000 ms); window mapped $(( $(median "${mapped[@]}") / 1000 )) ms ($(spread "${mapped[@]}")); first paint $(( $(median "${paint[@]}") / 1000 )) ms ($(spread "${paint[@]}"))"
