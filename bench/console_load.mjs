// The web console in Debian's Chromium (playwright-core) against the release program, each figure
// next to a reference taken in the same run, the same browser and the same server:
//   - cold load of /ui (a fresh browser context each time): first contentful paint, the load
//     event and the bytes of the page's files, against fetching from a blank document of the
//     same origin the page and the files its markup names (style sheet, scripts, preloaded
//     fonts, icon): a set that does not move with what the page happens to load by then
//     (goals: FCP <= 1.5x, load <= 1.5x); beside it the first paint of a one-line page of the
//     same server in a fresh context, the least that any page's first paint takes here;
//   - streaming: 2,000 answer chunks of an agent (bench/peers/acp_flood_agent.mjs as a custom
//     agent), from the first to the last drawn in the sessions view, against a bare fetch of the
//     same stream (goal <= 1.3x); the bare reader counts the chunks that reached it, each by its
//     own text (fewer than 2,000 means the stream left some out);
//   - a large tree: 5,000 sessions drawn by the session tree (a search that unfolds them all);
//   - a fresh start: from the program's start to the agents view's rows drawn in a page opened
//     as soon as the program listens, with the stand-in agents on PATH (tests/peers/agents/bin,
//     and the real agent programs of QV_AGENT_PEERS_DIR, by default <build>/tests/peers/agents
//     of the test build, when installed), beside that page's own first contentful paint
//     (goal: rows drawn <= 1 s after the start).
// It prints figures and ratios and never fails: without Chromium or the driver it says so.
//
// Usage: node bench/console_load.mjs path/to/quorvane-bridge [browser-driver-folder]
// (QV_BENCH_ROUNDS=<n> changes the number of runs per figure, 5 by default; QV_BENCH_BASELINE=<program>
// adds the cold loads of another build's program, alternating with this one's, e.g. one of main.)
// The driver folder defaults to <build>/tests/peers/browser and is installed there from
// tests/peers/browser (npm ci of the committed lock file) when missing.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { CHROMIUM, CHROMIUM_ARGS, TOKEN_HEADER, homeWith, loadDriver as loadBrowserDriver, local, median, ms, pageToken,
  ratio, until } from './lib/browser.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROUNDS = Number(process.env.QV_BENCH_ROUNDS ?? 5);
const BASELINE = process.env.QV_BENCH_BASELINE;
const CHUNKS = 2000;
const SESSIONS = 5000;

const [bin, driverArg] = process.argv.slice(2);
if (!bin) {
  console.error('usage: node bench/console_load.mjs path/to/quorvane-bridge [browser-driver-folder]');
  process.exit(2);
}
const skip = (why) => {
  console.log(`console load: skipped (${why})`);
  process.exit(0);
};
const loadDriver = () => loadBrowserDriver(bin, driverArg, skip);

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

// The page and the files of this origin that its served markup names, in their order.
async function markupFiles(base) {
  const html = await (await fetch(`${base}/ui`)).text();
  const urls = [`${base}/ui`];
  for (const m of html.matchAll(/<(?:link|script|img)\b[^>]*?\b(?:href|src)="(\/local\/ui\/[^"]+)"/g)) {
    const u = base + m[1];
    if (!urls.includes(u)) urls.push(u);
  }
  return urls;
}

// The lowest and the highest of a figure's runs.
const spread = (xs) => `${ms(Math.min(...xs))}-${ms(Math.max(...xs))}`;
// The same for counts: one number when every run gave the same.
const range = (xs) => (Math.min(...xs) === Math.max(...xs) ? `${xs[0]}` : `${Math.min(...xs)}-${Math.max(...xs)}`);

// One cold load of /ui in a fresh browser context: first contentful paint, the load event, the
// fonts, and the bytes of the page's files.
async function loadPageCold(browser, base) {
  const ctx = await browser.newContext();
  const p = await ctx.newPage();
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
  await ctx.close();
  return got;
}

