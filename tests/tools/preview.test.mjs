// The preview proxy of the real bridge against local web servers started here: methods,
// headers, bodies, redirects handed back, cookies, HEAD, the port policy, a server that never
// answers, a body over the limit, and no proxy taken from the environment.

import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { DeviceClient } from '../peers/device/client.mjs';
import { bridgeWithDevice } from './helpers.mjs';

const BUSY = '同时进行的预览请求过多，请稍后重试';
const TEN_MIB = 10 << 20;
// Bytes that differ from block to block, so that a piece put in the wrong place shows.
const tenMiB = Buffer.alloc(TEN_MIB);
for (let i = 0; i < TEN_MIB; i += 4) tenMiB.writeUInt32LE((i * 2654435761) >>> 0, i);

let bridge;
let device;
// A second bridge with a short exchange limit, for the server that never answers; the first
// keeps the usual limit so that the body over the size limit has time to arrive on a slow machine.
let quick;
let web;
let port;
let proxyHits = 0;
let probeHits = 0;
let proxy;
const hung = new Set();

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

before(async () => {
  web = http.createServer(async (req, res) => {
    const parts = [];
    for await (const c of req) parts.push(c);
    const body = Buffer.concat(parts);
    const url = new URL(req.url, 'http://x');
    switch (url.pathname) {
      case '/hang':
        hung.add(res);
        return;
      case '/redirect-local':
        res.writeHead(302, { Location: `http://localhost:${port}/next?a=1#frag` });
        return res.end();
      case '/redirect-other':
        res.writeHead(301, { Location: `http://localhost:${port + 1}/x` });
        return res.end();
      case '/redirect-to':
        res.writeHead(302, { Location: url.searchParams.get('l') });
        return res.end();
      case '/relative':
        res.writeHead(307, { Location: '/rel?q=1' });
        return res.end();
      case '/cookies':
        res.setHeader('Set-Cookie', ['a=1; Path=/', 'b=2; HttpOnly']);
        return res.end('c');
      case '/probe':
        probeHits++;
        return res.end('probe');
      case '/ten':
        // Chunked, in pieces of odd sizes.
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        for (let at = 0; at < TEN_MIB; at += 777_777) res.write(tenMiB.subarray(at, at + 777_777));
        return res.end();
      case '/big':
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        return res.end(Buffer.alloc(11 * 1024 * 1024, 7));
      default:
        res.writeHead(url.pathname === '/missing' ? 404 : 201, { 'Content-Type': 'application/json', 'X-Echo': 'yes' });
        return res.end(req.method === 'HEAD' ? undefined : JSON.stringify({
          method: req.method, url: req.url, headers: req.headers, rawHeaders: req.rawHeaders, body: body.toString('base64'),
        }));
    }
  });
  port = await listen(web);
  // A proxy that the environment names: the bridge must never use it.
  proxy = http.createServer((req, res) => {
    proxyHits++;
    res.writeHead(599);
    res.end();
  });
  const proxyPort = await listen(proxy);
  for (const name of ['http_proxy', 'HTTP_PROXY', 'all_proxy', 'ALL_PROXY']) process.env[name] = `http://127.0.0.1:${proxyPort}`;
  process.env.no_proxy = '';
  [{ bridge, device }, quick] = await Promise.all([bridgeWithDevice(), bridgeWithDevice('previewTimeout=1500')]);
});
after(async () => {
  for (const res of hung) res.destroy();
  web?.closeAllConnections();
  web?.close();
  proxy?.close();
  await Promise.all([bridge?.stop(), quick?.bridge.stop()]);
});

const preview = (body) => device.request('POST', '/api/v1/preview/http', { body: { port, ...body } });
const decoded = (res) => JSON.parse(Buffer.from(res.json.bodyBase64, 'base64').toString('utf8'));

