// The real bridge, driven by the independent device client: pairing from the printed link,
// signed and encrypted requests, and every refusal a device can run into.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient, b64url, parsePairLink, requestAAD, seal } from '../peers/device/client.mjs';

const EXPIRED = '配对码已过期，请在电脑端刷新配对码';
const INVALID_CODE = '配对码无效';
const BAD_PROOF = '密钥校验签名失败';

let bridge;
// Each client gets a loopback source address of its own, so that one test's failures never
// lock another test out.
let nextSource = 10;
const source = () => `127.0.0.${nextSource++}`;

function localClient(opts = {}) {
  return new DeviceClient({ baseURL: `http://127.0.0.1:${bridge.port}`, localAddress: source(), ...opts });
}

async function pairedClient(opts = {}) {
  const device = localClient(opts);
  const res = await device.pair(await bridge.refreshLink());
  assert.equal(res.status, 200, res.text);
  return device;
}

function devicesFile() {
  return JSON.parse(bridge.readData('devices.json'));
}

function mode(name) {
  return fs.statSync(path.join(bridge.dataDir, name)).mode & 0o777;
}

before(async () => {
  bridge = await startBridge();
});
after(async () => {
  await bridge?.stop();
});

describe('pairing', () => {
  test('pairs from the printed link and gets an encrypted health reply', async () => {
    const link = await bridge.nextLink();
    const parsed = parsePairLink(link);
    assert.match(parsed.code, /^[0-9a-f]{32}$/);
    assert.match(parsed.pub, /^[A-Za-z0-9_-]{43}$/);
    assert.equal(parsed.name, 'Test PC');
    assert.equal(parsed.tls, false);
    assert.match(link, new RegExp(`:${bridge.port}\\?code=[0-9a-f]{32}&name=Test\\+PC&pub=[^&]+&tls=0$`));

    const device = new DeviceClient({ deviceId: 'phone-1', deviceName: 'Android Phone' });
    const paired = await device.pair(link, { meta: { model: 'Pixel 8', adbSerial: 'not-from-a-report' } });
    assert.equal(paired.status, 200, paired.text);
    assert.deepEqual(paired.json, { paired: true, deviceId: 'phone-1', bridgeName: 'Test PC', version: '0.12.24' });

    const health = await device.request('GET', '/health');
    assert.equal(health.status, 200, health.text);
    assert.equal(health.encrypted, true);
    assert.equal(health.headers['content-type'], 'application/json; charset=utf-8');
    assert.equal(health.envelope.n.length, 16);
    const h = health.json;
    assert.deepEqual(Object.keys(h).slice(0, 7), ['status', 'e2ee', 'deviceName', 'defaultWorkdir', 'allowedDirs', 'version', 'providers']);
    assert.equal(h.status, 'ok');
    assert.equal(h.e2ee, true);
    assert.equal(h.deviceName, 'Test PC');
    assert.equal(h.defaultWorkdir, bridge.work);
    assert.deepEqual(h.allowedDirs, [bridge.work]);
    assert.ok(Array.isArray(h.providers) && h.providers.length > 0);
    assert.ok(!('relayEndpoint' in h) && !('relayEndpoints' in h));
    for (const url of h.lanEndpoints ?? []) assert.match(url, new RegExp(`^http://[0-9.]+:${bridge.port}$`));

    const providers = await device.request('GET', '/api/v1/providers');
    assert.equal(providers.encrypted, true);
    assert.deepEqual(providers.json, { providers: h.providers });

    // Two replies with the same content are sealed apart.
    const again = await device.request('GET', '/api/v1/providers');
    assert.notEqual(again.envelope.n, providers.envelope.n);

    const stored = devicesFile().find((d) => d.id === 'phone-1');
    assert.equal(stored.name, 'Android Phone');
    assert.equal(stored.meta.model, 'Pixel 8');
    assert.ok(stored.meta.lastIp);
    assert.ok(!('adbSerial' in stored.meta));
    assert.equal(mode('devices.json'), 0o600);
    assert.equal(mode('bridge_key.json'), 0o600);

    // Neither the shared key nor the pair code reaches the log.
    const log = bridge.readData('bridge.log') + bridge.stderr;
    assert.ok(!log.includes(stored.sharedKey));
    assert.ok(!log.includes(b64url(device.sharedKey)));
    assert.ok(!log.includes(parsed.code));
  });

  test('refusals keep the code until it pairs once', async () => {
    const device = localClient({ deviceId: 'phone-2' });
    const link = await bridge.refreshLink();
    const { code } = parsePairLink(link);
    const wrong = (code[0] === '0' ? '1' : '0') + code.slice(1);
    const cases = [
      [{ pairCode: wrong }, 401, INVALID_CODE],
      [{ proof: b64url(crypto.randomBytes(32)) }, 401, BAD_PROOF],
      [{ clientPub: b64url(crypto.randomBytes(31)) }, 401, /^密钥协商失败: parse peer pubkey: /],
      [{ clientPub: `${b64url(crypto.randomBytes(32))}=` }, 401, /^密钥协商失败: invalid peer pubkey: /],
    ];
    for (const [overrides, status, error] of cases) {
      const res = await device.pair(link, overrides);
      assert.equal(res.status, status, JSON.stringify(overrides));
      if (error instanceof RegExp) assert.match(res.json.error, error);
      else assert.deepEqual(res.json, { error });
    }
    assert.equal(device.sharedKey, null);
    // Four failures from this address; the right pairing still works and clears them.
    assert.equal((await device.pair(link)).status, 200);
    assert.equal((await device.request('GET', '/health')).status, 200);

    const reused = await localClient().pair(link);
    assert.deepEqual([reused.status, reused.json], [401, { error: EXPIRED }]);
  });

  test('a newer link voids the older one; bad bodies are refused', async () => {
    const first = await bridge.refreshLink();
    const second = await bridge.refreshLink();
    const device = localClient();
    assert.deepEqual((await device.pair(first)).json, { error: INVALID_CODE });
    for (const rawBody of ['{', '[1,', '{"deviceId": 5}', 'x'.repeat(1024 * 1024 + 1)]) {
      const res = await device.pair(second, { rawBody });
      assert.deepEqual([res.status, res.json], [400, { error: 'invalid json' }]);
    }
    assert.equal((await localClient().pair(second)).status, 200);
  });
});

