// The web console in Debian's Chromium (playwright-core) against the release program, each figure
// next to a reference taken in the same run, the same browser and the same server:
//   - cold load of /ui (a fresh browser context each time): first contentful paint, the load
//     event and the bytes of the page's files, against fetching the same files from a blank
//     document of the same origin (goals: FCP <= 0.5x, load <= 1.5x);
//   - streaming: 2,000 answer chunks of an agent (bench/peers/acp_flood_agent.mjs as a custom
//     agent), from the first to the last drawn in the sessions view, against a bare fetch of the
//     same stream (goal <= 1.3x);
//   - a large tree: 5,000 sessions drawn by the session tree (a search that unfolds them all).
// It prints figures and ratios and never fails: without Chromium or the driver it says so.
//
// Usage: node bench/console_load.mjs path/to/quorvane-bridge [browser-driver-folder]
// (QV_BENCH_ROUNDS=<n> changes the number of runs per figure, 5 by default.)
// The driver folder defaults to <build>/tests/peers/browser and is installed there from
// tests/peers/browser (npm ci of the committed lock file) when missing.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..');
const CHROMIUM = '/usr/bin/chromium';
const ROUNDS = Number(process.env.QV_BENCH_ROUNDS ?? 5);
const CHUNKS = 2000;
const SESSIONS = 5000;
const TOKEN_HEADER = 'X-Quorvane-Local-Token';

const [bin, driverArg] = process.argv.slice(2);
if (!bin) {
  console.error('usage: node bench/console_load.mjs path/to/quorvane-bridge [browser-driver-folder]');
  process.exit(2);
}
const skip = (why) => {
  console.log(`console load: skipped (${why})`);
  process.exit(0);
};

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => `${x.toFixed(1)} ms`;
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : 'n/a');

