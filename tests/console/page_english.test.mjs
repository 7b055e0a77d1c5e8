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
test('the shell in English', { todo: 'the shell walk' }, async () => {
  const h = await startConsole();
  try {
    const p = await openEnglish(h);
    await assertEnglish(p, 'the page at start');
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
test('the devices, relay, settings and update views in English', async () => {
  const fs = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  const v = await import('./page_views.mjs');
  const { until } = await import('./page.mjs');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-views-en-'));
  const c = await v.viewsConsole(scratch);
  try {
    const p = await openEnglish(c.h, { storage: v.DIRECT });
    // The title bar is the shell's walk; these views are checked here.
    const views = async (what) => {
      await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const found = (await pageMadeChinese(p.page)).filter((f) => !f.where.includes('#titlebar'));
      assert.deepEqual(found, [], `${what}: Chinese text made by the page:\n` +
        found.map((f) => `  "${f.text}" at ${f.where}`).join('\n'));
    };

    await v.showDevices(p);
    await views('the devices list');
    assert.match(await p.page.textContent('#boundDevices .dev-row'), /Active now|Online/);
    await p.page.fill('#devSearch', 'no-such-phone');
    await views('the devices list without a match');
    assert.match(await p.page.textContent('#boundDevices'), /No device matches/);
    await p.page.fill('#devSearch', '');

    await v.showRelays(p);
    await views('the relay list');
    await v.showRelayForm(p);
    await views('the relay form after its test');
    await p.page.click('#btnRelayFormCancel');
    await v.showRelaySsh(p);
    await views('the SSH panel');
    // A failed service action is the SSH record: shown as it came, marked as the bridge's.
    await p.page.click('[data-ssh-action="status"]');
    await until(() => p.page.$eval('#relaySshOutput', (e) => /^(✅|❌) \[status\]/.test(e.textContent)), 'the SSH action\'s answer', 60_000);
    await views('the SSH panel with an answer');
    // The probe's toast is the bridge's diagnosis.
    await p.page.click('#relayList [data-relay-act="probe"]');
    await until(() => p.page.$eval('#toast', (e) => e.classList.contains('show') && e.hasAttribute('data-bridge-text')), 'the probe toast');
    await views('the probe toast');

    for (const sub of ['general', 'appearance', 'service']) {
      await v.showSettings(p, sub);
      await views(`the settings, ${sub}`);
    }
    await v.showSettings(p, 'appearance');
    await p.page.click('#btnResetAppearance');
    await until(() => p.page.$eval('#toast', (e) => e.textContent === 'Appearance reset to the defaults'), 'the reset toast');
    await views('the appearance reset');

    await v.showUpdate(p, c.release, true);
    await views('the update dialog after a successful check');
    await v.showUpdate(p, c.release, false);
    await views('the update dialog after a failed check');
    assert.equal(await p.page.$eval('#btnUpdateBridge', (b) => b.disabled), true);
    await p.page.route('**/local/update/check**', (r) => r.abort('connectionrefused'));
    await p.page.click('#btnRecheckUpdate');
    await until(() => p.page.$eval('#updFailureText', (e) => e.textContent === 'The local bridge cannot be reached'), 'the unreachable bridge');
    await views('the update dialog without a bridge');
    await p.page.unroute('**/local/update/check**');

    // Back in Chinese and again in English: the texts the views built follow.
    await p.page.evaluate(() => setLanguage('zh'));
    assert.equal(await p.page.textContent('#updFailureText'), '无法连接本机 Bridge');
    assert.equal(await p.page.getAttribute('#updReleasesLink', 'title'), '前往 GitHub Releases');
    await p.page.evaluate(() => setLanguage('en'));
    await views('the update dialog after two language changes');
    assert.deepEqual(p.errors, []);

    // The desktop window's own settings (autostart, quit, folder pickers).
    const { fakeDesktop } = await import('./page.mjs');
    const w = await openEnglish(c.h, { storage: v.DIRECT, initScript: fakeDesktop() });
    await w.page.waitForFunction(() => document.body.classList.contains('is-desktop'), null, { timeout: 30_000 });
    for (const sub of ['general', 'service']) {
      await v.showSettings(w, sub);
      const found = (await pageMadeChinese(w.page)).filter((f) => !f.where.includes('#titlebar'));
      assert.deepEqual(found, [], `the desktop window's settings, ${sub}: Chinese text made by the page:\n` +
        found.map((f) => `  "${f.text}" at ${f.where}`).join('\n'));
    }
    assert.deepEqual(w.errors, []);
  } finally {
    await c.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
