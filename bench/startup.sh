#!/usr/bin/env bash
# Start-up time (process start to the first answered request: the first start in a fresh home,
# which makes the bridge's keys, and a later one) and idle resident memory of the headless
# bridge, beside the same binary's `-h` run (the exec floor: loading, linking and the flag
# parser, nothing else), also as the median of each later start's ratio to a floor run made
# just before it; beside them, under Xvfb, the desktop program from exec to the first
# paint of its window (the line it logs once the page's first frame is drawn), and the ratio of
# that to the headless start and to bench/first_paint_floor (a bare web view window on a
# one-line page, timed the same way; FIRST_PAINT_FLOOR names another build's).
# Usage: bench/startup.sh path/to/quorvane-bridge [runs] [path/to/quorvane-desktop]
# (the desktop program defaults to the one beside the bridge; skipped without it or Xvfb)
# The headless timing is done by bench/startup_poller (built with the benchmarks beside this
# build's bridge, or named by STARTUP_POLLER): it starts the bridge and connects in a tight loop,
# so no process start of a client is counted.
set -euo pipefail
bin=${1:?path to quorvane-bridge}
runs=${2:-10}
desktop=${3:-$(dirname "$bin")/quorvane-desktop}
poller=${STARTUP_POLLER:-$(dirname "$bin")/../../bench/startup_poller}
if [[ ! -x $poller ]]; then echo "startup poller not found at $poller (set STARTUP_POLLER)" >&2; exit 1; fi
port=$((20000 + RANDOM % 20000))
times=()
floors=()
rss=()
# Stops a bridge started by the poller (no child of this shell): waits until it is gone (or a
# zombie), at most 5 s.
stop_bridge() {
  kill "$1"
  for _ in $(seq 1 500); do
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true)
    [[ -z $state || $state == Z ]] && break
    sleep 0.01
  done
}
later=()
paired=()
for i in $(seq 1 "$runs"); do
  home=$(mktemp -d)
  floors+=($(HOME=$home "$poller" floor "$bin" -h))
  # The first start in a home makes the bridge's keys (written and synced to disk).
  read -r us pid < <(HOME=$home "$poller" answer "$port" "$bin" -headless -port "$port" -name bench)
  times+=("$us")
  sleep 1
  rss+=($(awk '/^VmRSS/ {print $2}' "/proc/$pid/status"))
  stop_bridge "$pid"
  # Every later start finds them. A floor run just before it gives the pair's own ratio, which a
  # busy machine's swings move far less than the ratio of the two medians.
  f=$(HOME=$home "$poller" floor "$bin" -h)
  read -r us pid < <(HOME=$home "$poller" answer "$port" "$bin" -headless -port "$port" -name bench)
  later+=("$us")
  paired+=($(awk -v t="$us" -v f="$f" 'BEGIN { printf "%.3f", (f > 0 ? t / f : 0) }'))
  stop_bridge "$pid"
  rm -rf "$home"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mt=$(median "${times[@]}")
mf=$(median "${floors[@]}")
echo "runs: $runs"
echo "start-up to first answered request: median $mt us (min $(printf '%s\n' "${times[@]}" | sort -n | head -1) us)"
echo "exec floor (-h): median $mf us (min $(printf '%s\n' "${floors[@]}" | sort -n | head -1) us)"
awk -v t="$mt" -v f="$mf" 'BEGIN { printf "start-up / exec floor: %.2fx\n", (f > 0 ? t / f : 0) }'
ml=$(median "${later[@]}")
echo "later start (keys already made) to first answered request: median $ml us (min $(printf '%s\n' "${later[@]}" | sort -n | head -1) us)"
awk -v t="$ml" -v f="$mf" 'BEGIN { printf "later start / exec floor: %.2fx\n", (f > 0 ? t / f : 0) }'
echo "later start / the floor run just before it: median $(median "${paired[@]}")x (min $(printf '%s\n' "${paired[@]}" | sort -n | head -1)x)"
echo "idle resident memory: median $(median "${rss[@]}") KiB"

headless_median=$(median "${times[@]}")

if [ ! -x "$desktop" ] || ! command -v Xvfb >/dev/null || ! command -v dbus-run-session >/dev/null; then
  echo "desktop first paint: skipped (no desktop program, Xvfb or dbus-run-session)"
  exit 0
fi
display=":$((500 + RANDOM % 400))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
# The server is ready once its socket is there (at most 20 s on a busy machine).
for _ in $(seq 1 2000); do
  [[ -S /tmp/.X11-unix/X${display#:} ]] && break
  sleep 0.01
done
[[ -S /tmp/.X11-unix/X${display#:} ]] || { echo "Xvfb on $display did not start" >&2; exit 1; }
# Prints the microseconds from exec to the "[desktop] first paint" line of `$@`, run in a fresh
# home with a session bus of its own.
first_paint() {
  local home log start end pid
  home=$(mktemp -d)
  mkdir -m 700 "$home/rt"
  log="$home/log"
  : >"$log"
  start=$(date +%s%N)
  DISPLAY=$display HOME=$home XDG_RUNTIME_DIR=$home/rt WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 \
    setsid dbus-run-session -- "$@" </dev/null >"$log" 2>&1 &
  pid=$!
  until grep -q "\[desktop\] first paint" "$log"; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "$1 exited early:" >&2; grep -v '^/' "$log" | tail -5 >&2; rm -rf "$home"; exit 1; fi
    sleep 0.002
  done
  end=$(date +%s%N)
  kill -- "-$pid"; wait "$pid" 2>/dev/null || true  # the program with its session bus
  rm -rf "$home"
  echo $(( (end - start) / 1000 ))
}
floor_prog=${FIRST_PAINT_FLOOR:-$(dirname "$poller")/first_paint_floor}
paint=()
floor=()
# The two programs take turns, so that neither always gets the warmer start.
for i in $(seq 1 "$runs"); do
  t=$(first_paint "$desktop" -port "$port" -name bench) || exit 1
  paint+=("$t")
  if [[ -x $floor_prog ]]; then
    t=$(first_paint "$floor_prog") || exit 1
    floor+=("$t")
  fi
done
paint_median=$(median "${paint[@]}")
echo "desktop exec to first paint (Xvfb): median $paint_median us (min $(printf '%s\n' "${paint[@]}" | sort -n | head -1) us)"
awk -v d="$paint_median" -v h="$headless_median" 'BEGIN {printf "desktop first paint / headless first answer: %.1fx\n", d / h}'
if [[ ${#floor[@]} -gt 0 ]]; then
  floor_median=$(median "${floor[@]}")
  echo "bare web view window exec to first paint (Xvfb): median $floor_median us (min $(printf '%s\n' "${floor[@]}" | sort -n | head -1) us)"
  awk -v d="$paint_median" -v f="$floor_median" 'BEGIN {printf "desktop first paint / bare web view window: %.2fx (goal <= 1.5x)\n", d / f}'
else
  echo "bare web view window first paint: skipped (no $floor_prog)"
fi
