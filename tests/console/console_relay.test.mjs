// The console through the Go test relay: whatever a relayed request claims (a loopback Host,
// no forwarding headers, the right token), a request that came over the tunnel is never the
// console's. And a device that reads the diagnostics through the same tunnel never sees the
// relay secret or the console token.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';
import { startRelay } from '../peers/relay/relay.mjs';
import { TOKEN_HEADER, fetchToken } from './local.mjs';

const RELAY = process.env.QV_TEST_RELAY_BINARY;
const SECRET = 'console-relay-secret-4e81';
const NODE = 'pc-console';

async function waitTunnel(relay) {
  for (let i = 0; i < 500; i++) {
    const res = await fetch(`${relay.url}/_test/tunnel?node=${NODE}`);
    if ((await res.json()).connected) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('the bridge never attached to the relay');
}

let relay;
let bridge;
let token;

before(async () => {
  relay = await startRelay(SECRET);
  bridge = await startBridge({ args: ['-relay', `${relay.url}/`, '-relay-secret', SECRET, '-node', NODE] });
  await waitTunnel(relay);
  token = await fetchToken(bridge.port);
});

after(async () => {
  await bridge?.stop();
  relay?.proc.kill('SIGKILL');
});

// Through the relay at /r/<node>/...; `forged` makes the relay send a loopback Host and no
// forwarding header at all, so that only the tunnel itself tells the request apart.
async function viaRelay(method, path, { forged, withToken } = {}) {
  const headers = {};
  if (forged) {
    headers['X-Test-Host'] = `127.0.0.1:${bridge.port}`;
    headers['X-Test-No-Forward'] = '1';
  }
  if (withToken) headers[TOKEN_HEADER] = token;
  const res = await fetch(`${relay.url}/r/${NODE}${path}`, { method, headers });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, json, text };
}

describe('console requests through the relay tunnel', () => {
  const rows = [
    ['GET', '/ui', false],
    ['GET', '/local/state', true],
    ['OPTIONS', '/local/state', false],
    ['POST', '/local/window/show', false],
    ['GET', '/local/qr.png', true],
    ['GET', '/local/v1/models', false],
  ];
  for (const forged of [true, false]) {
    for (const [method, path, withToken] of rows) {
      const how = forged ? 'with a loopback Host and no forwarding headers' : 'as the relay forwards it';
      test(`${method} ${path} ${how} → 403`, async () => {
        const res = await viaRelay(method, path, { forged, withToken });
        assert.equal(res.status, 403, res.text);
        assert.deepEqual(res.json, { error: 'local loopback only' });
      });
    }
  }

  test('the same tunnel reaches the device API, and the console on loopback', async () => {
    // Not a dead tunnel: a device path through it gets the device API's answer.
    const health = await viaRelay('GET', '/health', { forged: true });
    assert.equal(health.status, 401, health.text);
    const direct = await fetch(`http://127.0.0.1:${bridge.port}/local/state`, { headers: { [TOKEN_HEADER]: token } });
    assert.equal(direct.status, 200);
    const s = await direct.json();
    assert.equal(s.relayUrl.replace(/\/$/, ''), relay.url);
    assert.equal(s.nodeId, NODE);
  });
});

describe('diagnostics through the tunnel', () => {
  test('show the relay, not its secret, the console token or the device key', async () => {
    const device = new DeviceClient({ deviceId: 'phone-relay-diag', localAddress: '127.0.0.9' });
    // The console's link (it voided the printed one) names the relay.
    const state = await fetch(`http://127.0.0.1:${bridge.port}/local/state`, { headers: { [TOKEN_HEADER]: token } });
    const paired = await device.pair((await state.json()).pairUri);
    assert.equal(paired.status, 200, paired.text);
    assert.ok(device.baseURL.includes(`/r/${NODE}`), device.baseURL);
    const res = await device.request('GET', '/api/v1/diagnostics');
    assert.equal(res.status, 200, res.text);
    assert.equal(res.encrypted, true);
    assert.ok(res.json.relayUrl, JSON.stringify(res.json));
    const text = JSON.stringify(res.json);
    assert.ok(!text.includes(SECRET), 'the diagnostics show the relay secret');
    assert.ok(!text.includes(token), 'the diagnostics show the console token');
    for (const enc of ['base64', 'base64url', 'hex']) {
      assert.ok(!text.includes(device.sharedKey.toString(enc)), `the diagnostics show the device key (${enc})`);
    }
    const logs = bridge.stderr + bridge.readData('bridge.log');
    assert.ok(!logs.includes(SECRET) && !logs.includes(token), 'the log shows a secret');
  });
});
