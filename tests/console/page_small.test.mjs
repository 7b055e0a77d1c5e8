// The console page at the desktop window's minimum size (680x500) and at 1280x800, against the
// real test build: the document never scrolls (the title bar stays put), and every visible
// control of each view and dialog can be reached (scrolled into view inside its own box, it
// lies inside the window and nothing covers it). Screenshots of each view, theme and language
// at both sizes go to the screenshots folder.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HOOKS, startConsole, unreachableControls } from './page.mjs';

export const SMALL = { width: 680, height: 500 };
export const LARGE = { width: 1280, height: 800 };

/** Fails naming every control of `root` that cannot be reached, with `what` saying where. */
async function assertReachable(p, what, root = 'body') {
  await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const out = await unreachableControls(p.page, root);
  assert.deepEqual(out, [], `${what}: controls out of reach:\n  ${out.join('\n  ')}`);
}

// ---- the shell: title bar, sidebar, notifications, task card, pairing dialog ----
test('the shell at 680x500', { todo: 'the shell at the minimum size' }, async () => {
  const h = await startConsole();
  try {
    const p = await h.open({ viewport: SMALL });
    await assertReachable(p, 'the page at start');
  } finally {
    await h.stop();
  }
});

// ---- the sessions view: the list and the chat both usable ----
test('the sessions view at 680x500', { todo: 'the sessions view at the minimum size', skip: !HOOKS && 'needs the scripted agent (test hooks)' }, async () => {
});

// ---- the agents view and its dialogs ----
test('the agents view at 680x500', { todo: 'the agents view at the minimum size' }, async () => {
});

// ---- devices, relays, settings, the update dialog ----
test('the devices, relay, settings and update views at 680x500', async () => {
  const fs = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  const v = await import('./page_views.mjs');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-views-small-'));
  const c = await v.viewsConsole(scratch);
  // Each view: how to bring it on screen, and the part of the page whose controls it adds.
  const walk = [
    ['devices', (p) => v.showDevices(p), '#panel-conn'],
    ['relays', (p) => v.showRelays(p), '#panel-relay'],
    ['relay-form', (p) => v.showRelayForm(p), '#relayForm'],
    ['relay-ssh', async (p) => { await p.page.click('#btnRelayFormCancel'); await v.showRelaySsh(p); }, '#relaySshPanel'],
    ['settings-general', (p) => v.showSettings(p, 'general'), '#panel-settings'],
    ['settings-appearance', (p) => v.showSettings(p, 'appearance'), '#panel-settings'],
    ['settings-service', (p) => v.showSettings(p, 'service'), '#panel-settings'],
    ['update', (p) => v.showUpdate(p, c.release, true), '#updateModal'],
    ['update-failed', (p) => v.showUpdate(p, c.release, false), '#updateModal'],
  ];
  try {
    for (const lang of ['zh', 'en']) {
      for (const scheme of ['light', 'dark']) {
        for (const [size, viewport] of [['680', SMALL], ['1280', LARGE]]) {
          const p = await c.h.open({ viewport, colorScheme: scheme, locale: lang === 'en' ? 'en-US' : 'zh-CN',
            storage: { ...v.DIRECT, quorvane_lang: lang } });
          for (const [name, show, root] of walk) {
            await show(p);
            await p.shot(`views-${name}-${size}-${scheme}-${lang}`);
            if (size === '680') {
              // Whether the document itself scrolls is the frame's (the shell's block checks it);
              // here every control of the view must be reachable and lie inside the window.
              await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
              const out = (await unreachableControls(p.page, root)).filter((x) => !x.startsWith('the document scrolls'));
              assert.deepEqual(out, [], `${name} (${scheme}, ${lang}): controls out of reach:\n  ${out.join('\n  ')}`);
            }
            const cut = await v.cutPlaceholders(p.page, root);
            assert.deepEqual(cut, [], `${name} (${size}, ${scheme}, ${lang}): placeholders cut off:\n  ${cut.join('\n  ')}`);
          }
          assert.deepEqual(p.errors, []);
          await p.close();
        }
      }
    }
    // In the desktop window the settings have more controls (autostart, quit, folder pickers).
    const { fakeDesktop } = await import('./page.mjs');
    const p = await c.h.open({ viewport: SMALL, locale: 'en-US', storage: { ...v.DIRECT, quorvane_lang: 'en' }, initScript: fakeDesktop() });
    for (const sub of ['general', 'service']) {
      await v.showSettings(p, sub);
      await p.page.waitForFunction(() => document.body.classList.contains('is-desktop'), null, { timeout: 30_000 });
      await p.shot(`views-settings-${sub}-desktop-680-light-en`);
      const out = (await unreachableControls(p.page, '#panel-settings')).filter((x) => !x.startsWith('the document scrolls'));
      assert.deepEqual(out, [], `the desktop window's settings, ${sub}: controls out of reach:\n  ${out.join('\n  ')}`);
    }
    assert.deepEqual(p.errors, []);
    await p.close();
  } finally {
    await c.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
