// The console page when its bridge goes away and comes back, against the real test build: the
// host box and the pairing dialog say the bridge is unreachable while it is gone; a bridge
// started again on the same port with the same data folder (so with a new console token) is
// picked up: a page opened at /ui reloads itself once for the new token, the desktop window
// (whose host adds the token) recovers in place; refusals for a stale token never turn into
// a row of toasts or a reload loop.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { fetchToken } from './local.mjs';
import { STEP_MS, TOKEN_HEADER, deadline, fakeDesktop, startConsole, until } from './page.mjs';

const STALE = { error: 'missing or invalid local session token' };

// Every text the toast shows, kept in session storage so that it survives the page's reloads.
const RECORD_TOASTS = `(() => {
  const keep = (t) => {
    const list = JSON.parse(sessionStorage.getItem('__toasts') || '[]');
    list.push(t);
    sessionStorage.setItem('__toasts', JSON.stringify(list));
  };
  document.addEventListener('DOMContentLoaded', () => {
    const el = document.getElementById('toast');
    new MutationObserver(() => { if (el.textContent) keep(el.textContent); })
      .observe(el, { childList: true, characterData: true, subtree: true });
  });
})();`;

const toasts = (p) => p.page.evaluate(() => JSON.parse(sessionStorage.getItem('__toasts') || '[]'));
const hostBox = (p) => p.page.evaluate(() => {
  const el = document.getElementById('metaHost');
  return { text: el.textContent, dot: el.querySelector('.dot').className, title: el.title };
}).catch(() => ({ text: '', dot: '', title: '' })); // between two loads of the page
const pairView = (p) => p.page.evaluate(() => ({
  open: document.getElementById('pairModal').classList.contains('show'),
  countdown: document.getElementById('pairCountdown').textContent,
  qrShown: document.getElementById('pairQrBox').checkVisibility(),
  downShown: document.getElementById('pairUnreachable').checkVisibility(),
  downText: document.getElementById('pairUnreachable').textContent,
  refreshOff: document.getElementById('btnRefreshPair').disabled,
}));

/** Counts the page's own loads (the first one and every reload). */
function countLoads(p) {
  const loads = { n: 0 };
  p.page.on('load', () => { loads.n += 1; });
  return loads;
}

async function openPairing(p) {
  await p.page.click('#btnOpenPair');
  await p.page.waitForSelector('#pairModal.show');
  await until(async () => /^\d+s$/.test((await pairView(p)).countdown), 'the running countdown');
}

/** Stops the console's bridge and waits until the page with the pairing dialog open says so. */
async function stopAndSeeUnreachable(h, p, shotName) {
  await h.bridge.stop();
  await until(async () => (await hostBox(p)).text === '无法连接 Bridge', 'the host box saying the bridge is unreachable', STEP_MS);
  const host = await hostBox(p);
  assert.match(host.dot, /\berr\b/);
  assert.doesNotMatch(host.dot, /\bok\b/);
  assert.equal(host.title, '无法连接 Bridge，正在重试…');
  await until(async () => (await pairView(p)).downShown, 'the pairing dialog saying so');
  const seen = await pairView(p);
  assert.deepEqual(seen, {
    open: true, countdown: '—', qrShown: false, downShown: true,
    downText: '无法连接 Bridge，恢复后会自动刷新二维码', refreshOff: true,
  });
  // The countdown stays stopped: two ticks of its timer later it still shows no time.
  await p.page.evaluate(() => new Promise((r) => setTimeout(r, 2200)));
  assert.equal((await pairView(p)).countdown, '—');
  if (shotName) await p.shot(shotName);
}

/** Starts the bridge again on the same port with the same home; stopped by the caller. */
async function restart(h) {
  const again = await startBridge({ home: h.bridge.home, args: ['-port', String(h.bridge.port)] });
  await again.nextLink(STEP_MS);
  const token = await deadline(fetchToken(h.bridge.port), 'the new console token');
  assert.notEqual(token, h.token, 'the restarted bridge has a new token');
  return { bridge: again, token };
}

