#!/usr/bin/env bash
# Installs the official OpenAI client (pinned by the committed package-lock.json) that the local
# API tests drive into <prefix> with `npm ci`. The package declares Node 22; the parts the tests
# use (models.list, chat.completions.create whole and streamed, its error classes) run on Node
# 20, and npm only warns. A prefix already installed from the same lock file is kept.
set -euo pipefail
src="$(cd "$(dirname "$0")" && pwd)"
prefix="$1"
mkdir -p "$prefix"
if [ -f "$prefix/node_modules/openai/package.json" ] && cmp -s "$src/package-lock.json" "$prefix/node_modules/.qv-lock"; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$prefix/"
cd "$prefix"
npm ci --no-audit --no-fund --engine-strict=false
node --input-type=module -e "const { default: OpenAI } = await import('openai'); if (typeof OpenAI !== 'function') process.exit(1);"
cp package-lock.json node_modules/.qv-lock
