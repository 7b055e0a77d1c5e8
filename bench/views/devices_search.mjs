// Part of bench/console_views.mjs: keystrokes in the devices search with 1,000 paired devices in
// devices.json, from the input event to the next frame: one that every row matches over rows the
// page did not make (every row made anew), one that keeps a ninth of them and the one back to
// every row; against setting the same rows' markup into the list without a search (the same
// frame wait). QV_PAGE_ASSETS=<webui/page folder> serves
// the page's files from a source folder instead of the program's.
import fs from 'node:fs';
import path from 'node:path';

import { pageSourceFile } from '../../tests/console/page_source.mjs';
import { startBridge } from '../../tests/peers/device/bridge.mjs';
import { firstState, homeWith, median, ms, pageToken, ratio, until } from '../lib/browser.mjs';

export const title = 'console devices search';
const DEVICES = 1000;
const GOAL_MS = 150;

function devices() {
  const now = Date.now();
  return Array.from({ length: DEVICES }, (_, i) => ({
    id: `bench-device-${String(i).padStart(4, '0')}`,
    name: `Bench Phone ${i}`,
    sharedKey: 'A'.repeat(43),
    meta: { model: `Model ${i % 37}`, device: `code${i % 11}`, androidVer: `14 (API ${30 + (i % 5)})`,
      lastIp: `10.0.${i >> 8}.${i & 255}`, appVersion: '2.4.0', androidId: `${i.toString(16).padStart(16, '0')}` },
    pairedAt: new Date(now - 86_400_000 - i * 1000).toISOString(),
    lastSeenAt: new Date(now - i * 30_000).toISOString(),
  }));
}

async function routeAssets(context, token) {
  const dir = process.env.QV_PAGE_ASSETS;
  if (!dir) return;
  await context.route((u) => u.pathname === '/ui', (route) => route.fulfill({
    status: 200, contentType: 'text/html; charset=utf-8',
    body: fs.readFileSync(path.join(dir, 'index.html'), 'utf8').replaceAll('@QV_VERSION@', 'dev')
      .replace('</head>', `<meta name="quorvane-local-token" content="${token}">\n</head>`),
  }));
  await context.route((u) => u.pathname.startsWith('/local/ui/'), (route) => {
    const file = new URL(route.request().url()).pathname.slice('/local/ui/'.length);
    const body = pageSourceFile(dir, file);
    if (body === null) return route.fulfill({ status: 404, body: '' });
    const type = file.endsWith('.js') ? 'application/javascript' : file.endsWith('.css') ? 'text/css' : undefined;
    return route.fulfill({ status: 200, contentType: type, body });
  });
}

/** The bridge's console in a new context on the tab `tab` (and `options` of the context). */
export async function openPage(browser, bridge, tab, options = {}) {
  await bridge.nextLink();
  const base = `http://127.0.0.1:${bridge.port}`;
  const token = await pageToken(base);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  await context.addInitScript((t) => localStorage.setItem('quorvane_ui_tab', t), tab);
  await routeAssets(context, token);
  const page = await context.newPage();
  await page.goto(`${base}/ui`);
  return { context, page };
}

// In the page: the time from `act()` to the frame after it, in ms.
export const TIMED = `(act) => new Promise((resolve) => {
  const t0 = performance.now();
  act();
  void document.body.offsetHeight;
  requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
})`;

export async function run({ browser, rounds }) {
  const home = homeWith({ 'devices.json': devices() });
  const bridge = await startBridge({ home });
  let context;
  try {
    let page;
    ({ context, page } = await openPage(browser, bridge, 'conn'));
    await firstState(page);
    if (!(await page.evaluate(() => typeof pageParts.testHooks.renderBoundDevices === 'function'))) {
      console.log(`${title}: skipped (this build's page has no devices list)`);
      return;
    }
    await until(() => page.evaluate((n) => document.querySelectorAll('#boundDevices .dev-row').length === n, DEVICES), 'the rows');

    const key = (text) => page.evaluate(`(${TIMED})(() => {
      const input = document.getElementById('devSearch');
      input.value = ${JSON.stringify(text)};
      input.dispatchEvent(new Event('input', { bubbles: true }));
    })`);
    const count = () => page.evaluate(() => document.querySelectorAll('#boundDevices .dev-row').length);
    const f = { cold: [], plain: [], narrow: [], wide: [] };
    let narrowed = 0;
    for (let i = 0; i < rounds + 1; i++) {
      await page.evaluate(() => { window.__benchRows = document.getElementById('boundDevices').innerHTML; });
      // The reference: the same rows' markup put in place of the rows shown, no search.
      const plain = await page.evaluate(`(${TIMED})(() => { document.getElementById('boundDevices').innerHTML = window.__benchRows; })`);
      // One keystroke ("b": every row matches) over rows the page did not make (the reference
      // put them there): every row is put back.
      const cold = await key('b');
      await key('');
      // Typing on: a keystroke that keeps 111 rows, and the one back to every row.
      const narrow = await key('bench phone 1');
      narrowed = await count();
      const wide = await key('b');
      if (i > 0) { // the first round warms up
        f.cold.push(cold);
        f.plain.push(plain);
        f.narrow.push(narrow);
        f.wide.push(wide);
      }
      await key('');
    }
    const rows = await count();
    const goal = (x) => `${ms(x)} (goal <= ${GOAL_MS} ms: ${x <= GOAL_MS ? 'met' : 'missed'})`;
    const cold = median(f.cold);
    const plain = median(f.plain);
    console.log(`${title}: ${DEVICES} devices, ${rows} rows drawn; reference: rows set without search ${ms(plain)}; ` +
      `median of ${f.cold.length}`);
    console.log(`${title}: keystroke to ${narrowed} rows ${goal(median(f.narrow))}, keystroke back to every row ` +
      `${goal(median(f.wide))}, keystroke over rows the page did not make ${goal(cold)}, ratio ${ratio(cold, plain)}x (goal <= 2x)`);
  } finally {
    await context?.close().catch(() => {});
    await bridge.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}
