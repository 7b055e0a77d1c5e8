// The real program over a home folder that holds the session histories of all five agents it
// reads: one merged, newest-first list with the bridge's own session, every source opened by
// id with its message ids and paging, an Antigravity artifact read in a sealed reply, and the
// workspace sync document and the cache flush from a device and from the console, each seen on
// the hub event stream of both.
//
// The fixtures are written as the agents write them: JSON lines, a summary database made by the
// sqlite3 program and compressed logs made by the zstd program.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { TOKEN_HEADER, fetchToken, rawRequest } from '../console/local.mjs';
import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient, SSEParser, open, requestAAD } from '../peers/device/client.mjs';

// Every session changed a known while ago, far enough back that no reader calls it running.
const BASE = Math.floor(Date.now() / 1000) * 1000 - 3 * 3600_000;
const at = (minutes) => BASE + minutes * 60_000;
const iso = (ms) => new Date(ms).toISOString();

// Two sessions per source, their times interleaved across the sources.
const SESSIONS = {
  agy: [
    { id: '4f1c0a9e-agy-one', title: 'Plan the release notes', time: at(95), project: 'agy-site' },
    { id: '7d2e11b0-agy-two', title: 'Sketch the login screen', time: at(40), project: 'agy-app' },
  ],
  cdx: [
    { id: '019a5c3e-cdx-one', title: 'Refactor the parser', time: at(90), project: 'parser' },
    { id: '019a5c3f-cdx-two', title: 'Add a retry to the fetcher', time: at(35), project: 'fetcher' },
  ],
  cld: [
    { id: 'a738d8a5-cld-one', title: 'Explain the build failure', time: at(70), project: 'builder' },
    { id: 'b849e9b6-cld-two', title: 'Write the migration', time: at(50), project: 'schema' },
  ],
  dsh: [
    { id: 'dsh-1001', title: 'Tune the cache size', time: at(80), project: 'cachesvc' },
    { id: 'dsh-1002', title: 'Port the CLI flags', time: at(20), project: 'cli' },
  ],
  wb: [
    { id: 'wb-2001', title: 'Summarise the meeting', time: at(60), project: 'notes' },
    { id: 'wb-2002', title: 'Draft the README', time: at(10), project: 'docs' },
  ],
};
const SOURCES = {
  agy: { providerId: 'antigravity', source: 'local' },
  cdx: { providerId: 'codex', source: 'local' },
  cld: { providerId: 'claude', source: 'local' },
  dsh: { providerId: 'dsh', source: 'dsh' },
  wb: { providerId: 'workbuddy', source: 'workbuddy' },
};
// The sessions opened page by page (Codex's is cut from what it reads, Claude Code's read a page
// at a time), and the turns they hold.
const PAGED = SESSIONS.cdx[0];
const PAGED_CLAUDE = SESSIONS.cld[1];
const PAGED_TURNS = 3;
const ARTIFACT = { path: 'walkthrough.md', data: '# Walkthrough\n\nThe release notes, step by step.\n' };

