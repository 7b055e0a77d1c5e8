#!/usr/bin/env bash
# Installs the agent programs that the agent tests drive as real peers into <prefix>, from the
# committed package.json and package-lock.json. A prefix already installed from the same lock
# file is kept.
#
# The claude package fetches its native program as an optional dependency from the registry
# and links it into place in its post-install step; no other download happens. When npm skips
# that step (install scripts not allowed), it is run here.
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
if ! node_modules/.bin/claude --version >/dev/null 2>&1; then
  (cd node_modules/@anthropic-ai/claude-code && node install.cjs)
fi
node_modules/.bin/claude --version
cp package-lock.json node_modules/.qv-lock