// The reference, cold too: the same files fetched from a blank document of the same origin. That
// document (the one-line reply to /local/ui/blank) is itself a floor for the first paint: what a
// fresh context takes to show one line of text from this server.
async function fetchFilesCold(browser, base, urls) {
  const ctx = await browser.newContext();
  const p = await ctx.newPage();
  await p.goto(`${base}/local/ui/blank`);
  const got = await p.evaluate(async (urls) => {
    const t0 = performance.now();
    const sizes = await Promise.all(urls.map((u) => fetch(u, { cache: 'no-store' }).then((r) => r.arrayBuffer()).then((b) => b.byteLength)));
    return { ms: performance.now() - t0, bytes: sizes.reduce((a, b) => a + b, 0) };
  }, urls);
  // Read after the fetches, so that waiting for it does not warm the context they run in.
  await p.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0, null, { timeout: 10_000 });
  got.blankFcp = await p.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0].startTime);
  await ctx.close();
  return got;
}

// Cold loads of each target (a name and a bridge's base URL), their rounds alternating, so that
// a baseline build beside the current one sees the same machine.
async function coldLoad(browser, targets) {
  const runs = [];
  for (const t of targets) runs.push({ ...t, page: [], ref: [], refUrls: await markupFiles(t.base) });
  for (let i = 0; i < ROUNDS; i++) {
    for (const r of (i % 2 ? [...runs].reverse() : runs)) {
      r.page.push(await loadPageCold(browser, r.base));
      r.ref.push(await fetchFilesCold(browser, r.base, r.refUrls));
    }
  }
  for (const { name, page, ref, refUrls } of runs) {
    const fcp = median(page.map((x) => x.fcp));
    const load = median(page.map((x) => x.load));
    const refMs = median(ref.map((x) => x.ms));
    const blank = median(ref.map((x) => x.blankFcp));
    const fonts = median(page.map((x) => x.fonts));
    const label = targets.length > 1 ? `console cold load, ${name}` : 'console cold load';
    // The files and bytes of every run: the Chinese font, fetched only when a frame lays out
    // Chinese text, makes them differ from one run to the next.
    console.log(`${label} (${ROUNDS} runs, medians; the page loaded ${range(page.map((x) => x.urls.length))} files, ` +
      `${range(page.map((x) => x.bytes))} bytes, the Chinese font in ${page.filter((x) => x.urls.some((u) => u.includes('MiSans'))).length} runs; ` +
      `reference: the page and the ${refUrls.length - 1} files its markup names, ${ref[0].bytes} bytes)`);
    console.log(`  first contentful paint ${ms(fcp)} (${spread(page.map((x) => x.fcp))}), load event ${ms(load)} (${spread(page.map((x) => x.load))}), fonts in by ${ms(fonts)}; ` +
      `reference fetch ${ms(refMs)} (${spread(ref.map((x) => x.ms))}); a one-line page's first paint ${ms(blank)} (${spread(ref.map((x) => x.blankFcp))})`);
    console.log(`  ratio FCP/reference ${ratio(fcp, refMs)} (goal <= 1.5), load/reference ${ratio(load, refMs)} (goal <= 1.5), ` +
      `one-line page's first paint/reference ${ratio(blank, refMs)}, FCP/one-line page's first paint ${ratio(fcp, blank)}`);
  }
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
    const pieces = [];
    let head = '';
    let first = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const piece = dec.decode(value, { stream: true });
      pieces.push(piece);
      // Only the text up to the first delta is searched, not all of it on every read.
      if (!first && (head += piece).includes('"type":"delta"')) first = performance.now();
    }
    const end = performance.now();
    const text = pieces.join('');
    if (!first) throw new Error(`the bare stream (${res.status}) brought no chunk: ${text.slice(-300)}`);
    // The chunks by their own text, each once: merged deltas carry several.
    const seen = new Set();
    for (const m of text.matchAll(/chunk (\d+) /g)) seen.add(m[1]);
    return { ms: end - first, chunks: seen.size };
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
  console.log(`console streaming (${CHUNKS} chunks, ${ROUNDS} runs, medians): first to last drawn ${ms(v)} (${spread(viewMs)}); bare fetch of the stream, first chunk to its end, ${ms(r)} (${spread(bareMs.map((b) => b.ms))}; chunks received: ${got})`);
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

// The stand-in agents' folders for PATH: the three ACP stand-ins and, where installed, the
// agent programs of the test build.
function agentPath() {
  const peers = process.env.QV_AGENT_PEERS_DIR ?? path.join(HERE, '..', 'build', 'test', 'tests', 'peers', 'agents');
  const dirs = [path.join(HERE, '..', 'tests', 'peers', 'agents', 'bin')];
  const real = path.join(peers, 'node_modules', '.bin');
  if (fs.existsSync(real)) dirs.push(real);
  return { dirs, PATH: [...dirs, '/usr/bin', '/bin'].join(':') };
}

