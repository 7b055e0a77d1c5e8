// Relay profiles from the console of the real program, against the Go test relay: a saved
// profile is listed with `hasSecret` and never its secret; the probe uses the stored secret;
// activating connects the tunnel, writes launch.json (keeping its other keys) and lets a device
// pair and call /health through the relay; the device reads the profiles, secrets included,
// sealed; deleting the active profile stops the tunnel; an unknown id answers 404. Also what the
// console refuses to store or overwrite: a secret with control characters, a foreign key file.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { TOKEN_HEADER, fetchToken, rawRequest, until } from '../console/local.mjs';
import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';
import { startRelay } from '../peers/relay/relay.mjs';

const RELAY = process.env.QV_TEST_RELAY_BINARY;
const SECRET = 'relay-console-secret-93b1';
const NODE = 'pc-relay-console';
const FAILED = '中继更新失败，请确认服务器已升级至 Quorvane Relay v0.6.0+';

async function tunnelUp(relay, node) {
  const res = await fetch(`${relay.url}/_test/tunnel?node=${encodeURIComponent(node)}`);
  return (await res.json()).connected;
}

let relay;
let bridge;
let token;
let home;

before(async () => {
  relay = await startRelay(SECRET);
  // A launch file with a key of its own, which the relay changes must keep.
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-relay-console-'));
  fs.mkdirSync(path.join(home, '.quorvane'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(home, '.quorvane', 'launch.json'), JSON.stringify({ keepMe: { a: 1 } }), { mode: 0o600 });
  bridge = await startBridge({ home, args: ['-node', NODE] });
  await bridge.nextLink();  // printed once the bridge serves
  token = await fetchToken(bridge.port);
});

after(async () => {
  await bridge?.stop();
  relay?.proc.kill('SIGKILL');
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

async function local(method, p, body) {
  const res = await rawRequest({
    port: bridge.port,
    method,
    path: p,
    headers: { [TOKEN_HEADER]: token, ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res;
}

test('profiles, probe, activation, the device list and deletion through the console', async () => {
  // Save: listed with hasSecret, never the secret.
  const saved = await local('POST', '/local/relays', { name: '测试中继', url: ` ${relay.url}/ `, secret: SECRET, nodeId: '' });
  assert.equal(saved.status, 200, saved.text);
  assert.equal(saved.json.ok, true);
  const id = saved.json.id;
  assert.match(id, /^rly_[0-9a-f]{8}$/);
  let list = await local('GET', '/local/relays');
  assert.equal(list.status, 200);
  assert.ok(!list.text.includes(SECRET), list.text);
  assert.equal(list.json.activeId, '');
  assert.deepEqual(list.json.tunnel, { connected: false });
  assert.deepEqual(list.json.items, [{
    id, name: '测试中继', url: relay.url, nodeId: '', hasSecret: true, ghProxy: '', sshHost: '', sshPort: 0, sshUser: '', sshKeyPath: '',
  }]);

  // The probe by id uses the stored secret; a wrong one given in the body is refused.
  const probed = await local('POST', '/local/relays/probe', { id });
  assert.equal(probed.status, 200);
  assert.equal(probed.json.code, 'ok', probed.text);
  assert.equal(probed.json.diagnosis, '连接正常，口令校验通过');
  assert.equal(typeof probed.json.latencyMs, 'number');
  assert.deepEqual(probed.json.nodes, []);
  const wrong = await local('POST', '/local/relays/probe', { id, secret: 'not-it' });
  assert.deepEqual([wrong.status, wrong.json.ok, wrong.json.code], [200, false, 'bad_secret']);
  const notJSON = await local('POST', '/local/relays/probe', undefined);
  assert.deepEqual([notJSON.status, notJSON.json.code], [200, 'empty_url']);

  // An unknown id changes nothing.
  const unknown = await local('POST', '/local/relays/activate', { id: 'rly_00000000' });
  assert.deepEqual([unknown.status, unknown.json], [404, { error: '未找到该中继配置' }]);

  // Activate: the tunnel attaches under the bridge's own node id; launch.json follows.
  const on = await local('POST', '/local/relays/activate', { id });
  assert.deepEqual([on.status, on.json], [200, { ok: true, activeId: id }]);
  await until(() => tunnelUp(relay, NODE), 'the tunnel to the relay');
  await until(async () => (await local('GET', '/local/relays')).json.tunnel.connected, 'the console to see the tunnel');
  const launch = JSON.parse(bridge.readData('launch.json'));
  assert.equal(launch.relay, relay.url);
  assert.equal(launch.secret, SECRET);
  assert.equal(launch.node, NODE);
  assert.equal(launch.allowDir, bridge.work);
  assert.deepEqual(launch.keepMe, { a: 1 });
  assert.equal((fs.statSync(path.join(bridge.dataDir, 'launch.json')).mode & 0o777), 0o600);
  assert.deepEqual(JSON.parse(bridge.readData('relays.json')).activeId, id);

  // The probe now lists the node.
  const withNode = await local('POST', '/local/relays/probe', { id });
  assert.deepEqual(withNode.json.nodes.map((n) => n.id), [NODE]);

  // A device pairs from the relay link and calls /health through the relay.
  const refreshed = await local('POST', '/local/pair/refresh', { mode: 'relay' });
  assert.equal(refreshed.status, 200, refreshed.text);
  assert.equal(refreshed.json.pairMode, 'relay');
  const device = new DeviceClient({ deviceId: 'relay-console-phone' });
  const paired = await device.pair(refreshed.json.pairUri);
  assert.equal(paired.status, 200, paired.text);
  assert.equal(device.baseURL, `${relay.url}/r/${NODE}`);
  const health = await device.request('GET', '/health');
  assert.equal(health.status, 200, health.text);
  assert.equal(health.encrypted, true);

  // The device's list: the stored records, secrets included, sealed.
  const relays = await device.request('GET', '/api/v1/relays');
  assert.equal(relays.status, 200, relays.text);
  assert.equal(relays.encrypted, true);
  assert.ok(!relays.text.includes(SECRET));
  assert.equal(relays.json.activeId, id);
  assert.deepEqual(relays.json.items, [{ id, name: '测试中继', url: relay.url, secret: SECRET, nodeId: '' }]);

  // Deleting the active profile stops the tunnel and leaves the bridge in LAN mode.
  const gone = await local('DELETE', '/local/relays', { id });
  assert.deepEqual([gone.status, gone.json], [200, { ok: true }]);
  await until(async () => !(await tunnelUp(relay, NODE)), 'the tunnel to close');
  list = await local('GET', '/local/relays');
  assert.deepEqual([list.json.activeId, list.json.items, list.json.tunnel], ['', [], { connected: false }]);
  const after = JSON.parse(bridge.readData('launch.json'));
  assert.deepEqual([after.relay, after.secret, after.node], ['', '', NODE]);
  assert.deepEqual(after.keepMe, { a: 1 });
  const state = await local('GET', '/local/state');
  assert.deepEqual([state.json.pairMode, state.json.relayUrl], ['lan', '']);

  // The secret is never logged.
  assert.ok(!(bridge.stderr + bridge.readData('bridge.log')).includes(SECRET));
});

test('a secret holding a control character is refused where it is saved', async () => {
  const saved = await local('POST', '/local/relays', { name: '原样', url: relay.url, secret: SECRET, nodeId: '' });
  assert.equal(saved.status, 200, saved.text);
  const id = saved.json.id;
  const before = bridge.readData('relays.json');
  for (const secret of [`${SECRET}\r\nX-Smuggled: 1`, 'a\nb', 'a\u0000b', 'a\tb', 'a\u007fb']) {
    for (const body of [{ name: '新的', url: relay.url, secret }, { id, name: '改名', url: relay.url, secret }]) {
      const res = await local('POST', '/local/relays', body);
      assert.deepEqual([res.status, res.json], [400, { error: '中继密钥不能包含控制字符' }], JSON.stringify(body));
    }
  }
  // Nothing was stored or changed.
  assert.equal(bridge.readData('relays.json'), before);
  assert.deepEqual((await local('DELETE', '/local/relays', { id })).status, 200);
});

test('key generation keeps a public key file whose private key is missing', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-keygen-'));
  try {
    const keyPath = path.join(dir, 'id_deploy');
    fs.writeFileSync(`${keyPath}.pub`, 'ssh-ed25519 AAAA someone-else\n', { mode: 0o644 });
    const res = await local('POST', '/local/relays/ssh/keygen', { keyPath });
    assert.equal(res.status, 500, res.text);
    assert.match(res.json.error, /已拒绝覆盖/);
    assert.equal(fs.readFileSync(`${keyPath}.pub`, 'utf8'), 'ssh-ed25519 AAAA someone-else\n');
    assert.equal(fs.existsSync(keyPath), false);
    // Where neither file exists the pair is made.
    const made = await local('POST', '/local/relays/ssh/keygen', { keyPath: path.join(dir, 'id_new') });
    assert.equal(made.status, 200, made.text);
    assert.equal(fs.statSync(path.join(dir, 'id_new')).mode & 0o777, 0o600);
    assert.match(fs.readFileSync(path.join(dir, 'id_new.pub'), 'utf8'), /^ssh-ed25519 \S+ quorvane\n$/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

async function management(query = '') {
  const res = await fetch(`${relay.url}/_test/management${query}`);
  return res.json();
}

test('a relay update goes to the relay with its stored secret, and its refusals come back', async () => {
  const saved = await local('POST', '/local/relays', { name: '升级测试', url: relay.url, secret: SECRET, nodeId: '' });
  assert.equal(saved.status, 200, saved.text);
  const id = saved.json.id;
  await management('?reset=1&update=');

  const ok = await local('POST', '/local/update/relay', { id, ghProxy: 'https://gh.example.net/' });
  assert.equal(ok.status, 200, ok.text);
  assert.equal(ok.json.ok, true);
  assert.equal(ok.json.ghProxy, 'https://gh.example.net/');
  let seen = await management();
  assert.deepEqual(seen.updates, [{ secret: SECRET, contentType: 'application/json', body: '{"ghProxy":"https://gh.example.net/"}' }]);

  // The relay's own error text, a blank one, a page that is no JSON, and a redirect, which is
  // never followed (the secret goes to the relay alone).
  for (const [variant, error] of [
    ['error-text', '升级脚本执行失败'],
    ['error-empty', FAILED],
    ['not-json', FAILED],
    ['redirect', FAILED],
  ]) {
    await management(`?reset=1&update=${variant}`);
    const res = await local('POST', '/local/update/relay', { id });
    assert.deepEqual([res.status, res.json.error], [502, error], `${variant}: ${res.text}`);
    seen = await management();
    assert.equal(seen.updates.length, 1, variant);
  }
  await management('?reset=1&update=');

  // No relay in the body and none active: nothing is sent.
  const none = await local('POST', '/local/update/relay', { id: '' });
  assert.equal(none.status, 400, none.text);
  assert.equal((await management()).updates.length, 0);
  assert.deepEqual((await local('DELETE', '/local/relays', { id })).status, 200);
});