describe('pairing with a short code lifetime', () => {
  let short;
  before(async () => {
    short = await startBridge({ timing: 'pairCodeLifetime=1500' });
  });
  after(async () => {
    await short?.stop();
  });

  test('an expired code is refused and a refreshed link pairs', async () => {
    const link = await short.nextLink();
    await new Promise((r) => setTimeout(r, 1700));
    const device = new DeviceClient({ baseURL: `http://127.0.0.1:${short.port}` });
    const late = await device.pair(link);
    assert.deepEqual([late.status, late.json], [401, { error: EXPIRED }]);
    const fresh = await short.refreshLink();
    assert.equal((await device.pair(fresh)).status, 200);
    assert.equal((await device.request('GET', '/health')).json.status, 'ok');
  });
});

describe('signed requests', () => {
  let device;
  before(async () => {
    device = await pairedClient({ deviceId: 'signer' });
  });

  // Sends one request from a fresh address and gives the reply.
  async function from(fn) {
    device.localAddress = source();
    return fn(device);
  }
  const refused = (res, error) => assert.deepEqual([res.status, res.json], [401, { error }]);

  test('refusals name their reason', async () => {
    const now = Date.now();
    const cases = [
      [{ unsigned: true }, 'device not paired or revoked'],
      [{ deviceId: 'nobody' }, 'device not paired or revoked'],
      [{ ts: now - 61_000 }, 'request timestamp expired'],
      [{ ts: now + 61_000 }, 'request timestamp expired'],
      [{ ts: '12a' }, 'invalid timestamp'],
      [{ nonce: '1234567' }, 'invalid nonce'],
      [{ key: crypto.randomBytes(32) }, 'invalid request signature'],
    ];
    for (const [opts, error] of cases) {
      refused(await from((d) => d.request('GET', '/health', opts)), error);
    }
  });

  test('a nonce is spent once, even by a request whose signature failed', async () => {
    const nonce = b64url(crypto.randomBytes(12));
    assert.equal((await from((d) => d.request('GET', '/health', { nonce }))).status, 200);
    refused(await from((d) => d.request('GET', '/health', { nonce })), 'replayed nonce');

    const spent = b64url(crypto.randomBytes(12));
    refused(await from((d) => d.request('GET', '/health', { nonce: spent, key: crypto.randomBytes(32) })), 'invalid request signature');
    refused(await from((d) => d.request('GET', '/health', { nonce: spent })), 'replayed nonce');
  });

  test('query signing by version; the associated data leaves the query out', async () => {
    const query = { b: 'x y', a: '1/2' };
    // The path-only form is left to devices that have never signed version 2.
    const older = await pairedClient({ deviceId: 'older-signer' });
    const cases = [
      [older, { sigVer: null }, 200],
      [older, { sigVer: null, signQuery: false }, 200],
      [older, { sigVer: '1', signQuery: false }, 200],
      [older, { sigVer: '2', signQuery: false }, 401],
      [device, { sigVer: '2' }, 200],
      [device, { sigVer: null }, 200],
      [device, { sigVer: null, signQuery: false }, 401],
      [device, { sigVer: '1', signQuery: false }, 401],
      [device, { sigVer: '2', signQuery: false }, 401],
    ];
    for (const [who, opts, status] of cases) {
      who.localAddress = source();
      const res = await who.request('GET', '/health', { query, ...opts });
      assert.equal(res.status, status, JSON.stringify(opts));
      // The reply opened with "device|ts|GET|/health": the query took no part.
      if (status === 200) assert.equal(res.json.status, 'ok');
      else assert.deepEqual(res.json, { error: 'invalid request signature' });
    }
  });

  test('authenticated requests outside the route table get the router replies', async () => {
    const missing = await from((d) => d.request('GET', '/api/v1/no-such-route'));
    assert.deepEqual([missing.status, missing.text], [404, '404 page not found\n']);
    const options = await from((d) => d.raw('OPTIONS', '/health'));
    assert.equal(options.status, 204);
    assert.equal(options.headers['access-control-allow-origin'], '*');
  });
});

