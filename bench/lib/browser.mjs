// What the browser benchmarks share: the Chromium driver (installed into the build tree from the
// committed lock file when missing), a home with prepared data files, console requests with the
// page's token, a poll, and the median.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(HERE, '../..');
export const CHROMIUM = '/usr/bin/chromium';
export const TOKEN_HEADER = 'X-Quorvane-Local-Token';
export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
export const ms = (x) => `${x.toFixed(1)} ms`;
export const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : 'n/a');

/** The playwright-core module, or the reason it is not available (`skip(why)` is called). */
export function loadDriver(bin, driverArg, skip) {
  if (!fs.existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing; scripts/bootstrap installs chromium`);
  const dir = path.resolve(driverArg ?? path.join(path.dirname(bin), '../../tests/peers/browser'));
  if (!fs.existsSync(path.join(dir, 'node_modules/playwright-core/package.json'))) {
    const r = spawnSync(path.join(ROOT, 'tests/peers/browser/install.sh'), [dir], { stdio: 'inherit' });
    if (r.status !== 0) skip(`the browser driver could not be installed into ${dir}`);
  }
  process.env.PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD = '1';
  return createRequire(path.join(dir, 'package.json'))('playwright-core');
}

/** A home whose data folder already holds `files` (name -> JSON value). */
export function homeWith(files) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-console-bench-'));
  const data = path.join(home, '.quorvane');
  fs.mkdirSync(data, { mode: 0o700 });
  for (const [name, value] of Object.entries(files)) {
    fs.writeFileSync(path.join(data, name), JSON.stringify(value), { mode: 0o600 });
  }
  return home;
}

export async function local(base, token, method, p, body) {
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

export async function pageToken(base) {
  const html = await (await fetch(`${base}/ui`)).text();
  const m = html.match(/<meta name="quorvane-local-token" content="([0-9a-f]+)">/);
  if (!m) throw new Error('no token tag in /ui');
  return m[1];
}

export async function until(pred, what, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** Waits until the page has drawn its first console state, read as the console tests read the
 *  page: through the test hooks of its scripts (pageParts.testHooks), the one object they share. */
export async function firstState(page, timeoutMs = 30_000) {
  await page.waitForFunction(() => {
    try { return pageParts.testHooks.state.loaded === true; } catch { return false; }
  }, null, { timeout: timeoutMs }).catch((err) => {
    throw new Error(`timed out waiting for the first state (pageParts.testHooks.state.loaded): ${err.message}`);
  });
}
