// The session machinery of the real program, driven by the independent device client: sessions,
// turns streamed as encrypted events, re-attaching, the queue, cancelling, approvals of risky
// prompts and the hub-event stream. The agent is the scripted one of the test build
// (QUORVANE_TEST_SCRIPTED_PROVIDER names its script).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { fetchToken, rawRequest } from '../console/local.mjs';
import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';

const QUEUED = '已加入电脑端发送队列';
const WARNING = '⚠️ 检测到高风险操作，等待人工审批：强制递归删除文件 (rm -rf)';
const APPROVED = '✅ 审批已通过，继续执行中...';

// A long answer in characters of one to four bytes, so that frame cuts meet every kind.
const LONG_TEXT = 'a\u00e9\u4e2d\u{1F600}'.repeat(30_000);

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-sessions-'));
const release = (name) => fs.writeFileSync(path.join(scratch, name), '');
const gate = (name) => path.join(scratch, name);

// Each prompt plays the first turn whose `match` it contains.
const script = {
  id: 'scripted',
  name: 'Scripted Agent',
  turns: [
    {
      match: 'hello',
      events: [
        { type: 'status', text: 'thinking' },
        { type: 'session', remoteSessionId: 'agent-1' },
        { type: 'thought', text: 'plan the greeting' },
        { type: 'delta', text: 'Hel' },
        { type: 'delta', text: 'lo!' },
        { type: 'tool', toolName: 'read', text: 'README.md' },
      ],
      answer: 'Hello!',
      sessionId: 'agent-1',
    },
    // Holds until its gate file exists: "wait:<name>" in the prompt picks the gate.
    { match: 'wait:a', events: [{ type: 'delta', text: 'one ' }, { type: 'delta', text: 'two' }], waitFile: gate('a'), answer: 'A done' },
    { match: 'wait:b', events: [{ type: 'delta', text: 'head' }], waitFile: gate('b'), answer: 'B done' },
    { match: 'wait:c', events: [{ type: 'delta', text: 'x' }], waitFile: gate('c'), fail: 'agent crashed' },
    { match: 'wait:long', events: [{ type: 'delta', text: LONG_TEXT.slice(0, 1000) }, { type: 'delta', text: LONG_TEXT.slice(1000) }], waitFile: gate('long'), answer: 'long done' },
    { match: 'wait:started', events: [{ type: 'delta', text: 'running' }], waitFile: gate('started'), answer: 'started done' },
    { match: 'block', events: [{ type: 'delta', text: 'working' }], block: true },
    { match: 'rm -rf', events: [{ type: 'delta', text: 'removed' }], answer: 'cleaned' },
    { match: '', events: [{ type: 'delta', text: 'echo {prompt}' }], answer: 'echo {prompt}' },
  ],
};

let bridge;
let device;

async function collect(iter) {
  const out = [];
  for await (const ev of iter) out.push(ev);
  return out;
}

// Reads a stream in the background; `frames` fills as they arrive. `stop` closes it.
// `atLeast(n, what)` waits for the n-th frame and fails at once when the stream ends first.
function follow(iter) {
  const frames = [];
  let stopped = false;
  let ended = null;
  const done = (async () => {
    try {
      for await (const ev of iter) {
        frames.push(ev);
        if (stopped) break;
      }
      ended = 'ended';
    } catch (err) {
      ended = `failed: ${err.message}`;
      if (!stopped) throw err;
    }
    return frames;
  })();
  done.catch(() => {}); // awaited by the test; a failure shows there or in atLeast
  const stop = async () => {
    stopped = true;
    await done;
  };
  const atLeast = (n, what) => until(() => {
    if (frames.length >= n) return true;
    if (ended) throw new Error(`${what}: the stream ${ended} after ${JSON.stringify(frames)}`);
    return false;
  }, () => `${what} (${n} frames; so far ${JSON.stringify(frames)})`);
  return { frames, done, stop, atLeast };
}

