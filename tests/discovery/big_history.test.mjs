// The real program over a Claude Code session file of more than 64 MiB, the size that a
// long-lived session reaches: the whole of it is too large to open, but a device turn continues
// it (through a stand-in "claude" that says how it was started), its git tools answer, and a page
// of it still opens, none of which holds the file in memory.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';

const MiB = 1 << 20;
const FILE_MIB = 72; // past what one opening may read
const SESSION = '8f0c2d9e-big-history';
const TOO_LARGE = 'session too large to open: it holds more than 64 MiB';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-big-history-'));
const home = path.join(scratch, 'home');
const work = path.join(home, 'work'); // the folder the session was held in
const bin = path.join(scratch, 'bin');
const started = path.join(scratch, 'claude-started'); // the stand-in's folder and arguments

const iso = (ms) => new Date(ms).toISOString();
const lines = (records) => records.map((r) => `${JSON.stringify(r)}\n`).join('');

// The session as the agent writes it: one record a line, a question and its answer a turn, the
// working folder and the session id on every record. Gives the number of messages written.
function writeSession(file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const fd = fs.openSync(file, 'w');
  const t0 = Date.now() - 3_600_000;
  let messages = 0;
  try {
    for (let turn = 1, size = 0; size <= FILE_MIB * MiB; turn++) {
      const common = { cwd: work, sessionId: SESSION, timestamp: iso(t0 + turn * 1000) };
      const chunk = lines([
        { type: 'user', message: { role: 'user', content: turn === 1 ? 'Review the whole tree' : `next part ${turn}` }, ...common },
        { type: 'assistant', message: { role: 'assistant', model: 'claude-test', content: [{ type: 'text', text: `answer ${turn} ${'x'.repeat(4000)}` }] }, ...common },
      ]);
      fs.writeSync(fd, chunk);
      size += Buffer.byteLength(chunk);
      messages += 2;
    }
  } finally {
    fs.closeSync(fd);
  }
  return messages;
}

// The bridge's peak resident memory so far, in bytes.
function peakMemory(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  assert.ok(m, 'VmHWM in /proc/<pid>/status');
  return Number(m[1]) * 1024;
}

let bridge;
let device;
let messages;

before(async () => {
  fs.mkdirSync(work, { recursive: true });
  messages = writeSession(path.join(home, '.claude/projects', work.replaceAll('/', '-'), `${SESSION}.jsonl`));
  assert.ok(fs.statSync(path.join(home, '.claude/projects', work.replaceAll('/', '-'), `${SESSION}.jsonl`)).size > 64 * MiB);
  // A stand-in "claude": answers the version probe; a turn writes down its folder and arguments
  // and answers in the agent's stream format, under the session it was asked to resume.
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'claude'), `#!/bin/sh
case "$1" in --version) echo "2.1.0 (Claude Code)"; exit 0 ;; esac
{ pwd; for a in "$@"; do printf '%s\\n' "$a"; done; } > '${started}'
echo '{"type":"system","subtype":"init","session_id":"${SESSION}"}'
echo '{"type":"result","subtype":"success","is_error":false,"result":"continued the review","session_id":"${SESSION}"}'
`, { mode: 0o755 });
  // The sanitizer's quarantine keeps freed memory resident: without it the peak shows what the
  // bridge itself holds.
  bridge = await startBridge({ home, env: {
    PATH: `${bin}:${process.env.PATH}`,
    ASAN_OPTIONS: 'detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0',
  } });
  device = new DeviceClient({ deviceId: 'phone-big-history', deviceName: 'Pixel 8', timeoutMs: 30_000 });
  assert.equal((await device.pair(await bridge.nextLink())).status, 200);
});

after(async () => {
  await bridge?.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

test('a session past the bound takes a device turn, answers its git tools and opens a page at a time', async () => {
  const id = `cld_${SESSION}`;
  const listed = await device.request('GET', '/api/v1/sessions');
  assert.equal(listed.status, 200, listed.text);
  const row = listed.json.sessions.find((s) => s.id === id);
  assert.ok(row, `the session is listed: ${JSON.stringify(listed.json.sessions.map((s) => s.id))}`);
  assert.equal(row.workdir, work);

  const peak = peakMemory(bridge.proc.pid);
  const events = [];
  for await (const ev of device.stream('POST', `/api/v1/sessions/${id}/messages`, { body: { prompt: 'go on with the review' } })) {
    events.push(ev);
    if (ev.type === 'done' || ev.type === 'error') break;
  }
  assert.equal(events.at(-1)?.type, 'done', JSON.stringify(events.at(-1)));
  assert.equal(events.filter((e) => e.type === 'delta').map((e) => e.text).join(''), 'continued the review');
  const [cwd, ...args] = fs.readFileSync(started, 'utf8').trimEnd().split('\n');
  assert.equal(cwd, work, 'the agent runs in the session\'s folder');
  assert.equal(args[args.indexOf('--resume') + 1], SESSION, `the agent resumes the session: ${args.join(' ')}`);
  assert.equal(args.at(-1), 'go on with the review');

  const status = await device.request('GET', `/api/v1/sessions/${id}/git/status`);
  assert.notEqual(status.status, 404, status.text);
  const cancel = await device.request('POST', `/api/v1/sessions/${id}/cancel`);
  assert.equal(cancel.status, 200, cancel.text);

  const page = await device.request('GET', `/api/v1/sessions/${id}`, { query: { limit: '2' } });
  assert.equal(page.status, 200, page.text);
  const s = page.json.session;
  assert.deepEqual([s.totalMessages, s.startIndex, s.hasMore], [messages, messages - 2, true]);
  assert.equal(s.messages.at(-1).role, 'assistant');
  assert.match(s.messages.at(-1).content, new RegExp(`^answer ${messages / 2} x`));
  const whole = await device.request('GET', `/api/v1/sessions/${id}`);
  assert.equal(whole.status, 413, whole.text);
  assert.equal((whole.json ?? whole.plain).error, TOO_LARGE);

  const grown = peakMemory(bridge.proc.pid) - peak;
  assert.ok(grown < 64 * MiB, `the turn and the openings raised the peak memory by ${grown >> 20} MiB`);
});