describe('encrypted bodies', () => {
  test('a device report renames a default name and records the address', async () => {
    const device = await pairedClient({ deviceId: 'reporter', deviceName: 'Quorvane Mobile' });
    const res = await device.request('POST', '/api/v1/device/meta', {
      body: { name: 'Pixel 8', meta: { model: 'Pixel 8', appVersion: '1.2.3' } },
    });
    assert.equal(res.status, 200, res.text);
    assert.deepEqual([res.encrypted, res.json], [true, { ok: true }]);
    const stored = devicesFile().find((d) => d.id === 'reporter');
    assert.equal(stored.name, 'Pixel 8');
    assert.equal(stored.meta.appVersion, '1.2.3');
    assert.equal(stored.meta.lastIp, device.localAddress);
  });

  test('a tampered envelope is refused and changes nothing', async () => {
    const device = await pairedClient({ deviceId: 'tamper' });
    const route = '/api/v1/device/meta';
    const flip = (b64, at) => {
      const raw = Buffer.from(b64, 'base64url');
      raw[at < 0 ? raw.length + at : at] ^= 1;
      return b64url(raw);
    };
    const tamper = {
      nonce: (env) => ({ ...env, n: flip(env.n, 0) }),
      ciphertext: (env) => ({ ...env, c: flip(env.c, 0) }),
      tag: (env) => ({ ...env, c: flip(env.c, -1) }),
      'associated data': null, // sealed for another path
      version: (env) => ({ ...env, v: 2 }),
      'no version': ({ n, c }) => ({ n, c }),
      'long nonce': (env) => ({ ...env, n: b64url(crypto.randomBytes(16)) }),
    };
    // Its first signed request records it as a version 2 signer in the file.
    assert.equal((await device.request('GET', '/health')).status, 200);
    const before = bridge.readData('devices.json');
    for (const [name, change] of Object.entries(tamper)) {
      const ts = Date.now();
      const aadPath = change ? route : '/api/v1/sessions';
      const env = seal(device.sharedKey, JSON.stringify({ name: 'Evil', meta: { model: 'X' } }), requestAAD(device.deviceId, ts, 'POST', aadPath));
      const res = await device.request('POST', route, { ts, rawBody: JSON.stringify(change ? change(env) : env) });
      assert.deepEqual([res.status, res.json], [400, { error: 'e2ee decrypt failed' }], name);
    }
    const garbage = await device.request('POST', route, { rawBody: 'not an envelope' });
    assert.deepEqual([garbage.status, garbage.json], [400, { error: 'invalid encrypted envelope' }]);
    assert.equal(bridge.readData('devices.json'), before);

    // An envelope followed by further text is read; the rest is ignored.
    const ts = Date.now();
    const env = seal(device.sharedKey, JSON.stringify({ name: 'Tablet' }), requestAAD(device.deviceId, ts, 'POST', route));
    const ok = await device.request('POST', route, { ts, rawBody: `${JSON.stringify(env)}\n{"trailing":` });
    assert.equal(ok.status, 200, ok.text);
  });
});

describe('lockout', () => {
  test('five failures lock an address out with 429; a success before that resets the count', async () => {
    const device = await pairedClient({ deviceId: 'locked' });
    device.localAddress = source();
    const bad = () => device.request('GET', '/health', { key: crypto.randomBytes(32) });
    const good = () => device.request('GET', '/health');
    for (let i = 0; i < 4; i++) assert.equal((await bad()).status, 401);
    assert.equal((await good()).status, 200);
    for (let i = 0; i < 4; i++) assert.equal((await bad()).status, 401);
    assert.equal((await good()).status, 200); // the earlier four were forgotten
    for (let i = 0; i < 5; i++) assert.equal((await bad()).status, 401);

    const blocked = { error: 'too many failed attempts, try later' };
    assert.deepEqual([(await good()).status, (await good()).json], [429, blocked]);
    const pairing = await device.pair(await bridge.refreshLink());
    assert.deepEqual([pairing.status, pairing.json], [429, blocked]);
    assert.equal((await device.raw('OPTIONS', '/api/v1/sessions')).status, 204);

    device.localAddress = source();
    assert.equal((await good()).status, 200); // only that address is locked out
  });
});

describe('revocation', () => {
  test('a device revoked by another process is refused at once and not written back', async () => {
    const device = await pairedClient({ deviceId: 'to-revoke' });
    assert.equal((await device.request('GET', '/health')).status, 200);
    const run = bridge.runCommand(['-revoke', 'to-revoke']);
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stdout, /已吊销设备授权: to-revoke/);
    const res = await device.request('GET', '/health');
    assert.deepEqual([res.status, res.json], [401, { error: 'device not paired or revoked' }]);
    await pairedClient({ deviceId: 'after-revoke' }); // a write by the running bridge
    const ids = devicesFile().map((d) => d.id);
    assert.ok(ids.includes('after-revoke') && !ids.includes('to-revoke'), ids.join(','));
  });
});
