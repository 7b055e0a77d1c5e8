#!/usr/bin/env bash
# Installs the agent programs that the agent tests drive as real peers into <prefix>, from the
# committed package.json and package-lock.json: Claude Code, Codex, OpenCode and the Agent
# Client Protocol library that acp_agent.mjs is built on. A prefix already installed from the
# same lock file, whose programs all answer --version, is kept.
#
# The claude package fetches its native program as an optional dependency from the registry
# and links it into place in its post-install step; no other download happens. When npm skips
# that step (install scripts not allowed), it is run here. Codex ships its program in an
# optional, platform-tagged version of its own package. OpenCode's program is its linux-x64
# platform package, a plain optional dependency with no bin entry, so it is linked into
# node_modules/.bin here.
set -euo pipefail
src="$(cd "$(dirname "$0")" && pwd)"
prefix="$1"
mkdir -p "$prefix"

check() {
  node_modules/.bin/claude --version &&
    node_modules/.bin/codex --version &&
    node_modules/.bin/opencode --version &&
    node --input-type=module -e "const m = await import('@agentclientprotocol/sdk');
      if (typeof m.agent !== 'function' || typeof m.ndJsonStream !== 'function') process.exit(1);"
}

cd "$prefix"
if cmp -s "$src/package-lock.json" node_modules/.qv-lock 2>/dev/null && check >/dev/null 2>&1; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" .
npm ci --no-audit --no-fund
if ! node_modules/.bin/claude --version >/dev/null 2>&1; then
  (cd node_modules/@anthropic-ai/claude-code && node install.cjs)
fi
if [ -x node_modules/opencode-linux-x64/bin/opencode ]; then
  ln -sfn ../opencode-linux-x64/bin/opencode node_modules/.bin/opencode
fi
check
cp package-lock.json node_modules/.qv-lock