function loadDriver() {
  if (!fs.existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing; scripts/bootstrap installs chromium`);
  const dir = path.resolve(driverArg ?? path.join(path.dirname(bin), '../../tests/peers/browser'));
  if (!fs.existsSync(path.join(dir, 'node_modules/playwright-core/package.json'))) {
    const r = spawnSync(path.join(ROOT, 'tests/peers/browser/install.sh'), [dir], { stdio: 'inherit' });
    if (r.status !== 0) skip(`the browser driver could not be installed into ${dir}`);
  }
  process.env.PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD = '1';
  return createRequire(path.join(dir, 'package.json'))('playwright-core');
}

// A home whose data folder already holds `files` (name -> JSON value).
function homeWith(files) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-console-bench-'));
  const data = path.join(home, '.quorvane');
  fs.mkdirSync(data, { mode: 0o700 });
  for (const [name, value] of Object.entries(files)) {
    fs.writeFileSync(path.join(data, name), JSON.stringify(value), { mode: 0o600 });
  }
  return home;
}

function manySessions(n) {
  const providers = ['claude', 'codex', 'opencode', 'antigravity', 'dsh', 'workbuddy'];
  const now = Date.now();
  const out = [];
  for (let i = 0; i < n; i++) {
    const at = new Date(now - i * 60_000).toISOString();
    out.push({
      id: `s_bench${String(i).padStart(5, '0')}`,
      providerId: providers[i % providers.length],
      projectName: `project-${i % 40}`,
      title: `bench session ${i}`,
      workdir: `/home/bench/project-${i % 40}`,
      createdAt: at,
      updatedAt: at,
      messages: [],
    });
  }
  return out;
}

async function local(base, token, method, p, body) {
  const res = await fetch(base + p, {
    method,
    headers: { [TOKEN_HEADER]: token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try { json = JSON.parse(text); } catch { json = undefined; }
  return { status: res.status, json, text };
}

async function pageToken(base) {
  const html = await (await fetch(`${base}/ui`)).text();
  const m = html.match(/<meta name="quorvane-local-token" content="([0-9a-f]+)">/);
  if (!m) throw new Error('no token tag in /ui');
  return m[1];
}

async function until(pred, what, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function coldLoad(browser, base) {
  const page = [];
  const ref = [];
  for (let i = 0; i < ROUNDS; i++) {
    // The console page, cold.
    let ctx = await browser.newContext();
    let p = await ctx.newPage();
    await p.goto(`${base}/ui`, { waitUntil: 'load' });
    await p.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0, null, { timeout: 10_000 });
    // The Chinese font may arrive after the load event: the bytes count every file once the
    // fonts are in.
    const got = await p.evaluate(async () => {
      await document.fonts.ready;
      const nav = performance.getEntriesByType('navigation')[0];
      const files = performance.getEntriesByType('resource')
        .filter((r) => new URL(r.name).pathname.startsWith('/local/ui/'));
      return {
        fcp: performance.getEntriesByName('first-contentful-paint')[0].startTime,
        load: nav.loadEventStart,
        fonts: performance.now(),
        bytes: nav.encodedBodySize + files.reduce((n, r) => n + r.encodedBodySize, 0),
        urls: [nav.name, ...files.map((r) => r.name)],
      };
    });
    page.push(got);
    await ctx.close();

    // The same files fetched from a blank document of the same origin, cold too.
    ctx = await browser.newContext();
    p = await ctx.newPage();
    await p.goto(`${base}/local/ui/blank`);
    ref.push(await p.evaluate(async (urls) => {
      const t0 = performance.now();
      const sizes = await Promise.all(urls.map((u) => fetch(u, { cache: 'no-store' }).then((r) => r.arrayBuffer()).then((b) => b.byteLength)));
      return { ms: performance.now() - t0, bytes: sizes.reduce((a, b) => a + b, 0) };
    }, got.urls));
    await ctx.close();
  }
  const fcp = median(page.map((x) => x.fcp));
  const load = median(page.map((x) => x.load));
  const refMs = median(ref.map((x) => x.ms));
  const fonts = median(page.map((x) => x.fonts));
  console.log(`console cold load (${ROUNDS} runs, medians; ${page[0].urls.length} files, ${page[0].bytes} bytes; reference ${ref[0].bytes} bytes)`);
  console.log(`  first contentful paint ${ms(fcp)}, load event ${ms(load)}, fonts in by ${ms(fonts)}; reference fetch of the same files ${ms(refMs)}`);
  console.log(`  ratio FCP/reference ${ratio(fcp, refMs)} (goal <= 0.5), load/reference ${ratio(load, refMs)} (goal <= 1.5)`);
}

async function streaming(browser, base, token) {
  // A fresh session for every turn, so that no run draws a longer history than another.
  const ids = [];
  for (let i = 0; i < 2 * ROUNDS + 1; i++) {
    const created = await local(base, token, 'POST', '/local/sessions', { providerId: 'flood', title: `stream bench ${i}` });
    if (created.status !== 200 && created.status !== 201) throw new Error(`creating a session: ${created.status} ${created.text}`);
    const id = created.json?.session?.id ?? created.json?.id;
    if (!id) throw new Error(`no session id in ${created.text}`);
    ids.push(id);
  }
  const idle = (id) => until(async () => {
    const r = await local(base, token, 'GET', `/local/sessions/${encodeURIComponent(id)}?limit=1`);
    return r.status === 200 && r.json.hasLiveRun === false;
  }, 'the turn to end');
  // The stored answer is trimmed, so the last chunk is matched without its trailing space.
  const last = `chunk ${CHUNKS - 1}`;

  // A bare fetch of the stream, from a blank document of the same origin.
  const blankCtx = await browser.newContext();
  const blank = await blankCtx.newPage();
  await blank.goto(`${base}/local/ui/blank`);
  // It counts the answer chunks that reach it: a listener that falls behind misses events.
  const bare = (id) => blank.evaluate(async ({ id, token, header }) => {
    const res = await fetch(`/local/sessions/${encodeURIComponent(id)}/messages`, {
      method: 'POST', headers: { [header]: token, 'Content-Type': 'application/json' }, body: JSON.stringify({ prompt: 'go' }),
    });
    const reader = res.body.getReader();
    const dec = new TextDecoder();
    let text = '';
    let first = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      text += dec.decode(value, { stream: true });
      if (!first && text.includes('"type":"delta"')) first = performance.now();
    }
    const end = performance.now();
    if (!first) throw new Error(`the bare stream (${res.status}) brought no chunk: ${text.slice(-300)}`);
    return { ms: end - first, chunks: text.split('"type":"delta"').length - 1 };
  }, { id, token, header: TOKEN_HEADER });

  // The console page: the session opened from the tree, the prompt sent from its composer.
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(`${base}/ui`, { waitUntil: 'load' });
  await page.click('[data-tab="sessions"]');
  const drawn = async (id) => {
    const leaf = `#deskSessTree .tree-leaf[data-sid="${id}"]`;
    await page.waitForSelector(leaf, { timeout: 15_000 });
    await page.click(leaf);
    await page.waitForSelector('#deskChatMessages .empty-hint', { timeout: 15_000 });
    await page.evaluate((last) => {
      const box = document.getElementById('deskChatMessages');
      const b = { first: 0, last: 0 };
      window.__streamBench = b;
      let queued = false;
      const check = () => {
        queued = false;
        const t = box.textContent;
        const now = performance.now();
        if (!b.first && t.includes('chunk 0 ')) b.first = now;
        if (!b.last && t.includes(last)) {
          b.last = now;
          obs.disconnect();
        }
      };
      // Drawn: the view changed the chat, and the frame that shows it is about to be painted.
      const obs = new MutationObserver(() => {
        if (!queued) {
          queued = true;
          requestAnimationFrame(check);
        }
      });
      obs.observe(box, { childList: true, subtree: true, characterData: true });
    }, last);
    await page.fill('#deskChatInput', 'go');
    await page.click('#deskSendBtn');
    const h = await page.waitForFunction(() => window.__streamBench.last && window.__streamBench, null, { timeout: 60_000 });
    const got = await h.jsonValue();
    return got.last - got.first;
  };

  let next = 0;
  await bare(ids[next]);  // starts the agent's process
  await idle(ids[next++]);
  const viewMs = [];
  const bareMs = [];
  for (let i = 0; i < ROUNDS; i++) {
    bareMs.push(await bare(ids[next]));
    await idle(ids[next++]);
    viewMs.push(await drawn(ids[next]));
    await idle(ids[next++]);
  }
  await ctx.close();
  await blankCtx.close();
  const v = median(viewMs);
  const r = median(bareMs.map((b) => b.ms));
  const got = bareMs.map((b) => b.chunks).join(', ');
  console.log(`console streaming (${CHUNKS} chunks, ${ROUNDS} runs, medians): first to last drawn ${ms(v)}; bare fetch of the stream, first chunk to its end, ${ms(r)} (chunks received: ${got})`);
  console.log(`  ratio drawn/bare ${ratio(v, r)} (goal <= 1.3)`);
}

