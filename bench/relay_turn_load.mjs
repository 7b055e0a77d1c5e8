// A soak of device turns through the Go test relay and the tunnel: many turns at once, each read
// as a device reads it; every stream that ends without its final frame ("done" or "error") is
// reported with what it had received, and the run exits 1 when there was one. Burst turns that
// reached "done" with pieces missing (only a reader that fell behind the run's bound may, and it
// is told so in a "status" event) are counted too. The scripted agent of the test build plays the turns, so it
// needs a build with test hooks (the test build).
//
// The workers take the request heads in turn: half of them send `Connection: close` (a
// connection per request, left at the final frame), the other half keep their connections open
// between requests and send their bodies with a Content-Length, as most phones' HTTP stacks do,
// and read each stream to its end so that the connection carries their next request. The
// report gives the figures of each head.
//
//   QV_BRIDGE_BINARY=build/test/services/bridge/quorvane-bridge \
//   QV_TEST_RELAY_BINARY=build/test/tests/peers/quorvane-test-relay \
//   node bench/relay_turn_load.mjs [--turns 2000] [--workers 24] [--pollers 0] \
//     [--heads both|close|keep-alive] [--out report.json] [--log bridge.log]
//
// --pollers adds devices' list and health requests beside the turns. For a loaded machine, pin
// it to two cores that something else keeps busy: taskset -c 2,3 node ... (the relay and the
// bridge inherit the affinity). Long runs are for the bench, never for CI.

import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { startBridge } from '../tests/peers/device/bridge.mjs';
import { DeviceClient } from '../tests/peers/device/client.mjs';
import { startRelay } from '../tests/peers/relay/relay.mjs';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc), []),
);
const totalTurns = Number(args.turns ?? 2000);
const workers = Number(args.workers ?? 24);
const pollers = Number(args.pollers ?? 0);  // devices' list and health requests beside the turns
const heads = { both: ['close', 'keep-alive'], close: ['close'], 'keep-alive': ['keep-alive'] }[args.heads ?? 'both'];
if (!heads) throw new Error(`--heads: both, close or keep-alive, not ${args.heads}`);
const SECRET = 'turn-load-secret';

// Four kinds of turn, taken in turn by the workers: a short one, one that streams a burst of
// small pieces faster than a loaded reader takes them, and two that take a while. Every eighth
// turn's session is deleted while the turn streams (the turn goes on; its answer is not saved).
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-turn-load-'));
const scriptFile = path.join(scratch, 'script.json');
const burst = Array.from({ length: 200 }, (_, i) => ({ type: 'delta', text: `p${i} ` }));
fs.writeFileSync(scriptFile, JSON.stringify({
  id: 'scripted',
  name: 'Scripted Agent',
  turns: [
    { match: 'burst', events: [...burst], answer: 'burst' },
    {
      match: 'slow',
      events: [
        { type: 'thought', text: 'thinking', delayMs: 5 },
        { type: 'delta', text: 'slow ', delayMs: 20 },
        { type: 'delta', text: 'answer', delayMs: 30 },
      ],
      answer: 'slow answer',
    },
    {
      match: 'long',
      events: Array.from({ length: 10 }, (_, i) => ({ type: 'delta', text: `l${i} `, delayMs: 30 })),
      answer: 'long',
    },
    {
      match: '',
      events: [
        { type: 'thought', text: 'quick' },
        { type: 'delta', text: 'hello ' },
        { type: 'delta', text: 'there', delayMs: 2 },
      ],
      answer: 'hello there',
    },
  ],
}));

