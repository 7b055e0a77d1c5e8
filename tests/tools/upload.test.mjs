// Image uploads to the real bridge: where the file lands, its name and mode, the size limit,
// pruning of old files, that a planted link is never written through, and that a device revoked
// while its upload arrives stores nothing.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { TOKEN_HEADER, fetchToken, rawRequest } from '../console/local.mjs';
import { DeviceClient, requestAAD, seal } from '../peers/device/client.mjs';
import { bridgeWithDevice } from './helpers.mjs';

let bridge;
let device;

before(async () => {
  ({ bridge, device } = await bridgeWithDevice(''));
  // An 8 MiB image is an 11 MB sealed body: a sanitizer build on a busy machine takes longer than
  // the client's usual 10 s to open and answer it.
  device.timeoutMs = 60_000;
});
after(async () => {
  await bridge?.stop();
});

const upload = (body) => device.request('POST', '/api/v1/sessions/any/upload', { body });

test('stores images in the workspace uploads folder', async () => {
  const png = Buffer.from('\x89PNG fake image');
  const res = await upload({ fileName: 'photo.JPG', dataB64: png.toString('base64'), workdir: '' });
  assert.equal(res.status, 200, res.text);
  assert.equal(res.encrypted, true);
  assert.deepEqual(Object.keys(res.json), ['ok', 'path', 'fileName', 'size']);
  const uploads = path.join(bridge.work, '.quorvane_uploads');
  assert.match(res.json.fileName, /^img_\d+\.jpg$/);
  assert.equal(res.json.path, path.join(uploads, res.json.fileName));
  assert.equal(res.json.size, png.length);
  assert.deepEqual(fs.readFileSync(res.json.path), png);
  assert.equal(fs.statSync(res.json.path).mode & 0o777, 0o600);

  // Outside the allowed folders: stored under the first allowed one instead, no error.
  const outside = await upload({ fileName: 'a.heic', dataB64: png.toString('base64'), workdir: '/' });
  assert.equal(outside.status, 200);
  assert.equal(path.dirname(outside.json.path), uploads);
  assert.match(outside.json.fileName, /\.png$/);

  // Many uploads at once: every one keeps its own file.
  const many = await Promise.all(Array.from({ length: 8 }, (_, i) => upload({ fileName: 'x.gif', dataB64: Buffer.from(`n${i}`).toString('base64') })));
  const names = new Set(many.map((r) => r.json.path));
  assert.equal(names.size, 8);
  for (const r of many) assert.ok(fs.existsSync(r.json.path));
});

test('size limit and refusals', async () => {
  const exact = Buffer.alloc(8 * 1024 * 1024, 1);
  const ok = await upload({ fileName: 'big.png', dataB64: exact.toString('base64') });
  assert.equal(ok.status, 200, ok.text);
  const over = await upload({ fileName: 'big.png', dataB64: Buffer.alloc(exact.length + 1, 1).toString('base64') });
  assert.deepEqual([over.status, over.json, over.encrypted], [413, { error: '单张图片不能超过 8MB' }, false]);
  for (const dataB64 of ['', '   ', '***']) {
    const bad = await upload({ fileName: 'a.png', dataB64 });
    assert.deepEqual([bad.status, bad.json], [400, { error: '图片内容无效' }], dataB64);
  }
  fs.rmSync(ok.json.path);
});

