// The real bridge on a full disk: a small tmpfs holds its home. A pairing or a new session that
// cannot be written must fail loudly and leave nothing behind that a restart would lose.
// Mounting needs root; elsewhere the test says so and is skipped.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient, deriveSharedKey, parsePairLink } from '../peers/device/client.mjs';
import { until } from '../console/local.mjs';

const mountPoint = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-full-'));
const mounted =
  process.getuid?.() === 0 &&
  spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=16m,mode=0700', 'tmpfs', mountPoint]).status === 0;
if (!mounted) fs.rmdirSync(mountPoint);

// Fills the file system of `dir` until no page is left.
function fill(dir) {
  const file = path.join(dir, 'filler');
  const fd = fs.openSync(file, 'w');
  try {
    for (const size of [1 << 20, 4096, 1]) {
      const chunk = Buffer.alloc(size, 0x61);
      for (;;) {
        try {
          fs.writeSync(fd, chunk);
        } catch (e) {
          if (e.code !== 'ENOSPC') throw e;
          break;
        }
      }
    }
  } finally {
    fs.closeSync(fd);
  }
  return file;
}

describe('a full disk', { skip: !mounted && 'mounting a tmpfs needs root' }, () => {
  const home = path.join(mountPoint, 'home');
  let bridge;
  const client = (opts) => new DeviceClient({ baseURL: `http://127.0.0.1:${bridge.port}`, ...opts });

  before(async () => {
    bridge = await startBridge({ home });
  });
  after(async () => {
    await bridge?.stop();
    spawnSync('umount', [mountPoint]);
    fs.rmSync(mountPoint, { recursive: true, force: true });
  });

  test('a pairing or a session that cannot be written answers 500 and is not kept', async () => {
    const phone = client({ deviceId: 'phone' });
    assert.equal((await phone.pair(await bridge.nextLink())).status, 200);
    const newSession = (title) =>
      phone.request('POST', '/api/v1/sessions', { body: { providerId: 'claude', title, workdir: bridge.work } });
    const titles = async () => (await phone.request('GET', '/api/v1/sessions')).json.sessions.map((s) => s.title);
    // The session list's cache is written in the background and may be in flight at any moment;
    // it is a cache, so only the files that hold state are compared.
    const dataFiles = () =>
      fs.readdirSync(bridge.dataDir).filter((f) => !f.startsWith('sessions_cache.json')).sort();
    const cacheInFlight = () => fs.readdirSync(bridge.dataDir).some((f) => f.startsWith('sessions_cache.json.tmp.'));
    const devicesBefore = bridge.readData('devices.json');
    const filesBefore = dataFiles();

    const filler = fill(home);
    const link = await bridge.refreshLink();
    const tablet = client({ deviceId: 'tablet' });
    const pairing = await tablet.pair(link);
    assert.equal(pairing.status, 500, pairing.text);
    assert.match(pairing.json.error, /^保存配对设备失败: .*No space left on device/);
    // Not paired in memory either: its key is refused.
    const { code, pub } = parsePairLink(link);
    tablet.sharedKey = deriveSharedKey(tablet.keys.privateKey, pub, code);
    const health = await tablet.request('GET', '/health');
    assert.deepEqual([health.status, health.json], [401, { error: 'device not paired or revoked' }]);

    const session = await newSession('lost');
    assert.equal(session.status, 500, session.text);
    assert.match(session.json.error, /^could not save the session: .*No space left on device/);
    assert.ok(!(await titles()).includes('lost'));

    // What was stored stays as it was, with no temporary files beside it.
    assert.equal(bridge.readData('devices.json'), devicesBefore);
    assert.deepEqual(dataFiles(), filesBefore);
    // A cache write that fails for want of room leaves no temporary file either.
    await until(() => !cacheInFlight(), 'the failed cache write to clean up');

    // With room again, the same link pairs (its code was not used up) and sessions are kept.
    fs.unlinkSync(filler);
    tablet.sharedKey = null;
    assert.equal((await tablet.pair(link)).status, 200);
    assert.equal((await newSession('kept')).status, 201);

    await bridge.stop();
    bridge = await startBridge({ home });
    await bridge.nextLink();  // listening
    for (const d of [phone, tablet]) d.baseURL = `http://127.0.0.1:${bridge.port}`;
    assert.equal((await tablet.request('GET', '/health')).status, 200);
    const after = await titles();
    assert.ok(after.includes('kept') && !after.includes('lost'), after.join(', '));
  });
});
