// The console page in English, view by view and dialog by dialog, against the real test build:
// no text that the page itself made may be Chinese (visible text, tooltips, placeholders and
// labels; what the bridge or an agent sent is marked data-bridge-text and left out). The data
// the tests create is English, so that only the page's own texts can fail the check.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HOOKS, pageMadeChinese, startConsole } from './page.mjs';

/** Opens the page in English (the browser's language and the stored choice agree). */
export function openEnglish(h, o = {}) {
  return h.open({ locale: 'en-US', ...o, storage: { quorvane_lang: 'en', ...(o.storage ?? {}) } });
}

/** Fails naming every page-made Chinese text now shown, with `what` saying where the walk is. */
async function assertEnglish(p, what) {
  await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const found = await pageMadeChinese(p.page);
  assert.deepEqual(found, [], `${what}: Chinese text made by the page:\n` +
    found.map((f) => `  "${f.text}" at ${f.where}`).join('\n'));
}

// ---- the shell: title bar, sidebar, notifications, task card, toasts, pairing dialog ----
test('the shell in English', async () => {
  const { fakeDesktop, until } = await import('./page.mjs');
  // The views inside the main card and the other owners' dialogs are walked by their own tests.
  const hideViews = (p) => p.page.addStyleTag({ content:
    '#mainCard > .panel, #updateModal, #agentInstallModal, #newSessModal { visibility: hidden !important; }' });
  const toastIs = (p, text) => until(async () => (await p.page.textContent('#toast')) === text, `the toast "${text}"`);
  const h = await startConsole();
  try {
    // The desktop window shows the window buttons as well.
    const p = await openEnglish(h, { initScript: fakeDesktop() });
    await hideViews(p);
    await assertEnglish(p, 'the page at start');
    assert.equal(await p.page.getAttribute('#btnSideToggle', 'title'), 'Show or hide the sidebar');
    assert.equal(await p.page.getAttribute('#winHide', 'aria-label'), 'Hide to tray');
    assert.equal(await p.page.getAttribute('#lang-zh', 'lang'), 'zh-CN');

    // Notifications: empty, then a finished task's entries; the task card running and done.
    await p.page.click('#notifBell');
    await assertEnglish(p, 'the empty notification list');
    await p.page.click('#notifBell');
    await p.page.evaluate(() => showTask('任务执行中', '准备中...', 20, ''));
    await assertEnglish(p, 'a running task');
    await p.page.evaluate(() => showTask('任务执行中', '准备中...', 100, 'err'));
    await assertEnglish(p, 'a failed task');
    await p.page.evaluate(() => setTaskCompact(true));
    await assertEnglish(p, 'the failed task folded into the title bar');
    assert.equal(await p.page.getAttribute('#taskCard', 'title'), 'Preparing...');
    await p.page.click('#notifBell');
    await assertEnglish(p, 'the notification list with an entry');
    await p.page.click('#notifBell');

    // The shell's toasts.
    await p.page.evaluate(() => loadState(true));
    await toastIs(p, 'Refreshed');
    const stateURL = (u) => u.pathname === '/local/state';
    await p.context.route(stateURL, (r) => r.fulfill({ status: 503, json: { error: 'busy' } }));
    await p.page.evaluate(() => loadState(true));
    await toastIs(p, 'Refresh failed: HTTP 503');
    await p.context.unroute(stateURL);
    await h.pairPhone({ deviceName: 'Pixel Nine' });
    await toastIs(p, 'New device paired: Pixel Nine');
    await assertEnglish(p, 'a toast');

    // The pairing dialog, live and with the bridge unreachable; the host box likewise.
    await p.page.evaluate(() => openPairModal());
    await p.page.waitForSelector('#pairModal.show');
    await until(async () => /^\d+s$/.test(await p.page.textContent('#pairCountdown')), 'the countdown');
    await assertEnglish(p, 'the pairing dialog');
    const apiURL = (u) => u.pathname.startsWith('/local/') && !u.pathname.startsWith('/local/ui/');
    await p.context.route(apiURL, (r) => r.abort('connectionrefused'));
    await p.page.evaluate(() => loadState(true));
    await toastIs(p, 'Refresh failed: Bridge unreachable');
    await until(async () => (await p.page.textContent('#metaHost')) === 'Bridge unreachable', 'the host box in English');
    assert.equal(await p.page.getAttribute('#metaHost', 'title'), 'Bridge unreachable, retrying…');
    await assertEnglish(p, 'the pairing dialog with the bridge unreachable');
    await p.shot('shell-unreachable-light-en');
    await p.context.unroute(apiURL);
    await until(async () => (await p.page.textContent('#metaHost')) === `Test PC:${h.bridge.port}`, 'the host box back');
    await p.page.keyboard.press('Escape');

    // The sidebar's settings view.
    await p.page.click('#btnSettings');
    await assertEnglish(p, 'the settings sidebar');
    assert.deepEqual(p.errors, []);
    await p.close();

    // A bridge refusing the page's token even after a reload.
    const q = await openEnglish(h);
    await hideViews(q);
    await q.context.route((u) => u.pathname === '/local/state', (r) => r.fulfill({ status: 403, json: { error: 'missing or invalid local session token' } }));
    await q.page.evaluate(() => sessionStorage.setItem('quorvane_token_reload_at', String(Date.now())));
    await q.page.evaluate(() => loadState(false));
    await until(async () => (await q.page.textContent('#metaHost')).startsWith('The bridge refused'), 'the refusal in English');
    await assertEnglish(q, 'the host box of a refused token');
    assert.deepEqual(q.errors, []);
    await q.close();
  } finally {
    await h.stop();
  }
});

// ---- the sessions view: tree, chat, trace, queue, approval card, new-session dialog ----
test('the sessions view in English', { todo: 'the sessions walk', skip: !HOOKS && 'needs the scripted agent (test hooks)' }, async () => {
});

// ---- the agents view: list, menu, install dialog, runtimes ----
test('the agents view in English', { todo: 'the agents walk' }, async () => {
});

// ---- devices, relays, settings, the update dialog ----
test('the devices, relay, settings and update views in English', { todo: 'the walk of these views' }, async () => {
});