async function freshStart(browser, startBridge) {
  const { dirs, PATH } = agentPath();
  const closed = 'http://127.0.0.1:1';
  const runs = [];
  for (let i = 0; i < ROUNDS; i++) {
    const home = homeWith({ 'sources.json': { npmRegistry: closed, npmRegistryMirror: closed, nodeDist: closed,
      nodeMirror: closed, gitMirror: closed, gitReleases: closed, githubWeb: closed, githubApi: closed } });
    const ctx = await browser.newContext();
    // The page notes when the first agent row is drawn (the clock is the machine's, as here).
    await ctx.addInitScript(() => {
      const note = () => {
        if (window.__rowsAt || !document.querySelector('#providersList .agent-row')) return;
        window.__rowsAt = Date.now();
        obs.disconnect();
      };
      const obs = new MutationObserver(note);
      document.addEventListener('DOMContentLoaded', () => {
        obs.observe(document.getElementById('providersList'), { childList: true, subtree: true });
        note();
      });
    });
    const page = await ctx.newPage();
    const t0 = Date.now();
    const br = await startBridge({ home, env: { PATH } });
    try {
      const base = `http://127.0.0.1:${br.port}`;
      await until(async () => (await fetch(`${base}/ui`).then((r) => r.ok, () => false)), 'the program listening', 30_000);
      const listening = Date.now();
      await page.goto(`${base}/ui`, { waitUntil: 'domcontentloaded' });
      await page.waitForFunction(() => window.__rowsAt && performance.getEntriesByName('first-contentful-paint').length > 0,
        null, { timeout: 30_000 });
      const got = await page.evaluate(() => {
        const fcp = performance.getEntriesByName('first-contentful-paint')[0];
        return { rows: window.__rowsAt, fcp: fcp ? performance.timeOrigin + fcp.startTime : 0,
          n: document.querySelectorAll('#providersList .agent-row').length };
      });
      runs.push({ rows: got.rows - t0, fcp: got.fcp ? got.fcp - t0 : NaN, listening: listening - t0, n: got.n });
    } finally {
      await ctx.close();
      await br.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  }
  const rows = median(runs.map((r) => r.rows));
  console.log(`console fresh start (${ROUNDS} runs, medians; ${runs[0].n} agent rows; PATH ${dirs.join(':')})`);
  console.log(`  start to agents rows drawn ${ms(rows)} (${spread(runs.map((r) => r.rows))}; goal <= 1000 ms); ` +
    `start to the page's first contentful paint ${ms(median(runs.map((r) => r.fcp)))}; start to listening ${ms(median(runs.map((r) => r.listening)))}`);
}

async function main() {
  const { chromium } = loadDriver();
  process.env.QV_BRIDGE_BINARY = path.resolve(bin);
  const { startBridge } = await import('../tests/peers/device/bridge.mjs');
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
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
    const targets = [{ name: path.basename(bin), base: baseA }];
    if (BASELINE) {
      // The baseline build's program, started the same way, for the cold loads alone.
      process.env.QV_BRIDGE_BINARY = path.resolve(BASELINE);
      const homeBase = homeWith({});
      const base = await startBridge({ home: homeBase });
      process.env.QV_BRIDGE_BINARY = path.resolve(bin);
      started.push([base, homeBase]);
      await base.nextLink(60_000);
      targets.push({ name: `baseline ${BASELINE}`, base: `http://127.0.0.1:${base.port}` });
    }
    try { await coldLoad(browser, targets); } catch (e) { console.log(`console cold load: failed (${e.message})`); }
    try { await streaming(browser, baseA, tokenA); } catch (e) { console.log(`console streaming: failed (${e.message})`); }

    const homeB = homeWith({ 'sessions.json': manySessions(SESSIONS) });
    const b = await startBridge({ home: homeB });
    started.push([b, homeB]);
    await b.nextLink(60_000);
    try { await largeTree(browser, `http://127.0.0.1:${b.port}`); } catch (e) { console.log(`console session tree: failed (${e.message})`); }
    try { await freshStart(browser, startBridge); } catch (e) { console.log(`console fresh start: failed (${e.message})`); }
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