describe('preview', () => {
  test('methods, headers and bodies reach the local server and come back', async () => {
    const res = await preview({
      method: 'patch',
      path: 'api/items?x=1&y=%20',
      headers: { 'x-custom-id': 'v1', Host: 'evil.example', 'Accept-Encoding': 'gzip', Connection: 'close', 'Proxy-Authorization': 'Basic eA==' },
      bodyBase64: Buffer.from('payload\0bytes').toString('base64'),
    });
    assert.equal(res.status, 200, res.text);
    assert.equal(res.encrypted, true);
    assert.equal(res.json.status, 201);
    assert.equal(res.json.headers['X-Echo'], 'yes');
    assert.equal(res.json.headers['Content-Type'], 'application/json');
    assert.ok(!('Content-Length' in res.json.headers) && !('Connection' in res.json.headers));
    const seen = decoded(res);
    assert.equal(seen.method, 'PATCH');
    assert.equal(seen.url, '/api/items?x=1&y=%20');
    assert.equal(seen.headers.host, `127.0.0.1:${port}`);
    assert.equal(seen.headers['accept-encoding'], 'identity');
    assert.equal(seen.headers['x-custom-id'], 'v1');
    assert.ok(seen.rawHeaders.includes('X-Custom-Id'));
    assert.ok(!('proxy-authorization' in seen.headers));
    assert.equal(Buffer.from(seen.body, 'base64').toString(), 'payload\0bytes');
    assert.equal(seen.headers['content-length'], '13');

    const get = await preview({ method: '', path: '' });
    assert.deepEqual([decoded(get).method, decoded(get).url, decoded(get).headers['content-length']], ['GET', '/', undefined]);
    const head = await preview({ method: 'HEAD', path: '/x' });
    assert.equal(head.json.status, 201);
    assert.equal(head.json.bodyBase64, '');
    const notFound = await preview({ path: '/missing' });
    assert.deepEqual([notFound.status, notFound.json.status], [200, 404]);
    assert.equal(proxyHits, 0);
  });

  test('redirects are handed back, same-server ones as paths', async () => {
    const local = await preview({ path: '/redirect-local' });
    assert.deepEqual([local.json.status, local.json.headers.Location], [302, '/next?a=1#frag']);
    const other = await preview({ path: '/redirect-other' });
    assert.deepEqual([other.json.status, other.json.headers.Location], [301, `http://localhost:${port + 1}/x`]);
    const relative = await preview({ path: '/relative' });
    assert.deepEqual([relative.json.status, relative.json.headers.Location], [307, '/rel?q=1']);
    // A same-server location whose path starts with more than one slash would name another host
    // once reduced to a path: it stays on the preview's own path instead.
    const local127 = `http://127.0.0.1:${port}`;
    const cases = [
      [`${local127}//evil.example/x`, '/evil.example/x'],
      [`${local127}///evil.example/x?q=1#f`, '/evil.example/x?q=1#f'],
      [`http://localhost:${port}//evil.example`, '/evil.example'],
      [`${local127}/ok//kept`, '/ok//kept'],
    ];
    for (const [location, expected] of cases) {
      const res = await preview({ path: `/redirect-to?l=${encodeURIComponent(location)}` });
      assert.deepEqual([res.json.status, res.json.headers.Location], [302, expected], location);
    }
    const cookies = await preview({ path: '/cookies' });
    assert.equal(cookies.json.headers['Set-Cookie'], 'a=1; Path=/, b=2; HttpOnly');
  });

  test('refusals', async () => {
    const cases = [
      [{ port: 80 }, 403, '端口 80 不在允许预览范围内 (1024-65535)'],
      [{ port: 65536 }, 403, '端口 65536 不在允许预览范围内 (1024-65535)'],
      [{ port: 7890 }, 403, '禁止代理 Quorvane 自身管理端口 (7890)'],
      [{ port: bridge.port }, 403, `禁止代理 Quorvane 自身管理端口 (${bridge.port})`],
      [{ port: 3306 }, 403, '出于安全策略，禁止代理高危数据库/远控端口 (3306)'],
      [{ method: 'TRACE' }, 405, 'unsupported HTTP method'],
      [{ bodyBase64: 'not base64!' }, 400, 'invalid bodyBase64'],
      [{ headers: { 'X-A': 'v\r\nX-Injected: 1' } }, 400, 'invalid header field value for "X-A"'],
      [{ headers: { 'Bad Name': 'v' } }, 400, 'invalid header field name "Bad Name"'],
      [{ path: '/big' }, 502, '预览响应体超过 10MB 限制'],
    ];
    for (const [body, status, error] of cases) {
      const res = await preview(body);
      assert.equal(res.encrypted, false, JSON.stringify(body));
      assert.deepEqual([res.status, res.json], [status, { error }], JSON.stringify(body));
    }
    const free = await new Promise((resolve) => {
      const s = net.createServer().listen(0, '127.0.0.1', () => {
        const p = s.address().port;
        s.close(() => resolve(p));
      });
    });
    const nobody = await device.request('POST', '/api/v1/preview/http', { body: { port: free } });
    assert.equal(nobody.status, 502);
    assert.ok(nobody.json.error.startsWith(`电脑本地端口 ${free} 未启动或拒绝连接 (`), nobody.json.error);
  });

  test('an answer of exactly 10 MiB comes back whole', async () => {
    const res = await preview({ path: '/ten' });
    assert.equal(res.status, 200, res.text.slice(0, 200));
    assert.equal(res.headers['content-length'], String(Buffer.byteLength(res.text)));
    assert.equal(res.json.status, 200);
    const body = Buffer.from(res.json.bodyBase64, 'base64');
    assert.equal(body.length, TEN_MIB);
    assert.ok(body.equals(tenMiB), 'the body came back changed');
    assert.equal(res.json.bodyBase64, tenMiB.toString('base64'));
  });

  test('a server that never answers gives 502 at the time limit', async () => {
    const started = Date.now();
    const res = await quick.device.request('POST', '/api/v1/preview/http', { body: { port, path: '/hang' } });
    assert.equal(res.status, 502);
    assert.ok(res.json.error.startsWith(`电脑本地端口 ${port} 未启动或拒绝连接 (`), res.json.error);
    // Well short of the usual fifteen seconds: the configured limit is the one applied.
    const took = Date.now() - started;
    assert.ok(took >= 1400 && took < 10_000, `${took} ms`);
  });
});

