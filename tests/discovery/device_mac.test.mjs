// The hardware address that the real program records for a device when it pairs or reports
// itself without one: looked up in the ARP table for the request's source address.
//
// The full path needs root: the bridge runs in a network namespace of its own, the device
// client in a second one, joined by a veth pair, so that the bridge's kernel learns the
// device's MAC address over real ARP. Without root only the loopback case runs.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { bridgeBinary, startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function storedMeta(bridge, deviceId) {
  const list = JSON.parse(bridge.readData('devices.json'));
  const found = list.find((d) => d.id === deviceId);
  assert.ok(found, `device ${deviceId} not in devices.json: ${JSON.stringify(list)}`);
  return found.meta ?? {};
}

describe('over loopback', () => {
  let bridge;
  before(async () => {
    bridge = await startBridge();
  });
  after(async () => {
    await bridge?.stop();
  });

  test('loopback has no MAC; a reported one is kept', async () => {
    const plain = new DeviceClient({ deviceId: 'loop-1', baseURL: `http://127.0.0.1:${bridge.port}`, localAddress: '127.0.0.1' });
    assert.equal((await plain.pair(await bridge.nextLink(), { meta: { model: 'Pixel 8' } })).status, 200);
    const meta = storedMeta(bridge, 'loop-1');
    assert.equal(meta.lastIp, '127.0.0.1');
    assert.ok(!('mac' in meta), JSON.stringify(meta));

    const reported = new DeviceClient({ deviceId: 'loop-2', baseURL: `http://127.0.0.1:${bridge.port}`, localAddress: '127.0.0.1' });
    assert.equal((await reported.pair(await bridge.refreshLink(), { meta: { mac: 'aa:bb:cc:dd:ee:ff' } })).status, 200);
    assert.equal(storedMeta(bridge, 'loop-2').mac, 'aa:bb:cc:dd:ee:ff');
  });
});

// ---- two network namespaces ----

const BRIDGE_IP = '192.0.2.10';
const DEVICE_IP = '192.0.2.1';
const DEVICE_MAC = '02:00:5e:00:53:01';
const ns = { bridge: `qv-mac-${process.pid}-b`, device: `qv-mac-${process.pid}-d` };

function ip(...args) {
  const r = spawnSync('ip', args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ip ${args.join(' ')}: ${r.error?.message ?? r.stderr}`);
  return r.stdout;
}

// The bridge's namespace holds 192.0.2.10 and a permanent entry for 192.0.2.100, an address that
// begins with the device's; the device's namespace holds 192.0.2.1 on an interface with a MAC
// address of our choosing, which the bridge's kernel learns when the device connects.
function makeNamespaces() {
  ip('netns', 'add', ns.bridge);
  ip('netns', 'add', ns.device);
  ip('-n', ns.bridge, 'link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1', 'netns', ns.device);
  ip('-n', ns.bridge, 'link', 'set', 'lo', 'up');
  ip('-n', ns.bridge, 'addr', 'add', `${BRIDGE_IP}/24`, 'dev', 'v0');
  ip('-n', ns.bridge, 'link', 'set', 'v0', 'up');
  ip('-n', ns.bridge, 'neigh', 'add', '192.0.2.100', 'lladdr', '02:00:5e:00:53:64', 'dev', 'v0', 'nud', 'permanent');
  ip('-n', ns.device, 'link', 'set', 'lo', 'up');
  ip('-n', ns.device, 'link', 'set', 'v1', 'address', DEVICE_MAC);
  ip('-n', ns.device, 'addr', 'add', `${DEVICE_IP}/24`, 'dev', 'v1');
  ip('-n', ns.device, 'link', 'set', 'v1', 'up');
}

function dropNamespaces() {
  for (const name of Object.values(ns)) spawnSync('ip', ['netns', 'del', name]);
}

function namespacesUsable() {
  if (process.getuid?.() !== 0) return 'needs root for network namespaces';
  try {
    makeNamespaces();
    return '';
  } catch (err) {
    dropNamespaces();
    return `no network namespaces here: ${err.message}`;
  }
}

const skip = namespacesUsable();

describe('from a device in another network namespace', { skip: skip || false }, () => {
  let bridge;
  let wrapperDir;
  const realBinary = process.env.QV_BRIDGE_BINARY;

  before(async () => {
    // startBridge runs QV_BRIDGE_BINARY: a wrapper puts the real program into the bridge's
    // namespace (ip execs it, so the wrapper's pid is the bridge's).
    wrapperDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-mac-'));
    const wrapper = path.join(wrapperDir, 'bridge-in-netns');
    fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${ns.bridge} "$QV_REAL_BRIDGE" "$@"\n`, { mode: 0o755 });
    process.env.QV_BRIDGE_BINARY = wrapper;
    try {
      bridge = await startBridge({ args: ['-host', BRIDGE_IP], env: { QV_REAL_BRIDGE: realBinary ?? bridgeBinary() } });
    } finally {
      process.env.QV_BRIDGE_BINARY = realBinary;
    }
  });
  after(async () => {
    await bridge?.stop();
    dropNamespaces();
    if (wrapperDir) fs.rmSync(wrapperDir, { recursive: true, force: true });
  });

  // Pairs (and reports) as one device from inside the device's namespace.
  function fromDevice(plan) {
    const r = spawnSync('ip', ['netns', 'exec', ns.device, process.execPath, path.join(here, 'ns_device.mjs'),
      JSON.stringify({ baseURL: `http://${BRIDGE_IP}:${bridge.port}`, ...plan })], { encoding: 'utf8', timeout: 30_000 });
    assert.equal(r.status, 0, `device client failed: ${r.stderr}`);
    return JSON.parse(r.stdout.trim().split('\n').pop());
  }

  test('pairing without a MAC records the one the ARP table learned', async () => {
    const out = fromDevice({ link: await bridge.nextLink(), deviceId: 'ns-1', meta: { model: 'Pixel 8' } });
    assert.equal(out.pair.status, 200, JSON.stringify(out));
    const meta = storedMeta(bridge, 'ns-1');
    assert.equal(meta.lastIp, DEVICE_IP);
    assert.equal(meta.mac, DEVICE_MAC.toUpperCase());
  });

  test('a reported MAC is kept at pairing; a report without one takes the table\'s', async () => {
    const paired = fromDevice({ link: await bridge.refreshLink(), deviceId: 'ns-2', meta: { mac: '0A:0B:0C:0D:0E:0F' } });
    assert.equal(paired.pair.status, 200, JSON.stringify(paired));
    assert.equal(storedMeta(bridge, 'ns-2').mac, '0A:0B:0C:0D:0E:0F');

    const reported = fromDevice({ deviceId: 'ns-2', sharedKey: paired.sharedKey, report: { name: 'ns-2', meta: { appVersion: '2.0.0' } } });
    assert.equal(reported.report.status, 200, JSON.stringify(reported));
    const meta = storedMeta(bridge, 'ns-2');
    assert.equal(meta.appVersion, '2.0.0');
    assert.equal(meta.mac, DEVICE_MAC.toUpperCase());
  });
});
