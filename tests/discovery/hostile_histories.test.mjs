// The real program over agents' histories made to hold it up: an Antigravity summary database
// whose table is a view over a query that never ends, and a DeepSeek Harness log of a few
// kilobytes that expands to hundreds of MiB. The list and the openings answer promptly, and an
// opening past the bound says why instead of holding the log in memory.
//
// The database is made by the sqlite3 program, the log by the zstd program.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';

const AGY_ID = '5e0a7c21-hostile-view';
const DSH_ID = 'dsh-expanding';
const DSH_SMALL = 'dsh-small';
// What the expanding log decompresses to: well past what one opening may read.
const EXPANDED_MIB = 320;

function sqlite(file, sql) {
  const r = spawnSync('sqlite3', [file], { input: sql, timeout: 10_000 });
  if (r.error) throw new Error(`sqlite3: ${r.error.message} (the test needs the sqlite3 program)`);
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
}

function write(file, data) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
}

const lines = (records) => records.map((r) => `${JSON.stringify(r)}\n`).join('');

// Compresses what `produce` writes, chunk by chunk, without holding it whole.
function zstdStream(file, produce) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  return new Promise((resolve, reject) => {
    const zstd = spawn('zstd', ['-q', '-c', '-3'], { stdio: ['pipe', fs.openSync(file, 'w'), 'pipe'] });
    let stderr = '';
    zstd.stderr.on('data', (d) => { stderr += d; });
    zstd.on('error', (err) => reject(new Error(`zstd: ${err.message} (the test needs the zstd program)`)));
    zstd.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`zstd: ${stderr}`))));
    produce(zstd.stdin).then(() => zstd.stdin.end(), reject);
  });
}

async function expandingLog(stdin) {
  const head = lines([
    { type: 'session', id: DSH_ID, cwd: '/w/expanding' },
    { type: 'user/message', data: { content: [{ type: 'text', text: 'Summarise the logs' }] } },
  ]);
  stdin.write(head);
  const answer = lines([{ type: 'assistant/message', data: { message: { content: [{ type: 'output_text', text: 'x'.repeat(3000) }] } } }]);
  const block = answer.repeat(Math.floor((1 << 20) / answer.length));
  for (let mib = 0; mib < EXPANDED_MIB; mib++) {
    if (!stdin.write(block)) await new Promise((r) => stdin.once('drain', r));
  }
}

// The bridge's peak resident memory so far, in bytes.
function peakMemory(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  assert.ok(m, 'VmHWM in /proc/<pid>/status');
  return Number(m[1]) * 1024;
}

let home;
let bridge;
let device;

async function get(p, query) {
  const started = Date.now();
  const res = await device.request('GET', p, { query });
  return { ...res, took: Date.now() - started };
}

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-hostile-'));
  const agy = path.join(home, '.gemini/antigravity');
  const transcript = [
    { type: 'USER_INPUT', content: '<USER_REQUEST>\nCheck the view\n</USER_REQUEST>', created_at: '2026-03-01T10:00:00Z' },
    { type: 'PLANNER_RESPONSE', content: 'Checked', model: 'gemini-test', created_at: '2026-03-01T10:01:00Z' },
  ];
  write(path.join(agy, 'brain', AGY_ID, '.system_generated/logs/transcript.jsonl'), lines(transcript));
  // Every query of the table runs forever: the listing's sorts all of its rows, and the lookup
  // by id meets none that matches.
  sqlite(path.join(agy, 'conversation_summaries.db'),
    'CREATE VIEW conversation_summaries AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) ' +
    "SELECT 'v' || i AS conversation_id, 'row' AS title, '[]' AS workspace_uris, 'x' AS status, " +
    "i AS last_modified_time, '' AS parent_conversation_id, 0 AS nesting_depth, 0 AS killed FROM n;");

  const sessions = path.join(home, '.dsh/sessions');
  await zstdStream(path.join(sessions, DSH_ID, 'session.v4.jsonl.zstd'), expandingLog);
  const small = [{ type: 'session', id: DSH_SMALL, cwd: '/w/small' }];
  for (let i = 1; i <= 40; i++) {
    small.push({ type: 'user/message', data: { content: [{ type: 'text', text: `question ${i}` }] } });
    small.push({ type: 'assistant/message', data: { message: { content: [{ type: 'output_text', text: `answer ${i}` }] } } });
  }
  await zstdStream(path.join(sessions, DSH_SMALL, 'session.v4.jsonl.zstd'), async (s) => { s.write(lines(small)); });

  bridge = await startBridge({ home, env: { DSH_HOME: '' } });
  device = new DeviceClient({ deviceId: 'phone-hostile', deviceName: 'Pixel 8', timeoutMs: 20_000 });
  assert.equal((await device.pair(await bridge.nextLink())).status, 200);
});

