// An agent that answers without end, through the real bridge: a device's turn and the console's
// stop once the agent's output passes the bridge's bound, end with an error that says so, and
// what the bridge keeps of the answer (the run's backlog for a reader that joins late, the
// stored message in sessions.json) stays bounded however long the answer grows.
//
// Needs QV_BRIDGE_BINARY and QV_AGENT_PEERS_DIR (the npm prefix of tests/peers/agents).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { fetchToken } from '../console/local.mjs';
import { SSEParser } from '../peers/device/client.mjs';
import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';
import http from 'node:http';

const here = path.dirname(fileURLToPath(import.meta.url));
const acpAgent = path.join(here, '..', 'peers', 'agents', 'acp_agent.mjs');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-answer-bound-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const MiB = 1 << 20;
const ANSWER = 100 * MiB; // what the agent would say
const TURN_BOUND = 16 * MiB; // what a turn takes from it
const STORED_BOUND = MiB; // what a stored message keeps
const STOPPED = "the agent's output passed 16 MiB; the turn was stopped";

// Reads a run's event stream, keeping only the frames' types and the length of their text: the
// test itself must not hold what it checks the bridge does not hold.
// `onDelta` is called at the answer's first delta.
async function tally(frames, onDelta) {
  const out = { types: new Set(), text: 0, last: null };
  for await (const f of frames) {
    if (f.type === 'delta' && !out.types.has('delta')) onDelta?.();
    out.types.add(f.type);
    if (f.type === 'delta') out.text += Buffer.byteLength(f.text);
    out.last = { type: f.type, text: f.type === 'delta' ? undefined : f.text };
    if (f.type === 'done' || f.type === 'error') break;
  }
  return out;
}

// The console's plain run stream as frames.
async function* consoleStream(port, token, method, pathName, body) {
  const res = await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: pathName,
      headers: { 'X-Quorvane-Local-Token': token, 'Content-Type': 'application/json' } }, resolve);
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
  assert.equal(res.statusCode, 200);
  const parser = new SSEParser();
  try {
    for await (const chunk of res) for (const data of parser.push(chunk)) yield JSON.parse(data);
  } finally {
    res.destroy();
  }
}

test('a 100 MiB answer ends the turn at the bound with the reason; the run and the store stay bounded', async () => {
  const home = path.join(scratch, 'home');
  fs.mkdirSync(path.join(home, '.quorvane'), { recursive: true });
  fs.writeFileSync(path.join(home, '.quorvane', 'acp-agents.json'),
    JSON.stringify([{ id: 'acp-big', name: 'ACP Big', command: process.execPath, args: [acpAgent] }]));
  const config = path.join(scratch, 'config.json');
  const hold = path.join(scratch, 'go-on');
  fs.writeFileSync(config, JSON.stringify({ bigAnswerBytes: ANSWER, bigAnswerHoldFile: hold }));
  const bridge = await startBridge({ home, env: { FAKE_ACP_CONFIG: config } });
  try {
    const device = new DeviceClient({ deviceId: 'phone-big', deviceName: 'Big Phone' });
    assert.equal((await device.pair(await bridge.nextLink())).status, 200);
    const token = await fetchToken(bridge.port);
    const created = await device.request('POST', '/api/v1/sessions', { body: { providerId: 'acp-big', workdir: bridge.work } });
    assert.equal(created.status, 201, created.text);
    const id = created.json.session.id;

    const surfaces = [
      { name: 'device', send: () => device.stream('POST', `/api/v1/sessions/${id}/messages`, { body: { prompt: '[big-answer]' } }),
        reattach: () => device.stream('GET', `/api/v1/sessions/${id}/stream`) },
      { name: 'console', send: () => consoleStream(bridge.port, token, 'POST', `/local/sessions/${id}/messages`, { prompt: '[big-answer] again' }),
        reattach: () => consoleStream(bridge.port, token, 'GET', `/local/sessions/${id}/stream`) },
    ];
    for (const [i, s] of surfaces.entries()) {
      fs.rmSync(hold, { force: true });
      const sent = following(s.send());
      await sent.answering(`${s.name}: the answer's first delta`);
      // A reader that joins while the answer grows gets the backlog, which holds no more than
      // the turn may produce, and then follows live.
      const late = following(s.reattach());
      await late.answering(`${s.name}: the late reader's backlog`);
      fs.writeFileSync(hold, '');
      for (const r of await Promise.all([sent.done, late.done])) {
        assert.deepEqual(r.last, { type: 'error', text: STOPPED }, s.name);
        assert.ok(r.text > 0 && r.text <= TURN_BOUND, `${s.name}: ${r.text} bytes of answer`);
      }

      // The stored answer: the start of what came, with the reason at its end.
      const msgs = (await device.request('GET', `/api/v1/sessions/${id}`)).json.session.messages;
      assert.equal(msgs.length, 2 * (i + 1), s.name);
      const answer = msgs.at(-1);
      assert.equal(answer.role, 'assistant');
      assert.ok(answer.content.startsWith('yyyy'), s.name);
      assert.ok(answer.content.endsWith(`[${STOPPED}]`), `${s.name}: ${answer.content.slice(-120)}`);
      assert.ok(Buffer.byteLength(answer.content) <= STORED_BOUND, `${s.name}: ${Buffer.byteLength(answer.content)} bytes stored`);
    }
    const stored = fs.statSync(path.join(bridge.dataDir, 'sessions.json')).size;
    assert.ok(stored <= 2 * STORED_BOUND + 64 * 1024, `sessions.json holds ${stored} bytes`);
  } finally {
    await bridge.stop();
  }
});

// A stream tallied in the background; `answering(what)` waits for its first delta and
// fails when the stream ends first or nothing comes within the limit.
function following(frames) {
  let answered;
  const first = new Promise((resolve) => { answered = resolve; });
  const done = tally(frames, answered);
  done.catch(() => {});
  const answering = (what, timeoutMs = 60_000) => {
    let timer;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), timeoutMs);
    });
    const ended = done.then((r) => { throw new Error(`${what}: the stream ended first with ${JSON.stringify(r.last)}`); });
    return Promise.race([first, ended, limit]).finally(() => clearTimeout(timer));
  };
  return { done, answering };
}
