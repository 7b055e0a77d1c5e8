#!/usr/bin/env bash
# Installs the browser driver that the console tests use (playwright-core, pinned by the
# committed package-lock.json) into <prefix> with `npm ci`. The browser is Debian's Chromium
# (/usr/bin/chromium-headless-shell for the tests, /usr/bin/chromium for the benchmarks); nothing
# downloads one. A prefix already installed from the same lock file
# is kept.
set -euo pipefail
src="$(cd "$(dirname "$0")" && pwd)"
prefix="$1"
mkdir -p "$prefix"
if [ -f "$prefix/node_modules/playwright-core/package.json" ] && cmp -s "$src/package-lock.json" "$prefix/node_modules/.qv-lock"; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$prefix/"
cd "$prefix"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
node -e "require('playwright-core')"
cp package-lock.json node_modules/.qv-lock
