// Part of bench/console_views.mjs: a 10,000-line install log from the stand-in npm
// (tests/console/fixtures/agents/npm), from its first to its last line shown in the agents view's
// install dialog, against the same stream read by curl in the same run (goal <= 1.5x).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { pageSourceFile } from '../../tests/console/page_source.mjs';
import { startBridge } from '../../tests/peers/device/bridge.mjs';
import { ROOT, TOKEN_HEADER, firstState, homeWith, median, ms, pageToken, ratio, until } from '../lib/browser.mjs';

export const title = 'console install log';

const LINES = 10_000;
const FIRST = `added 1/${LINES}`;
const LAST = `added ${LINES}/${LINES}`;
const BODY = JSON.stringify({ id: 'codex', action: 'install', useCnMirror: false });

// curl reading the install stream: ms from the first npm line to the last one, and from the
// start of the request to the last one.
function curlWindow(base, token) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const child = spawn('curl', ['-sN', '-X', 'POST', '-H', `${TOKEN_HEADER}: ${token}`, '-H', 'Content-Type: application/json',
      '--data-binary', BODY, `${base}/local/providers/install`], { stdio: ['ignore', 'pipe', 'inherit'] });
    let first = null;
    let last = null;
    let tail = '';
    child.stdout.on('data', (chunk) => {
      const text = tail + chunk.toString('utf8');
      const now = performance.now();
      if (first === null && text.includes(`"${FIRST}"`)) first = now;
      if (last === null && text.includes(`"${LAST}"`)) last = now;
      tail = text.slice(-200);
    });
    child.on('error', reject);
    child.on('close', () => (first !== null && last !== null
      ? resolve({ window: last - first, whole: last - start })
      : reject(new Error('curl did not see the whole log'))));
  });
}

// The page: the same two figures, for the log's text (added as nodes, or added to a text node of
// the log).
async function pageWindow(page) {
  return page.evaluate(async ([first, last]) => {
    const log = document.getElementById('installLog');
    const seen = {};
    const lineIn = (t, line) => t.startsWith(line + '\n') || t.includes('\n' + line + '\n');
    const obs = new MutationObserver((records) => {
      const now = performance.now();
      for (const r of records) {
        const texts = r.type === 'characterData' ? [r.target.data] : [...r.addedNodes].map((n) => n.textContent || '');
        for (const t of texts) {
          if (seen.first === undefined && lineIn(t, first)) seen.first = now;
          if (seen.last === undefined && lineIn(t, last)) seen.last = now;
        }
      }
    });
    obs.observe(log, { childList: true, subtree: true, characterData: true });
    const start = performance.now();
    const { installAgentTarget, closeModal } = pageParts.testHooks;
    await installAgentTarget('codex', 'Codex', 'install', '');
    obs.disconnect();
    closeModal('agentInstallModal');
    if (seen.first === undefined || seen.last === undefined) throw new Error('the dialog did not show the whole log');
    return { window: seen.last - seen.first, whole: seen.last - start };
  }, [FIRST, LAST]);
}

// While the page is edited without a rebuild, QV_PAGE_ASSETS=<the webui/page folder> serves /ui and
// /local/ui/* from that folder (as tests/console/page.mjs does); every console call still goes to
// the program.
async function routeSourceAssets(context, token) {
  const dir = process.env.QV_PAGE_ASSETS;
  if (!dir) return;
  const types = { '.css': 'text/css', '.js': 'application/javascript', '.png': 'image/png', '.svg': 'image/svg+xml' };
  await context.route((u) => u.pathname === '/ui', (route) => route.fulfill({
    status: 200,
    headers: { 'Content-Type': 'text/html; charset=utf-8' },
    body: fs.readFileSync(path.join(dir, 'index.html'), 'utf8').replaceAll('@QV_VERSION@', 'dev')
      .replace('</head>', `<meta name="quorvane-local-token" content="${token}">\n</head>`),
  }));
  await context.route((u) => u.pathname.startsWith('/local/ui/'), (route) => {
    const rel = new URL(route.request().url()).pathname.slice('/local/ui/'.length);
    const body = pageSourceFile(dir, rel);
    if (body === null) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, headers: { 'Content-Type': types[path.extname(rel)] ?? 'application/octet-stream' }, body });
  });
}

/** Starts its own bridge (tests/peers/device/bridge.mjs startBridge), measures, prints, stops. */
export async function run({ browser, rounds }) {
  const home = homeWith({});
  const bin = path.join(home, 'bin');
  const runtime = path.join(home, 'runtime');
  fs.mkdirSync(bin, { mode: 0o755 });
  fs.mkdirSync(runtime, { mode: 0o755 });
  fs.writeFileSync(path.join(home, '.quorvane', 'runtime_config.json'), JSON.stringify({ runtimeDir: runtime }));
  fs.copyFileSync(path.join(ROOT, 'tests/console/fixtures/agents/npm'), path.join(bin, 'npm'));
  fs.chmodSync(path.join(bin, 'npm'), 0o755);
  const plan = path.join(home, 'npm-plan.json');
  fs.writeFileSync(plan, JSON.stringify({ install: { count: LINES, prefix: 'added' } }));
  const bridge = await startBridge({ home, env: { PATH: `${bin}:/usr/bin:/bin`, QV_FAKE_NPM_PLAN: plan } });
  const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1280, height: 800 } });
  try {
    await bridge.nextLink();
    const base = `http://127.0.0.1:${bridge.port}`;
    const token = await pageToken(base);
    await routeSourceAssets(context, token);
    const page = await context.newPage();
    await page.goto(`${base}/ui`);
    await firstState(page);
    if (!(await page.evaluate(() => typeof pageParts.testHooks.installAgentTarget === 'function'))) {
      throw new Error('the program\'s page has no install dialog (a build before the agents view?)');
    }
    const inPage = [];
    const curl = [];
    for (let i = 0; i < rounds; i++) {
      // Each flow of the id has ended before the next begins (the bridge answers 409 otherwise).
      // The two readers take turns going first, so that neither gets the warmer start every time.
      if (i % 2 === 0) curl.push(await curlWindow(base, token));
      inPage.push(await pageWindow(page));
      await until(async () => page.evaluate(() => !document.getElementById('btnInstallDone')?.hidden), 'the dialog to finish');
      if (i % 2 === 1) curl.push(await curlWindow(base, token));
    }
    const a = median(inPage.map((x) => x.window));
    const b = median(curl.map((x) => x.window));
    const wa = median(inPage.map((x) => x.whole));
    const wb = median(curl.map((x) => x.whole));
    console.log(`${title}: ${LINES} lines, first to last line shown in the dialog ${ms(a)}, read by curl ${ms(b)}, ` +
      `ratio ${ratio(a, b)}x (goal <= 1.5x; median of ${rounds})`);
    console.log(`${title}: request to last line shown in the dialog ${ms(wa)}, read by curl ${ms(wb)}, ratio ${ratio(wa, wb)}x`);
  } finally {
    await context.close().catch(() => {});
    await bridge.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}