test('a page at /ui: the bridge stopped shows unreachable; restarted with a new token, the page reloads once and shows its state', async () => {
  const h = await startConsole();
  let again;
  try {
    const p = await h.open({ storage: { quorvane_ui_tab: 'conn' }, initScript: RECORD_TOASTS });
    const loads = countLoads(p);
    assert.equal((await hostBox(p)).text, `Test PC:${h.bridge.port}`);
    await openPairing(p);
    await stopAndSeeUnreachable(h, p, 'shell-unreachable-light-zh');

    const refusals = [];
    p.page.on('response', (r) => { if (r.status() === 403) refusals.push(r.url()); });
    await p.page.evaluate(() => { window.__beforeRestart = true; });
    again = await restart(h);
    await p.page.waitForFunction(() => !window.__beforeRestart && typeof pageParts === 'object' && pageParts.testHooks.state?.loaded &&
      document.getElementById('metaHost').querySelector('.dot.ok'), null, { timeout: 60_000 });
    assert.equal(loads.n, 1, 'one reload for the new token');
    assert.equal((await hostBox(p)).text, `Test PC:${h.bridge.port}`);
    assert.equal(await p.page.evaluate(() => pageParts.testHooks.localToken), again.token);
    // The reloaded page works with the new token: its pairing dialog opens with a live code.
    await openPairing(p);
    assert.equal((await pairView(p)).qrShown, true);
    assert.ok(refusals.length <= 3, `refusals before the reload: ${refusals.join(', ')}`);
    assert.deepEqual(await toasts(p), [], 'no toast about refusals');
    assert.deepEqual(p.errors, []);
  } finally {
    await again?.bridge.stop();
    await h.stop();
  }
});

test('the desktop window recovers in place: no reload, the pairing dialog runs again', async () => {
  const h = await startConsole();
  let again;
  try {
    const p = await h.open({ storage: { quorvane_ui_tab: 'conn' }, initScript: fakeDesktop(), desktopWindow: true, wait: false });
    // The host adds the token of the process that runs now; with none running the request fails.
    await p.context.route((u) => u.pathname.startsWith('/local/') && !u.pathname.startsWith('/local/ui/'), async (route) => {
      const token = await fetchToken(h.bridge.port).catch(() => '');
      if (!token) return route.abort('connectionrefused').catch(() => {});
      return route.continue({ headers: { ...route.request().headers(), [TOKEN_HEADER.toLowerCase()]: token } }).catch(() => {});
    });
    await p.page.reload();
    await h.loaded(p.page);
    await p.page.evaluate(() => { window.__samePage = true; });
    await openPairing(p);
    await stopAndSeeUnreachable(h, p);

    again = await restart(h);
    await until(async () => (await hostBox(p)).text === `Test PC:${h.bridge.port}`, 'the host box back', 60_000);
    assert.match((await hostBox(p)).dot, /\bok\b/);
    await until(async () => {
      const v = await pairView(p);
      return v.qrShown && /^\d+s$/.test(v.countdown) && !v.downShown && !v.refreshOff;
    }, 'the pairing dialog running again');
    assert.equal(await p.page.evaluate(() => window.__samePage), true, 'no reload in the window');
    assert.deepEqual(p.errors, []);
  } finally {
    await again?.bridge.stop();
    await h.stop();
  }
});

