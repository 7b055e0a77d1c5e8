// The real bridge answers from the moment its port opens, while the banner's agent detection
// may still run: a paired device's very first request after a restart must get the same full
// answer that a later one gets.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';

// Sends the request until the bridge takes the connection (it may not listen yet).
async function firstAnswer(device, method, route) {
  const giveUp = Date.now() + 20_000;
  for (;;) {
    try {
      return await device.request(method, route);
    } catch (err) {
      if (Date.now() > giveUp) throw err;
    }
  }
}

function agentRows(health) {
  return health.json.providers.map((p) => ({ id: p.id, available: p.available, version: p.version }));
}

test('a paired device that asks for /health the moment the port opens gets the full agent list', async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-first-'));
  // An agent on the search path, with a version probe to answer.
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'claude'), '#!/bin/sh\necho "2.1.7 (Claude Code)"\n', { mode: 0o755 });
  const env = { PATH: `${bin}:${process.env.PATH}` };

  let bridge = await startBridge({ home, env });
  const device = new DeviceClient({ baseURL: `http://127.0.0.1:${bridge.port}` });
  try {
    assert.equal((await device.pair(await bridge.nextLink())).status, 200);
    await bridge.stop();

    bridge = await startBridge({ home, env });
    device.baseURL = `http://127.0.0.1:${bridge.port}`;
    const first = await firstAnswer(device, 'GET', '/health');
    assert.equal(first.status, 200, first.text);
    const firstProviders = await device.request('GET', '/api/v1/providers');
    await bridge.nextLink(); // the banner and the link are printed by now
    const later = await device.request('GET', '/health');

    assert.deepEqual(Object.keys(first.json), Object.keys(later.json));
    assert.deepEqual(agentRows(first), agentRows(later));
    assert.deepEqual(firstProviders.json.providers.map((p) => p.id), later.json.providers.map((p) => p.id));
    const claude = first.json.providers.find((p) => p.id === 'claude');
    assert.equal(claude.available, true);
    assert.equal(claude.version, '2.1.7 (Claude Code)');
    // The banner lists the same agent as found.
    assert.match(bridge.stdout, /\[OK \] Claude Code\s+2\.1\.7 \(Claude Code\)/);
  } finally {
    await bridge.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
