// The console page's files as the real program serves them, over plain HTTP (no browser): the
// page with its token tag and version queries, each file's bytes, type and cache policy, the
// brand and font names, the 404s, and the token that every method but GET needs.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { TOKEN_HEADER, fetchToken, lanAddress, rawRequest } from './local.mjs';
import { pageSourceFile } from './page_source.mjs';

const ASSETS = path.resolve(path.dirname(fileURLToPath(import.meta.url)),
  '../../services/bridge/internal/webui/page');
const CJK_FONT = '/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf';

const SCRIPT = 'application/javascript; charset=utf-8';
const SVG = 'image/svg+xml; charset=utf-8';
const DAY = 'public, max-age=86400';
const YEAR = 'public, max-age=31536000, immutable';
const NOT_FOUND = { status: 404, type: 'text/plain; charset=utf-8', text: '404 page not found\n' };
const NO_TOKEN = { error: 'missing or invalid local session token' };
const LOOPBACK_ONLY = { error: 'local loopback only' };

const source = (rel) => pageSourceFile(ASSETS, rel);
const woff2 = (body) => body.subarray(0, 4).toString('latin1') === 'wOF2';

describe('the console page files', () => {
  let bridge;
  let token;
  const get = (p, headers = {}) => rawRequest({ port: bridge.port, path: p, headers });

  before(async () => {
    bridge = await startBridge();
    await bridge.nextLink();
    token = await fetchToken(bridge.port);
  });
  after(async () => {
    await bridge?.stop();
  });

  test('GET /ui: the token tag on its own line before </head>, the version queries, no caching', async () => {
    const res = await get('/ui');
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(res.headers['cache-control'], 'no-store');
    assert.equal(res.headers['x-frame-options'], 'DENY');
    assert.match(token, /^[0-9a-f]{64}$/);
    const tag = `  <meta name="quorvane-local-token" content="${token}">\n</head>`;
    assert.equal(res.text.split(tag).length, 2, 'exactly one tag, right before </head>');
    assert.equal(res.text.indexOf(tag), res.text.indexOf('</head>') - tag.length + '</head>'.length);
    // Apart from the tag the page is the source file with the program's version in its queries.
    const state = await get('/local/state', { [TOKEN_HEADER]: token });
    assert.equal(state.status, 200);
    const version = state.json.version;
    assert.ok(version);
    const page = source('index.html').toString('utf8').replaceAll('@QV_VERSION@', version);
    assert.equal(res.text.replace(`  <meta name="quorvane-local-token" content="${token}">\n`, ''), page);
    // Every style sheet and script it loads is one of the set's, with the version query.
    const refs = [...res.text.matchAll(/(?:href|src)="(\/local\/ui\/[^"]+)"/g)].map((m) => m[1]);
    for (const ref of refs.filter((r) => /\.(css|js)\?/.test(r))) {
      assert.match(ref, new RegExp(`\\?v=${version.replaceAll('.', '\\.')}$`), ref);
    }
    // The process keeps one token: every GET /ui carries the same.
    assert.equal((await get('/ui')).text.match(/content="([0-9a-f]{64})"/)[1], token);
  });

  test('every file of the set: its bytes, type and cache policy', async () => {
    const cases = [
      ['/local/ui/style.css', 'style.css', 'text/css; charset=utf-8', 'no-store'],
      ['/local/ui/app.js', 'app.js', SCRIPT, 'no-store'],
      ['/local/ui/agents_ui.js', 'agents_ui.js', SCRIPT, 'no-store'],
      ['/local/ui/sessions_ui.js', 'sessions_ui.js', SCRIPT, 'no-store'],
      ['/local/ui/i18n.js', 'i18n.js', SCRIPT, 'no-store'],
      ['/local/ui/app.js?v=0.0.1&x=y', 'app.js', SCRIPT, 'no-store'],
      ['/local/ui/favicon.png', 'favicon.png', 'image/png', DAY],
      ...['antigravity', 'openai', 'openai-dark', 'claude', 'deepseek', 'opencode', 'opencode-dark', 'workbuddy']
        .map((b) => [`/local/ui/brands/${b}.svg`, `brands/${b}.svg`, SVG, DAY]),
      // Only the last element names the brand, whichever slash divides the rest.
      ['/local/ui/brands/x/claude.svg', 'brands/claude.svg', SVG, DAY],
      ['/local/ui/brands/..%5C..%5Cclaude.svg', 'brands/claude.svg', SVG, DAY],
    ];
    for (const [p, file, type, cache] of cases) {
      const res = await get(p);
      assert.equal(res.status, 200, p);
      assert.equal(res.headers['content-type'], type, p);
      assert.equal(res.headers['cache-control'], cache, p);
      assert.ok(res.body.equals(source(file)), `${p} is ${file}`);
    }
  });

  test('the fonts: made from the Debian packages, typed by their ending, cached for a year', async () => {
    const cases = [
      ['/local/ui/fonts/Inter-Regular.woff2', 'font/woff2'],
      ['/local/ui/fonts/Inter-SemiBold.woff2', 'font/woff2'],
      ['/local/ui/fonts/JetBrainsMono-Regular.woff2', 'font/woff2'],
      ['/local/ui/fonts/MiSans-Regular.ttf', 'font/ttf'],
      ['/local/ui/fonts/a%5Cb/MiSans-Regular.ttf', 'font/ttf'],
    ];
    for (const [p, type] of cases) {
      const res = await get(p);
      assert.equal(res.status, 200, p);
      assert.equal(res.headers['content-type'], type, p);
      assert.equal(res.headers['cache-control'], YEAR, p);
      if (type === 'font/woff2') {
        assert.ok(woff2(res.body) && res.body.length > 30_000, `${p} is a woff2 font`);
      } else {
        assert.ok(res.body.equals(fs.readFileSync(CJK_FONT)), `${p} is the packaged Chinese font`);
      }
    }
    // The two Inter weights are different files.
    const [regular, semibold] = await Promise.all(
      ['Inter-Regular', 'Inter-SemiBold'].map((n) => get(`/local/ui/fonts/${n}.woff2`)));
    assert.ok(!regular.body.equals(semibold.body));
  });

  test('paths outside the set, wrong names and other methods: the plain 404', async () => {
    const cases = [
      ['GET', '/local/ui/index.html'],
      ['GET', '/local/ui/nothing.js'],
      ['GET', '/local/ui/APP.JS'],
      ['GET', '/local/ui/'],
      ['GET', '/local/ui/brands/.svg'],
      ['GET', '/local/ui/brands/claude.png'],
      ['GET', '/local/ui/brands/claude.SVG'],
      ['GET', '/local/ui/brands/nobody.svg'],
      ['GET', '/local/ui/brands/..%2F..%2Fapp.js'],
      ['GET', '/local/ui/brands/..%2Ffavicon.png'],
      ['GET', '/local/ui/fonts/nothing.woff2'],
      ['GET', '/local/ui/fonts/README'],
      ['GET', '/local/ui/fonts/..%2F..%2Fstyle.css'],
      ['GET', '/local/ui/fonts/'],
      // With the token every other method reaches the table, which serves these for GET only.
      ['POST', '/local/ui/app.js'],
      ['PUT', '/local/ui/style.css'],
      ['DELETE', '/local/ui/brands/claude.svg'],
      ['POST', '/local/ui/fonts/Inter-Regular.woff2'],
      ['HEAD', '/local/ui/favicon.png'],
      ['POST', '/ui'],
    ];
    for (const [method, p] of cases) {
      const headers = method === 'GET' ? {} : { [TOKEN_HEADER]: token };
      const res = await rawRequest({ port: bridge.port, method, path: p, headers });
      const what = `${method} ${p}`;
      assert.equal(res.status, NOT_FOUND.status, what);
      assert.equal(res.headers['content-type'], NOT_FOUND.type, what);
      if (method !== 'HEAD') assert.equal(res.text, NOT_FOUND.text, what);
      assert.equal(res.headers['cache-control'], undefined, what);
    }
  });

  test('only GET is token-free; the gate still keeps other machines and sites out', async () => {
    for (const [method, p] of [['POST', '/local/ui/app.js'], ['PUT', '/ui'], ['POST', '/local/ui/fonts/x.woff2']]) {
      for (const headers of [{}, { [TOKEN_HEADER]: '0'.repeat(64) }]) {
        const res = await rawRequest({ port: bridge.port, method, path: p, headers });
        assert.equal(res.status, 403, `${method} ${p}`);
        assert.deepEqual(res.json, NO_TOKEN, `${method} ${p}`);
      }
    }
    for (const p of ['/ui', '/local/ui/app.js', '/local/ui/fonts/MiSans-Regular.ttf']) {
      const foreign = await get(p, { Origin: 'http://evil.test' });
      assert.equal(foreign.status, 403, p);
      assert.deepEqual(foreign.json, LOOPBACK_ONLY, p);
      const crossSite = await get(p, { 'Sec-Fetch-Site': 'cross-site' });
      assert.equal(crossSite.status, 403, p);
    }
    const lan = lanAddress();
    if (lan) {
      const res = await rawRequest({ host: lan, port: bridge.port, path: '/local/ui/app.js', headers: { Host: `${lan}:${bridge.port}` } });
      assert.equal(res.status, 403);
      assert.deepEqual(res.json, LOOPBACK_ONLY);
    }
  });
});
