// The paired-device table changed by two real processes at once: the serving bridge writes it on
// every device report and pairing, `-revoke` beside it removes a device. Neither may write back a
// table that misses the other's change: a revoked device never returns, a pairing that answered
// 200 is never dropped. A revoke that could not be stored says so and exits 1.

import assert from 'node:assert/strict';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';
import { until } from '../console/local.mjs';

const ROUNDS = 20;

describe('the device table beside a serving bridge', () => {
  let bridge;
  // Each device gets a source address of its own: a revoked one's refusals lock out only itself.
  let nextSource = 0;
  const client = (deviceId) => {
    const n = nextSource++;
    return new DeviceClient({
      baseURL: `http://127.0.0.1:${bridge.port}`,
      localAddress: `127.0.${1 + Math.floor(n / 250)}.${1 + (n % 250)}`,
      deviceId,
    });
  };
  const paired = async (deviceId) => {
    const device = client(deviceId);
    const res = await device.pair(await bridge.refreshLink());
    assert.equal(res.status, 200, res.text);
    return device;
  };
  const storedIds = () => JSON.parse(bridge.readData('devices.json')).map((d) => d.id);

  before(async () => {
    bridge = await startBridge();
    await bridge.nextLink();
  });
  after(async () => {
    await bridge?.stop();
  });

  test('a revoke stays done and pairings made meanwhile stay, while the bridge writes the table', async () => {
    // Two devices report without pause: every report is a write of the table by the bridge.
    const reporters = [await paired('reporter-a'), await paired('reporter-b')];
    const reports = reporters.map(() => 0);
    let reporting = true;
    let failed;
    const loops = reporters.map(async (device, i) => {
      while (reporting && !failed) {
        const res = await device.request('POST', '/api/v1/device/meta', { body: { meta: { appVersion: `1.0.${reports[i]}` } } })
          .catch((e) => ({ status: e.message }));
        if (res.status !== 200) failed = `${device.deviceId}'s report: ${res.status} ${res.text ?? ''}`;
        reports[i]++;
      }
    });
    try {
      for (let round = 0; round < ROUNDS; round++) {
        const victim = await paired(`victim-${round}`);
        const revoke = bridge.spawnCommand(['-revoke', victim.deviceId]);
        // Pairings while the command runs.
        const newcomers = [];
        let revoked;
        void revoke.then((r) => { revoked = r; });
        for (let n = 0; revoked === undefined; n++) {
          newcomers.push((await paired(`new-${round}-${n}`)).deviceId);
        }
        assert.equal(revoked.status, 0, `round ${round}: ${revoked.stderr}`);
        assert.equal(revoked.stdout, `已吊销设备授权: ${victim.deviceId}\n`);

        // The bridge writes the table again after the revoke, from what the file holds now.
        const seen = [...reports];
        await until(() => failed || reports.every((r, i) => r >= seen[i] + 2), 'reports after the revoke');
        assert.equal(failed, undefined, `round ${round}`);
        const ids = storedIds();
        assert.ok(!ids.includes(victim.deviceId), `round ${round}: the revoked ${victim.deviceId} is back`);
        const lost = newcomers.filter((id) => !ids.includes(id));
        assert.deepEqual(lost, [], `round ${round}: pairings that answered 200 are gone`);
        const res = await victim.request('GET', '/health');
        assert.deepEqual([res.status, res.json], [401, { error: 'device not paired or revoked' }], `round ${round}`);
      }
    } finally {
      reporting = false;
      await Promise.all(loops);
    }
  });

  test('a revoke that cannot take the table\'s lock changes nothing and exits 1', async () => {
    const device = await paired('kept-while-locked');
    const before = bridge.readData('devices.json');
    // util-linux flock(1) holds the lock until its input closes; its "locked" says it has it.
    const holder = spawn('flock', ['--exclusive', path.join(bridge.dataDir, 'devices.json.lock'), 'sh', '-c', 'echo locked; cat'], { stdio: ['pipe', 'pipe', 'inherit'] });
    let said = '';
    holder.stdout.on('data', (d) => { said += d; });
    try {
      await until(() => said.includes('locked'), 'flock(1) to hold the lock');
      const run = await bridge.spawnCommand(['-revoke', device.deviceId], { QUORVANE_TEST_TIMING: 'devicesLockWait=300' });
      assert.equal(run.status, 1, run.stdout + run.stderr);
      assert.equal(run.stdout, '');
      assert.match(run.stderr, /revoking device kept-while-locked failed: .*devices\.json\.lock is held by another process.*; devices\.json is unchanged/);
    } finally {
      holder.stdin.end();
      await new Promise((r) => holder.on('close', r));
    }
    assert.equal(bridge.readData('devices.json'), before);
    assert.equal((await device.request('GET', '/health')).status, 200);
  });
});
