// The console API of the real program, as this computer's own programs, other machines and
// forged clients reach it: the gate's rules (peer, Host, forwarding headers, Origin,
// Sec-Fetch-Site, token and its places), the console table, the body cap, the lockout that
// refused console requests must never feed, the state and its small routes (folders, port,
// pairing link and its QR image, revoking a device), console sessions with the scripted agent
// of the test build, and the diagnostics that the console and a paired device read.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';
import { TOKEN_HEADER, TOKEN_META, fetchToken, lanAddress, paddedJSON, rawRequest, until } from './local.mjs';

const HOOKS = process.env.QV_TEST_HOOKS === 'ON';
const LAN = lanAddress();
const MiB = 1 << 20;

const LOOPBACK_ONLY = { error: 'local loopback only' };
const CROSS_SITE = { error: 'cross-site request blocked' };
const NO_TOKEN = { error: 'missing or invalid local session token' };
// The gateway checks its own key instead of the console token.
const GATEWAY_NO_KEY = { error: { message: 'Invalid or missing local Quorvane gateway API key (Authorization: Bearer <key>)', type: 'authentication_error' } };
const KEEP_ONE = '至少需保留一个允许目录';
const PORT_RANGE = '端口必须在 1024-65535 之间';
const STATE_KEYS = [
  'deviceName', 'version', 'listenPort', 'portNotice', 'providers', 'allowedDirs', 'devices',
  'adbDevices', 'pairUri', 'pairMode', 'relayUrl', 'nodeId', 'expiresUnixMs', 'agySessionCount',
  'codexSessionCount', 'sessionCounts', 'gatewayKey', 'detecting',
];
const COUNTED_AGENTS = ['antigravity', 'codex', 'dsh', 'workbuddy', 'claude'];

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-console-'));
const gate = (name) => path.join(scratch, `gate-${name}`);
const release = (name) => fs.writeFileSync(gate(name), '');

// The prompts' texts must never reach the diagnostics.
const PROMPT = 'hello marker-5d1c0e';
const script = {
  id: 'scripted',
  name: 'Scripted Agent',
  turns: [
    {
      match: 'hello',
      events: [
        { type: 'status', text: 'thinking' },
        { type: 'session', remoteSessionId: 'agent-c1' },
        { type: 'delta', text: 'Hel' },
        { type: 'delta', text: 'lo!' },
      ],
      answer: 'Hello!',
      sessionId: 'agent-c1',
    },
    { match: 'wait:a', events: [{ type: 'delta', text: 'one' }], waitFile: gate('a'), answer: 'A done' },
    { match: 'wait:b', events: [{ type: 'delta', text: 'head' }], waitFile: gate('b'), answer: 'B done' },
    { match: 'block', events: [{ type: 'delta', text: 'working' }], block: true },
    { match: '', events: [{ type: 'delta', text: 'echo {prompt}' }], answer: 'echo {prompt}' },
  ],
};

let bridge;
let token;
let firstLink;

// Every request gets a loopback source address of its own unless it says otherwise, so that
// the device rows' failures never lock another test's address out.
let nextSource = 20;
const source = () => `127.0.0.${nextSource++}`;

/**
 * A request to the bridge. `token`: 'header' (default), 'none', 'query', 'padded', or any
 * other text sent as the header's value. `peer`: 'loopback' (default) or 'lan'.
 */
function local(method, p, opts = {}) {
  const headers = { ...(opts.headers ?? {}) };
  let reqPath = p;
  const place = opts.token ?? 'header';
  if (place === 'header') headers[TOKEN_HEADER] = token;
  else if (place === 'padded') headers[TOKEN_HEADER] = ` \t${token}  `;
  else if (place === 'query') reqPath += `${p.includes('?') ? '&' : '?'}token=${token}`;
  else if (place !== 'none') headers[TOKEN_HEADER] = place;
  const lan = opts.peer === 'lan';
  let body = opts.body;
  if (body !== undefined && typeof body !== 'string' && !Buffer.isBuffer(body)) body = JSON.stringify(body);
  return rawRequest({
    host: lan ? LAN : '127.0.0.1',
    port: bridge.port,
    method,
    path: reqPath,
    headers,
    body,
    chunks: opts.chunks,
    headOnly: opts.headOnly,
    localAddress: lan ? undefined : (opts.localAddress ?? source()),
  });
}

async function state() {
  const res = await local('GET', '/local/state');
  assert.equal(res.status, 200, res.text);
  return res.json;
}

function decodeQR(png) {
  const file = path.join(scratch, `qr-${crypto.randomBytes(4).toString('hex')}.png`);
  fs.writeFileSync(file, png);
  const out = spawnSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8', timeout: 10_000 });
  assert.equal(out.status, 0, `zbarimg: ${out.stderr}`);
  return out.stdout.trim();
}