async function waitTunnel(relay, node) {
  const until = Date.now() + 30_000;
  while (Date.now() < until) {
    const res = await fetch(`${relay.url}/_test/tunnel?node=${node}`);
    if ((await res.json()).connected) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('the bridge did not attach to the relay within 30 s');
}

const prompts = ['quick', 'burst', 'slow', 'long'];
// The figures of each head.
const stats = Object.fromEntries(heads.map((h) => [h, {
  turns: 0, done: 0, error: 0, queued: 0, cut: 0, refused: 0, failed: 0, deletedMidTurn: 0, burstMissedPieces: 0, kinds: {},
}]));
const cuts = [];
let next = 0;

async function newSession(device) {
  const created = await device.request('POST', '/api/v1/sessions', { body: { providerId: 'scripted', title: 'load', workdir: '' } });
  if (created.status !== 201) throw new Error(`session not made: ${created.status} ${created.text}`);
  return created.json.session.id;
}

async function worker(device, w) {
  const head = device.agent ? 'keep-alive' : 'close';
  const counts = stats[head];
  const kinds = counts.kinds;
  let sid = await newSession(device);
  while (next < totalTurns) {
    const n = next++;
    const prompt = `${prompts[n % prompts.length]} ${n}`;
    const started = performance.now();
    const types = [];
    let headAt = 0;
    const deleting = n % 8 === 5;
    let deleted = null;
    try {
      for await (const ev of device.stream('POST', `/api/v1/sessions/${sid}/messages`, { body: { prompt } })) {
        if (!headAt) headAt = performance.now();
        types.push(ev.type);
        if (deleting && !deleted) deleted = device.request('DELETE', `/api/v1/sessions/${sid}`);
        // A kept connection is read to the end of the reply, which frees it for the next request.
        if (head === 'close' && (ev.type === 'done' || ev.type === 'error' || ev.type === 'queued')) break;
      }
    } catch (e) {
      if (e.status === 429 || e.status === 409) {
        counts.refused++;
        continue;
      }
      if (!headAt) {
        counts.failed++;
        if (cuts.length < 50) cuts.push({ n, prompt, head, worker: w, error: String(e.message ?? e) });
        continue;
      }
      // The reply broke off after its first frame (a kept connection reads on past the final
      // one): a cut, whatever it had received.
      types.push(`aborted: ${e.message ?? e}`);
    } finally {
      counts.turns++;
      if (deleted) {
        const res = await deleted;
        if (res.status === 200) counts.deletedMidTurn++;
        sid = await newSession(device);
      }
    }
    const last = types.at(-1);
    const kind = prompt.split(' ')[0];
    kinds[kind] ??= { done: 0, error: 0, cut: 0 };
    if (last === 'queued') {
      counts.queued++;
    } else if (last === 'done' || last === 'error') {
      counts[last]++;
      kinds[kind][last]++;
      if (kind === 'burst' && types.filter((t) => t === 'delta').length < burst.length) counts.burstMissedPieces++;
    } else {
      counts.cut++;
      kinds[kind].cut++;
      const ms = Math.round(performance.now() - started);
      cuts.push({ n, prompt, head, worker: w, ms, sinceHeadMs: headAt ? Math.round(performance.now() - headAt) : null, frames: types.length, types: types.slice(-5) });
      console.error(`cut: turn ${n} (${prompt}, ${head}) after ${ms} ms, ${types.length} frames, last ${JSON.stringify(types.slice(-3))}`);
      // The session may still be running the turn: the next one goes to a fresh session.
      if (!deleted) sid = await newSession(device);
    }
    if (counts.turns % 1000 === 0) console.error(`${counts.turns} ${head} turns: ${JSON.stringify(counts)}`);
  }
}

const relay = await startRelay(SECRET);
const bridge = await startBridge({ args: ['-relay', `${relay.url}/`, '-relay-secret', SECRET, '-node', 'load-pc'], env: { QUORVANE_TEST_SCRIPTED_PROVIDER: scriptFile } });
let exitCode = 0;
try {
  await waitTunnel(relay, 'load-pc');
  // One paired device for each head; the keep-alive one keeps its connections in an agent.
  let relayRequests = 0;
  const devices = {};
  for (const head of heads) {
    const agent = head === 'keep-alive' ? new http.Agent({ keepAlive: true, maxSockets: workers * 2 }) : false;
    const device = new DeviceClient({ deviceId: `load-phone-${head}`, deviceName: `Load ${head}`, agent, bodyLength: head === 'keep-alive' });
    const link = Object.keys(devices).length === 0 ? await bridge.nextLink() : await bridge.refreshLink();
    const paired = await device.pair(link);
    if (paired.status !== 200) throw new Error(`pairing failed: ${paired.status} ${paired.text}`);
    device.timeoutMs = 60_000;
    // Every exchange goes through the relay: count them for the rate.
    const connect = device.connect.bind(device);
    device.connect = (...a) => {
      relayRequests++;
      return connect(...a);
    };
    devices[head] = device;
  }
  let pollFailed = 0;
  const t0 = performance.now();
  let turnsDone = false;
  const poll = async () => {
    while (!turnsDone) {
      const device = devices[heads[0]];
      const res = await device.request('GET', '/api/v1/sessions', { query: { limit: 5 } });
      if (res.status !== 200) pollFailed++;
      const health = await device.request('GET', '/health');
      if (health.status !== 200) pollFailed++;
    }
  };
  const polling = Promise.all(Array.from({ length: pollers }, poll));
  await Promise.all(Array.from({ length: workers }, (_, w) => worker(devices[heads[w % heads.length]], w)));
  turnsDone = true;
  await polling;
  const secs = (performance.now() - t0) / 1000;
  const turns = Object.values(stats).reduce((sum, c) => sum + c.turns, 0);
  const report = { heads: stats, workers, pollFailed, seconds: Math.round(secs), turnsPerSecond: Math.round(turns / secs), relayRequestsPerSecond: Math.round(relayRequests / secs), cuts };
  for (const [head, c] of Object.entries(stats)) {
    console.error(`${head}: ${c.turns} turns, ${c.done} done, ${c.error} error, ${c.queued} queued, ${c.cut} cut, ${c.failed} failed, ${c.refused} refused, ${c.burstMissedPieces} bursts missing pieces`);
  }
  console.log(JSON.stringify(report));
  if (args.out) fs.writeFileSync(args.out, JSON.stringify(report, null, 2));
  if (args.log) {
    let log = bridge.stderr;
    try {
      log += bridge.readData('bridge.log');
    } catch {}
    fs.writeFileSync(args.log, log);
  }
  if (pollFailed > 0 || Object.values(stats).some((c) => c.cut > 0 || c.failed > 0)) exitCode = 1;
} finally {
  await bridge.stop();
  relay.proc.kill('SIGTERM');
  fs.rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
