// A device that reads a turn far slower than its agent talks: the scripted agent of the test
// build publishes every piece at once while the device's stream stands still until the turn has
// ended, and only then reads on. Within the bridge's bound the answer arrives whole, in order;
// past it the device is told how many events it missed, each time it falls behind, and the rest
// still follows.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';

// 12,000 numbered pieces of 1 KiB: 11.7 MiB, under the turn's 16 MiB.
const WHOLE = 12_000;
const piece = (i) => `${String(i).padStart(7, '0')}:${'x'.repeat(1015)}\n`;
// 150,000 numbered pieces of 100 bytes: 14.3 MiB of answer, but more events than the bridge
// keeps for one reader.
const FLOOD = 150_000;
const small = (i) => `${String(i).padStart(7, '0')}:${'y'.repeat(91)}\n`;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-slow-reader-'));
const script = {
  id: 'scripted',
  name: 'Scripted Agent',
  turns: [
    // The agent numbers the pieces itself ("{n}"), as piece() and small() do.
    { match: 'whole', events: [{ type: 'delta', text: `{n}:${'x'.repeat(1015)}\n`, repeat: WHOLE }], answer: 'whole done' },
    { match: 'flood', events: [{ type: 'delta', text: `{n}:${'y'.repeat(91)}\n`, repeat: FLOOD }], answer: 'flood done' },
  ],
};

let bridge;
let device;

before(async () => {
  const scriptFile = path.join(scratch, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  process.env.QUORVANE_TEST_SCRIPTED_PROVIDER = scriptFile;
  bridge = await startBridge({});
  device = new DeviceClient({ deviceId: 'phone-slow', deviceName: 'Pixel 8' });
  const res = await device.pair(await bridge.nextLink());
  assert.equal(res.status, 200, res.text);
});

after(async () => {
  await bridge?.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

// Sends `prompt` to a new session and reads the first frame of the reply; then reads nothing
// until the session's turn has ended (every piece published), and then the rest at full speed.
async function sendAndStall(prompt) {
  const created = await device.request('POST', '/api/v1/sessions', { body: { providerId: 'scripted', title: prompt, workdir: '' } });
  assert.equal(created.status, 201, created.text);
  const id = created.json.session.id;
  // The hub's "session_finished" comes once the agent is through: every piece was published.
  const hub = device.stream('GET', '/api/v1/events')[Symbol.asyncIterator]();
  assert.equal((await hub.next()).value.type, 'connected');
  const finished = (async () => {
    for (;;) {
      const { value, done } = await hub.next();
      if (done) throw new Error('the hub stream ended');
      if (value.type === 'session_finished' && value.sessionId === id) return;
    }
  })();
  const frames = device.stream('POST', `/api/v1/sessions/${id}/messages`, { body: { prompt } })[Symbol.asyncIterator]();
  const first = await frames.next();
  assert.equal(first.value.type, 'user_prompt');
  await finished;
  await hub.return();
  const rest = [];
  for (;;) {
    const { value, done } = await frames.next();
    if (done) break;
    rest.push(value);
    if (value.type === 'done' || value.type === 'error') break;
  }
  await frames.return();
  return rest;
}

// The numbers of numbered pieces, in the order they came.
const numbers = (frames) => frames.filter((f) => f.type === 'delta').map((f) => Number(f.text.slice(0, f.text.indexOf(':'))));

test('a reader that stands still while the whole turn is published gets every piece in order', async () => {
  const frames = await sendAndStall('whole');
  assert.equal(frames.at(-1).type, 'done');
  assert.deepEqual(frames.filter((f) => f.type !== 'delta').map((f) => f.type), ['done']);
  const got = numbers(frames);
  assert.equal(got.length, WHOLE);
  got.forEach((n, i) => assert.equal(n, i));
  assert.equal(frames.slice(0, -1).map((f) => f.text).join(''), Array.from({ length: WHOLE }, (_, i) => piece(i)).join(''));
});

test('a reader past the bound is told each time what it missed, and the turn still ends with its final event', async () => {
  const frames = await sendAndStall('flood');
  assert.equal(frames.at(-1).type, 'done');
  // Every notice names exactly the pieces that are not there; the rest come in order.
  let next = 0;
  let notices = 0;
  for (const f of frames.slice(0, -1)) {
    if (f.type === 'status') {
      const m = f.text.match(/^this stream fell behind the turn and missed (\d+) of its events; the answer shown here is incomplete$/);
      assert.ok(m, f.text);
      next += Number(m[1]);
      notices++;
    } else {
      assert.equal(f.type, 'delta');
      assert.equal(f.text, small(next), `piece ${next}`);
      next++;
    }
  }
  assert.equal(next, FLOOD);
  assert.ok(notices >= 1);
  assert.equal(frames.at(-2).type, 'delta');  // the answer's end is there
});
