#!/usr/bin/env bash
# Installs the local npm registry that the agent install tests run (Verdaccio, pinned by the
# committed package-lock.json) into <prefix> with `npm ci`. The tests start it on loopback with a
# configuration of their own (no uplinks), so nothing is fetched while they run. A prefix already
# installed from the same lock file is kept.
set -euo pipefail
src="$(cd "$(dirname "$0")" && pwd)"
prefix="$1"
mkdir -p "$prefix"
if [ -x "$prefix/node_modules/.bin/verdaccio" ] && cmp -s "$src/package-lock.json" "$prefix/node_modules/.qv-lock"; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$prefix/"
cd "$prefix"
npm ci --no-audit --no-fund
node_modules/.bin/verdaccio --version
cp package-lock.json node_modules/.qv-lock
