// The console page's browser tests share this harness: the real test build (with the scripted
// agent when a test gives a script), Debian's Chromium driven by playwright-core, one browser
// context per opened page (its own locale, colour scheme, local storage and init script), the
// page's errors collected, and screenshots under ${QV_TEST_OUTPUT_DIR}/screenshots.
//
//   const h = await startConsole({ script: { id: 'scripted', turns: [...] } });
//   const p = await h.open({ locale: 'en-US', colorScheme: 'dark', storage: { tab: 'relay' } });
//   await p.page.click('[data-tab="sessions"]');
//   await p.shot('sessions-dark-en');
//   assert.deepEqual(p.errors, []);
//   await p.close();
//   await h.stop();
//
// A page's `errors` holds uncaught exceptions and console errors of the page (failed loads of
// resources are kept apart in `failedRequests`, since some tests provoke them on purpose).
//
// One Chromium serves every console of a test file (one per set of browser flags); it closes
// after the file's last test. Each step of the harness (start, open, loaded, close, stop) has a
// deadline of its own and names what it waited for when it runs out, so a stuck browser or
// program is reported within a minute instead of at the file's time limit.
//
// Unless a test writes its own, the bridge's data folder gets a sources.json whose release,
// registry and download hosts are a closed loopback port: nothing reaches outside the machine.
// A sources.json that the test wrote keeps its values; the hosts it leaves out are filled in.
//
// For editing the page without a rebuild, QV_PAGE_ASSETS=<the webui/page folder> makes the
// browser take /ui and /local/ui/* from that folder (token tag and version filled in as the
// program does) while every console call still goes to the real program. CTest never sets it.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';
import { TOKEN_HEADER, fetchToken, until } from './local.mjs';
import { pageSourceFile } from './page_source.mjs';

export { TOKEN_HEADER, until };

// Debian's headless shell of its Chromium: the same engine without the browser's own window
// layers, which draws the console's pages, screenshots included, at under half the processor
// time (on a small machine the browser is most of the test run's work).
export const CHROMIUM = '/usr/bin/chromium-headless-shell';
// The whole browser, for what the headless shell leaves out (notifications and their permission).
export const CHROMIUM_FULL = '/usr/bin/chromium';
const PEERS = process.env.QV_BROWSER_PEERS_DIR;
const OUTPUT = process.env.QV_TEST_OUTPUT_DIR ?? path.join(os.tmpdir(), 'qv-console-output');
export const SCREENSHOTS = path.join(OUTPUT, 'screenshots');
const ASSETS = process.env.QV_PAGE_ASSETS;
const TYPES = { '.css': 'text/css; charset=utf-8', '.js': 'application/javascript; charset=utf-8',
  '.png': 'image/png', '.svg': 'image/svg+xml; charset=utf-8', '.ttf': 'font/ttf', '.woff2': 'font/woff2' };