function run(program, args, input) {
  const r = spawnSync(program, args, { input, timeout: 10_000 });
  if (r.error) throw new Error(`${program}: ${r.error.message} (the test needs the ${program} program)`);
  if (r.status !== 0) throw new Error(`${program} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

function write(file, data, mtimeMs) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
  if (mtimeMs !== undefined) fs.utimesSync(file, new Date(mtimeMs), new Date(mtimeMs));
}

const lines = (records) => records.map((r) => `${JSON.stringify(r)}\n`).join('');

// ---- one fixture builder per source ----

// The brain folder with a transcript per conversation, the summary database beside it (whose
// row times are the sessions' times) and one artifact in the first conversation.
function antigravity(home, work) {
  const root = path.join(home, '.gemini/antigravity');
  const rows = [];
  for (const s of SESSIONS.agy) {
    const dir = path.join(root, 'brain', s.id);
    const transcript = [
      { type: 'USER_INPUT', content: `<context>ide</context>\n<USER_REQUEST>\n${s.title}\n</USER_REQUEST>`, created_at: iso(s.time - 120_000) },
      { type: 'PLANNER_RESPONSE', content: `Done: ${s.title}`, model: 'gemini-test', created_at: iso(s.time - 60_000) },
    ];
    // Older than the row: the row's time is the session's.
    write(path.join(dir, '.system_generated/logs/transcript.jsonl'), lines(transcript), s.time - 60_000);
    const uri = `file://${path.join(work, s.project)}`;
    rows.push(`INSERT INTO conversation_summaries VALUES ('${s.id}', '${s.title}', '${JSON.stringify([uri])}', ` +
      `'CASCADE_RUN_STATUS_IDLE', '${iso(s.time)}', '', 0, 0);`);
  }
  write(path.join(root, 'brain', SESSIONS.agy[0].id, ARTIFACT.path), ARTIFACT.data);
  run('sqlite3', [path.join(root, 'conversation_summaries.db')],
    'CREATE TABLE conversation_summaries (conversation_id TEXT PRIMARY KEY, title TEXT, workspace_uris TEXT, ' +
    'status TEXT, last_modified_time DATETIME, parent_conversation_id TEXT, nesting_depth INTEGER, killed INTEGER);\n' +
    rows.join('\n'));
}

// Session files below ~/.codex/sessions in dated folders; the file's change time is the
// session's.
function codex(home, work) {
  for (const s of SESSIONS.cdx) {
    const rec = (type, payload) => ({ timestamp: iso(s.time - 60_000), type, payload });
    const msg = (role, text) => rec('response_item', {
      type: 'message', role, content: [{ type: role === 'user' ? 'input_text' : 'output_text', text }],
    });
    const turns = s === PAGED ? PAGED_TURNS : 1;
    const records = [
      rec('session_meta', { id: s.id, cwd: path.join(work, s.project), source: 'cli' }),
      rec('turn_context', { model: 'gpt-test', cwd: path.join(work, s.project) }),
    ];
    for (let i = 1; i <= turns; i++) {
      records.push(msg('user', i === 1 ? s.title : `follow-up ${i}`), msg('assistant', `answer ${i}`));
    }
    records.push(rec('event_msg', { type: 'task_complete' }));
    write(path.join(home, '.codex/sessions/2026/03/01', `rollout-${s.id}.jsonl`), lines(records), s.time);
  }
}

// One file per session below ~/.claude/projects, in a folder named after the working directory.
function claude(home, work) {
  for (const s of SESSIONS.cld) {
    const cwd = path.join(work, s.project);
    const common = { cwd, sessionId: s.id, timestamp: iso(s.time - 60_000) };
    const records = [];
    for (let i = 1; i <= (s === PAGED_CLAUDE ? PAGED_TURNS : 1); i++) {
      records.push(
        { type: 'user', message: { role: 'user', content: i === 1 ? s.title : `follow-up ${i}` }, ...common },
        { type: 'assistant', message: { role: 'assistant', model: 'claude-test', content: [{ type: 'text', text: `On it: ${s.title}` }] }, ...common },
      );
    }
    write(path.join(home, '.claude/projects', cwd.replaceAll('/', '-'), `${s.id}.jsonl`), lines(records), s.time);
  }
}

// One Zstandard-compressed event log per session below ~/.dsh/sessions.
function deepseekHarness(home, work) {
  for (const s of SESSIONS.dsh) {
    const events = [
      { type: 'session', id: s.id, cwd: path.join(work, s.project) },
      { type: 'user/message', data: { content: [{ type: 'text', text: s.title }] } },
      { type: 'assistant/message', data: { message: { content: [{ type: 'output_text', text: `Tuned: ${s.title}` }] } } },
    ];
    const file = path.join(home, '.dsh/sessions', s.id, 'session.v4.jsonl.zstd');
    write(file, run('zstd', ['-q', '-c'], lines(events)), s.time);
  }
}