test('a bridge that refuses every token gets one reload, not a loop, and the host box says so', async () => {
  const h = await startConsole();
  try {
    const p = await h.open({ initScript: RECORD_TOASTS });
    const loads = countLoads(p);
    const refused = { n: 0 };
    // Every call of the console is refused, as a stale token is: no call of the page's start
    // that lands late can succeed and end the refusal before the test does.
    const stateURL = (u) => u.pathname.startsWith('/local/') && !u.pathname.startsWith('/local/ui/');
    await p.context.route(stateURL, (route) => {
      refused.n += 1;
      return route.fulfill({ status: 403, json: STALE });
    });
    // Not waited for in the page: the page's own probe (its event stream is refused too) may
    // reload it first, which would end the wait with the page.
    await p.page.evaluate(() => { void pageParts.testHooks.loadState(true); });
    await until(() => loads.n === 1, 'the reload for a fresh token');
    // The reloaded page is refused again: it reloads no further and says what is wrong.
    await until(async () => (await hostBox(p)).text === 'Bridge 拒绝了本页的令牌，请刷新页面', 'the host box naming the refusal');
    await p.page.evaluate(() => { window.__stay = true; });
    const before = refused.n;
    await p.page.evaluate(() => pageParts.testHooks.loadState(true));
    assert.ok(refused.n > before, 'refused again');
    assert.deepEqual(await p.page.evaluate(() => [window.__stay, pageParts.testHooks.consoleApi.reloading()]), [true, false], 'no second reload');
    assert.equal(loads.n, 1);
    // Nor once the reload is long past: the page waits for the user (or a call that succeeds).
    await p.page.evaluate(() => sessionStorage.setItem('quorvane_token_reload_at', '0'));
    await p.page.evaluate(() => pageParts.testHooks.loadState(false));
    assert.deepEqual(await p.page.evaluate(() => [window.__stay, pageParts.testHooks.consoleApi.reloading()]), [true, false], 'no reload later either');
    assert.match((await hostBox(p)).dot, /\bwarn\b/);
    // The refusal's toast is the one loadState(true) gives, not one per call.
    assert.deepEqual(await toasts(p), ['刷新失败：HTTP 403']);
    // A call that succeeds again ends the refusal.
    await p.context.unroute(stateURL);
    await p.page.evaluate(() => pageParts.testHooks.loadState(false));
    assert.deepEqual(await hostBox(p), { text: `Test PC:${h.bridge.port}`, dot: 'dot ok', title: `Test PC:${h.bridge.port}` });
    assert.deepEqual(p.errors, []);
  } finally {
    await h.stop();
  }
});

// What the host box and the version show the moment the page's scripts have run, before any
// reply of the bridge: one entry per load, kept in session storage across the reloads.
const RECORD_FIRST_FRAME = `document.addEventListener('DOMContentLoaded', () => pageParts.afterScripts(() => {
  const list = JSON.parse(sessionStorage.getItem('__firstFrames') || '[]');
  list.push({ host: document.getElementById('metaHost').textContent, version: document.getElementById('metaVer').textContent });
  sessionStorage.setItem('__firstFrames', JSON.stringify(list));
}));`;

