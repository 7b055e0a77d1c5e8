#!/usr/bin/env bash
# Stand-in for the relay install script in the SSH deploy tests, served by the test's release
# host and run on the test's sshd as `... RELAY_SECRET=... bash install-relay-ubuntu.sh <port>`.
# Instead of installing a systemd unit it starts the Go test relay ($QV_TEST_RELAY_BINARY, set
# by the test's sshd) on 127.0.0.1:<port> with $RELAY_SECRET, detached from the SSH session,
# and leaves in $HOME/relay-deploy: `ran` (it ran), `parent-cmdline` (its parent shell's
# command line, NULs as blanks), `env` (GH_PROXY and FORCE_UPDATE), `relay.pid` (the test ends
# the relay with it) and `relay.log`.
set -euo pipefail
port="${1:?usage: install-relay-ubuntu.sh <port>}"
out="$HOME/relay-deploy"
mkdir -p "$out"
touch "$out/ran"
tr '\0' ' ' < "/proc/$PPID/cmdline" > "$out/parent-cmdline"
printf 'GH_PROXY=%s\nFORCE_UPDATE=%s\n' "${GH_PROXY-}" "${FORCE_UPDATE-}" > "$out/env"
setsid "$QV_TEST_RELAY_BINARY" -listen "127.0.0.1:$port" -secret "${RELAY_SECRET-}" \
  < /dev/null > "$out/relay.log" 2>&1 &
echo $! > "$out/relay.pid"
for _ in $(seq 1 200); do
  if (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then
    echo "quorvane-relay listening on 127.0.0.1:$port"
    exit 0
  fi
  sleep 0.05
done
echo "quorvane-relay did not start: $(cat "$out/relay.log")" >&2
exit 1
