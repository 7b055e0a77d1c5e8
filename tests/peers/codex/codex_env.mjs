// Offline environment for the real Codex program: a throwaway HOME whose
// CODEX_HOME/config.toml points a custom model provider at the loopback fake
// model, with update checks, analytics and feedback off.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import readline from 'node:readline';

export const API_KEY_ENV = 'FAKE_MODEL_API_KEY';

export function configToml(modelUrl, { model = 'gpt-6-sol', retries = 2 } = {}) {
  return `model = "${model}"
model_provider = "fake"
approval_policy = "never"
sandbox_mode = "read-only"
check_for_update_on_startup = false

[model_providers.fake]
name = "Fake"
base_url = "${modelUrl}"
env_key = "${API_KEY_ENV}"
wire_api = "responses"
request_max_retries = ${retries}
stream_max_retries = ${retries}
stream_idle_timeout_ms = 300000

[analytics]
enabled = false

[feedback]
enabled = false
`;
}

// Makes HOME, CODEX_HOME and a work folder under one temporary root.
export function makeCodexHome(modelUrl, opts = {}) {
  const root = fs.mkdtempSync(path.join(opts.parent ?? os.tmpdir(), 'codex-home-'));
  const home = path.join(root, 'home');
  const codexHome = path.join(home, '.codex');
  const work = path.join(root, 'work');
  fs.mkdirSync(codexHome, { recursive: true });
  fs.mkdirSync(work, { recursive: true });
  fs.writeFileSync(path.join(codexHome, 'config.toml'), configToml(modelUrl, opts));
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    CODEX_HOME: codexHome,
    [API_KEY_ENV]: 'dummy-key',
    LANG: 'C.UTF-8',
    NO_COLOR: '1',
  };
  return { root, home, codexHome, work, env };
}

// Finds the installed program: CODEX_BIN, else the agent peers' pinned install
// ($QV_AGENT_PEERS_DIR, as CTest sets it), else a scratch install in build/.
export function findRealCodex(repoRoot) {
  const cands = [
    process.env.CODEX_BIN,
    process.env.QV_AGENT_PEERS_DIR && path.join(process.env.QV_AGENT_PEERS_DIR, 'node_modules/.bin/codex'),
    path.join(repoRoot, 'build/h3/codex/node_modules/.bin/codex'),
    path.join(repoRoot, 'tests/peers/agents/node_modules/.bin/codex'),
  ].filter(Boolean);
  return cands.find((p) => fs.existsSync(p)) ?? null;
}

// A JSON-lines peer on stdio that records both directions.
export class LinePeer {
  constructor(cmd, args, { env, cwd } = {}) {
    this.transcript = [];
    this.waiters = [];
    this.messages = [];
    this.nextId = 0;
    this.stderr = '';
    this.child = spawn(cmd, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      if (!line.trim()) return;
      let msg;
      try { msg = JSON.parse(line); } catch { this.transcript.push({ dir: 'recv-raw', line }); return; }
      this.transcript.push({ dir: 'recv', msg });
      this.messages.push(msg);
      for (const w of [...this.waiters]) {
        if (w.pred(msg)) { this.waiters.splice(this.waiters.indexOf(w), 1); clearTimeout(w.timer); w.resolve(msg); }
      }
    });
  }

  send(msg) {
    this.transcript.push({ dir: 'send', msg });
    this.child.stdin.write(JSON.stringify(msg) + '\n');
  }

  request(method, params) {
    const id = ++this.nextId;
    const msg = { id, jsonrpc: '2.0', method };
    if (params !== undefined) msg.params = params;
    this.send(msg);
    return this.waitFor((m) => m.id === id && m.method === undefined, 30000, `reply to ${method}`);
  }

  notify(method, params) {
    const msg = { jsonrpc: '2.0', method };
    if (params !== undefined) msg.params = params;
    this.send(msg);
  }

  // Resolves with the first message (already seen since `from`, or future) matching pred.
  waitFor(pred, ms = 30000, what = 'message', from = 0) {
    const seen = this.messages.slice(from).find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`timeout waiting for ${what}; stderr: ${this.stderr.slice(-400)}`));
      }, ms);
      this.waiters.push(w);
    });
  }

  mark() { return this.messages.length; }

  async close() {
    this.child.stdin.end();
    const t = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    const r = await this.exited;
    clearTimeout(t);
    return r;
  }

  writeTranscript(file, scrub = (s) => s) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, this.transcript.map((e) => scrub(JSON.stringify(e))).join('\n') + '\n');
  }
}
