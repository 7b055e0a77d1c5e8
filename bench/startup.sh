#!/usr/bin/env bash
# Start-up time (process start to the first answered request) and idle resident memory of the
# headless bridge. Usage: bench/startup.sh path/to/quorvane-bridge [runs]
set -euo pipefail
bin=${1:?path to quorvane-bridge}
runs=${2:-10}
port=$((20000 + RANDOM % 20000))
times=()
rss=()
for i in $(seq 1 "$runs"); do
  home=$(mktemp -d)
  start=$(date +%s%N)
  HOME=$home "$bin" -headless -port "$port" -name bench </dev/null >/dev/null 2>&1 &
  pid=$!
  until curl -s -o /dev/null -X OPTIONS "http://127.0.0.1:$port/health"; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "bridge exited early" >&2; exit 1; fi
    sleep 0.002
  done
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000 )))
  sleep 1
  rss+=($(awk '/^VmRSS/ {print $2}' "/proc/$pid/status"))
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$home"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "runs: $runs"
echo "start-up to first answered request: median $(median "${times[@]}") us (min $(printf '%s\n' "${times[@]}" | sort -n | head -1) us)"
echo "idle resident memory: median $(median "${rss[@]}") KiB"
