// The local API's bounds on what one caller can make the bridge hold: an agent that talks past
// the turn's text cap is stopped and the turn ends with an error (streamed or whole), a whole
// reply well below the cap still arrives complete, and an overlong session key or prompt is
// refused before anything runs or is stored.
//
// The agent is a stand-in `claude` on the bridge's search path that answers "big:<MiB>" with that
// many MiB of streamed text.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { rawRequest } from '../console/local.mjs';

const FAKE_CLAUDE = `#!/usr/bin/env node
const fs = require('node:fs');
const args = process.argv.slice(2);
if (args[0] === '--version') { console.log('2.1.347 (Claude Code)'); process.exit(0); }
fs.appendFileSync(process.env.QV_FAKE_CLAUDE_RUNS, args.at(-1) + '\\n');
const sid = '9a7f6a0e-1111-4c1e-9d1a-0000000000aa';
const out = (o) => {
  const buf = Buffer.from(JSON.stringify(o) + '\\n');
  for (let off = 0; off < buf.length;) {
    try { off += fs.writeSync(1, buf, off); } catch (e) { if (e.code !== 'EAGAIN') process.exit(1); }
  }
};
out({ type: 'system', subtype: 'init', session_id: sid });
const mib = Number(/big:(\\d+)/.exec(args.at(-1) ?? '')?.[1] ?? 0);
const piece = 'x'.repeat(65536);
for (let i = 0; i < mib * 16; i++) {
  out({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: piece } }, session_id: sid });
}
out({ type: 'result', subtype: 'success', is_error: false, result: mib ? '' : 'small', session_id: sid });
`;

const TOO_MUCH = "the agent's output passed 16 MiB; the turn was stopped";

let scratch;
let runsFile;
let bridge;
let key;

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-gateway-limits-'));
  const bin = path.join(scratch, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'claude'), FAKE_CLAUDE, { mode: 0o755 });
  runsFile = path.join(scratch, 'runs.log');
  bridge = await startBridge({ env: { PATH: `${bin}:${process.env.PATH}`, QV_FAKE_CLAUDE_RUNS: runsFile } });
  await bridge.nextLink();
  key = fs.readFileSync(path.join(bridge.dataDir, 'gateway_key.txt'), 'utf8').trim();
});

after(async () => {
  await bridge?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

function chat(body, headers = {}) {
  return rawRequest({ port: bridge.port, method: 'POST', path: '/local/v1/chat/completions', timeoutMs: 90_000,
    headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify({ model: 'claude', ...body }) });
}

const runs = () => (fs.existsSync(runsFile) ? fs.readFileSync(runsFile, 'utf8').split('\n').filter(Boolean) : []);

test('a turn whose agent talks past the cap is stopped with an error; a big whole reply still arrives', async () => {
  const streamed = await chat({ stream: true, messages: [{ role: 'user', content: 'big:24' }] });
  assert.equal(streamed.status, 200);
  const events = streamed.text.split('\n\n').filter(Boolean).map((e) => e.replace(/^data: /, ''));
  assert.equal(events.at(-1), '[DONE]');
  const chunks = events.slice(0, -1).map((e) => JSON.parse(e));
  const last = chunks.at(-1).choices[0];
  assert.deepEqual([last.finish_reason, last.delta.content], ['stop', `\n[error] ${TOO_MUCH}`]);
  const sent = chunks.slice(1, -1).reduce((n, c) => n + (c.choices[0].delta.content ?? '').length, 0);
  assert.ok(sent > 0 && sent <= 16 << 20, `sent ${sent}`);

  const whole = await chat({ messages: [{ role: 'user', content: 'big:24' }] });
  assert.equal(whole.status, 502, whole.text.slice(0, 200));
  assert.deepEqual(whole.json, { error: { message: TOO_MUCH } });

  const fits = await chat({ messages: [{ role: 'user', content: 'big:12' }] });
  assert.equal(fits.status, 200, fits.text.slice(0, 200));
  assert.equal(fits.json.choices[0].message.content.length, 12 << 20);
});

test('an overlong session key is refused with 400 before the agent runs; the longest allowed one is kept', async () => {
  const before = runs().length;
  const tooLong = 'k'.repeat(257);
  const refusal = { error: { message: 'session_key is too long (at most 256 bytes)' } };
  const inBody = await chat({ session_key: tooLong, messages: [{ role: 'user', content: 'hi' }] });
  assert.deepEqual([inBody.status, inBody.json], [400, refusal]);
  const inHeader = await chat({ messages: [{ role: 'user', content: 'hi' }] }, { 'X-Quorvane-Session-Key': tooLong });
  assert.deepEqual([inHeader.status, inHeader.json], [400, refusal]);
  const huge = await chat({ session_key: 'k'.repeat(3 << 20), messages: [{ role: 'user', content: 'hi' }] });
  assert.deepEqual([huge.status, huge.json], [400, refusal]);
  assert.equal(runs().length, before);

  const longest = 'k'.repeat(256);
  const ok = await chat({ session_key: `  ${longest} `, messages: [{ role: 'user', content: 'hi' }] });
  assert.equal(ok.status, 200, ok.text);
  assert.equal(ok.json.choices[0].message.content, 'small');
  const table = JSON.parse(bridge.readData('gateway_sessions.json'));
  assert.deepEqual(Object.keys(table), [longest]);
});

test('a prompt past 1 MiB is refused with 413 before the agent runs, also one made of several messages', async () => {
  const before = runs().length;
  const refusal = { error: { message: `prompt is too long (at most ${1 << 20} bytes)` } };
  const half = 'h'.repeat(600 * 1024);
  for (const messages of [
    [{ role: 'user', content: 'p'.repeat((1 << 20) + 1) }],
    [{ role: 'user', content: half }, { role: 'assistant', content: 'ok' }, { role: 'user', content: half }],
  ]) {
    const res = await chat({ messages });
    assert.deepEqual([res.status, res.json], [413, refusal]);
  }
  assert.equal(runs().length, before);
});
