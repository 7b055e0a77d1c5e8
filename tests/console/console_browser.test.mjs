// The console against a real browser (Debian's Chromium through playwright-core): a page of
// another site tries every way a page has to reach the console without the token (a form
// POST, no-cors fetches, an image, an event source, a frame), and a DNS-rebinding page (a
// foreign name pointed at the bridge's own port) tries the console as its own origin. Neither
// changes anything. The console's own page, opened on loopback, works with its token: the
// refusals are the gate's, not the browser's.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';
import { TOKEN_HEADER, fetchToken, until } from './local.mjs';
import { CHROMIUM } from './page.mjs';

const PEERS = process.env.QV_BROWSER_PEERS_DIR;
const OUTPUT = process.env.QV_TEST_OUTPUT_DIR ?? os.tmpdir();
const FOREIGN = 'evil.test';
const REFUSALS = ['local loopback only', 'cross-site request blocked', 'missing or invalid local session token'];

let bridge;
let token;
let foreign;
let context;
let pipe;
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-chromium-'));

async function state() {
  const res = await fetch(`http://127.0.0.1:${bridge.port}/local/state`, { headers: { [TOKEN_HEADER]: token } });
  assert.equal(res.status, 200);
  return res.json();
}

// The other site's page: every attempt goes to the bridge's loopback address without the token.
function foreignPage(bridgeURL) {
  const form = (id, action, json) => {
    // enctype text/plain sends "name=value": the name opens the JSON, the value closes it.
    const text = JSON.stringify(json);
    const name = `${text.slice(0, -1)},"pad":"`;
    return `<form id="${id}" method="POST" action="${bridgeURL}${action}" enctype="text/plain" target="${id}-sink">
  <input type="hidden" name='${name}' value='"}'></form>
<iframe name="${id}-sink" title="${id}"></iframe>`;
  };
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>${FOREIGN}</title>
<style>body{font:14px sans-serif} iframe{width:420px;height:80px;border:1px solid #c00;display:block;margin:4px 0}</style>
</head><body>
<h1>A page of another site</h1>
${form('dirs', '/local/allow-dirs', { dir: '/tmp/from-a-form' })}
${form('revoke', '/local/devices/revoke', { deviceId: 'phone-browser' })}
<iframe id="console" src="${bridgeURL}/ui" title="console"></iframe>
<img id="qr" alt="qr" src="${bridgeURL}/local/qr.png?token=guessed">
<pre id="log"></pre>
<script>
const bridge = ${JSON.stringify(bridgeURL)};
const log = (s) => { document.getElementById('log').textContent += s + '\\n'; };
window.attempts = (async () => {
  document.getElementById('dirs').submit();
  document.getElementById('revoke').submit();
  for (const [p, body] of [
    ['/local/allow-dirs', { dir: '/tmp/from-a-fetch' }],
    ['/local/devices/revoke', { deviceId: 'phone-browser' }],
    ['/local/pair/refresh', { mode: 'lan' }],
    ['/local/window/show', {}],
  ]) {
    try {
      await fetch(bridge + p, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify(body) });
      log('fetch ' + p + ': opaque');
    } catch (e) { log('fetch ' + p + ': ' + e); }
  }
  await new Promise((resolve) => {
    const es = new EventSource(bridge + '/local/events?token=guessed');
    es.onopen = () => { log('event source: open'); es.close(); resolve(); };
    es.onerror = () => { log('event source: error'); es.close(); resolve(); };
  });
  const img = document.getElementById('qr');
  log('image: ' + (img.complete && img.naturalWidth > 0 ? 'loaded' : 'not loaded'));
  return document.getElementById('log').textContent;
})();
</script></body></html>`;
}

function launchArgs() {
  // playwright-core passes --headless and the fresh profile (--user-data-dir) itself.
  return [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--host-resolver-rules=MAP ${FOREIGN} 127.0.0.1`,
  ];
}

before(async () => {
  assert.ok(PEERS, 'QV_BROWSER_PEERS_DIR is not set (the browser_peers fixture installs playwright-core)');
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing: scripts/bootstrap installs Debian's chromium-headless-shell`);
  fs.mkdirSync(OUTPUT, { recursive: true });
  const { chromium } = createRequire(path.join(PEERS, 'package.json'))('playwright-core');
  bridge = await startBridge();
  await bridge.nextLink(); // listening
  token = await fetchToken(bridge.port);

  // A paired device, so that there is something to revoke.
  const link = (await state()).pairUri;
  const device = new DeviceClient({ deviceId: 'phone-browser', baseURL: `http://127.0.0.1:${bridge.port}` });
  assert.equal((await device.pair(link)).status, 200);

  pipe = await recordingPipe(bridge.port);
  const page = foreignPage(`http://127.0.0.1:${pipe.port}`);
  foreign = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page);
  });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));

  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: launchArgs(),
    viewport: { width: 900, height: 700 },
  });
});

after(async () => {
  await context?.close();
  await new Promise((r) => (foreign ? foreign.close(r) : r()));
  pipe?.server.close();
  await bridge?.stop();
  fs.rmSync(profile, { recursive: true, force: true });
});

