// Signed requests of the real bridge against a hostile network: a captured request sent again
// late, a flood of forged requests carrying long nonces, and a version 2 request whose version
// header was taken off so that a query could be added.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient, b64url } from '../peers/device/client.mjs';

const sleepUntil = (t) => new Promise((r) => setTimeout(r, Math.max(0, t - Date.now())));

async function pair(bridge, opts = {}) {
  const device = new DeviceClient({ baseURL: `http://127.0.0.1:${bridge.port}`, ...opts });
  // The link printed at start first, a fresh one for every later device.
  const link = bridge.linkUsed ? await bridge.refreshLink() : await bridge.nextLink();
  bridge.linkUsed = true;
  const res = await device.pair(link);
  assert.equal(res.status, 200, res.text);
  return device;
}

const refused = (res, error) => assert.deepEqual([res.status, res.json], [401, { error }]);

describe('replay', () => {
  test('a request stamped ahead stays spent until its time stamp has left the window', async () => {
    // Nonces remembered 1 s, time stamps accepted within 2.5 s: the second replay comes past
    // the first and seconds before the second, so a busy machine cannot move it across.
    const bridge = await startBridge({ timing: 'nonceMemory=1000,clockSkew=2500' });
    try {
      const device = await pair(bridge, { localAddress: '127.0.3.1' });
      const start = Date.now();
      const captured = { ts: start + 2400, nonce: b64url(crypto.randomBytes(16)) };
      const send = () => device.request('GET', '/health', captured);

      assert.equal((await send()).status, 200);
      refused(await send(), 'replayed nonce');
      // Past the nonce memory, while the time stamp is still inside the window.
      await sleepUntil(start + 1300);
      refused(await send(), 'replayed nonce');
      // Once the window has passed the time stamp, it is the time stamp that is refused.
      await sleepUntil(captured.ts + 2500 + 200);
      refused(await send(), 'request timestamp expired');
    } finally {
      await bridge.stop();
    }
  });
});

describe('nonces', () => {
  let bridge;
  let device;
  before(async () => {
    // A small allocator quarantine in sanitizer builds, so that freed request buffers do not
    // count as kept.
    bridge = await startBridge({ env: { ASAN_OPTIONS: 'detect_leaks=0:quarantine_size_mb=4' } });
    device = await pair(bridge, { localAddress: '127.0.4.1' });
  });
  after(async () => {
    await bridge?.stop();
  });

  test('nonces longer than 256 bytes are refused', async () => {
    const cases = [
      [7, 'invalid nonce'],
      [8, null],
      [256, null],
      [257, 'invalid nonce'],
      [64_000, 'invalid nonce'],
    ];
    for (const [size, error] of cases) {
      const nonce = crypto.randomBytes(size).toString('hex').slice(0, size);
      const res = await device.request('GET', '/health', { nonce });
      if (error) refused(res, error);
      else assert.equal(res.status, 200, `${size}: ${res.text}`);
    }
  });

  test('forged requests with long nonces leave the memory bounded', async () => {
    const rss = () => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${bridge.proc.pid}/status`, 'utf8'))[1]) * 1024;
    // Forged requests of a known device: a wrong key and a 64,000-byte nonce each, from
    // addresses of their own so that no lockout stops them.
    let sent = 0;
    const forge = async (count) => {
      const batch = [];
      for (let i = 0; i < count; i++, sent++) {
        const forger = new DeviceClient({ baseURL: device.baseURL, deviceId: device.deviceId, localAddress: `127.5.${sent >> 8}.${(sent & 255) || 1}` });
        forger.sharedKey = crypto.randomBytes(32);
        batch.push(forger.request('GET', '/health', { nonce: b64url(crypto.randomBytes(48_000)) }));
      }
      for (const res of await Promise.all(batch)) assert.equal(res.status, 401);
    };
    for (let i = 0; i < 4; i++) await forge(25);  // the buffers of one request are in use
    const start = rss();
    for (let i = 0; i < 60; i++) await forge(25);
    const grown = rss() - start;
    // Kept as text, 1,500 such nonces would hold about 190 MB.
    assert.ok(grown < 40 * 1024 * 1024, `RSS grew by ${(grown / 1048576).toFixed(1)} MB`);
    assert.equal((await device.request('GET', '/health')).status, 200);
  });
});

describe('signature versions', () => {
  test('a device that signed version 2 gets no path-only check, also after a restart', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-sigver-'));
    let bridge = await startBridge({ home });
    try {
      const signer = await pair(bridge, { deviceId: 'signer', localAddress: '127.0.6.1' });
      const older = await pair(bridge, { deviceId: 'older', localAddress: '127.0.6.2' });
      // A request as an older device signs it: the path alone, no version header, a query.
      const pathOnly = (d) => d.request('GET', '/health', { query: 'qid=7', sigVer: null, signQuery: false });

      assert.equal((await pathOnly(signer)).status, 200);  // not yet known to sign version 2
      assert.equal((await signer.request('GET', '/health')).status, 200);
      const check = async () => {
        for (const d of [signer, older]) d.baseURL = `http://127.0.0.1:${bridge.port}`;
        refused(await pathOnly(signer), 'invalid request signature');
        refused(await signer.request('GET', '/health', { query: 'qid=7', sigVer: '1', signQuery: false }), 'invalid request signature');
        assert.equal((await signer.request('GET', '/health', { query: 'qid=7', sigVer: null })).status, 200);
        assert.equal((await signer.request('GET', '/health', { query: 'qid=7' })).status, 200);
        // A device that never signed version 2 keeps the older form.
        assert.equal((await pathOnly(older)).status, 200);
      };
      await check();

      const stored = JSON.parse(bridge.readData('devices.json'));
      assert.equal(stored.find((d) => d.id === 'signer').signsVersion2, true);
      assert.ok(!('signsVersion2' in stored.find((d) => d.id === 'older')));

      await bridge.stop();
      bridge = await startBridge({ home });
      await bridge.nextLink();  // listening
      await check();
    } finally {
      await bridge.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});