// One transcript per session below ~/.workbuddy/projects.
function workBuddy(home, work) {
  for (const s of SESSIONS.wb) {
    const records = [
      { type: 'session-start', sessionId: s.id, cwd: path.join(work, s.project) },
      { type: 'message', role: 'user', content: [{ type: 'text', text: s.title }] },
      { type: 'message', role: 'assistant', content: [{ type: 'text', text: `Here: ${s.title}` }] },
    ];
    write(path.join(home, '.workbuddy/projects', s.project, `${s.id}.jsonl`), lines(records), s.time);
  }
}

// ---- hub event streams ----

// Collects the JSON events of an open event stream; waitFor resolves with the first event,
// seen before or after the call, that `pred` accepts.
function eventLog(res, decode) {
  const events = [];
  const waiters = new Set();
  let ended = null;
  const parser = new SSEParser();
  res.on('data', (chunk) => {
    for (const data of parser.push(chunk)) events.push(decode(data));
    waiters.forEach((w) => w());
  });
  const stop = (why) => {
    ended = why;
    waiters.forEach((w) => w());
  };
  res.on('end', () => stop('the stream ended'));
  res.on('error', (err) => stop(err.message));
  return {
    events,
    waitFor(pred, what, timeoutMs = 10_000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const hit = events.find(pred);
          if (hit || ended) {
            waiters.delete(check);
            clearTimeout(timer);
            if (hit) resolve(hit);
            else reject(new Error(`${what}: ${ended}; events: ${JSON.stringify(events)}`));
          }
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`no ${what} within ${timeoutMs} ms; events: ${JSON.stringify(events)}`));
        }, timeoutMs);
        waiters.add(check);
        check();
      });
    },
  };
}

// The device's sealed hub stream, subscribed once its "connected" event has arrived.
async function deviceEvents(device) {
  const p = '/api/v1/events';
  const { headers, ts } = device.sign('GET', p);
  const aad = requestAAD(device.deviceId, ts, 'GET', p);
  const { req, res } = await device.connect('GET', p, { headers, streaming: true });
  assert.equal(res.statusCode, 200);
  const log = eventLog(res, (data) => JSON.parse(open(device.sharedKey, JSON.parse(data), aad).toString('utf8')));
  log.close = () => req.destroy();
  await log.waitFor((e) => e.type === 'connected', 'the device stream\'s "connected" event');
  return log;
}

// The console's plain hub stream (token in the query).
async function consoleEvents(port, token) {
  const { req, res } = await new Promise((resolve, reject) => {
    const r = http.get({ host: '127.0.0.1', port, path: `/local/events?token=${token}`, agent: false }, (res) => resolve({ req: r, res }));
    r.on('error', reject);
  });
  assert.equal(res.statusCode, 200);
  const log = eventLog(res, (data) => JSON.parse(data));
  log.close = () => req.destroy();
  await log.waitFor((e) => e.type === 'connected', 'the console stream\'s "connected" event');
  return log;
}

// ---- the run ----

let home;
let bridge;
let device;
let token;
let own; // the bridge's own session
const streams = [];

async function ok(method, p, opts) {
  const res = await device.request(method, p, opts);
  assert.equal(res.status, 200, `${method} ${p}: ${res.text}`);
  assert.equal(res.encrypted, true, `${method} ${p} is sealed`);
  return res.json;
}