before(async () => {
  const scriptFile = path.join(scratch, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  if (HOOKS) process.env.QUORVANE_TEST_SCRIPTED_PROVIDER = scriptFile;
  // Short keep-alive and queue delays: a console stream must show no keep-alive however long
  // a turn waits.
  bridge = await startBridge({ timing: 'eventKeepAlive=100,queueAdvanceDelay=50' });
  firstLink = await bridge.nextLink();
  token = await fetchToken(bridge.port);
});

after(async () => {
  await bridge?.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

describe('the page', () => {
  test('GET /ui carries the token before </head>, uncached and not framable', async () => {
    const res = await local('GET', '/ui', { token: 'none' });
    assert.equal(res.status, 200);
    assert.match(res.headers['content-type'], /^text\/html/);
    assert.equal(res.headers['cache-control'], 'no-store');
    assert.equal(res.headers['x-frame-options'], 'DENY');
    assert.match(token, /^[0-9a-f]{64}$/);
    const tag = res.text.match(TOKEN_META);
    assert.equal(tag[1], token);
    assert.ok(res.text.indexOf(tag[0]) < res.text.indexOf('</head>'));
    assert.equal(res.text.split('quorvane-local-token').length, 2, 'one token tag');
    // The same process hands out the same token.
    assert.equal(await fetchToken(bridge.port), token);
  });
});

// The gate and the console table, one row per request. `want`: status, and the exact JSON body,
// the exact text, or the content type of the reply. `device: true` rows fall through to the
// device API (its CORS headers, its 401); every other reply must carry no CORS header at all.
const rows = () => {
  const port = bridge.port;
  const state = { method: 'GET', path: '/local/state' };
  const ok = { status: 200, type: 'application/json' };
  const refused = { status: 403, json: LOOPBACK_ONLY };
  return [
    // What is a console path.
    { name: 'GET /UI is a device path', method: 'GET', path: '/UI', token: 'none', device: true, want: { status: 401 } },
    { name: 'GET /ui/ is a device path', method: 'GET', path: '/ui/', token: 'none', device: true, want: { status: 401 } },
    { name: 'GET /local is a device path', method: 'GET', path: '/local', token: 'none', device: true, want: { status: 401 } },
    { name: 'GET /uix is a device path', method: 'GET', path: '/uix', token: 'none', device: true, want: { status: 401 } },
    { name: 'OPTIONS /UI is the device preflight', method: 'OPTIONS', path: '/UI', token: 'none', device: true, want: { status: 204 } },

    // Another machine: the LAN address, whatever the Host header says.
    { name: 'LAN peer: GET /ui', lan: true, method: 'GET', path: '/ui', token: 'none', want: refused },
    { name: 'LAN peer with a loopback Host and the token', lan: true, ...state, headers: { Host: `127.0.0.1:${port}` }, want: refused },
    { name: 'LAN peer: OPTIONS', lan: true, method: 'OPTIONS', path: '/local/state', token: 'none', want: refused },
    { name: 'LAN peer: POST /local/window/show', lan: true, method: 'POST', path: '/local/window/show', token: 'none', want: refused },
    { name: 'another loopback source address is local', ...state, localAddress: '127.0.0.200', want: ok },

    // Host.
    ...[
      'localhost', `localhost:${port}`, 'LOCALHOST:1', '127.0.0.1', `[::1]:${port}`, '::1', '[::1]',
      'console.quorvane.localhost', 'Console.Quorvane.LOCALHOST:8443', '',
    ].map((h) => ({ name: `Host ${JSON.stringify(h)} is local`, ...state, headers: { Host: h }, want: ok })),
    { name: 'no Host header is local', ...state, headers: { Host: null }, want: ok },
    ...[
      'evil.test', `evil.test:${port}`, `127.0.0.2:${port}`, 'localhost.evil.test', `[::2]:${port}`,
      'relay-tunnel.quorvane.internal', 'RELAY-Tunnel.Quorvane.Internal', `127.0.0.1.nip.test:${port}`,
      ...(LAN ? [`${LAN}:${port}`] : []),
      // Only digits after the colon: the rest would name another host.
      `localhost:${port}@evil.example`, `[::1]:${port}@evil.example`, `127.0.0.1:${port}x`, 'localhost:http',
      'localhost:', 'localhost:123456',
    ].map((h) => ({ name: `Host ${JSON.stringify(h)} is refused`, ...state, headers: { Host: h }, want: refused })),
    // Two Host lines: whichever comes first, the request is malformed.
    ...[
      ['localhost', 'evil.test'], ['evil.test', 'localhost'], [`127.0.0.1:${port}`, `127.0.0.1:${port}`],
    ].map((h) => ({ name: `Host lines ${JSON.stringify(h)} are a bad request`, ...state, headers: { Host: h }, want: { status: 400, json: { error: 'more than one Host header' } } })),
    { name: 'the relay marker host is refused on the token-free page too', method: 'GET', path: '/ui', token: 'none', headers: { Host: 'relay-tunnel.quorvane.internal' }, want: refused },

    // Forwarding headers: any non-empty value on any line.
    ...[
      ['X-Forwarded-For', '127.0.0.1'],
      ['X-Real-IP', '127.0.0.1'],
      ['Forwarded', 'for=127.0.0.1'],
      ['x-forwarded-for', ['', '203.0.113.7']],
      ['X-Real-IP', ['  ', '::1']],
    ].map(([k, v]) => ({ name: `${k}: ${JSON.stringify(v)} is refused`, ...state, headers: { [k]: v }, want: refused })),
    { name: 'forwarding headers refuse the token-free routes too', method: 'POST', path: '/local/window/show', token: 'none', headers: { 'X-Forwarded-For': '127.0.0.1' }, want: refused },
    { name: 'an empty X-Forwarded-For is no forwarding', ...state, headers: { 'X-Forwarded-For': '' }, want: ok },
    { name: 'a blank X-Real-IP is no forwarding', ...state, headers: { 'X-Real-IP': '   ' }, want: ok },

    // Origin.
    ...[
      'http://localhost:5173', 'https://127.0.0.1', 'http://[::1]:3000', 'HTTP://LOCALHOST',
      'http://console.quorvane.localhost', 'quorvane://console.quorvane.localhost', 'app://-', '',
    ].map((o) => ({ name: `Origin ${JSON.stringify(o)} is local`, ...state, headers: { Origin: o }, want: ok })),
    ...[
      'http://evil.test', 'null', `http://127.0.0.2:${port}`, 'http://localhost.evil.test', 'ws://localhost',
      'file://', 'chrome-extension://abcdef', ...(LAN ? [`http://${LAN}:${port}`] : []),
    ].map((o) => ({ name: `Origin ${JSON.stringify(o)} is refused`, ...state, headers: { Origin: o }, want: refused })),
    { name: 'a foreign Origin is refused on the token-free page too', method: 'GET', path: '/ui', token: 'none', headers: { Origin: 'http://evil.test' }, want: refused },

    // OPTIONS: a bare 204 once the request is local; no token, no CORS.
    { name: 'OPTIONS on a console row', method: 'OPTIONS', path: '/local/state', token: 'none', want: { status: 204, text: '' } },
    { name: 'OPTIONS on an unknown console path', method: 'OPTIONS', path: '/local/nothing', token: 'none', want: { status: 204, text: '' } },
    { name: 'OPTIONS with Sec-Fetch-Site cross-site', method: 'OPTIONS', path: '/local/state', token: 'none', headers: { 'Sec-Fetch-Site': 'cross-site' }, want: { status: 204, text: '' } },
    { name: 'OPTIONS with a foreign Origin', method: 'OPTIONS', path: '/local/state', token: 'none', headers: { Origin: 'http://evil.test' }, want: refused },

    // Sec-Fetch-Site.
    ...['cross-site', 'Cross-Site', ' CROSS-SITE '].map((v) => ({
      name: `Sec-Fetch-Site ${JSON.stringify(v)} is blocked`, ...state, headers: { 'Sec-Fetch-Site': v }, want: { status: 403, json: CROSS_SITE },
    })),
    ...['same-origin', 'same-site', 'none'].map((v) => ({
      name: `Sec-Fetch-Site ${JSON.stringify(v)} passes`, ...state, headers: { 'Sec-Fetch-Site': v }, want: ok,
    })),
    { name: 'a cross-site page gets no token-free route either', method: 'POST', path: '/local/window/show', token: 'none', headers: { 'Sec-Fetch-Site': 'cross-site' }, want: { status: 403, json: CROSS_SITE } },
    { name: 'a cross-site GET /ui is blocked', method: 'GET', path: '/ui', token: 'none', headers: { 'Sec-Fetch-Site': 'cross-site' }, want: { status: 403, json: CROSS_SITE } },
    { name: 'the gateway is not blocked cross-site', method: 'GET', path: '/local/v1/models', token: 'none', headers: { 'Sec-Fetch-Site': 'cross-site' }, want: { status: 401, json: GATEWAY_NO_KEY } },
    { name: 'not local comes before cross-site', ...state, headers: { 'Sec-Fetch-Site': 'cross-site', Origin: 'http://evil.test' }, want: refused },

    // The token and its places.
    { name: 'no token', ...state, token: 'none', want: { status: 403, json: NO_TOKEN } },
    { name: 'a token with one character changed', ...state, token: 'wrong', want: { status: 403, json: NO_TOKEN } },
    { name: 'the token in upper case', ...state, token: 'upper', want: { status: 403, json: NO_TOKEN } },
    { name: 'the token without its last character', ...state, token: 'short', want: { status: 403, json: NO_TOKEN } },
    { name: 'the token with white space around it', ...state, token: 'padded', want: ok },
    { name: 'the query token does not open the state', ...state, token: 'query', want: { status: 403, json: NO_TOKEN } },
    { name: 'the query token opens GET /local/qr.png', method: 'GET', path: '/local/qr.png', token: 'query', want: { status: 200, type: 'image/png' } },
    { name: 'the query token opens GET /local/events', method: 'GET', path: '/local/events', token: 'query', headOnly: true, want: { status: 200, type: 'text/event-stream' } },
    { name: 'the query token opens a session stream', method: 'GET', path: '/local/sessions/s_404/stream', token: 'query', want: { status: 200, type: 'text/event-stream' } },
    { name: 'the query token does not open a session', method: 'GET', path: '/local/sessions/s_404', token: 'query', want: { status: 403, json: NO_TOKEN } },
    { name: 'the query token does not send a prompt', method: 'POST', path: '/local/sessions/s_404/messages', token: 'query', body: { prompt: 'x' }, want: { status: 403, json: NO_TOKEN } },
    { name: 'a wrong header token is not rescued by the query', method: 'GET', path: '/local/qr.png?token=@TOKEN', token: 'wrong', want: { status: 403, json: NO_TOKEN } },
    { name: 'the token-free page', method: 'GET', path: '/ui', token: 'none', want: { status: 200, type: 'text/html' } },
    { name: 'the token-free page files', method: 'GET', path: '/local/ui/app.js', token: 'none', want: { status: 200, type: 'application/javascript' } },
    { name: 'an unknown page file without the token', method: 'GET', path: '/local/ui/nothing.js', token: 'none', want: { status: 404, text: '404 page not found\n' } },
    { name: 'page files are token-free for GET only', method: 'POST', path: '/local/ui/app.js', token: 'none', want: { status: 403, json: NO_TOKEN } },
    { name: 'POST /local/window/show is token-free', method: 'POST', path: '/local/window/show', token: 'none', want: { status: 200, json: { ok: true } } },
    { name: 'GET /local/window/show is not token-free', method: 'GET', path: '/local/window/show', token: 'none', want: { status: 403, json: NO_TOKEN } },
    { name: 'the gateway is token-free', method: 'POST', path: '/local/v1/chat/completions', token: 'none', body: {}, want: { status: 401, json: GATEWAY_NO_KEY } },

    // The console table: exact methods, plain 404 for the rest.
    { name: 'an unknown console path', method: 'GET', path: '/local/nothing', want: { status: 404, text: '404 page not found\n' } },
    { name: 'HEAD is not GET', method: 'HEAD', path: '/local/state', want: { status: 404 } },
    { name: 'PUT on the state', method: 'PUT', path: '/local/state', want: { status: 404, text: '404 page not found\n' } },
    { name: 'GET on the window route', method: 'GET', path: '/local/window/show', want: { status: 404, text: '404 page not found\n' } },
    { name: 'GET /local/approvals', method: 'GET', path: '/local/approvals', want: ok },
    { name: 'GET /local/relays', method: 'GET', path: '/local/relays', want: ok },
    { name: 'POST on the update check', method: 'POST', path: '/local/update/check', want: { status: 404, text: '404 page not found\n' } },
    { name: 'a page file', method: 'GET', path: '/local/ui/app.js', want: { status: 200, type: 'application/javascript' } },
    { name: 'a brand the set does not have', method: 'GET', path: '/local/ui/brands/x.svg', want: { status: 404, text: '404 page not found\n' } },
    { name: 'another method on the sessions root', method: 'PUT', path: '/local/sessions', want: { status: 400, json: { error: 'missing session id' } } },
    { name: 'an unknown session sub-path', method: 'GET', path: '/local/sessions/s_1/bogus', want: { status: 404, json: { error: 'not found' } } },
    { name: 'an unknown session', method: 'GET', path: '/local/sessions/s_404', want: { status: 404, json: { error: 'session not found' } } },
  ];
};

describe('the gate and the console table', () => {
  // The rows need the bridge's port, so they are made inside the test, one subtest each.
  test('one request per row', async (t) => {
    for (const row of rows()) {
      await t.test(row.name, { skip: row.lan && !LAN ? 'no LAN address on this machine' : false }, async () => {
        let place = row.token ?? 'header';
        if (place === 'wrong') place = token.slice(0, -1) + (token.endsWith('0') ? '1' : '0');
        else if (place === 'upper') place = token.toUpperCase();
        else if (place === 'short') place = token.slice(0, -1);
        const res = await local(row.method, row.path.replace('@TOKEN', token), {
          token: place,
          headers: row.headers,
          body: row.body,
          headOnly: row.headOnly,
          peer: row.lan ? 'lan' : 'loopback',
          localAddress: row.localAddress,
        });
        const want = row.want;
        assert.equal(res.status, want.status, `${row.method} ${row.path}: ${res.text}`);
        if (want.json) assert.deepEqual(res.json, want.json);
        if (want.text !== undefined) assert.equal(res.text, want.text);
        if (want.type) assert.ok((res.headers['content-type'] ?? '').startsWith(want.type), res.headers['content-type']);
        if (want.json && want.status >= 400) assert.match(res.headers['content-type'], /^application\/json/);
        if (row.device) {
          assert.equal(res.headers['access-control-allow-origin'], '*');
        } else {
          const cors = Object.keys(res.headers).filter((k) => k.startsWith('access-control-'));
          // The gateway's replies carry its own two headers (and no origin without an Origin).
          const gateway = row.path.startsWith('/local/v1/');
          assert.deepEqual(cors, gateway ? ['access-control-allow-headers', 'access-control-allow-methods'] : [],
            'a console reply carries no CORS header');
        }
      });
    }
  });
});

describe('the body cap', () => {
  // 1 MiB is read; one byte more reads as a body that does not decode, declared or chunked.
  const cases = [
    { name: 'exactly 1 MiB, declared', size: MiB, chunked: false, added: true },
    { name: 'exactly 1 MiB, chunked', size: MiB, chunked: true, added: true },
    { name: '1 MiB + 1, declared', size: MiB + 1, chunked: false, added: false },
    { name: '1 MiB + 1, chunked', size: MiB + 1, chunked: true, added: false },
    { name: '4 MiB, chunked', size: 4 * MiB, chunked: true, added: false },
  ];
  for (const [i, c] of cases.entries()) {
    test(`POST /local/allow-dirs with ${c.name}`, async () => {
      const dir = path.join(bridge.work, `cap-${i}`);
      const before = (await state()).allowedDirs;
      const text = paddedJSON({ dir }, c.size);
      assert.equal(Buffer.byteLength(text), c.size);
      const opts = c.chunked
        ? { chunks: text.match(/[^]{1,65536}/g) }
        : { body: text };
      const res = await local('POST', '/local/allow-dirs', opts);
      const after = (await state()).allowedDirs;
      if (c.added) {
        assert.equal(res.status, 200, res.text);
        assert.deepEqual(after, [...before, dir]);
        assert.deepEqual(res.json.allowedDirs, after);
        const removed = await local('DELETE', '/local/allow-dirs', { body: { dir } });
        assert.equal(removed.json.ok, true, removed.text);
      } else {
        assert.deepEqual(after, before, 'an over-cap body changed the folders');
        // The bridge may close the connection before it has read the whole body; when the
        // reply got through, it says nothing changed.
        if (res.status !== 0) {
          assert.equal(res.status, 200, res.text);
          assert.deepEqual(res.json.allowedDirs, before);
        }
      }
    });
  }
});

describe('refused console requests and the device lockout', () => {
  async function refuseMany(opts) {
    const tries = [
      () => local('GET', '/local/state', { ...opts, token: 'none' }),
      () => local('GET', '/local/state', { ...opts, token: 'f'.repeat(64) }),
      () => local('GET', '/local/state', { ...opts, headers: { Host: 'evil.test' } }),
      () => local('POST', '/local/allow-dirs', { ...opts, headers: { 'Sec-Fetch-Site': 'cross-site' }, body: { dir: '/tmp' } }),
      () => local('GET', '/ui', { ...opts, headers: { 'X-Forwarded-For': '203.0.113.9' }, token: 'none' }),
      () => local('GET', '/local/state', { ...opts, headers: { Origin: 'http://evil.test' } }),
    ];
    for (let round = 0; round < 2; round++) {
      for (const t of tries) assert.equal((await t()).status, 403);
    }
  }
  const unsigned = (opts) => local('GET', '/api/v1/sessions', { ...opts, token: 'none' });

  test('twelve refusals from one loopback address, then the device API still answers 401', async () => {
    const localAddress = '127.0.0.250';
    await refuseMany({ localAddress });
    assert.equal((await unsigned({ localAddress })).status, 401);
    // The lockout itself is live for that address: four more device failures lock it.
    for (let i = 0; i < 4; i++) assert.equal((await unsigned({ localAddress })).status, 401);
    assert.equal((await unsigned({ localAddress })).status, 429);
    // It never closes the console.
    assert.equal((await local('GET', '/local/state', { localAddress })).status, 200);
  });

  test('twelve refusals from the LAN address, then the device API still answers 401', { skip: !LAN && 'no LAN address on this machine' }, async () => {
    await refuseMany({ peer: 'lan' });
    assert.equal((await unsigned({ peer: 'lan' })).status, 401);
  });
});

describe('the state and its small routes', () => {
  test('the state document', async () => {
    const s = await state();
    assert.deepEqual(Object.keys(s), STATE_KEYS);
    assert.equal(s.deviceName, 'Test PC');
    assert.match(s.version, /^\d+\.\d+\.\d+/);
    assert.equal(s.listenPort, bridge.port);
    assert.equal(typeof s.portNotice, 'string');
    assert.ok(Array.isArray(s.providers) && s.providers.length > 0);
    assert.deepEqual(s.allowedDirs, [bridge.work]);
    assert.deepEqual(s.devices, []);
    assert.deepEqual(s.adbDevices, []);
    // The console shows the code in force with the printed link's address, name and key.
    const printed = new URL(firstLink);
    const mine = new URL(s.pairUri);
    assert.equal(mine.host, printed.host);
    for (const k of ['name', 'pub', 'tls']) assert.equal(mine.searchParams.get(k), printed.searchParams.get(k), k);
    assert.match(mine.searchParams.get('code'), /^[0-9a-f]{32}$/);
    assert.equal((await state()).pairUri, s.pairUri, 'the link is kept while it is valid');
    assert.equal(typeof s.pairMode, 'string');
    assert.equal(s.relayUrl, '');
    assert.ok(s.expiresUnixMs > Date.now(), 'the link has not expired');
    assert.deepEqual(COUNTED_AGENTS.filter((k) => !(k in s.sessionCounts)), []);
    for (const v of Object.values(s.sessionCounts)) assert.ok(Number.isInteger(v) && v >= 0);
    assert.equal(s.agySessionCount, s.sessionCounts.antigravity);
    assert.equal(s.codexSessionCount, s.sessionCounts.codex);
    assert.match(s.gatewayKey, /^qv-local-[0-9a-f]{32}$/);  // the local API's key, made at start
  });

  test('allowed folders: added normalised and once, removed, the last one kept', async () => {
    const extra = path.join(bridge.work, 'extra');
    const cases = [
      { method: 'POST', body: { dir: ` ${bridge.work}/x/../extra ` }, want: { allowedDirs: [bridge.work, extra] } },
      { method: 'POST', body: { dir: extra }, want: { allowedDirs: [bridge.work, extra] } },
      { method: 'POST', body: { dir: '' }, want: { allowedDirs: [bridge.work, extra] } },
      { method: 'POST', body: 'not json', want: { allowedDirs: [bridge.work, extra] } },
      { method: 'DELETE', body: { dir: path.join(bridge.work, 'never-added') }, want: { ok: false, allowedDirs: [bridge.work, extra], error: KEEP_ONE } },
      { method: 'DELETE', body: { dir: extra }, want: { ok: true, allowedDirs: [bridge.work] } },
      { method: 'DELETE', body: { dir: bridge.work }, want: { ok: false, allowedDirs: [bridge.work], error: KEEP_ONE } },
      { method: 'DELETE', body: '{', want: { ok: false, allowedDirs: [bridge.work], error: KEEP_ONE } },
    ];
    for (const c of cases) {
      const res = await local(c.method, '/local/allow-dirs', { body: c.body });
      assert.equal(res.status, 200, res.text);
      assert.deepEqual(res.json, c.want, `${c.method} ${JSON.stringify(c.body)}`);
      assert.deepEqual((await state()).allowedDirs, c.want.allowedDirs);
    }
    const launch = JSON.parse(bridge.readData('launch.json'));
    assert.equal(launch.allowDir, bridge.work);
  });

  test('a folder given with a trailing separator is the same folder', async () => {
    const extra = path.join(bridge.work, 'slash');
    for (const dir of [extra, `${extra}/`, `${extra}//`]) {
      const res = await local('POST', '/local/allow-dirs', { body: { dir } });
      assert.equal(res.status, 200, res.text);
    }
    const dirs = (await state()).allowedDirs;
    await local('DELETE', '/local/allow-dirs', { body: { dir: `${extra}/` } });
    await local('DELETE', '/local/allow-dirs', { body: { dir: `${extra}//` } });
    await local('DELETE', '/local/allow-dirs', { body: { dir: extra } });
    assert.deepEqual(dirs, [bridge.work, extra]);
  });

  test('a folder that cannot be saved is allowed (or no longer allowed) for this run and answered as not saved', async () => {
    const launch = path.join(bridge.dataDir, 'launch.json');
    const kept = fs.existsSync(launch) ? fs.readFileSync(launch, 'utf8') : null;
    // A folder in the launch file's place: no write can replace it.
    fs.rmSync(launch, { force: true });
    fs.mkdirSync(launch);
    const extra = path.join(bridge.work, 'unsaved');
    try {
      const res = await local('POST', '/local/allow-dirs', { body: { dir: extra } });
      assert.equal(res.status, 500, res.text);
      assert.deepEqual(Object.keys(res.json), ['allowedDirs', 'error']);
      assert.deepEqual(res.json.allowedDirs, [bridge.work, extra]);
      assert.match(res.json.error, /allowed until the bridge restarts, but saving it failed: .*launch\.json/);
      assert.deepEqual((await state()).allowedDirs, [bridge.work, extra]);
      // Removing one is not reported as done either.
      const other = path.join(bridge.work, 'unsaved-too');
      await local('POST', '/local/allow-dirs', { body: { dir: other } });
      const gone = await local('DELETE', '/local/allow-dirs', { body: { dir: other } });
      assert.equal(gone.status, 500, gone.text);
      assert.deepEqual(gone.json.allowedDirs, [bridge.work, extra]);
      assert.match(gone.json.error, /no longer allowed, but saving that failed, so it is allowed again after a restart: .*launch\.json/);
    } finally {
      fs.rmdirSync(launch);
      if (kept !== null) fs.writeFileSync(launch, kept, { mode: 0o600 });
    }
    const removed = await local('DELETE', '/local/allow-dirs', { body: { dir: extra } });
    assert.deepEqual([removed.status, removed.json.allowedDirs], [200, [bridge.work]]);
  });

  test('the preferred port: 1024..65535 saved to launch.json, anything else refused', async () => {
    const bad = [1023, 65536, 0, -1, '8080', 8080.5, null];
    for (const port of bad) {
      const res = await local('POST', '/local/port', { body: { port } });
      assert.equal(res.status, 400, `port ${JSON.stringify(port)}: ${res.text}`);
      assert.deepEqual(res.json, { ok: false, error: PORT_RANGE });
    }
    const broken = await local('POST', '/local/port', { body: 'port=8080' });
    assert.deepEqual([broken.status, broken.json], [400, { ok: false, error: PORT_RANGE }]);
    for (const port of [1024, 65535, 18_777]) {
      const res = await local('POST', '/local/port', { body: { port } });
      assert.deepEqual([res.status, res.json], [200, { ok: true, port }]);
      assert.equal(JSON.parse(bridge.readData('launch.json')).listenPort, port);
    }
    // The running listener stays where it is.
    assert.equal((await state()).listenPort, bridge.port);
  });

  test('the pairing link: its QR image, a fresh link, pairing, revoking', async () => {
    const before = await state();
    const qr = await local('GET', '/local/qr.png');
    assert.equal(qr.status, 200);
    assert.equal(qr.headers['content-type'], 'image/png');
    assert.equal(qr.headers['cache-control'], 'no-store');
    assert.deepEqual([...qr.body.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.equal(decodeQR(qr.body), before.pairUri);

    const refreshed = await local('POST', '/local/pair/refresh', { body: { mode: '' } });
    assert.equal(refreshed.status, 200, refreshed.text);
    assert.deepEqual(Object.keys(refreshed.json), ['pairUri', 'pairMode', 'expiresUnixMs']);
    const link = refreshed.json.pairUri;
    assert.notEqual(link, before.pairUri);
    assert.equal(refreshed.json.pairMode, before.pairMode);
    const now = await state();
    assert.equal(now.pairUri, link);
    assert.equal(now.expiresUnixMs, refreshed.json.expiresUnixMs);
    assert.equal(decodeQR((await local('GET', `/local/qr.png?token=${token}`, { token: 'none' })).body), link);

    // The old link is void, the fresh one pairs.
    const base = `http://127.0.0.1:${bridge.port}`;
    const late = new DeviceClient({ deviceId: 'phone-late', baseURL: base, localAddress: source() });
    assert.notEqual((await late.pair(before.pairUri)).status, 200);
    const device = new DeviceClient({ deviceId: 'phone-console', deviceName: 'Pixel 8', baseURL: base, localAddress: source() });
    const paired = await device.pair(link);
    assert.equal(paired.status, 200, paired.text);

    const listed = await local('GET', '/local/state');
    const entry = listed.json.devices.find((d) => d.id === 'phone-console');
    assert.ok(entry, listed.text);
    assert.equal(entry.name, 'Pixel 8');
    assert.equal(entry.sharedKey, '');
    for (const enc of ['base64', 'base64url', 'hex']) {
      assert.ok(!listed.text.includes(device.sharedKey.toString(enc)), `the state shows the device key (${enc})`);
    }

    // Revoking ends the device's open stream and every later request.
    const events = device.stream('GET', '/api/v1/events');
    const first = await events.next();
    assert.equal(first.value.type, 'connected');
    const revoked = await local('POST', '/local/devices/revoke', { body: { deviceId: 'phone-console' } });
    assert.deepEqual([revoked.status, revoked.json], [200, { ok: true }]);
    const ended = await Promise.race([
      (async () => {
        try {
          for (;;) if ((await events.next()).done) return 'ended';
        } catch {
          return 'ended';
        }
      })(),
      new Promise((r) => setTimeout(() => r('still open'), 30_000)),
    ]);
    assert.equal(ended, 'ended');
    assert.equal((await device.request('GET', '/health')).status, 401);
    assert.deepEqual((await state()).devices, []);
    // Unknown ids and bodies that do not decode change nothing and still say ok.
    for (const body of [{ deviceId: 'nobody' }, {}, 'nope']) {
      const res = await local('POST', '/local/devices/revoke', { body });
      assert.deepEqual([res.status, res.json], [200, { ok: true }]);
    }
  });
});

describe('console sessions with the scripted agent', { skip: !HOOKS && 'the scripted agent exists only in the test build' }, () => {
  let sid;
  const sessionPath = (sub = '') => `/local/sessions/${sid}${sub}`;

  // A console event stream read with fetch: the raw text and the frames as they arrive.
  async function stream(method, p, body) {
    const ctl = new AbortController();
    const res = await fetch(`http://127.0.0.1:${bridge.port}${p}`, {
      method,
      headers: { [TOKEN_HEADER]: token, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
      signal: ctl.signal,
    });
    const out = { status: res.status, type: res.headers.get('content-type') ?? '', raw: '', frames: [], res };
    if (!out.type.startsWith('text/event-stream')) {
      out.json = await res.json();
      return out;
    }
    const decoder = new TextDecoder();
    out.done = (async () => {
      try {
        for await (const chunk of res.body) {
          out.raw += decoder.decode(chunk, { stream: true });
          out.frames = [...out.raw.matchAll(/^data: (.*)$/gm)].map((m) => JSON.parse(m[1]));
        }
      } catch (err) {
        if (!ctl.signal.aborted) throw err;
      }
      return out.frames;
    })();
    out.abort = () => ctl.abort();
    return out;
  }
  const open = async (query = '') => {
    const res = await local('GET', sessionPath(query));
    assert.equal(res.status, 200, res.text);
    return res.json;
  };
  const messages = async () => (await open()).session.messages.map((m) => m.content);
  // A run's answer is stored, and its last frame sent, a moment before it leaves the registry: a
  // prompt sent before then is queued behind it instead of streamed.
  const idle = () => until(async () => (await open()).hasLiveRun === false, 'the last run to leave the registry');

  test('create: blank workdir and title, trimmed agent id; bad bodies refused', async () => {
    const res = await local('POST', '/local/sessions', { body: { providerId: '  scripted ', title: '', workdir: '  ', model: 'm-1' } });
    assert.equal(res.status, 201, res.text);
    assert.deepEqual(Object.keys(res.json), ['session']);
    const s = res.json.session;
    sid = s.id;
    assert.equal(s.providerId, 'scripted');
    assert.match(s.title, /^scripted · \d\d:\d\d$/);
    assert.equal(s.workdir, (await state()).allowedDirs[0]);
    assert.equal(s.model, 'm-1');

    const bad = [
      ['not json', 'invalid json'],
      ['[]', 'invalid json'],
      ['{"providerId": 5}', 'invalid json'],
      ['{"providerId": "nope"}', 'unknown providerId'],
      ['{"providerId": "  "}', 'unknown providerId'],
    ];
    for (const [body, error] of bad) {
      const r = await local('POST', '/local/sessions', { body });
      assert.deepEqual([r.status, r.json], [400, { error }], body);
    }
    const list = await local('GET', '/local/sessions');
    assert.equal(list.status, 200);
    assert.ok(list.json.sessions.some((x) => x.id === sid), list.text);
  });

  test('a turn streams plain events from user_prompt to done; the answer is stored', async () => {
    const run = await stream('POST', sessionPath('/messages'), { prompt: ` ${PROMPT} `, model: '', reasoningEffort: '' });
    assert.equal(run.status, 200);
    assert.match(run.type, /^text\/event-stream/);
    const frames = await run.done;
    assert.deepEqual(frames, [
      { type: 'user_prompt', text: PROMPT },
      { type: 'status', text: 'thinking' },
      { type: 'session', remoteSessionId: 'agent-c1' },
      { type: 'delta', text: 'Hel' },
      { type: 'delta', text: 'lo!' },
      { type: 'done', remoteSessionId: 'agent-c1' },
    ]);
    // Plain frames: a first comment, then data lines only, nothing sealed.
    const blocks = run.raw.split('\n\n');
    assert.equal(blocks.pop(), '');
    assert.equal(blocks[0], ': connected');
    assert.deepEqual(blocks.slice(1).filter((b) => !/^data: \{.*\}$/.test(b)), []);
    assert.deepEqual(await messages(), [PROMPT, 'Hello!']);
  });

  test('a prompt sent during a turn is queued from the desktop; no keep-alive on a long turn', async () => {
    await idle();
    const run = await stream('POST', sessionPath('/messages'), { prompt: 'wait:a' });
    assert.equal(run.status, 200, JSON.stringify(run.json));
    await until(() => run.frames.length >= 2, 'the first delta');
    const queued = await local('POST', sessionPath('/messages'), { body: { prompt: 'queued one' } });
    assert.equal(queued.status, 202, queued.text);
    assert.equal(queued.json.queued, true);
    assert.deepEqual(queued.json.queue.map((q) => [q.prompt, q.source, q.model]), [['queued one', 'desktop', 'm-1']]);
    const opened = await open();
    assert.equal(opened.hasLiveRun, true);
    assert.deepEqual(opened.queue.map((q) => q.prompt), ['queued one']);
    // Several keep-alive periods pass (eventKeepAlive=100).
    await new Promise((r) => setTimeout(r, 500));
    release('a');
    assert.deepEqual((await run.done).map((f) => f.type), ['user_prompt', 'delta', 'done']);
    assert.ok(!run.raw.includes('keepalive'), run.raw);
    assert.deepEqual(run.raw.match(/^:.*$/gm), [': connected']);
    await until(async () => (await messages()).includes('echo queued one'), 'the queued turn');
  });

  test('a client that leaves mid-run does not end the run', async () => {
    await idle();
    const run = await stream('POST', sessionPath('/messages'), { prompt: 'wait:b' });
    assert.equal(run.status, 200, JSON.stringify(run.json));
    await until(() => run.frames.length >= 2, 'the first delta');
    run.abort();
    await run.done;
    await new Promise((r) => setTimeout(r, 200));
    assert.equal((await open()).hasLiveRun, true, 'the run ended with its client');

    // A second client re-attaches (query token) and sees the run to its end.
    const again = await stream('GET', `${sessionPath('/stream')}?token=${token}`);
    assert.equal(again.status, 200);
    await until(() => again.frames.length >= 2, 'the backlog');
    release('b');
    const frames = await again.done;
    assert.deepEqual(frames.map((f) => f.type), ['user_prompt', 'delta', 'done']);
    assert.equal(frames[0].text, 'wait:b');
    await until(async () => (await messages()).at(-1) === 'B done', 'the stored answer');
    // The answer is stored a moment before the run leaves the registry.
    await until(async () => (await open()).hasLiveRun === false, 'the run to end after its answer');
  });

  test('open with limit: the newest messages and where they start', async () => {
    const all = await messages();
    const n = all.length;
    assert.equal(n, 8);
    const cases = [
      { limit: '1', count: 1 },
      { limit: '3', count: 3 },
      { limit: ' 2 ', count: 2 },
      { limit: String(n - 1), count: n - 1 },
      { limit: String(n), count: n },
      { limit: '100', count: n },
      { limit: '0', count: n },
      { limit: '-2', count: n },
      { limit: 'x', count: n },
      { limit: '', count: n },
    ];
    for (const c of cases) {
      const { session } = await open(`?limit=${encodeURIComponent(c.limit)}`);
      const why = `limit=${JSON.stringify(c.limit)}`;
      assert.deepEqual(session.messages.map((m) => m.content), all.slice(n - c.count), why);
      assert.equal(session.totalMessages, n, why);
      assert.equal(session.startIndex, n - c.count, why);
      assert.equal(session.hasMore, c.count < n, why);
    }
  });

  test('idle stream, cancel, queue removal and flush', async () => {
    const idle = await stream('GET', sessionPath('/stream'));
    assert.deepEqual(await idle.done, [{ type: 'idle' }]);
    assert.equal(idle.raw, ': connected\n\ndata: {"type":"idle"}\n\n');
    assert.deepEqual((await local('POST', sessionPath('/cancel'))).json, { cancelled: false });

    const run = await stream('POST', sessionPath('/messages'), { prompt: 'block' });
    await until(() => run.frames.length >= 2, 'the blocking turn');
    for (const p of ['q1', 'q2', 'q3']) assert.equal((await local('POST', sessionPath('/messages'), { body: { prompt: p } })).status, 202);
    const q = (await open()).queue;
    assert.deepEqual(q.map((t) => t.prompt), ['q1', 'q2', 'q3']);
    const removed = await local('DELETE', `${sessionPath('/queue')}?qid=${encodeURIComponent(q[1].id)}`);
    assert.deepEqual(removed.json.queue.map((t) => t.prompt), ['q1', 'q3']);
    const cleared = await local('DELETE', sessionPath('/queue'));
    assert.deepEqual([cleared.status, cleared.json], [200, { queue: null }]);
    assert.deepEqual((await local('POST', sessionPath('/cancel'))).json, { cancelled: true });
    assert.deepEqual((await run.done).at(-1), { type: 'error', text: 'context canceled' });
    const flushed = await local('POST', sessionPath('/queue/flush'));
    assert.deepEqual([flushed.status, flushed.json], [200, { ok: true }]);
  });

  test('the turn is in the console log, without its prompt or the token', async () => {
    const res = await local('GET', '/local/logs');
    assert.equal(res.status, 200);
    assert.deepEqual(Object.keys(res.json), ['logs']);
    const entry = res.json.logs.find((e) => e.action === 'send_message' && e.sessionId === sid && e.ok === true);
    assert.ok(entry, res.text);
    assert.equal(entry.provider, 'scripted');
    assert.ok(!res.text.includes(PROMPT) && !res.text.includes('marker-5d1c0e'));
    assert.ok(!res.text.includes(token));
  });
});

describe('diagnostics for a paired device', () => {
  test('GET /api/v1/diagnostics: the sealed snapshot, and nothing secret in it', async () => {
    const link = (await state()).pairUri;
    const device = new DeviceClient({ deviceId: 'phone-diag', baseURL: `http://127.0.0.1:${bridge.port}`, localAddress: source() });
    assert.equal((await device.pair(link)).status, 200);
    const res = await device.request('GET', '/api/v1/diagnostics');
    assert.equal(res.status, 200, res.text);
    assert.equal(res.encrypted, true);
    const d = res.json;
    assert.equal(d.deviceName, 'Test PC');
    assert.equal(d.goos, 'linux');
    assert.equal(d.goarch, { x64: 'amd64', arm64: 'arm64' }[process.arch] ?? d.goarch);
    assert.ok(Number.isInteger(d.uptimeSec) && d.uptimeSec >= 0);
    assert.deepEqual([d.activeRuns, d.queuedTurns, d.pendingApprovals], [0, 0, 0]);
    assert.deepEqual(d.allowedDirs, (await state()).allowedDirs);
    assert.ok(Array.isArray(d.logs));
    if (HOOKS) {
      const entry = d.logs.find((e) => e.action === 'send_message' && e.ok === true && e.provider === 'scripted');
      assert.ok(entry, JSON.stringify(d.logs));
      assert.match(entry.sessionId, /^s_\d+$/);
    }
    const text = JSON.stringify(d);
    assert.ok(!text.includes('marker-5d1c0e'), 'the diagnostics show a prompt');
    assert.ok(!text.includes(token), 'the diagnostics show the console token');
    for (const enc of ['base64', 'base64url', 'hex']) {
      assert.ok(!text.includes(device.sharedKey.toString(enc)), `the diagnostics show a device key (${enc})`);
    }
    const stored = JSON.parse(bridge.readData('devices.json'));
    for (const dev of stored) if (dev.sharedKey) assert.ok(!text.includes(dev.sharedKey), 'the diagnostics show a stored key');
  });
});