// The page's files from a source folder instead of the program (QV_PAGE_ASSETS). The token is
// the one of the program that answers now (`liveToken`), as the program's own /ui has it.
async function routeSourceAssets(context, liveToken, withToken) {
  await context.route((u) => u.pathname === '/ui', async (route) => {
    let doc = fs.readFileSync(path.join(ASSETS, 'index.html'), 'utf8').replaceAll('@QV_VERSION@', 'dev');
    if (withToken) doc = doc.replace('</head>', `  <meta name="quorvane-local-token" content="${await liveToken()}">\n</head>`);
    await route.fulfill({ status: 200, headers: { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' }, body: doc });
  });
  await context.route((u) => u.pathname.startsWith('/local/ui/'), async (route) => {
    const rel = new URL(route.request().url()).pathname.slice('/local/ui/'.length);
    const body = pageSourceFile(ASSETS, rel);
    if (body === null) return route.fulfill({ status: 404, body: '404 page not found\n' });
    await route.fulfill({ status: 200, headers: { 'Content-Type': TYPES[path.extname(rel)] ?? 'application/octet-stream' }, body });
  });
}
/** The scripted agent exists only in builds with test hooks: tests that need it skip otherwise. */
export const HOOKS = process.env.QV_TEST_HOOKS === 'ON' || process.env.QV_TEST_HOOKS === '1';

function loadPlaywright() {
  assert.ok(PEERS, 'QV_BROWSER_PEERS_DIR is not set (the browser_peers fixture installs playwright-core)');
  for (const exe of [CHROMIUM, CHROMIUM_FULL]) {
    assert.ok(fs.existsSync(exe), `${exe} is missing: scripts/bootstrap installs Debian's chromium and its headless shell`);
  }
  process.env.PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD = '1';
  return createRequire(path.join(PEERS, 'package.json'))('playwright-core');
}

/** How long one step of the harness may take: generous for a loaded machine, never measured. */
export const STEP_MS = 45_000;

/**
 * How often a page.waitForFunction of an opened page checks its condition unless the call sets
 * `polling`. Playwright's own default checks on every animation frame, which keeps Chromium's
 * compositor drawing frames for as long as the wait lasts; a wait that has to see each frame
 * passes polling: 'raf' itself.
 */
export const WAIT_POLL_MS = 100;

/**
 * Resolves or rejects as `promise` does, or rejects naming `what` when `ms` pass first.
 */
export function deadline(promise, what, ms = STEP_MS) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no end within ${ms} ms`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// A loopback port that nothing listens on: port 1 is privileged, and no test service uses it.
// Connections to it are refused at once.
export const CLOSED_BASE = 'http://127.0.0.1:1';
// The sources a test did not set itself. The catalog hosts and the relay mirror prefix are not
// fetched by the bridge on its own, and tests check their defaults.
const CLOSED_SOURCES = {
  npmRegistry: CLOSED_BASE, npmRegistryMirror: CLOSED_BASE, nodeDist: CLOSED_BASE, nodeMirror: CLOSED_BASE,
  gitMirror: CLOSED_BASE, gitReleases: CLOSED_BASE, githubWeb: CLOSED_BASE, githubApi: CLOSED_BASE,
};

// Fills the hosts that `dataDir`/sources.json leaves out with the closed port.
function closeSources(dataDir) {
  const file = path.join(dataDir, 'sources.json');
  let own = {};
  if (fs.existsSync(file)) own = JSON.parse(fs.readFileSync(file, 'utf8'));
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(file, JSON.stringify({ ...CLOSED_SOURCES, ...own }));
}

// The browsers of this file, by their flags; closed after the file's last test.
const browsers = new Map();
after(async () => {
  const all = [...browsers.values()];
  browsers.clear();
  for (const b of all) await deadline(b.then((x) => x.close()), 'closing Chromium').catch(() => {});
});

function sharedBrowser(chromium, extra, executablePath = CHROMIUM) {
  const key = JSON.stringify([executablePath, extra]);
  if (!browsers.has(key)) {
    const launched = deadline(chromium.launch({
      executablePath,
      headless: true,
      args: launchArgs(extra),
      timeout: STEP_MS,
    }), 'launching Chromium');
    launched.catch(() => browsers.delete(key));
    browsers.set(key, launched);
  }
  return browsers.get(key);
}

function launchArgs(extra) {
  // playwright-core passes --headless and a fresh profile itself. Root needs --no-sandbox.
  return [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--font-render-hinting=none', ...extra,
  ];
}

/**
 * Waits until the element that `selector` names has kept its place for three frames in a row.
 * A panel the page scrolls into view smoothly moves for several frames; a click in that time can
 * press on a control and release beside it, which the browser counts as no click.
 */
export function untilStill(page, selector, what) {
  return deadline(page.evaluate((sel) => new Promise((resolve) => {
    let last = null;
    let still = 0;
    const tick = () => {
      const el = document.querySelector(sel);
      const r = el ? el.getBoundingClientRect() : null;
      const at = r ? `${r.left},${r.top}` : '';
      still = at && at === last ? still + 1 : 0;
      last = at;
      if (still >= 3) resolve();
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }), selector), `${what} keeping its place`);
}

/**
 * Starts the bridge and the browser.
 *
 * @param {object} [opts]
 * @param {object} [opts.script]   the scripted agent's script (see tests/support/scripted_provider.h);
 *                                 written to a file named by QUORVANE_TEST_SCRIPTED_PROVIDER
 * @param {string} [opts.timing]   QUORVANE_TEST_TIMING of the bridge
 * @param {object} [opts.env]      further environment of the bridge
 * @param {string[]} [opts.args]   further command-line arguments of the bridge
 * @param {string[]} [opts.browserArgs]  further Chromium flags (e.g. --host-resolver-rules=...)
 * @param {boolean} [opts.fullBrowser]   the whole browser (CHROMIUM_FULL) instead of the shell
 * @param {string} [opts.name]     the bridge's -name
 */
export async function startConsole(opts = {}) {
  const { chromium } = loadPlaywright();
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-'));
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const env = { ...(opts.env ?? {}) };
  if (opts.script) {
    const file = path.join(scratch, 'script.json');
    fs.writeFileSync(file, JSON.stringify(opts.script));
    env.QUORVANE_TEST_SCRIPTED_PROVIDER = file;
  }
  // A home in the scratch folder unless the test gives HOME.
  const home = env.HOME ? undefined : path.join(scratch, 'home');
  closeSources(path.join(env.HOME ?? home, '.quorvane'));
  const bridge = await startBridge({ timing: opts.timing, env, args: opts.args, name: opts.name, home });
  let firstLink;
  let token;
  try {
    firstLink = await bridge.nextLink(STEP_MS); // listening
    token = await deadline(fetchToken(bridge.port), 'the console token from GET /ui');
  } catch (err) {
    await bridge.stop();
    throw err;
  }
  const baseURL = `http://127.0.0.1:${bridge.port}`;
  const browser = await sharedBrowser(chromium, opts.browserArgs ?? [], opts.fullBrowser ? CHROMIUM_FULL : CHROMIUM);
  const opened = new Set();
  let devices = 0;

  const h = {
    bridge,
    browser,
    token,
    baseURL,
    firstLink,
    scratch,
    /** A file in the scratch folder (for scripted turns that wait on a file). */
    file: (name) => path.join(scratch, name),

    /** A console request from the test itself, with the token: { status, json, text }. */
    async local(method, p, body) {
      const res = await fetch(baseURL + p, {
        method,
        headers: { [TOKEN_HEADER]: token, ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}) },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      let json;
      try { json = JSON.parse(text); } catch { json = undefined; }
      return { status: res.status, json, text };
    },
    async state() {
      const r = await h.local('GET', '/local/state');
      assert.equal(r.status, 200, r.text);
      return r.json;
    },

    /**
     * Pairs a fresh phone with the current pairing link (the console's, from /local/state) and
     * gives the DeviceClient. `meta` is what the phone reports about itself at pairing.
     */
    async pairPhone({ deviceId, deviceName, meta } = {}) {
      devices += 1;
      const link = (await h.state()).pairUri;
      const device = new DeviceClient({
        deviceId: deviceId ?? `phone-page-${devices}`,
        deviceName: deviceName ?? `Phone ${devices}`,
        baseURL,
      });
      const res = await device.pair(link, meta ? { meta } : {});
      assert.equal(res.status, 200, res.text);
      return device;
    },

    /**
     * Opens the console page in a context of its own.
     *
     * @param {object} [o]
     * @param {string} [o.path]         default "/ui"
     * @param {string} [o.locale]       e.g. "zh-CN", "zh-TW", "en-US" (navigator.language)
     * @param {'light'|'dark'|'no-preference'} [o.colorScheme]
     * @param {object} [o.storage]      local storage entries set before the page's scripts run
     * @param {string|Function} [o.initScript]  runs before the page's scripts (fake DesktopApp)
     * @param {*} [o.initArg]           the argument of a function initScript
     * @param {{width:number,height:number}} [o.viewport]
     * @param {boolean} [o.wait]        wait for the first state load (default true)
     * @param {boolean} [o.desktopWindow]  serve the page as the desktop window does: the
     *                                 document without its token tag, and every /ui and /local/
     *                                 request with the token header set by the host (replacing
     *                                 whatever the page sent); pair it with fakeDesktop()
     */
    async open(o = {}) {
      const context = await deadline(browser.newContext({
        locale: o.locale ?? 'zh-CN',
        colorScheme: o.colorScheme ?? 'light',
        viewport: o.viewport ?? { width: 1280, height: 800 },
        baseURL,
      }), 'a new browser context');
      if (o.storage) {
        await context.addInitScript((entries) => {
          // Only once per context: a reload must see what the page itself stored since.
          if (sessionStorage.getItem('__qvSeeded')) return;
          sessionStorage.setItem('__qvSeeded', '1');
          for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
        }, o.storage);
      }
      if (o.initScript) {
        if (typeof o.initScript === 'function') await context.addInitScript(o.initScript, o.initArg);
        else await context.addInitScript({ content: o.initScript });
      }
      if (o.desktopWindow) {
        // A request the host cannot make (the program restarting) fails in the page, as it does
        // in the window, instead of staying open for good.
        await context.route((u) => u.pathname === '/ui', async (route) => {
          try {
            const res = await route.fetch({ timeout: STEP_MS });
            const body = (await res.text()).replace(/ *<meta name="quorvane-local-token"[^>]*>\n?/, '');
            await route.fulfill({ response: res, body });
          } catch {
            await route.abort('connectionrefused').catch(() => {});
          }
        });
        await context.route((u) => u.pathname.startsWith('/local/'), (route) =>
          route.continue({ headers: { ...route.request().headers(), [TOKEN_HEADER.toLowerCase()]: token } }).catch(() => {}));
      }
      if (ASSETS) await routeSourceAssets(context, () => fetchToken(bridge.port).catch(() => token), !o.desktopWindow);
      const page = await deadline(context.newPage(), 'a new page');
      const waitForFunction = page.waitForFunction.bind(page);
      page.waitForFunction = (fn, arg, waitOpts) => waitForFunction(fn, arg, { polling: WAIT_POLL_MS, ...waitOpts });
      const p = {
        page,
        context,
        errors: [],
        failedRequests: [],
        /** Every request the page made: { method, url, headers, done } (headers as sent; done once
         *  its reply has been read or it failed). */
        requests: [],
        async shot(name, shotOpts = {}) {
          const file = path.join(SCREENSHOTS, `${name}.png`);
          await page.screenshot({ path: file, fullPage: false, ...shotOpts });
          return file;
        },
        async close() {
          opened.delete(p);
          if (!browser.isConnected()) return; // the file's end closed the browser first
          await deadline(context.close(), `closing the page of ${o.path ?? '/ui'}`);
        },
      };
      page.on('pageerror', (e) => p.errors.push(`pageerror: ${e.message}`));
      page.on('console', (m) => {
        if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) p.errors.push(`console: ${m.text()}`);
      });
      const records = new WeakMap();
      page.on('request', (r) => {
        const rec = { method: r.method(), url: r.url(), headers: r.headers(), done: false };
        records.set(r, rec);
        p.requests.push(rec);
      });
      page.on('requestfinished', (r) => { const rec = records.get(r); if (rec) rec.done = true; });
      page.on('requestfailed', (r) => {
        const rec = records.get(r);
        if (rec) rec.done = true;
        p.failedRequests.push(`${r.method()} ${r.url()}: ${r.failure()?.errorText}`);
      });
      opened.add(p);
      const nav = await page.goto(o.path ?? '/ui', { timeout: STEP_MS });
      assert.equal(nav.status(), 200, `GET ${o.path ?? '/ui'}`);
      if (o.wait !== false) await h.loaded(page);
      return p;
    },

    /** Waits until the page has drawn its first state (window.state.loaded) and the state that
     *  has every agent's version (the first one may come before the bridge has probed them). */
    async loaded(page, timeoutMs = 30_000) {
      await page.waitForFunction(() => {
        // `state` is a top-level `let` in app.js, visible to page scripts but not on window.
        try { return typeof pageParts === 'object' && pageParts.testHooks.state.loaded === true && !(pageParts.testHooks.state.data && pageParts.testHooks.state.data.detecting); } catch { return false; }
      }, null, { timeout: timeoutMs }).catch((err) => {
        throw new Error(`the page's first state with the agents' versions (pageParts.testHooks.state.loaded) within ${timeoutMs} ms: ${err.message}`);
      });
    },

    /** Closes the pages still open and ends the program; the browser stays for the next console. */
    async stop() {
      const failures = [];
      for (const p of [...opened]) await p.close().catch((err) => failures.push(err));
      await deadline(bridge.stop(), 'the bridge\'s end').catch((err) => failures.push(err));
      fs.rmSync(scratch, { recursive: true, force: true });
      if (failures.length) throw failures[0];
    },
  };
  return h;
}

/**
 * An init script body that fakes the desktop window's binding: window.DesktopApp with the given
 * methods; every call is recorded in window.__desktopCalls as [name, ...args]. Methods give the
 * value of `results[name]` as a resolved promise (GetPlatform "windows", PickDirectory "",
 * GetAutoStart false, the others undefined, unless `results` says otherwise).
 */
export function fakeDesktop(results = {}) {
  return `(() => {
  const results = ${JSON.stringify({ GetPlatform: 'windows', PickDirectory: '', GetAutoStart: false, ...results })};
  window.__desktopCalls = [];
  const names = ${JSON.stringify(DESKTOP_METHODS)};
  const app = {};
  for (const n of names) {
    app[n] = (...args) => {
      window.__desktopCalls.push([n, ...args]);
      return Promise.resolve(results[n]);
    };
  }
  window.DesktopApp = app;
})();`;
}

// The window binding's methods that the page may call.
export const DESKTOP_METHODS = [
  'PickDirectory', 'GetPlatform', 'GetAutoStart', 'SetAutoStart', 'Minimize', 'ToggleMaximise',
  'HideToTray', 'QuitApp', 'OpenExternalURL',
];

/**
 * Chinese text that the page itself shows now: visible text nodes, and the tooltips,
 * placeholders and labels of visible elements, that hold a Han character or CJK punctuation.
 * Text inside an element marked `data-bridge-text` (what the bridge or an agent sent, shown as
 * it came) is not the page's and is left out, and so is an element that says it is in Chinese
 * (`lang="zh-..."`: a language's own name in the language switch). Gives [{ text, where }] (where: a short path of
 * the element), empty when the page speaks only English.
 */
export async function pageMadeChinese(page) {
  return page.evaluate(() => {
    const HAN = /[\u3000-\u303f\u3400-\u9fff\uf900-\ufaff\uff00-\uffef]/;
    const where = (el) => {
      const parts = [];
      for (let e = el; e && e !== document.body && parts.length < 4; e = e.parentElement) {
        parts.unshift(e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
          (e.classList.length ? '.' + [...e.classList].slice(0, 2).join('.') : ''));
      }
      return parts.join(' > ');
    };
    const fromBridge = (el) => Boolean(el.closest('[data-bridge-text], [lang|=zh]'));
    const shown = (el) => el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || !HAN.test(n.data) || ['SCRIPT', 'STYLE', 'NOSCRIPT'].includes(el.tagName)) continue;
      if (fromBridge(el) || !shown(el)) continue;
      found.push({ text: n.data.trim(), where: where(el) });
    }
    for (const el of document.body.querySelectorAll('[title], [placeholder], [aria-label]')) {
      if (fromBridge(el) || !shown(el)) continue;
      for (const attr of ['title', 'placeholder', 'aria-label']) {
        const v = el.getAttribute(attr);
        if (v && HAN.test(v)) found.push({ text: `${attr}="${v}"`, where: where(el) });
      }
    }
    return found;
  });
}

