// A device that reaches the real bridge only through the Go test relay: it pairs from the
// printed relay link and reads the encrypted health reply, and the bridge knows it by the address
// the relay forwards, not by the relay's own. A device that keeps its connections open between
// requests gets every turn whole.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient, parsePairLink } from '../peers/device/client.mjs';
import { startRelay } from '../peers/relay/relay.mjs';

const RELAY = process.env.QV_TEST_RELAY_BINARY;
const SECRET = 'device-test-secret';

// The tunnel's first dial may fail on a busy machine and wait out its back-off (2 s, then 4 s):
// the deadline leaves room for that.
async function waitTunnel(relay, node) {
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    const res = await fetch(`${relay.url}/_test/tunnel?node=${node}`);
    if ((await res.json()).connected) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('the bridge never attached to the relay within 30 s');
}

let relay;
let bridge;

// The agent of the turn: the scripted one of the test build.
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-relay-turn-'));
const scriptFile = path.join(scratch, 'script.json');
fs.writeFileSync(scriptFile, JSON.stringify({
  id: 'scripted',
  name: 'Scripted Agent',
  turns: [{
    // More than the tunnel and the sockets buffer for a device that stops reading, then held.
    match: '[big-held]',
    events: Array.from({ length: 24 }, () => ({ type: 'delta', text: 'y'.repeat(512 * 1024) })),
    waitFile: path.join(scratch, 'never'),
  }, {
    // Runs until the turn is cancelled: the file never appears.
    match: '[held]',
    events: [{ type: 'delta', text: 'holding' }],
    waitFile: path.join(scratch, 'never'),
  }, {
    // A turn that streams for a while, for the kept-alive device.
    match: 'kept',
    events: [
      { type: 'thought', text: 'streaming' },
      { type: 'delta', text: 'one ', delayMs: 150 },
      { type: 'delta', text: 'two', delayMs: 150 },
    ],
    answer: 'one two',
  }, {
    match: '',
    events: [
      { type: 'session', remoteSessionId: 'agent-r1' },
      { type: 'thought', text: 'through the tunnel' },
      { type: 'delta', text: 'hello from ' },
      { type: 'delta', text: 'the PC' },
    ],
    answer: 'hello from the PC',
    sessionId: 'agent-r1',
  }],
}));

before(async () => {
  process.env.QUORVANE_TEST_SCRIPTED_PROVIDER = scriptFile;
  relay = await startRelay(SECRET);
  bridge = await startBridge({ args: ['-relay', `${relay.url}/`, '-relay-secret', SECRET, '-node', 'pc-1'], timing: 'httpShutdownDrain=20000,shutdownLimit=60000' });
  await waitTunnel(relay, 'pc-1');
});

after(async () => {
  await bridge?.stop();
  relay?.proc.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
});

test('pairs through the relay and reads the encrypted health reply', async () => {
  const link = await bridge.nextLink();
  assert.match(link, new RegExp(`^quorvane-pair://${relay.addr.replace(/\./g, '\\.')}/r/pc-1\\?code=[0-9a-f]{32}&`));
  assert.equal(parsePairLink(link).baseURL, `${relay.url}/r/pc-1`);

  // The device's own address differs from the relay's (127.0.0.1), so the recorded address
  // shows which one the bridge took.
  const device = new DeviceClient({ deviceId: 'remote-phone', localAddress: '127.0.0.9' });
  const paired = await device.pair(link);
  assert.equal(paired.status, 200, paired.text);
  assert.equal(paired.json.paired, true);

  const health = await device.request('GET', '/health');
  assert.equal(health.status, 200, health.text);
  assert.equal(health.encrypted, true);
  assert.equal(health.json.status, 'ok');
  assert.equal(health.json.relayEndpoint, `${relay.url}/r/pc-1`);
  assert.ok(health.json.relayEndpoints.includes(`${relay.url}/r/pc-1`));

  const stored = JSON.parse(bridge.readData('devices.json')).find((d) => d.id === 'remote-phone');
  assert.equal(stored.meta.lastIp, '127.0.0.9');

  // Unsigned: the preflight passes, everything else is refused; the console never answers a
  // tunnelled request.
  assert.equal((await device.raw('OPTIONS', '/health')).status, 204);
  const unsigned = await device.request('GET', '/health', { unsigned: true });
  assert.deepEqual([unsigned.status, unsigned.json], [401, { error: 'device not paired or revoked' }]);
  const ui = await device.raw('GET', '/ui');
  assert.deepEqual([ui.status, ui.json], [403, { error: 'local loopback only' }]);

  // A whole turn through the tunnel: create a session, send a prompt, read its encrypted stream.
  // (The scripted agent exists only in the test build.)
  if (process.env.QV_TEST_HOOKS === 'ON') await turnThroughTheTunnel(device);

  // The secret is neither logged nor shown.
  assert.ok(!(bridge.stderr + bridge.readData('bridge.log')).includes(SECRET));
});