function local(method, p, body) {
  return rawRequest({
    port: bridge.port,
    method,
    path: p,
    headers: { [TOKEN_HEADER]: token, ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

function mode(file) {
  return fs.statSync(path.join(bridge.dataDir, file)).mode & 0o777;
}

before(async () => {
  // The histories are there before the bridge starts, as on a PC where the agents ran before.
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-sources-'));
  const work = path.join(home, 'work');
  for (const build of [antigravity, codex, claude, deepseekHarness, workBuddy]) build(home, work);
  bridge = await startBridge({ home, env: { DSH_HOME: '' } });
  device = new DeviceClient({ deviceId: 'phone-all', deviceName: 'Pixel 8' });
  assert.equal((await device.pair(await bridge.nextLink())).status, 200);
  token = await fetchToken(bridge.port);
  const providers = (await ok('GET', '/api/v1/providers')).providers.map((p) => p.id);
  const created = await device.request('POST', '/api/v1/sessions', { body: { providerId: providers[0], title: 'Own session' } });
  assert.equal(created.status, 201, created.text);
  own = created.json.session;
});

after(async () => {
  for (const s of streams) s.close();
  await bridge?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

describe('the merged list', () => {
  test('all ten discovered sessions and the bridge\'s own, newest first', async () => {
    const { sessions } = await ok('GET', '/api/v1/sessions');
    const discovered = Object.entries(SESSIONS).flatMap(([prefix, list]) => list.map((s) => ({ prefix, ...s })));
    const want = [own.id, ...discovered.sort((a, b) => b.time - a.time).map((s) => `${s.prefix}_${s.id}`)];
    assert.deepEqual(sessions.map((s) => s.id), want);

    assert.deepEqual(sessions[0], { ...sessions[0], providerId: own.providerId, title: 'Own session', source: 'bridge', artifactCount: 0 });
    for (const s of discovered) {
      const row = sessions.find((r) => r.id === `${s.prefix}_${s.id}`);
      const where = `${row.id}: ${JSON.stringify(row)}`;
      assert.equal(row.providerId, SOURCES[s.prefix].providerId, where);
      assert.equal(row.source, SOURCES[s.prefix].source, where);
      assert.equal(row.remoteSessionId, s.id, where);
      assert.equal(row.title, s.title, where);
      assert.equal(row.workdir, path.join(bridge.work, s.project), where);
      assert.equal(row.projectName, s.project, where);
      assert.equal(Date.parse(row.updatedAt), s.time, where);
      assert.ok(!('running' in row), where);
      assert.equal(row.artifactCount, s.id === SESSIONS.agy[0].id ? 1 : 0, where);
    }
  });
});

describe('opening by id', () => {
  test('one session of every source, with its message ids', async () => {
    const cases = [
      ['agy', SESSIONS.agy[0], ['u_1', 'a_2']],
      ['cdx', SESSIONS.cdx[1], ['cm_1', 'cm_2']],
      ['cld', SESSIONS.cld[0], ['cl_1', 'cl_2']],
      ['dsh', SESSIONS.dsh[0], ['dsh_u_1', 'dsh_a_2']],
      ['wb', SESSIONS.wb[0], ['wb_user_1', 'wb_assistant_2']],
      [null, { id: null, title: 'Own session' }, null],
    ];
    for (const [prefix, s, ids] of cases) {
      const id = prefix ? `${prefix}_${s.id}` : own.id;
      const { session } = await ok('GET', `/api/v1/sessions/${id}`);
      assert.equal(session.id, id);
      assert.equal(session.title, s.title, id);
      if (!prefix) {
        assert.equal(session.source, 'bridge');
        assert.equal(session.messages, null);
        continue;
      }
      assert.equal(session.providerId, SOURCES[prefix].providerId, id);
      assert.equal(session.source, SOURCES[prefix].source, id);
      assert.equal(session.remoteSessionId, s.id, id);
      assert.deepEqual(session.messages.map((m) => [m.id, m.role]), [[ids[0], 'user'], [ids[1], 'assistant']], id);
      assert.equal(session.messages[0].content, s.title, id);
      assert.deepEqual([session.totalMessages, session.startIndex, session.hasMore], [2, 0, false], id);
    }
    const agy = (await ok('GET', `/api/v1/sessions/agy_${SESSIONS.agy[0].id}`)).session;
    assert.deepEqual(agy.artifacts.map((a) => [a.path, a.kind, a.size]), [[ARTIFACT.path, 'doc', ARTIFACT.data.length]]);

    for (const id of ['cdx_nobody', 'agy_nobody', 'dsh_..', 's_1']) {
      const res = await device.request('GET', `/api/v1/sessions/${id}`);
      assert.deepEqual([res.status, res.json], [404, { error: 'session not found' }], id);
    }
  });

  test('paging with limit and before', async () => {
    const total = PAGED_TURNS * 2;
    const cases = [
      [{}, 0, total],
      [{ limit: 2 }, total - 2, total],
      [{ limit: 2, before: total - 2 }, total - 4, total - 2],
      [{ limit: 5, before: 2 }, 0, 2],
      [{ limit: 0 }, 0, total],
      [{ before: total + 5 }, 0, total],
    ];
    for (const [id, prefix] of [[`cdx_${PAGED.id}`, 'cm_'], [`cld_${PAGED_CLAUDE.id}`, 'cl_']]) {
      for (const [query, start, end] of cases) {
        const { session } = await ok('GET', `/api/v1/sessions/${id}`, { query });
        const what = `${id} ${JSON.stringify(query)}`;
        assert.deepEqual(session.messages.map((m) => m.id), Array.from({ length: end - start }, (_, i) => `${prefix}${start + i + 1}`), what);
        assert.deepEqual([session.totalMessages, session.startIndex, session.hasMore], [total, start, start > 0], what);
      }
    }
  });
});

describe('artifacts', () => {
  const route = `/api/v1/sessions/agy_${SESSIONS.agy[0].id}/artifact`;

  test('a sealed chunk of the file, whole or from an offset', async () => {
    const size = Buffer.byteLength(ARTIFACT.data);
    const whole = await ok('POST', route, { body: { path: ARTIFACT.path } });
    assert.deepEqual({ ...whole, dataB64: undefined }, { name: ARTIFACT.path, path: ARTIFACT.path, size, offset: 0, read: size, eof: true, dataB64: undefined });
    assert.equal(Buffer.from(whole.dataB64, 'base64').toString('utf8'), ARTIFACT.data);

    const part = await ok('POST', route, { body: { path: `/${ARTIFACT.path}`, offset: 2, limit: 5 } });
    assert.deepEqual([part.read, part.eof, Buffer.from(part.dataB64, 'base64').toString()], [5, false, ARTIFACT.data.slice(2, 7)]);
  });

  test('paths out of the session folder are refused', async () => {
    const cases = [
      ['../../../.ssh/id_rsa', 403, 'invalid artifact path'],
      [`media/../../${SESSIONS.agy[1].id}/x.md`, 403, 'invalid artifact path'],
      ['missing.md', 404, 'artifact not found'],
    ];
    for (const [p, status, error] of cases) {
      const res = await device.request('POST', route, { body: { path: p } });
      assert.deepEqual([res.status, res.encrypted, res.json], [status, true, { error }], p);
    }
    const other = await device.request('POST', `/api/v1/sessions/cdx_${PAGED.id}/artifact`, { body: { path: 'a.md' } });
    assert.deepEqual([other.status, other.json], [404, { error: 'artifacts only available for Antigravity sessions' }]);
  });

  test('a conversation folder that is a link is not followed', async () => {
    // A folder elsewhere that looks like a conversation, linked into the brain folder.
    const elsewhere = path.join(home, 'elsewhere');
    write(path.join(elsewhere, 'secret.txt'), 'secret');
    write(path.join(elsewhere, '.system_generated/logs/transcript.jsonl'),
      lines([{ type: 'USER_INPUT', content: 'outside', created_at: iso(at(1)) }]), at(1));
    const linked = path.join(home, '.gemini/antigravity/brain', 'linked-conversation');
    fs.symlinkSync(elsewhere, linked);
    try {
      const read = await device.request('POST', '/api/v1/sessions/agy_linked-conversation/artifact', { body: { path: 'secret.txt' } });
      assert.deepEqual([read.status, read.json], [403, { error: 'artifact outside session dir' }]);
      const opened = await device.request('GET', '/api/v1/sessions/agy_linked-conversation');
      assert.deepEqual([opened.status, opened.json], [404, { error: 'session not found' }]);
    } finally {
      fs.rmSync(linked);
      fs.rmSync(elsewhere, { recursive: true });
    }
  });
});

describe('sync and cache flush', () => {
  let deviceHub;
  let consoleHub;
  before(async () => {
    deviceHub = await deviceEvents(device);
    consoleHub = await consoleEvents(bridge.port, token);
    streams.push(deviceHub, consoleHub);
  });
  // An event of this type and source published after the `seq` seen so far.
  const newer = (seq) => (type, source) => (e) => e.type === type && e.source === source && e.seq > seq;
  const lastSeq = () => Math.max(0, ...deviceHub.events.map((e) => e.seq ?? 0), ...consoleHub.events.map((e) => e.seq ?? 0));

  test('from the device: the document comes back and both streams hear "mobile"', async () => {
    const patch = {
      promptTemplates: [{ id: 't1', title: 'Review', prompt: 'Review this diff', autoSend: true }],
      watchedSessions: [`cld_${SESSIONS.cld[0].id}`],
    };
    const seen = newer(lastSeq());
    const put = await ok('PUT', '/api/v1/sync', { body: patch });
    assert.deepEqual(put.promptTemplates, patch.promptTemplates);
    assert.deepEqual(put.watchedSessions, patch.watchedSessions);
    assert.deepEqual(await ok('GET', '/api/v1/sync'), put);
    await deviceHub.waitFor(seen('sync_updated', 'mobile'), '"sync_updated" from mobile on the device stream');
    await consoleHub.waitFor(seen('sync_updated', 'mobile'), '"sync_updated" from mobile on the console stream');

    const stored = JSON.parse(bridge.readData('workspace_sync.json'));
    assert.deepEqual(stored, put);
    assert.equal(mode('workspace_sync.json'), 0o600);
    assert.equal(mode('.'), 0o700);

    const flushSeen = newer(lastSeq());
    const flushed = await ok('POST', '/api/v1/cache/flush');
    assert.deepEqual(Object.keys(flushed), ['ok', 'sessions', 'flushedAt']);
    assert.deepEqual([flushed.ok, flushed.sessions], [true, 11]);
    assert.match(flushed.flushedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    await deviceHub.waitFor(flushSeen('cache_flushed', 'mobile'), '"cache_flushed" from mobile');

    // The file holds the rebuilt list when the reply comes: compact, newest first.
    const text = bridge.readData('sessions_cache.json');
    assert.ok(!text.includes('\n'), 'the cache file is compact');
    const { sessions } = await ok('GET', '/api/v1/sessions');
    assert.deepEqual(JSON.parse(text), sessions);
    assert.equal(mode('sessions_cache.json'), 0o600);
  });

  test('from the console: the same routes in plain JSON, heard as "desktop"', async () => {
    const seen = newer(lastSeq());
    const put = await local('PUT', '/local/sync', { collapsedProjects: ['notes'], watchedSessions: [] });
    assert.equal(put.status, 200, put.text);
    assert.deepEqual(put.json.collapsedProjects, ['notes']);
    assert.ok(!('watchedSessions' in put.json), put.text);
    assert.equal(put.json.promptTemplates.length, 1, 'a list the patch leaves out stays');
    const got = await local('GET', '/local/sync');
    assert.deepEqual([got.status, got.json], [200, put.json]);
    await consoleHub.waitFor(seen('sync_updated', 'desktop'), '"sync_updated" from desktop on the console stream');
    await deviceHub.waitFor(seen('sync_updated', 'desktop'), '"sync_updated" from desktop on the device stream');
    assert.deepEqual(await ok('GET', '/api/v1/sync'), put.json);
    assert.deepEqual(JSON.parse(bridge.readData('workspace_sync.json')), put.json);

    const flushSeen = newer(lastSeq());
    const flushed = await local('POST', '/local/cache/flush');
    assert.equal(flushed.status, 200, flushed.text);
    assert.deepEqual([flushed.json.ok, flushed.json.sessions], [true, 11]);
    await consoleHub.waitFor(flushSeen('cache_flushed', 'desktop'), '"cache_flushed" from desktop on the console stream');
    await deviceHub.waitFor(flushSeen('cache_flushed', 'desktop'), '"cache_flushed" from desktop on the device stream');
    assert.equal(JSON.parse(bridge.readData('sessions_cache.json')).length, 11);
  });
});
