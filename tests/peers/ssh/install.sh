#!/usr/bin/env bash
# Installs the SSH server library that the relay-host tests use (ssh2, pinned by the committed
# package-lock.json) into <prefix> with `npm ci`, together with server.mjs. The optional native
# speed-ups are left out: nothing is compiled. A prefix already installed from the same lock file
# is kept.
set -euo pipefail
src="$(cd "$(dirname "$0")" && pwd)"
prefix="$1"
mkdir -p "$prefix"
cp "$src/server.mjs" "$prefix/"
if [ -f "$prefix/node_modules/ssh2/package.json" ] && cmp -s "$src/package-lock.json" "$prefix/node_modules/.qv-lock"; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$prefix/"
cd "$prefix"
npm ci --no-audit --no-fund --omit=optional --ignore-scripts
node -e "require('ssh2')"
cp package-lock.json node_modules/.qv-lock
