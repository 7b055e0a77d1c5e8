#!/usr/bin/env bash
# Installs the agent programs that the agent tests drive as real peers into <prefix>, from the
# committed package.json and package-lock.json. A prefix already installed from the same lock
# file is kept.
set -euo pipefail
src="$(cd "$(dirname "$0")" && pwd)"
prefix="$1"
mkdir -p "$prefix"
if [ -x "$prefix/node_modules/.bin/claude" ] && cmp -s "$src/package-lock.json" "$prefix/node_modules/.qv-lock"; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$prefix/"
cd "$prefix"
npm ci --no-audit --no-fund
cp package-lock.json node_modules/.qv-lock
