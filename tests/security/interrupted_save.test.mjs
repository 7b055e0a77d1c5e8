// The real bridge killed in the middle of a save: the temporary file it was writing is removed at
// the next start, and the store it was replacing is there whole.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-killed-save-'));
const dataDir = path.join(home, '.quorvane');
let bridge;

after(async () => {
  await bridge?.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

// A store of about 12 MB: each save of it takes long enough to be caught in the middle.
function writeBigStore(work) {
  const at = '2026-01-02T03:04:05Z';
  const sessions = Array.from({ length: 12 }, (_, i) => ({
    id: `s_${1000 + i}`,
    providerId: 'claude',
    title: `big ${i}`,
    workdir: work,
    createdAt: at,
    updatedAt: at,
    messages: [{ id: `m_${1000 + i}`, role: 'assistant', content: 'x'.repeat(1 << 20), createdAt: at }],
  }));
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dataDir, 'sessions.json'), JSON.stringify(sessions, null, 2), { mode: 0o600 });
  return sessions.length;
}

const temporaries = () => fs.readdirSync(dataDir).filter((n) => n.startsWith('sessions.json.tmp'));

test('kill -9 during a save of the session store: the next start removes its temporary file', async () => {
  const work = path.join(home, 'work');
  const stored = writeBigStore(work);
  bridge = await startBridge({ home });
  const device = new DeviceClient({ baseURL: `http://127.0.0.1:${bridge.port}`, timeoutMs: 60_000 });
  assert.equal((await device.pair(await bridge.nextLink())).status, 200);

  // The moment the save's temporary file appears, the bridge is killed.
  let killedDuring = '';
  const watcher = fs.watch(dataDir, (_, name) => {
    if (!killedDuring && name?.startsWith('sessions.json.tmp') && fs.existsSync(path.join(dataDir, name))) {
      killedDuring = name;
      bridge.proc.kill('SIGKILL');
    }
  });
  try {
    const exited = new Promise((resolve) => bridge.proc.once('exit', resolve));
    await device.request('POST', '/api/v1/sessions', { body: { providerId: 'claude', title: 'new', workdir: work } }).catch(() => {});
    let timer;
    if (bridge.proc.exitCode === null && bridge.proc.signalCode === null) {
      await Promise.race([exited, new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error('no save of sessions.json began within 30 s')), 30_000);
      })]);
    }
    clearTimeout(timer);
  } finally {
    watcher.close();
  }
  assert.ok(killedDuring, 'the bridge was killed during the save');
  const left = temporaries();
  assert.ok(left.length > 0, 'the killed save left its temporary file');
  await bridge.stop();

  bridge = await startBridge({ home });
  await bridge.nextLink();
  device.baseURL = `http://127.0.0.1:${bridge.port}`;
  assert.deepEqual(temporaries(), [], `left from ${left.join(', ')}`);
  // The store that the save was to replace is there, whole.
  const sessions = await device.request('GET', '/api/v1/sessions', { query: { limit: 100 } });
  assert.equal(sessions.status, 200, sessions.text);
  assert.equal(sessions.json.sessions.filter((s) => s.title.startsWith('big ')).length, stored);
});
