// The end of the real program when a turn does not let go: its agent (the scripted one of the
// test build) waits for a file and ignores the end of the turn. SIGTERM then ends the process
// once the shutdown's bound has passed, and the log names what was still running; a second
// signal while the shutdown waits ends it at once.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-shutdown-'));
const never = path.join(scratch, 'never');  // the file the stuck turn waits for; never made

before(() => {
  const script = { turns: [{ match: 'stuck', events: [{ type: 'delta', text: 'working' }], waitFile: never, deaf: true, answer: 'late' }] };
  const file = path.join(scratch, 'script.json');
  fs.writeFileSync(file, JSON.stringify(script));
  process.env.QUORVANE_TEST_SCRIPTED_PROVIDER = file;
});
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

async function waitFor(what, pred, ms = 30_000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = pred();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// A bridge with a stuck turn: its first event has arrived and its agent now ignores the turn's end.
async function stuckBridge(timing) {
  const bridge = await startBridge({ timing });
  const device = new DeviceClient({ baseURL: `http://127.0.0.1:${bridge.port}`, timeoutMs: 60_000 });
  assert.equal((await device.pair(await bridge.nextLink())).status, 200);
  const res = await device.request('POST', '/api/v1/sessions', { body: { providerId: 'scripted', title: 's', workdir: '' } });
  assert.equal(res.status, 201, res.text);
  const frames = [];
  const stream = (async () => {
    try {
      for await (const f of device.stream('POST', `/api/v1/sessions/${res.json.session.id}/messages`, { body: { prompt: 'stuck' } })) frames.push(f);
    } catch { /* cut off by the exit */ }
  })();
  await waitFor('the stuck turn\'s first event', () => frames.some((f) => f.type === 'delta'));
  return { bridge, stream };
}

const exitOf = (bridge) => bridge.proc.exitCode ?? bridge.proc.signalCode;
const ended = (bridge) => bridge.proc.exitCode !== null || bridge.proc.signalCode !== null;

test('SIGTERM ends the process at the shutdown\'s bound, naming the step that still ran', async () => {
  const { bridge, stream } = await stuckBridge('shutdownLimit=1500');
  bridge.proc.kill('SIGTERM');
  await waitFor('the bridge to exit', () => ended(bridge));
  await stream;
  assert.equal(exitOf(bridge), 1, bridge.stderr);
  const log = bridge.readData('bridge.log');
  assert.match(log, /\[bridge\] the shutdown did not end within 1500 ms; still running: the server's turns, terminal commands and tasks\n/, log);
  assert.doesNotMatch(log, /shut down: turns and tasks ended/);
  await bridge.stop();
});

test('a second signal during the shutdown ends the process at once', async (t) => {
  for (const [first, second, status] of [['SIGTERM', 'SIGINT', 130], ['SIGINT', 'SIGTERM', 143]]) {
    await t.test(`${first}, then ${second}`, async () => {
      // The bound stays far beyond the test's own wait, so only the second signal can end it.
      const { bridge, stream } = await stuckBridge('shutdownLimit=600000');
      bridge.proc.kill(first);
      await waitFor('the shutdown to begin', () => bridge.readData('bridge.log').includes('[bridge] shutting down\n'));
      assert.equal(ended(bridge), false, 'the stuck turn holds the shutdown');
      bridge.proc.kill(second);
      await waitFor('the bridge to exit', () => ended(bridge));
      await stream;
      assert.equal(exitOf(bridge), status, bridge.stderr);
      assert.match(bridge.readData('bridge.log'), new RegExp(`\\[bridge\\] ${second} again: exiting without waiting for the shutdown\\n`));
      await bridge.stop();
    });
  }
});