async function largeTree(browser, base) {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(`${base}/ui`, { waitUntil: 'load' });
  await page.click('[data-tab="sessions"]');
  await page.waitForSelector('#deskSessTree .tree-leaf', { timeout: 30_000 });
  const runs = [];
  let leaves = 0;
  for (let i = 0; i < ROUNDS; i++) {
    // A search that every title matches unfolds every group: all sessions are drawn.
    const got = await page.evaluate(async () => {
      const input = document.getElementById('deskSessSearch');
      input.value = '';
      input.dispatchEvent(new Event('input'));
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const t0 = performance.now();
      input.value = 'bench session';
      input.dispatchEvent(new Event('input'));
      const t1 = performance.now();
      void document.body.offsetHeight;
      const t2 = performance.now();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const t3 = performance.now();
      const n = document.querySelectorAll('#deskSessTree .tree-leaf').length;
      return { ms: t3 - t0, script: t1 - t0, layout: t2 - t1, n };
    });
    runs.push(got);
    leaves = got.n;
  }
  await ctx.close();
  console.log(`console session tree: ${leaves} of ${SESSIONS} sessions drawn in ${ms(median(runs.map((r) => r.ms)))} (${ROUNDS} runs, medians; search to painted frame: script ${ms(median(runs.map((r) => r.script)))}, layout ${ms(median(runs.map((r) => r.layout)))})`);
}

async function main() {
  const { chromium } = loadDriver();
  process.env.QV_BRIDGE_BINARY = path.resolve(bin);
  const { startBridge } = await import('../tests/peers/device/bridge.mjs');
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const started = [];
  try {
    const flood = [{
      id: 'flood', name: 'Flood', command: process.execPath,
      args: [path.join(HERE, 'peers/acp_flood_agent.mjs'), String(CHUNKS), 'flood-session'],
    }];
    const homeA = homeWith({ 'acp-agents.json': flood });
    const a = await startBridge({ home: homeA });
    started.push([a, homeA]);
    await a.nextLink(60_000);
    const baseA = `http://127.0.0.1:${a.port}`;
    const tokenA = await pageToken(baseA);
    try { await coldLoad(browser, baseA); } catch (e) { console.log(`console cold load: failed (${e.message})`); }
    try { await streaming(browser, baseA, tokenA); } catch (e) { console.log(`console streaming: failed (${e.message})`); }

    const homeB = homeWith({ 'sessions.json': manySessions(SESSIONS) });
    const b = await startBridge({ home: homeB });
    started.push([b, homeB]);
    await b.nextLink(60_000);
    try { await largeTree(browser, `http://127.0.0.1:${b.port}`); } catch (e) { console.log(`console session tree: failed (${e.message})`); }
  } catch (e) {
    console.log(`console load: failed (${e.message})`);
  } finally {
    await browser.close();
    for (const [br, home] of started) {
      await br.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  }
}

// A benchmark never fails the build: whatever went wrong is printed, and the exit status is 0.
await main().catch((e) => console.log(`console load: failed (${e.message})`));
process.exit(0);