test('a prompt sent while the bridge is gone stays in the compose box; the reload for the new token keeps it and the open session', async () => {
  const h = await startConsole();
  let again;
  try {
    const workdir = path.join(h.bridge.work, 'drafts');
    fs.mkdirSync(workdir, { recursive: true });
    const made = await h.local('POST', '/local/sessions', { providerId: 'claude', workdir, title: 'draft kept' });
    assert.equal(made.status, 201, made.text);
    const p = await h.open({ storage: { quorvane_ui_tab: 'sessions' }, initScript: RECORD_TOASTS + RECORD_FIRST_FRAME });
    const loads = countLoads(p);
    // Read in the next frame: the page draws its message list once per frame, so a draw the
    // page asked for before this read (the failed send's) has happened by then.
    const chat = () => p.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve({
      title: document.getElementById('deskChatTitle').textContent,
      input: document.getElementById('deskChatInput').value,
      prompts: [...document.querySelectorAll('#deskChatMessages .msg-user')].map((e) => e.textContent),
      errors: [...document.querySelectorAll('#deskChatMessages .msg-error')].map((e) => e.textContent),
    })))).catch(() => ({})); // between two loads of the page
    await p.page.locator('#deskSessTree .tree-leaf', { hasText: 'draft kept' }).click();
    await until(async () => (await chat()).title === 'draft kept', 'the session open');
    const version = await p.page.textContent('#metaVer');
    assert.match(version, /^v\d/);

    await h.bridge.stop();
    await until(async () => (await hostBox(p)).text === '无法连接 Bridge', 'the host box saying the bridge is unreachable', STEP_MS);
    const prompt = 'typed while the bridge was away';
    await p.page.fill('#deskChatInput', prompt);
    await p.page.press('#deskChatInput', 'Enter');
    // The send fails: the page says so (a toast, or once an error in the chat).
    await until(async () => (await toasts(p)).includes('无法连接 Bridge') || (await chat()).errors?.length > 0,
      'the page saying the send did not reach the bridge');
    assert.deepEqual(await chat(), { title: 'draft kept', input: prompt, prompts: [], errors: [] });
    assert.ok((await toasts(p)).includes('无法连接 Bridge'));

    await p.page.evaluate(() => { window.__beforeRestart = true; });
    again = await restart(h);
    await p.page.waitForFunction(() => !window.__beforeRestart && typeof pageParts === 'object' && pageParts.testHooks.state?.loaded &&
      document.getElementById('metaHost').querySelector('.dot.ok'), null, { timeout: 60_000 });
    assert.equal(loads.n, 1, 'one reload for the new token');
    // The reloaded page opens the session again, with the prompt still in its compose box.
    await until(async () => (await chat()).title === 'draft kept', 'the session open again after the reload');
    assert.deepEqual(await chat(), { title: 'draft kept', input: prompt, prompts: [], errors: [] });
    // Before the new bridge answered, the reloaded page showed the host and version it knew.
    const frames = await p.page.evaluate(() => JSON.parse(sessionStorage.getItem('__firstFrames') || '[]'));
    assert.equal(frames.length, 2);
    assert.deepEqual(frames[1], { host: `Test PC:${h.bridge.port}`, version });
    assert.deepEqual(p.errors, []);
  } finally {
    await again?.bridge.stop();
    await h.stop();
  }
});

// Counts the messages of the hub's event stream (window.__hubMessages).
const COUNT_HUB_MESSAGES = `(() => {
  const Source = window.EventSource;
  window.__hubMessages = 0;
  window.EventSource = class extends Source {
    constructor(url, opts) {
      super(url, opts);
      if (String(url).startsWith('/local/events')) this.addEventListener('message', () => { window.__hubMessages += 1; });
    }
  };
})();`;

test('an idle page notices through its event stream that the bridge went away, and reloads for the new token when it is back', async () => {
  const h = await startConsole();
  let again;
  try {
    // The agents tab makes no calls of its own while nothing happens.
    const p = await h.open({ storage: { quorvane_ui_tab: 'agents' }, initScript: COUNT_HUB_MESSAGES });
    const loads = countLoads(p);
    await p.page.waitForFunction(() => window.__hubMessages > 0, null, { timeout: STEP_MS })
      .catch(() => { throw new Error('the first message of the hub stream'); });
    // Every call of the page's start has ended (only the stream stays open), so no call of its
    // own is there to fail when the bridge goes.
    await until(() => p.requests.every((r) => r.done || new URL(r.url).pathname === '/local/events'),
      'the start-up calls to end');
    await h.bridge.stop();
    await until(async () => (await hostBox(p)).text === '无法连接 Bridge', 'the host box saying the bridge is unreachable', STEP_MS);
    await p.page.evaluate(() => { window.__beforeRestart = true; });
    again = await restart(h);
    await p.page.waitForFunction(() => !window.__beforeRestart && typeof pageParts === 'object' && pageParts.testHooks.state?.loaded &&
      document.getElementById('metaHost').querySelector('.dot.ok'), null, { timeout: 60_000 });
    assert.equal(loads.n, 1, 'one reload for the new token');
    assert.deepEqual(p.errors, []);
  } finally {
    await again?.bridge.stop();
    await h.stop();
  }
});