// `what` may be a function, for a text that tells what had come so far.
async function until(pred, what, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function createSession(title = '', dev = device) {
  const res = await dev.request('POST', '/api/v1/sessions', { body: { providerId: 'scripted', title, workdir: '', model: 'm-1' } });
  assert.equal(res.status, 201, res.text);
  assert.equal(res.encrypted, true);
  return res.json.session;
}

const send = (id, prompt, extra = {}) =>
  device.stream('POST', `/api/v1/sessions/${id}/messages`, { body: { prompt, ...extra } });
const open = (id, query) => device.request('GET', `/api/v1/sessions/${id}`, { query });
const types = (frames) => frames.map((f) => f.type);

before(async () => {
  const scriptFile = path.join(scratch, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  process.env.QUORVANE_TEST_SCRIPTED_PROVIDER = scriptFile;
  // The approval limit stays far above any decision's way through a busy machine; the test of
  // the limit itself has a bridge of its own.
  ({ bridge, device } = await pairedBridge('hubHeartbeat=400,eventKeepAlive=300'));
});

async function pairedBridge(timing) {
  const b = await startBridge({ timing });
  const d = new DeviceClient({ deviceId: 'phone-sessions', deviceName: 'Pixel 8' });
  const res = await d.pair(await b.nextLink());
  assert.equal(res.status, 200, res.text);
  return { bridge: b, device: d };
}

after(async () => {
  await bridge?.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

describe('sessions and turns', () => {
  test('create, send and stream a turn; the answer is stored', async () => {
    const s = await createSession();
    assert.match(s.id, /^s_\d+$/);
    assert.match(s.title, /^scripted · \d\d:\d\d$/);
    assert.equal(s.workdir, fs.realpathSync(bridge.work));
    assert.deepEqual(s.messages, []);

    const frames = await collect(send(s.id, 'hello there'));
    assert.deepEqual(types(frames), ['user_prompt', 'status', 'session', 'thought', 'delta', 'delta', 'tool', 'done']);
    assert.deepEqual(frames[0], { type: 'user_prompt', text: 'hello there' });
    assert.deepEqual(frames[6], { type: 'tool', text: 'README.md', toolName: 'read' });
    assert.deepEqual(frames.at(-1), { type: 'done', remoteSessionId: 'agent-1' });

    const got = await open(s.id);
    assert.equal(got.status, 200);
    const d = got.json.session;
    assert.equal(d.title, 'hello there');
    assert.equal(d.remoteSessionId, 'agent-1');
    assert.equal(d.source, 'bridge');
    assert.equal(d.totalMessages, 2);
    assert.deepEqual(d.messages.map((m) => [m.role, m.content]), [['user', 'hello there'], ['assistant', 'Hello!']]);
    assert.equal(d.messages[1].thought, 'plan the greeting');
    assert.deepEqual(d.messages[1].toolSteps, [{ toolName: 'read', summary: 'README.md' }]);
    assert.equal(got.json.queue, null);

    const page = await open(s.id, { before: '2', limit: '1' });
    assert.deepEqual(page.json.session.messages.map((m) => m.content), ['Hello!']);
    assert.equal(page.json.session.startIndex, 1);
    assert.equal(page.json.session.hasMore, true);

    const list = await device.request('GET', '/api/v1/sessions');
    assert.ok(list.json.sessions.some((x) => x.id === s.id && x.title === 'hello there'));
    const stored = JSON.parse(bridge.readData('sessions.json'));
    assert.equal(stored.find((x) => x.id === s.id).messages.length, 2);
  });

  test('re-attaching replays the merged backlog and follows live; idle otherwise', async () => {
    const s = await createSession('Reattach');
    const idle = await collect(device.stream('GET', `/api/v1/sessions/${s.id}/stream`));
    assert.deepEqual(idle, [{ type: 'idle' }]);

    const first = follow(send(s.id, 'wait:a'));
    await first.atLeast(3, 'the first frames');
    const again = follow(device.stream('GET', `/api/v1/sessions/${s.id}/stream`));
    await again.atLeast(2, 'the replayed backlog');
    release('a');
    const [a, b] = await Promise.all([first.done, again.done]);
    assert.deepEqual(a, [
      { type: 'user_prompt', text: 'wait:a' },
      { type: 'delta', text: 'one ' },
      { type: 'delta', text: 'two' },
      { type: 'done' },
    ]);
    assert.deepEqual(b, [{ type: 'user_prompt', text: 'wait:a' }, { type: 'delta', text: 'one two' }, { type: 'done' }]);
  });

  test('a long merged answer is replayed in frames of at most 64 KiB, whole', async () => {
    const s = await createSession('Long replay');
    const first = follow(send(s.id, 'wait:long'));
    await first.atLeast(3, 'the long answer');
    const again = follow(device.stream('GET', `/api/v1/sessions/${s.id}/stream`));
    const deltas = () => again.frames.filter((f) => f.type === 'delta');
    await until(() => deltas().map((f) => f.text).join('').length === LONG_TEXT.length, 'the replayed answer');
    release('long');
    const frames = await again.done;
    assert.deepEqual(frames[0], { type: 'user_prompt', text: 'wait:long' });
    assert.deepEqual(frames.at(-1), { type: 'done' });
    assert.equal(deltas().map((f) => f.text).join(''), LONG_TEXT);
    assert.ok(deltas().length >= 5, `${deltas().length} frames`);
    for (const f of deltas()) {
      assert.ok(Buffer.byteLength(f.text) <= 65536, `a frame of ${Buffer.byteLength(f.text)} bytes`);
      assert.ok(!f.text.includes('\uFFFD'), 'a character was cut');
    }
    await first.done;
  });

  test('three queued prompts run in order; a queued prompt can be deleted', async () => {
    const s = await createSession('Queue');
    const head = follow(send(s.id, 'wait:b'));
    await head.atLeast(2, 'the head turn');
    for (const p of ['first', 'second', 'doomed', 'third']) {
      const frames = await collect(send(s.id, p));
      assert.deepEqual(frames, [{ type: 'queued', text: QUEUED }]);
    }
    const q = (await open(s.id)).json.queue;
    assert.deepEqual(q.map((t) => [t.prompt, t.source, t.model]), [
      ['first', 'mobile', 'm-1'],
      ['second', 'mobile', 'm-1'],
      ['doomed', 'mobile', 'm-1'],
      ['third', 'mobile', 'm-1'],
    ]);
    q.forEach((t) => assert.match(t.id, /^sq_\d+_\d+$/));
    const removed = await device.request('DELETE', `/api/v1/sessions/${s.id}/queue`, { query: { qid: q[2].id } });
    assert.deepEqual(removed.json.queue.map((t) => t.prompt), ['first', 'second', 'third']);

    release('b');
    assert.equal(types(await head.done).at(-1), 'done');
    const msgs = await until(async () => {
      const m = (await open(s.id)).json.session.messages;
      return m.length === 8 ? m : null;
    }, 'the queued turns');
    assert.deepEqual(msgs.map((m) => m.content), ['wait:b', 'B done', 'first', 'echo first', 'second', 'echo second', 'third', 'echo third']);
    assert.equal((await open(s.id)).json.queue, null);
  });

  test('a prompt past 1 MiB and a prompt past a full queue are refused, from the device and the console', async () => {
    const LIMIT = 1 << 20;
    const TOO_LONG = { error: `prompt is too long (at most ${LIMIT} bytes)` };
    const FULL = { error: 'queue is full (at most 100 prompts wait for one session)' };
    const token = await fetchToken(bridge.port);
    // Sent in chunks: the bridge reads an over-cap body up to its cap and answers, where a
    // declared length past the cap would have it close before the client is done writing.
    const consoleSend = (id, body) => rawRequest({
      port: bridge.port, method: 'POST', path: `/local/sessions/${id}/messages`,
      headers: { 'X-Quorvane-Local-Token': token, 'Content-Type': 'application/json' }, chunks: body.match(/[^]{1,65536}/g),
    });
    const deviceSend = (id, prompt) => device.request('POST', `/api/v1/sessions/${id}/messages`, { body: { prompt } });
    const s = await createSession('Limits');

    // Past the limit in bytes, after trimming.
    for (const prompt of ['x'.repeat(LIMIT + 1), `  ${'中'.repeat(LIMIT / 3 + 1)}  `]) {
      const res = await deviceSend(s.id, prompt);
      assert.deepEqual([res.status, res.json], [413, TOO_LONG], `${prompt.length} characters`);
    }
    // The console's bodies stop at 1 MiB, so a prompt past the limit is past that cap as well.
    const viaConsole = await consoleSend(s.id, JSON.stringify({ prompt: 'z'.repeat(LIMIT + 1) }));
    assert.deepEqual([viaConsole.status, viaConsole.json], [413, TOO_LONG]);
    assert.deepEqual((await open(s.id)).json.session.messages ?? [], [], 'nothing of a refused prompt is stored');

    const head = follow(send(s.id, 'block'));
    await head.atLeast(2, 'the head turn');
    // A prompt of exactly the limit, trimmed, is taken; the queue fills up to 100.
    const atLimit = await collect(send(s.id, ` ${'q'.repeat(LIMIT)} `));
    assert.deepEqual(atLimit, [{ type: 'queued', text: QUEUED }]);
    for (let i = 1; i < 100; i++) assert.deepEqual(await collect(send(s.id, `queued ${i}`)), [{ type: 'queued', text: QUEUED }]);
    const full = await deviceSend(s.id, 'one too many');
    assert.deepEqual([full.status, full.json], [429, FULL]);
    const fullConsole = await consoleSend(s.id, JSON.stringify({ prompt: 'one too many' }));
    assert.deepEqual([fullConsole.status, fullConsole.json], [429, FULL]);
    const q = (await open(s.id)).json.queue;
    assert.equal(q.length, 100);
    assert.equal(q[0].prompt.length, LIMIT);
    assert.ok(!q.some((t) => t.prompt === 'one too many'));

    // Once one leaves, there is room again.
    await device.request('DELETE', `/api/v1/sessions/${s.id}/queue`, { query: { qid: q[1].id } });
    assert.deepEqual(await collect(send(s.id, 'room again')), [{ type: 'queued', text: QUEUED }]);
    const cleared = await device.request('DELETE', `/api/v1/sessions/${s.id}/queue`);
    assert.deepEqual(cleared.json, { queue: null });
    await device.request('POST', `/api/v1/sessions/${s.id}/cancel`);
    assert.equal(types(await head.done).at(-1), 'error');
  });

  test('after a failed turn the queue waits for a flush; clearing the queue', async () => {
    const s = await createSession('Flush');
    const head = follow(send(s.id, 'wait:c'));
    await head.atLeast(2, 'the head turn');
    await collect(send(s.id, 'later'));
    await collect(send(s.id, 'much later'));
    release('c');
    const frames = await head.done;
    assert.deepEqual(frames.at(-1), { type: 'error', text: 'agent crashed' });
    await new Promise((r) => setTimeout(r, 400)); // longer than the advance delay
    assert.equal((await open(s.id)).json.queue.length, 2);

    const flushed = await device.request('POST', `/api/v1/sessions/${s.id}/queue/flush`);
    assert.deepEqual(flushed.json, { ok: true });
    await until(async () => (await open(s.id)).json.session.messages.some((m) => m.content === 'echo later'), 'the flushed turn');
    // After that successful turn the queue goes on by itself.
    await until(async () => (await open(s.id)).json.session.messages.some((m) => m.content === 'echo much later'), 'the next one');
  });

  test('cancelling a running turn ends it with the cancellation text', async () => {
    const s = await createSession('Cancel');
    const idle = await device.request('POST', `/api/v1/sessions/${s.id}/cancel`);
    assert.deepEqual(idle.json, { cancelled: false });
    const run = follow(send(s.id, 'block'));
    await run.atLeast(2, 'the blocking turn');
    const c = await device.request('POST', `/api/v1/sessions/${s.id}/cancel`);
    assert.deepEqual(c.json, { cancelled: true });
    assert.deepEqual(await run.done, [
      { type: 'user_prompt', text: 'block' },
      { type: 'delta', text: 'working' },
      { type: 'error', text: 'context canceled' },
    ]);
    const cleared = await device.request('DELETE', `/api/v1/sessions/${s.id}/queue`);
    assert.deepEqual(cleared.json, { queue: null });
  });
});

describe('queued prompts over a restart', () => {
  test('three prompts queued behind a held turn come back on hold after a restart; a damaged queue file is set aside', async () => {
    const home = fs.mkdtempSync(path.join(scratch, 'restart-'));
    const queueFile = path.join(home, '.quorvane', 'session_queues.json');
    let b = await startBridge({ home });
    try {
      const dev = new DeviceClient({ deviceId: 'phone-restart', deviceName: 'Pixel 8' });
      assert.equal((await dev.pair(await b.nextLink())).status, 200);
      const s = await createSession('Restart', dev);
      const head = follow(dev.stream('POST', `/api/v1/sessions/${s.id}/messages`, { body: { prompt: 'block' } }));
      await head.atLeast(2, 'the held turn');
      for (const p of ['first', 'second', 'third']) {
        const frames = await collect(dev.stream('POST', `/api/v1/sessions/${s.id}/messages`, { body: { prompt: p } }));
        assert.deepEqual(frames, [{ type: 'queued', text: QUEUED }]);
      }
      const before = (await dev.request('GET', `/api/v1/sessions/${s.id}`)).json.queue;
      assert.equal(fs.statSync(queueFile).mode & 0o777, 0o600);
      assert.equal(fs.statSync(path.join(home, '.quorvane', 'session_queues.journal')).mode & 0o777, 0o600);

      // The device keeps its pairing and its address: the bridge comes back on the same port.
      const port = b.port;
      await b.stop();
      await head.done.catch(() => {}); // the stream ends with the bridge
      b = await startBridge({ home, args: ['-port', String(port)] });
      await b.nextLink(); // serving
      const deviceQueue = async () => (await dev.request('GET', `/api/v1/sessions/${s.id}`)).json.queue;
      const token = await fetchToken(port);
      const consoleState = async () => (await rawRequest({
        port, path: `/local/sessions/${s.id}`, headers: { 'X-Quorvane-Local-Token': token },
      })).json;
      assert.deepEqual(await deviceQueue(), before);
      assert.deepEqual(before.map((t) => t.prompt), ['first', 'second', 'third']);
      const shown = await consoleState();
      assert.deepEqual(shown.queue, before);
      assert.equal(shown.hasLiveRun, false);
      // On hold: nothing starts by itself (the advance would come 180 ms after a turn).
      await new Promise((r) => setTimeout(r, 600));
      assert.deepEqual(await deviceQueue(), before);
      const later = await consoleState();
      assert.deepEqual(later.queue, before);
      assert.equal(later.hasLiveRun, false);
      assert.ok(!later.session.messages.some((m) => m.content.startsWith('echo')));

      // The next send's successful turn lets them go, in order.
      assert.equal(types(await collect(dev.stream('POST', `/api/v1/sessions/${s.id}/messages`, { body: { prompt: 'go' } }))).at(-1), 'done');
      // The held turn's record says that the bridge's stop ended it, after what it had said.
      const msgs = await until(async () => {
        const m = (await dev.request('GET', `/api/v1/sessions/${s.id}`)).json.session.messages;
        return m.filter((x) => x.role === 'assistant').length === 5 ? m : null;
      }, 'the restored prompts to run');
      assert.deepEqual(msgs.map((m) => m.content), ['block', 'working\n\n[Bridge 已退出，任务随之结束]',
        'go', 'echo go', 'first', 'echo first', 'second', 'echo second', 'third', 'echo third']);
      assert.equal(await deviceQueue(), null);

      // Nothing of them comes back at the next start.
      await b.stop();
      b = await startBridge({ home, args: ['-port', String(port)] });
      await b.nextLink();
      assert.equal(await deviceQueue(), null);
      assert.deepEqual(JSON.parse(fs.readFileSync(queueFile, 'utf8')), {});

      // A file that does not decode never stops a start: it is logged and moved aside whole.
      await b.stop();
      fs.writeFileSync(queueFile, '{"s_1": [{"id": "sq_1_1", "prompt": "cut off');
      b = await startBridge({ home, args: ['-port', String(port)] });
      await b.nextLink();
      assert.equal((await dev.request('GET', `/api/v1/sessions/${s.id}`)).status, 200);
      const aside = fs.readdirSync(path.dirname(queueFile)).filter((n) => n.startsWith('session_queues.json.corrupt-'));
      assert.equal(aside.length, 1, `set aside: ${aside}`);
      assert.equal(fs.readFileSync(path.join(path.dirname(queueFile), aside[0]), 'utf8'), '{"s_1": [{"id": "sq_1_1", "prompt": "cut off');
      assert.match(b.stderr, /\[queue\] .*session_queues\.json does not decode/);
    } finally {
      await b.stop();
    }
  });
});

describe('approvals of risky prompts', () => {
  async function pending() {
    return until(async () => {
      const items = (await device.request('GET', '/api/v1/approvals')).json.items;
      return items.length ? items : null;
    }, 'a pending approval');
  }

  test('approved: the turn goes on', async () => {
    const s = await createSession('Risky');
    const run = follow(send(s.id, 'please rm -rf build'));
    const [item] = await pending();
    assert.equal(item.sessionId, s.id);
    assert.equal(item.providerId, 'scripted');
    assert.equal(item.command, 'please rm -rf build');
    assert.equal(item.riskLevel, 'critical');
    assert.equal(item.reason, '强制递归删除文件 (rm -rf)');
    const decided = await device.request('POST', `/api/v1/approvals/${item.id}/decide`, { body: { decision: ' Approve ' } });
    assert.equal(decided.status, 200);
    assert.equal(decided.json.approved, true);
    assert.deepEqual(await run.done, [
      { type: 'user_prompt', text: 'please rm -rf build' },
      { type: 'status', text: WARNING },
      { type: 'status', text: APPROVED },
      { type: 'delta', text: 'removed' },
      { type: 'done' },
    ]);
    const again = await device.request('POST', `/api/v1/approvals/${item.id}/decide`, { body: { decision: 'approve' } });
    assert.equal(again.status, 404);
    assert.equal(again.json.error, 'approval not found or already resolved');
  });

  test('approved after its folder went away or became a link out: the turn ends without the agent', async () => {
    const outside = fs.mkdtempSync(path.join(scratch, 'outside-'));
    const cases = [
      { name: 'goes-away', change: (dir) => fs.rmSync(dir, { recursive: true }), error: (dir) => `workdir "${dir}" does not exist` },
      { name: 'swapped', change: (dir) => { fs.rmSync(dir, { recursive: true }); fs.symlinkSync(outside, dir); },
        error: () => 'workdir is outside allowed whitelist' },
    ];
    for (const c of cases) {
      const dir = path.join(fs.realpathSync(bridge.work), c.name);
      fs.mkdirSync(dir);
      const res = await device.request('POST', '/api/v1/sessions', { body: { providerId: 'scripted', title: 'Risky', workdir: dir } });
      assert.equal(res.status, 201, res.text);
      const run = follow(send(res.json.session.id, 'rm -rf dist'));
      const [item] = await pending();
      c.change(dir);
      await device.request('POST', `/api/v1/approvals/${item.id}/decide`, { body: { decision: 'approve' } });
      const frames = await run.done;
      assert.deepEqual(types(frames), ['user_prompt', 'status', 'status', 'error'], c.name);
      assert.equal(frames[3].text, c.error(dir), c.name);
    }
  });

  test('refused: the turn ends without the agent', async () => {
    const s = await createSession('Risky');
    const run = follow(send(s.id, 'rm -rf /'));
    const [item] = await pending();
    await device.request('POST', `/api/v1/approvals/${item.id}/decide`, { body: { decision: 'yes' } });
    const frames = await run.done;
    assert.deepEqual(types(frames), ['user_prompt', 'status', 'error']);
    assert.equal(frames[2].text, '已拒绝高风险操作');
    assert.deepEqual((await open(s.id)).json.session.messages.map((m) => [m.role, m.content]),
      [['user', 'rm -rf /'], ['assistant', '[已拒绝高风险操作]']]);
  });

  test('timed out: no decision within the approval limit', async () => {
    const short = await pairedBridge('approvalTimeout=800');
    try {
      const s = await createSession('Risky', short.device);
      const frames = await collect(short.device.stream('POST', `/api/v1/sessions/${s.id}/messages`, { body: { prompt: 'rm -rf node_modules' } }));
      assert.equal(frames.at(-1).text, '高风险操作审批未通过：审批超时（5分钟未响应）');
      const items = (await short.device.request('GET', '/api/v1/approvals')).json.items;
      assert.deepEqual(items, []);
    } finally {
      await short.bridge.stop();
    }
  });
});

describe('hub events', () => {
  test('a device sees the events of a session in order, then heartbeats', async () => {
    const hub = follow(device.stream('GET', '/api/v1/events'));
    await hub.atLeast(1, 'the connected frame');
    assert.equal(hub.frames[0].type, 'connected');
    assert.equal(hub.frames[0].seq, 0);

    const s = await createSession('Hub');
    await collect(send(s.id, 'hub turn'));
    await device.request('DELETE', `/api/v1/sessions/${s.id}`);
    const mine = await until(() => {
      const f = hub.frames.filter((e) => e.sessionId === s.id);
      return f.length >= 4 ? f : null;
    }, 'the session events');
    assert.deepEqual(mine.map((e) => e.type), ['session_created', 'session_started', 'session_finished', 'session_deleted']);
    assert.equal(mine[0].title, 'Hub');
    assert.equal(mine[1].running, true);
    assert.ok(!('running' in mine[2]));
    for (let i = 1; i < mine.length; i++) assert.ok(mine[i].seq > mine[i - 1].seq);
    await until(() => hub.frames.some((e) => e.type === 'heartbeat' && e.seq === 0), 'a heartbeat');
    await hub.stop(); // ends at the next frame
  });

  test('the session list shows a session running once its session_started event is out', async () => {
    const s = await createSession('Started');
    // A list built before the turn, which the bridge keeps until something changes.
    assert.equal((await device.request('GET', '/api/v1/sessions')).status, 200);
    const hub = follow(device.stream('GET', '/api/v1/events'));
    await until(() => hub.frames.length >= 1, 'the connected frame');
    // A long prompt (just under the prompt limit) takes a while to save before the turn is
    // marked as running.
    const turn = follow(send(s.id, `wait:started ${'x'.repeat((1 << 20) - 64)}`));
    await until(() => hub.frames.some((e) => e.type === 'session_started' && e.sessionId === s.id), 'session_started');
    const list = await device.request('GET', '/api/v1/sessions');
    assert.equal(list.json.sessions.find((r) => r.id === s.id)?.running, true);
    release('started');
    assert.equal((await turn.done).at(-1).type, 'done');
    await hub.stop();
  });
});