test('old uploads are pruned; folders and links are left alone', async () => {
  const uploads = path.join(bridge.work, '.quorvane_uploads');
  const old = path.join(uploads, 'img_1.png');
  fs.writeFileSync(old, 'old');
  const dayAgo = new Date(Date.now() - 25 * 3600 * 1000);
  fs.utimesSync(old, dayAgo, dayAgo);
  fs.mkdirSync(path.join(uploads, 'keep-dir'));
  const victim = path.join(bridge.home, 'victim.txt');
  fs.writeFileSync(victim, 'keep');
  await upload({ fileName: 'n.png', dataB64: Buffer.from('n').toString('base64') });
  const until = Date.now() + 2000;
  while (fs.existsSync(old) && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
  assert.ok(!fs.existsSync(old));
  assert.ok(fs.existsSync(path.join(uploads, 'keep-dir')));

  // The uploads folder replaced by a link to somewhere else: nothing is written there.
  fs.rmSync(uploads, { recursive: true });
  const elsewhere = path.join(bridge.home, 'elsewhere');
  fs.mkdirSync(elsewhere);
  fs.symlinkSync(elsewhere, uploads);
  const res = await upload({ fileName: 'l.png', dataB64: Buffer.from('l').toString('base64') });
  assert.equal(res.status, 200, res.text);
  assert.deepEqual(fs.readdirSync(elsewhere), []);
  assert.ok(!res.json.path.startsWith(bridge.work));
  assert.equal(fs.statSync(path.dirname(res.json.path)).mode & 0o777, 0o700);
  assert.equal(fs.readFileSync(victim, 'utf8'), 'keep');
  fs.rmSync(res.json.path);
});

/**
 * An upload whose body comes in two halves: the first once the bridge has let the request in
 * (its "100 Continue" comes when the route first reads the body), then `midway()`, then the
 * rest. Gives { status, json }.
 */
function slowUpload(dev, body, midway) {
  const route = '/api/v1/sessions/any/upload';
  const signed = dev.sign('POST', route);
  const aad = requestAAD(dev.deviceId, signed.ts, 'POST', route);
  const sealed = Buffer.from(JSON.stringify(seal(dev.sharedKey, JSON.stringify(body), aad)));
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1',
      port: bridge.port,
      method: 'POST',
      path: route,
      agent: false,
      headers: { ...signed.headers, 'Content-Type': 'application/json', 'Content-Length': sealed.length, Expect: '100-continue' },
    });
    req.setTimeout(60_000, () => req.destroy(new Error('timeout: the slow upload')));
    req.on('error', reject);
    req.on('continue', async () => {
      const half = sealed.length >> 1;
      req.write(sealed.subarray(0, half));
      try {
        await midway();
      } catch (e) {
        req.destroy(e);
        return;
      }
      req.end(sealed.subarray(half));
    });
    req.on('response', (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => {
        const text = Buffer.concat(parts).toString('utf8');
        let json;
        try {
          json = JSON.parse(text);
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode, text, json });
      });
    });
  });
}

test('an upload whose device is revoked while its body arrives is refused and not stored', async () => {
  const token = await fetchToken(bridge.port);
  const revokes = {
    console: async (id) => {
      const res = await rawRequest({
        port: bridge.port,
        method: 'POST',
        path: '/local/devices/revoke',
        headers: { [TOKEN_HEADER]: token, 'Content-Type': 'application/json' },
        body: JSON.stringify({ deviceId: id }),
      });
      assert.equal(res.status, 200, res.text);
    },
    command: async (id) => {
      const out = bridge.runCommand(['-revoke', id]);
      assert.equal(out.status, 0, out.stderr);
    },
  };
  const uploads = path.join(bridge.work, '.quorvane_uploads');
  const listing = () => (fs.existsSync(uploads) ? fs.readdirSync(uploads).sort() : []);
  const image = { fileName: 'slow.png', dataB64: Buffer.alloc(1 << 20, 7).toString('base64'), workdir: bridge.work };
  for (const [how, revoke] of Object.entries(revokes)) {
    const dev = new DeviceClient({ baseURL: `http://127.0.0.1:${bridge.port}`, deviceId: `revoked-${how}`, timeoutMs: 60_000 });
    assert.equal((await dev.pair(await bridge.refreshLink())).status, 200);
    const before = listing();
    const res = await slowUpload(dev, image, () => revoke(dev.deviceId));
    // Answered as any request of a revoked device is, in the clear.
    const later = await dev.request('POST', '/api/v1/sessions/any/upload', { body: image });
    assert.equal(later.status, 401, `${how}: ${later.text}`);
    assert.deepEqual([res.status, res.json], [later.status, later.json], `${how}: ${res.text}`);
    assert.deepEqual(listing(), before, how);
  }
});
