// The local API of the real program with the real Claude Code program behind it, offline
// against the loopback model: a streamed completion on model "claude" runs read-only unless the
// caller asks for full access, and the same session key resumes the agent's session.
//
// Needs QV_BRIDGE_BINARY, QV_AGENT_PEERS_DIR (the npm prefix of tests/peers/agents) and
// QV_OPENAI_PEERS_DIR (the npm prefix of tests/peers/openai).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startBridge } from '../peers/device/bridge.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const agentPeers = path.join(here, '..', 'peers', 'agents');
const realClaude = path.join(process.env.QV_AGENT_PEERS_DIR ?? '', 'node_modules', '.bin', 'claude');
const clientPath = path.join(process.env.QV_OPENAI_PEERS_DIR ?? '', 'node_modules', 'openai', 'index.mjs');
const skip = (!fs.existsSync(realClaude) && 'Claude Code not installed') ||
  (!fs.existsSync(clientPath) && 'the openai client is not installed');

let OpenAI;
let bridge;
let model;
let scratch;
let modelLog;
let client;

before(async () => {
  if (skip) return;
  ({ default: OpenAI } = await import(clientPath));
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-gateway-claude-'));
  const bin = path.join(scratch, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(realClaude, path.join(bin, 'claude'));
  modelLog = path.join(scratch, 'model.log');
  const proc = spawn(process.execPath, [path.join(agentPeers, 'fake_model.mjs'), modelLog, 'echo tool-ran > marker.txt'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const first = await readline.createInterface({ input: proc.stdout })[Symbol.asyncIterator]().next();
  model = { proc, port: Number(first.value) };
  // The agent inherits the bridge's environment: its search path, the loopback model, no other
  // traffic, and the sandbox flag that lets root skip permission prompts.
  Object.assign(process.env, {
    PATH: `${bin}:/usr/local/bin:/usr/bin:/bin`,
    ANTHROPIC_BASE_URL: `http://127.0.0.1:${model.port}`,
    ANTHROPIC_API_KEY: 'sk-test-not-a-real-key',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_AUTOUPDATER: '1',
    IS_SANDBOX: '1',
  });
  bridge = await startBridge();
  await bridge.nextLink();
  const key = fs.readFileSync(path.join(bridge.dataDir, 'gateway_key.txt'), 'utf8').trim();
  client = new OpenAI({ apiKey: key, baseURL: `http://127.0.0.1:${bridge.port}/local/v1`, maxRetries: 0, timeout: 90_000 });
});

after(async () => {
  await bridge?.stop();
  model?.proc.kill('SIGKILL');
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

async function streamed(params, options) {
  const stream = await client.chat.completions.create({ model: 'claude', stream: true, ...params }, options);
  let content = '';
  let reasoning = '';
  let last;
  for await (const chunk of stream) {
    content += chunk.choices[0].delta.content ?? '';
    reasoning += chunk.choices[0].delta.reasoning_content ?? '';
    last = chunk.choices[0].finish_reason;
  }
  return { content, reasoning, last };
}

function folder(name) {
  const dir = path.join(bridge.work, name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function sessions() {
  return JSON.parse(fs.readFileSync(path.join(bridge.dataDir, 'gateway_sessions.json'), 'utf8'));
}

test('model "claude" streams read-only by default; "full" lets the tool write', { skip }, async () => {
  const ro = folder('ro');
  const got = await streamed({ messages: [{ role: 'user', content: 'please write the marker' }], workdir: ro, session_key: 'cc' });
  assert.equal(got.last, 'stop');
  // Claude Code ends a print-mode turn whose tool call was refused with exit status 1, which
  // closes the answer as an error after its text.
  assert.match(got.content, /^Done: marker written(\n\[error\] exit status 1)?$/);
  assert.equal(got.reasoning, 'Let me write the marker.');
  assert.equal(fs.existsSync(path.join(ro, 'marker.txt')), false, 'a read-only turn ran the tool');
  assert.ok(sessions().cc.RemoteSessionID, 'no agent session saved');
  assert.equal(sessions().cc.ProviderID, 'claude');

  const full = folder('full');
  const wrote = await streamed({ messages: [{ role: 'user', content: 'please write the marker' }] },
    { headers: { 'X-Quorvane-Workdir': full, 'X-Quorvane-Mode': 'full', 'X-Quorvane-Session-Key': 'cc-full' } });
  assert.equal(wrote.content, 'Done: marker written');
  assert.equal(fs.readFileSync(path.join(full, 'marker.txt'), 'utf8'), 'tool-ran\n');
});

test('the same session key resumes the agent session', { skip }, async () => {
  const saved = sessions().cc.RemoteSessionID;
  const before = fs.readFileSync(modelLog, 'utf8').split('\n').filter(Boolean).length;
  const again = await client.chat.completions.create({
    model: 'claude',
    messages: [{ role: 'user', content: 'please write the marker' }, { role: 'assistant', content: 'Done: marker written' },
      { role: 'user', content: 'anything else?' }],
    session_key: 'cc',
    workdir: path.join(bridge.work, 'ro'),
  });
  assert.equal(again.choices[0].message.content, 'Done: marker written');
  assert.equal(again.quorvane_session_id, saved);
  const asked = fs.readFileSync(modelLog, 'utf8').split('\n').filter(Boolean).slice(before).map((l) => JSON.parse(l))
    .filter((r) => r.body.stream);
  assert.ok(asked.length > 0);
  // The model sees the earlier turn (the agent's own history) and only the last user message.
  const text = JSON.stringify(asked.at(-1).body.messages);
  assert.match(text, /please write the marker/);
  assert.match(text, /anything else\?/);
  assert.doesNotMatch(text, /\[user\]/);
});
