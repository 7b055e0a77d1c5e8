// A turn runs only in a folder that exists: through the local API, a device session and a
// console session, a folder that is missing, is a file or has a name too long for the system is
// refused with its name before any agent starts, in full access mode too. A session may still be
// made for a folder that does not exist yet, and its turns run there once it does.
//
// The agent is a stand-in `claude` on the bridge's search path that notes the folder it runs in.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';
import { TOKEN_HEADER, fetchToken, rawRequest } from '../console/local.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const transcript = path.join(here, '..', 'peers', 'agents', 'transcripts', 'result_only.jsonl');

let scratch;
let record;
let bridge;
let work;
let device;
let token;
let key;

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-turn-folder-'));
  const bin = path.join(scratch, 'bin');
  fs.mkdirSync(bin);
  record = path.join(scratch, 'runs.log');
  fs.writeFileSync(path.join(bin, 'claude'), [
    '#!/bin/sh',
    'if [ "$1" = "--version" ]; then echo "2.1.347 (Claude Code)"; exit 0; fi',
    `pwd >> '${record}'`,
    `cat '${transcript}'`,
    '',
  ].join('\n'), { mode: 0o755 });
  bridge = await startBridge({ env: { PATH: `${bin}:${process.env.PATH}` } });
  work = fs.realpathSync(bridge.work);
  fs.writeFileSync(path.join(work, 'notes.txt'), 'not a folder');
  device = new DeviceClient({ deviceId: 'phone-folders', deviceName: 'Pixel 8' });
  assert.equal((await device.pair(await bridge.nextLink())).status, 200);
  token = await fetchToken(bridge.port);
  key = fs.readFileSync(path.join(bridge.dataDir, 'gateway_key.txt'), 'utf8').trim();
});

after(async () => {
  await bridge?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

const runs = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : []);

function consoleCall(method, p, body) {
  return rawRequest({ port: bridge.port, method, path: p, headers: { [TOKEN_HEADER]: token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body) });
}

const longName = 'n'.repeat(300);
const refused = [
  { name: 'a missing folder', dir: () => path.join(work, 'missing'), error: (d) => `workdir "${d}" does not exist` },
  { name: 'a file', dir: () => path.join(work, 'notes.txt'), error: (d) => `workdir "${d}" is not a directory` },
  { name: 'a name too long for the system', dir: () => path.join(work, longName),
    error: (d) => `workdir "${d.slice(0, 240)}..." is not an existing directory: File name too long` },
];

test('the local API refuses a turn in a folder that is not an existing directory', async () => {
  for (const c of refused) {
    for (const mode of ['readonly', 'full']) {
      const res = await rawRequest({ port: bridge.port, method: 'POST', path: '/local/v1/chat/completions',
        headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ model: 'claude', stream: true, permission_mode: mode, workdir: c.dir(),
          messages: [{ role: 'user', content: 'hi' }] }) });
      assert.equal(res.status, 403, `${c.name} ${mode}: ${res.text}`);
      assert.deepEqual(res.json, { error: { message: c.error(c.dir()) } }, `${c.name} ${mode}`);
    }
  }
  assert.deepEqual(runs(), []);

  const ok = await rawRequest({ port: bridge.port, method: 'POST', path: '/local/v1/chat/completions',
    headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: 'claude', workdir: work, messages: [{ role: 'user', content: 'hi' }] }) });
  assert.equal(ok.status, 200, ok.text);
  assert.equal(ok.json.choices[0].message.content, 'Only the result');
  assert.deepEqual(runs(), [work]);
  fs.rmSync(record);
});

test('device and console sessions made for a folder not there yet run only once it is', async () => {
  const later = (who) => path.join(work, `later-${who}`);
  const dev = await device.request('POST', '/api/v1/sessions', { body: { providerId: 'claude', workdir: later('device'), title: 'later' } });
  assert.equal(dev.status, 201, dev.text);
  const con = await consoleCall('POST', '/local/sessions', { providerId: 'claude', workdir: later('console'), title: 'later' });
  assert.equal(con.status, 201, con.text);

  const sendDevice = () => device.request('POST', `/api/v1/sessions/${dev.json.session.id}/messages`, { body: { prompt: 'hi' } });
  const sendConsole = () => consoleCall('POST', `/local/sessions/${con.json.session.id}/messages`, { prompt: 'hi' });
  for (const [who, send] of [['device', sendDevice], ['console', sendConsole]]) {
    const res = await send();
    assert.equal(res.status, 403, `${who}: ${res.text}`);
    assert.deepEqual(res.json, { error: `workdir "${later(who)}" does not exist` }, who);
  }
  // Made into a file in the meantime: still no turn.
  fs.writeFileSync(later('device'), '');
  const onFile = await sendDevice();
  assert.equal(onFile.status, 403, onFile.text);
  assert.deepEqual(onFile.json, { error: `workdir "${later('device')}" is not a directory` });
  assert.deepEqual(runs(), []);

  fs.rmSync(later('device'));
  fs.mkdirSync(later('device'));
  fs.mkdirSync(later('console'));
  const frames = [];
  for await (const ev of device.stream('POST', `/api/v1/sessions/${dev.json.session.id}/messages`, { body: { prompt: 'hi' } })) frames.push(ev);
  assert.equal(frames.at(-1).type, 'done', JSON.stringify(frames));
  const streamed = await consoleCall('POST', `/local/sessions/${con.json.session.id}/messages`, { prompt: 'hi' });
  assert.equal(streamed.status, 200, streamed.text);
  assert.match(streamed.text, /"type":"done"/);
  assert.deepEqual(runs().sort(), [later('console'), later('device')]);
});