after(async () => {
  await bridge?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

describe('a summary database whose query never ends', () => {
  test('the list answers from the folders, the session opens, and the list answers once the file is gone', async () => {
    const listed = await get('/api/v1/sessions');
    assert.equal(listed.status, 200, listed.text);
    assert.ok(listed.took < 15_000, `the list took ${listed.took} ms`);
    const row = listed.json.sessions.find((s) => s.id === `agy_${AGY_ID}`);
    assert.ok(row, `the conversation is listed: ${JSON.stringify(listed.json.sessions.map((s) => s.id))}`);
    assert.equal(row.title, 'Check the view');
    assert.ok(listed.json.sessions.some((s) => s.id === `dsh_${DSH_SMALL}`), 'the other histories are listed beside it');

    const opened = await get(`/api/v1/sessions/agy_${AGY_ID}`);
    assert.equal(opened.status, 200, opened.text);
    assert.ok(opened.took < 15_000, `the opening took ${opened.took} ms`);
    assert.deepEqual(opened.json.session.messages.map((m) => m.content), ['Check the view', 'Checked']);

    fs.rmSync(path.join(home, '.gemini/antigravity/conversation_summaries.db'));
    const again = await get('/api/v1/sessions');
    assert.equal(again.status, 200, again.text);
    assert.ok(again.json.sessions.some((s) => s.id === `agy_${AGY_ID}`));
  });
});

describe('a log that expands to hundreds of MiB', () => {
  test('it is listed, and its openings answer promptly that it is too large, holding none of it', async () => {
    const listed = await get('/api/v1/sessions');
    assert.equal(listed.status, 200, listed.text);
    const row = listed.json.sessions.find((s) => s.id === `dsh_${DSH_ID}`);
    assert.ok(row, 'the log is listed');
    assert.equal(row.title, 'Summarise the logs');

    const peak = peakMemory(bridge.proc.pid);
    for (const query of [{ limit: '30' }, undefined]) {
      const opened = await get(`/api/v1/sessions/dsh_${DSH_ID}`, query);
      assert.equal(opened.status, 413, `${JSON.stringify(query)}: ${opened.text}`);
      const reply = opened.json ?? opened.plain;
      assert.equal(reply.error, 'session too large to open: it holds more than 64 MiB');
      assert.ok(opened.took < 10_000, `the opening took ${opened.took} ms`);
    }
    const grown = peakMemory(bridge.proc.pid) - peak;
    assert.ok(grown < 64 << 20, `the openings raised the peak memory by ${grown >> 20} MiB`);
  });

  test('a log within the bound opens a page at a time', async () => {
    const page = await get(`/api/v1/sessions/dsh_${DSH_SMALL}`, { limit: '4', before: '10' });
    assert.equal(page.status, 200, page.text);
    const s = page.json.session;
    assert.deepEqual(s.messages.map((m) => m.content), ['question 4', 'answer 4', 'question 5', 'answer 5']);
    assert.deepEqual([s.totalMessages, s.startIndex, s.hasMore], [80, 6, true]);
  });
});
