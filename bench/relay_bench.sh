#!/usr/bin/env bash
# The multiplexer and the relay tunnel, each beside a reference run on the same machine:
#   1. one stream's throughput and request/response rounds over 64 streams, with the Go driver
#      (hashicorp/yamux) opening the streams: once against hashicorp/yamux, once against ours;
#   2. requests per second to the real bridge through the Go relay and the tunnel, beside the
#      same requests sent to its LAN listener directly.
# Ratios are printed last. A benchmark never fails CI by itself; use a Release build.
#
#   bench/relay_bench.sh BUILD_DIR [seconds per run]
set -euo pipefail

build=${1:?usage: relay_bench.sh BUILD_DIR [seconds]}
secs=${2:-5}
yb=$build/bench/yamuxbench
peer=$build/bench/yamux_bench_peer
relay=$build/bench/quorvane-test-relay
bridge=$build/services/bridge/quorvane-bridge
bytes=$((1 << 30))
for f in "$yb" "$peer" "$relay" "$bridge"; do
  [ -x "$f" ] || { echo "missing $f (build with -DQV_BUILD_BENCH=ON)" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# start VAR NAME CMD...: runs CMD in the background, waits for "LISTEN addr" on its output and
# puts the address into VAR. It runs in this shell, not in a $(...) subshell, so that the
# program's pid reaches the list that the clean-up at exit ends.
start() {
  local var=$1 name=$2
  shift 2
  "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pids+=($!)
  for _ in $(seq 200); do
    if grep -q '^LISTEN ' "$tmp/$name.out"; then
      printf -v "$var" '%s' "$(sed -n 's/^LISTEN //p' "$tmp/$name.out" | head -1)"
      return
    fi
    sleep 0.05
  done
  echo "$name did not start: $(cat "$tmp/$name.err")" >&2
  exit 1
}

field() { sed -n "s/.*\"$1\":\([0-9.e+-]*\).*/\1/p" <<<"$2"; }

# best A B: the larger of two numbers.
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 > a + 0) ? b : a }'; }

# The runs alternate between the two sides, $rounds times, and each side keeps its best result,
# so that load from elsewhere on the machine weighs on both alike.
rounds=${ROUNDS:-3}
echo "== multiplexer: one stream of $((bytes >> 20)) MiB, then 64 streams for ${secs}s; best of $rounds"
start ref_addr go-server "$yb" server
start our_addr our-peer "$peer"
ref_bps="" ref_rps="" our_bps="" our_rps=""
for _ in $(seq "$rounds"); do
  ref=$("$yb" client -addr "$ref_addr" -bytes "$bytes" -streams 64 -seconds "$secs")
  echo "hashicorp/yamux at both ends: $ref"
  ours=$("$yb" client -addr "$our_addr" -bytes "$bytes" -streams 64 -seconds "$secs")
  echo "Go driver to our yamux:       $ours"
  ref_bps=$(best "$ref_bps" "$(field bytesPerSecond "$ref")")
  ref_rps=$(best "$ref_rps" "$(field requestsPerSecond "$ref")")
  our_bps=$(best "$our_bps" "$(field bytesPerSecond "$ours")")
  our_rps=$(best "$our_rps" "$(field requestsPerSecond "$ours")")
done

echo "== requests per second: through the relay tunnel and direct (64 clients, ${secs}s)"
home=$tmp/home
mkdir -p "$home/work"
start relay_addr relay "$relay" -secret bench-secret
HOME=$home XDG_RUNTIME_DIR=$home QUORVANE_RELAY_SECRET=bench-secret \
  "$bridge" -headless -host 127.0.0.1 -port 0 -allow-dir "$home/work" \
  -relay "http://$relay_addr" -node bench </dev/null >"$tmp/bridge.out" 2>"$tmp/bridge.err" &
pids+=($!)
bridge_port=""
for _ in $(seq 200); do
  bridge_port=$(sed -n 's|.*Listen    : http://127.0.0.1:\([0-9]*\).*|\1|p' "$tmp/bridge.out" | head -1)
  if [ -n "$bridge_port" ] && curl -fs "http://$relay_addr/_test/tunnel?node=bench" | grep -q '"connected":true'; then
    break
  fi
  sleep 0.05
done
[ -n "$bridge_port" ] || { echo "bridge did not start: $(cat "$tmp/bridge.err")" >&2; exit 1; }
direct_rps="" tunnel_rps=""
for _ in $(seq "$rounds"); do
  direct=$("$yb" http -method OPTIONS -url "http://127.0.0.1:$bridge_port/health" -c 64 -seconds "$secs")
  echo "direct to the LAN listener:   $direct"
  tunnel=$("$yb" http -method OPTIONS -url "http://$relay_addr/r/bench/health" -c 64 -seconds "$secs")
  echo "through the relay tunnel:     $tunnel"
  direct_rps=$(best "$direct_rps" "$(field requestsPerSecond "$direct")")
  tunnel_rps=$(best "$tunnel_rps" "$(field requestsPerSecond "$tunnel")")
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "== ratios"
echo "our yamux / hashicorp yamux, bytes per second (1 stream):       $(ratio "$our_bps" "$ref_bps")"
echo "our yamux / hashicorp yamux, requests per second (64 streams):  $(ratio "$our_rps" "$ref_rps")"
echo "tunnel / direct, requests per second (64 clients):              $(ratio "$tunnel_rps" "$direct_rps")"