/**
 * The visible controls (buttons, links, fields, anything with a data-action) that cannot be
 * reached at the page's current size: each is scrolled into view inside its own scroll boxes,
 * then must lie wholly inside the viewport and be what the browser finds at its centre. Also
 * reports the document itself scrolling (the title bar must stay put). Gives a list of texts,
 * empty when everything fits. `root` narrows the check to one part of the page (a selector).
 */
export async function unreachableControls(page, root = 'body') {
  return page.evaluate((rootSel) => {
    const out = [];
    const doc = document.scrollingElement;
    if (doc.scrollHeight > innerHeight + 1 || doc.scrollWidth > innerWidth + 1) {
      out.push(`the document scrolls: ${doc.scrollWidth}x${doc.scrollHeight} in ${innerWidth}x${innerHeight}`);
    }
    const scope = document.querySelector(rootSel);
    if (!scope) return [`no ${rootSel}`];
    const controls = scope.querySelectorAll('button, a[href], input:not([type=hidden]), select, textarea, [data-action]');
    for (const el of controls) {
      if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
      const box0 = el.getBoundingClientRect();
      if (box0.width === 0 || box0.height === 0) continue;
      // A switch's input is drawn by its slider: its label is what the user reaches.
      const target = el.closest('label') ?? el;
      target.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const r = target.getBoundingClientRect();
      const name = (el.id ? '#' + el.id : el.tagName.toLowerCase()) + ` "${(el.textContent || el.getAttribute('placeholder') || el.getAttribute('title') || '').trim().slice(0, 40)}"`;
      if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
        out.push(`${name} at ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)} is outside ${innerWidth}x${innerHeight}`);
        continue;
      }
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || !(target.contains(hit) || hit.contains(target))) {
        out.push(`${name} is covered by ${hit ? hit.tagName.toLowerCase() + (hit.id ? '#' + hit.id : '') + '.' + [...hit.classList].join('.') : 'nothing'}`);
      }
    }
    return out;
  }, root);
}