describe('preview bounds', () => {
  // A preview past the bounds waits this long for a place; the exchanges themselves keep the
  // usual limit, so that the held ones stay held until the local server answers them.
  let bounded;
  let devices;
  before(async () => {
    bounded = await bridgeWithDevice('previewSlotWait=3000');
    devices = [bounded.device];
    for (let i = 0; i < 4; i++) {
      const d = new DeviceClient({ baseURL: `http://127.0.0.1:${bounded.bridge.port}`, timeoutMs: 30_000 });
      const res = await d.pair(await bounded.bridge.refreshLink());
      assert.equal(res.status, 200, res.text);
      devices.push(d);
    }
  });
  after(async () => {
    for (const res of hung) res.destroy();
    hung.clear();
    await bounded?.bridge.stop();
  });

  const ask = (d, p) => d.request('POST', '/api/v1/preview/http', { body: { port, path: p } });
  async function hungAt(n) {
    const end = Date.now() + 30_000;
    while (hung.size < n) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${n} previews held at the local server (${hung.size})`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  test('four previews per device and sixteen in all are served at once; one more waits, then gets 503', async () => {
    // What an earlier test left hanging at the local server is no longer anybody's.
    for (const res of hung) res.destroy();
    hung.clear();
    const held = [];
    const hold = (d) => held.push(ask(d, '/hang'));
    for (let i = 0; i < 4; i++) hold(devices[0]);
    await hungAt(4);
    const refused = async (d, what) => {
      const before = probeHits;
      const res = await ask(d, '/probe');
      assert.deepEqual([res.status, res.encrypted, res.json], [503, false, { error: BUSY }], what);
      assert.equal(probeHits, before, `${what} reached the local server`);
    };
    await refused(devices[0], 'the fifth preview of one device');
    // The bound is the device's own: another device still gets through.
    const other = await ask(devices[1], '/probe');
    assert.deepEqual([other.status, other.json.status], [200, 200], other.text);

    for (const d of devices.slice(1, 4)) for (let i = 0; i < 4; i++) hold(d);
    await hungAt(16);
    await refused(devices[4], 'a device\'s first preview past sixteen in all');

    // A place given back goes to the next preview.
    const next = ask(devices[4], '/probe');
    [...hung][0].end('released');
    const got = await next;
    assert.deepEqual([got.status, got.json.status], [200, 200], got.text);
    for (const res of hung) res.end('released');
    hung.clear();
    const answers = await Promise.all(held);
    assert.deepEqual(new Set(answers.map((a) => a.status)), new Set([200]));
    for (let i = 0; i < 5; i++) assert.equal((await ask(devices[0], '/probe')).status, 200);
  });
});