// A byte-for-byte TCP pipe in front of the bridge that notes each request line and the
// bridge's answer to it: what the browser sent and how the gate answered, also for the replies
// that the browser then keeps from the page (a blocked image, a failed event source).
function recordingPipe(targetPort) {
  const conns = [];
  const server = net.createServer((client) => {
    const c = { up: '', down: '' };
    conns.push(c);
    const upstream = net.connect(targetPort, '127.0.0.1');
    client.on('data', (d) => {
      c.up += d.toString('latin1');
      upstream.write(d);
    });
    upstream.on('data', (d) => {
      c.down += d.toString('latin1');
      client.write(d);
    });
    client.on('end', () => upstream.end());
    upstream.on('end', () => client.end());
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
  });
  // One exchange at a time per connection: the n-th request line goes with the n-th status line.
  const exchanges = () => conns.flatMap((c) => {
    const reqs = [...c.up.matchAll(/^([A-Z]+) (\/[^ ?]*)\S* HTTP\/1\.1\r$/gm)].map((m) => `${m[1]} ${m[2]}`);
    const resps = [...c.down.matchAll(/^HTTP\/1\.1 (\d{3})[^]*?\r\n\r\n(\{"error":"[^"]*"\})?/gm)]
      .map((m) => ({ status: Number(m[1]), error: m[2] ? JSON.parse(m[2]).error : undefined }));
    return reqs.map((request, i) => ({ request, ...(resps[i] ?? { status: 0 }) }));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, port: server.address().port, exchanges })));
}

describe('a page of another site', () => {
  test('changes nothing by form, fetch, image, event source or frame', async () => {
    const before = await state();
    assert.equal(before.devices.length, 1);
    const page = await context.newPage();
    const port = foreign.address().port;
    const nav = await page.goto(`http://${FOREIGN}:${port}/`);
    assert.equal(nav.status(), 200);
    const log = await page.evaluate(() => window.attempts);

    // A form and a fetch each for the folders and the revocation.
    const expected = [
      'GET /local/events', 'GET /local/qr.png', 'GET /ui', 'POST /local/allow-dirs',
      'POST /local/allow-dirs', 'POST /local/devices/revoke', 'POST /local/devices/revoke',
      'POST /local/pair/refresh', 'POST /local/window/show',
    ];
    const seen = await until(() => {
      const x = pipe.exchanges().filter((e) => e.status !== 0);
      return x.length >= expected.length ? x : null;
    }, 'the answers to every attempt', 10_000).catch(() => pipe.exchanges());
    const table = JSON.stringify(seen, null, 1);
    assert.deepEqual(seen.map((e) => e.request).sort(), expected, table);
    for (const e of seen) {
      assert.equal(e.status, 403, table);
      assert.ok(REFUSALS.includes(e.error), table);
    }
    // The page is token-free: only the cross-site rule keeps it out of a foreign frame.
    assert.deepEqual(seen.find((e) => e.request === 'GET /ui').error, 'cross-site request blocked');
    assert.match(log, /event source: error/);
    assert.match(log, /image: not loaded/);
    await page.screenshot({ path: path.join(OUTPUT, 'console-foreign-page.png'), fullPage: true });
    await page.close();

    const after = await state();
    assert.deepEqual(after.allowedDirs, before.allowedDirs);
    assert.deepEqual(after.devices.map((d) => d.id), ['phone-browser']);
    assert.equal(after.pairUri, before.pairUri);
  });
});

describe('a DNS-rebinding page', () => {
  test('the foreign name on the bridge port gets 403 for the page and its own fetches', async () => {
    const before = await state();
    const page = await context.newPage();
    const nav = await page.goto(`http://${FOREIGN}:${bridge.port}/ui`);
    assert.equal(nav.status(), 403);
    assert.deepEqual(JSON.parse(await nav.text()), { error: 'local loopback only' });
    assert.ok(!(await page.content()).includes('quorvane-local-token'));
    // Same origin in the browser's eyes: it may read every answer, and each is the refusal.
    const answers = await page.evaluate(async (tokenHeader) => {
      const out = {};
      for (const [method, p, body] of [
        ['GET', '/local/state'],
        ['GET', '/local/qr.png'],
        ['POST', '/local/window/show'],
        ['POST', '/local/allow-dirs', JSON.stringify({ dir: '/tmp/from-a-rebound-page' })],
      ]) {
        const res = await fetch(p, { method, body, headers: { [tokenHeader]: 'guessed' } });
        out[`${method} ${p}`] = [res.status, await res.text()];
      }
      return out;
    }, TOKEN_HEADER);
    for (const [k, [status, body]] of Object.entries(answers)) {
      assert.equal(status, 403, `${k}: ${body}`);
      assert.deepEqual(JSON.parse(body), { error: 'local loopback only' }, k);
    }
    await page.screenshot({ path: path.join(OUTPUT, 'console-rebinding-page.png') });
    await page.close();
    assert.deepEqual((await state()).allowedDirs, before.allowedDirs);
  });
});

describe("the console's own page on loopback", () => {
  test('loads with its token and may use it', async () => {
    const page = await context.newPage();
    const nav = await page.goto(`http://127.0.0.1:${bridge.port}/ui`);
    assert.equal(nav.status(), 200);
    const tag = await page.getAttribute('meta[name="quorvane-local-token"]', 'content');
    assert.equal(tag, token);
    const dir = path.join(bridge.work, 'from-the-console');
    const got = await page.evaluate(async ({ tokenHeader, dir }) => {
      const t = document.querySelector('meta[name="quorvane-local-token"]').content;
      const add = await fetch('/local/allow-dirs', { method: 'POST', headers: { [tokenHeader]: t, 'Content-Type': 'application/json' }, body: JSON.stringify({ dir }) });
      const st = await fetch('/local/state', { headers: { [tokenHeader]: t } });
      return { add: add.status, state: st.status, dirs: (await st.json()).allowedDirs };
    }, { tokenHeader: TOKEN_HEADER, dir });
    assert.deepEqual(got, { add: 200, state: 200, dirs: [bridge.work, dir] });
    await page.screenshot({ path: path.join(OUTPUT, 'console-own-page.png') });
    await page.close();
  });
});
