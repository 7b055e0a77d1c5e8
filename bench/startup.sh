#!/usr/bin/env bash
# Start-up time (process start to the first answered request) and idle resident memory of the
# headless bridge, beside the same binary's `-h` run (the exec floor: loading, linking and the
# flag parser, nothing else). Usage: bench/startup.sh path/to/quorvane-bridge [runs]
# The timing is done by bench/startup_poller (built with the benchmarks beside this build's
# bridge, or named by STARTUP_POLLER): it starts the bridge and connects in a tight loop, so no
# process start of a client is counted.
set -euo pipefail
bin=${1:?path to quorvane-bridge}
runs=${2:-10}
poller=${STARTUP_POLLER:-$(dirname "$bin")/../../bench/startup_poller}
if [[ ! -x $poller ]]; then echo "startup poller not found at $poller (set STARTUP_POLLER)" >&2; exit 1; fi
port=$((20000 + RANDOM % 20000))
times=()
floors=()
rss=()
for i in $(seq 1 "$runs"); do
  home=$(mktemp -d)
  floors+=($(HOME=$home "$poller" floor "$bin" -h))
  read -r us pid < <(HOME=$home "$poller" answer "$port" "$bin" -headless -port "$port" -name bench)
  times+=("$us")
  sleep 1
  rss+=($(awk '/^VmRSS/ {print $2}' "/proc/$pid/status"))
  kill "$pid"
  # The bridge is no child of this shell: wait until it is gone (or a zombie), at most 5 s.
  for _ in $(seq 1 500); do
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || true)
    [[ -z $state || $state == Z ]] && break
    sleep 0.01
  done
  rm -rf "$home"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mt=$(median "${times[@]}")
mf=$(median "${floors[@]}")
echo "runs: $runs"
echo "start-up to first answered request: median $mt us (min $(printf '%s\n' "${times[@]}" | sort -n | head -1) us)"
echo "exec floor (-h): median $mf us (min $(printf '%s\n' "${floors[@]}" | sort -n | head -1) us)"
awk -v t="$mt" -v f="$mf" 'BEGIN { printf "start-up / exec floor: %.2fx\n", (f > 0 ? t / f : 0) }'
echo "idle resident memory: median $(median "${rss[@]}") KiB"