async function turnThroughTheTunnel(device) {
  const created = await device.request('POST', '/api/v1/sessions', { body: { providerId: 'scripted', title: 'Remote', workdir: '' } });
  assert.equal(created.status, 201, created.text);
  const sid = created.json.session.id;
  const frames = [];
  for await (const ev of device.stream('POST', `/api/v1/sessions/${sid}/messages`, { body: { prompt: 'hi' } })) {
    frames.push(ev);
  }
  assert.deepEqual(frames.map((f) => f.type), ['user_prompt', 'session', 'thought', 'delta', 'delta', 'done']);
  assert.equal(frames.filter((f) => f.type === 'delta').map((f) => f.text).join(''), 'hello from the PC');
  const opened = await device.request('GET', `/api/v1/sessions/${sid}`);
  assert.equal(opened.status, 200, opened.text);
  const last = opened.json.session.messages.at(-1);
  assert.equal(last.content, 'hello from the PC');

}

// A phone's HTTP stack keeps its connection for the next request and sends bodies with their
// length. The relay then drains the request's body as soon as it writes the reply's head, and
// the bridge answers a turn at once; the relay's last read of each body is held back so that it
// comes after that, while the turn still streams, every time.
test('a device on kept-alive connections reads every turn to its end', { skip: process.env.QV_TEST_HOOKS !== 'ON' && 'needs the scripted agent of the test build' }, async () => {
  const agent = new http.Agent({ keepAlive: true });
  const device = new DeviceClient({ deviceId: 'kept-phone', agent, bodyLength: true });
  const paired = await device.pair(await bridge.refreshLink());
  assert.equal(paired.status, 200, paired.text);
  let reused = 0;
  const connect = device.connect.bind(device);
  device.connect = async (...a) => {
    const sent = await connect(...a);
    if (sent.req.reusedSocket) reused++;
    return sent;
  };
  const headers = { 'X-Test-Body-End-Delay': '100' };
  const turns = [];
  await Promise.all(Array.from({ length: 3 }, async (_, w) => {
    for (let i = 0; i < 4; i++) {
      // A session of its own: a prompt sent while the session's last turn is still being saved
      // would be queued behind it.
      const created = await device.request('POST', '/api/v1/sessions', { body: { providerId: 'scripted', title: `Kept ${w}.${i}`, workdir: '' }, headers });
      assert.equal(created.status, 201, created.text);
      const types = [];
      try {
        for await (const ev of device.stream('POST', `/api/v1/sessions/${created.json.session.id}/messages`, { body: { prompt: `kept ${i}` }, headers })) {
          types.push(ev.type);
        }
      } catch (e) {
        types.push(`broken: ${e.message}`);
      }
      turns.push(types.join(' '));
    }
  }));
  agent.destroy();
  assert.deepEqual(turns, Array(12).fill('user_prompt thought delta delta done'));
  // The turns went over the connections that earlier requests left open.
  assert.ok(reused >= 12, `${reused} of 24 requests went over a kept connection`);
});

// SIGTERM while turns stream through the tunnel: each stream gets the end of a cancelled turn
// through the relay before the bridge exits, not a cut; so does one whose device had stopped
// reading and reads on once the shutdown has ended the turns.
test('turns streaming through the relay end as cancelled ones at SIGTERM', { skip: process.env.QV_TEST_HOOKS !== 'ON' }, async () => {
  const link = await bridge.refreshLink();
  const device = new DeviceClient({ deviceId: 'relay-sigterm', deviceName: 'Relay Phone', timeoutMs: 30_000 });
  assert.equal((await device.pair(link)).status, 200);
  const streams = [];
  for (let i = 0; i < 4; i++) {
    const created = await device.request('POST', '/api/v1/sessions', { body: { providerId: 'scripted', title: `Held ${i}`, workdir: '' } });
    assert.equal(created.status, 201, created.text);
    const out = { frames: [], error: null };
    const iter = device.stream('POST', `/api/v1/sessions/${created.json.session.id}/messages`, { body: { prompt: '[held] go' } });
    out.done = (async () => {
      try {
        for await (const f of iter) out.frames.push(f);
      } catch (err) {
        out.error = err;
      }
    })();
    streams.push(out);
  }
  for (const s of streams) {
    for (let i = 0; i < 1000 && !s.frames.some((f) => f.type === 'delta'); i++) await new Promise((r) => setTimeout(r, 10));
    assert.ok(s.frames.some((f) => f.type === 'delta'), 'a held turn never started');
  }
  const created = await device.request('POST', '/api/v1/sessions', { body: { providerId: 'scripted', title: 'Big', workdir: '' } });
  assert.equal(created.status, 201, created.text);
  const big = device.stream('POST', `/api/v1/sessions/${created.json.session.id}/messages`, { body: { prompt: '[big-held] go' } });
  const bigFrames = [(await big.next()).value];  // then it reads nothing for a while
  bridge.proc.kill('SIGTERM');
  for (let i = 0; i < 3000 && !bridge.stderr.includes('shut down: turns and tasks ended'); i++) {
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.match(bridge.stderr, /shut down: turns and tasks ended/);
  for await (const f of big) bigFrames.push(f);
  assert.deepEqual(bigFrames.at(-1), { type: 'error', text: 'context canceled' });
  for (const s of streams) {
    await s.done;
    assert.equal(s.error, null, 'a stream was cut off before its end');
    assert.deepEqual(s.frames.at(-1), { type: 'error', text: 'context canceled' });
  }
});
