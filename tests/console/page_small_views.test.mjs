// The agents, devices, relay, settings and update views at the desktop window's minimum size
// (680x500) and at 1280x800, against the real test build, as page_small.test.mjs does for the
// shell and the sessions view: the document never scrolls, every visible control of each view and
// dialog can be reached, and screenshots of each go to the screenshots folder.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { LARGE, SMALL, assertReachable } from './page_small.mjs';

// ---- the agents view and its dialogs ----
test('the agents view at 680x500', async () => {
  const { agentConsole, barSettled, cancelInstall, closeInstall, installEnded, row } = await import('./agents_console.mjs');
  const c = await agentConsole({
    claude: false,
    scripted: false,
    customAgents: [{ id: 'demo-acp', name: 'Demo ACP', command: process.execPath, args: ['agent.mjs'] }],
    programs: { codebuddy: '#!/bin/sh\necho 1.2.3\n' },
  });
  // A log longer than the dialog: the dialog must scroll inside itself, the log inside the dialog.
  c.plan({ install: { lines: ['npm http fetch GET 200 @tencent-ai/codebuddy-code'], count: 60, prefix: 'added' } });
  const openInstall = async (p) => {
    await row(p, 'workbuddy').locator('[data-agent-act="menu"]').click();
    await p.page.click('.agent-menu [data-agent-act="reinstall"]');
    const end = await installEnded(p);
    await barSettled(p, 'ok');
    return end;
  };
  try {
    const p = await c.h.open({ viewport: SMALL });
    await row(p, 'workbuddy').waitFor();
    await assertReachable(p, 'the agents list', '#panel-agents');
    // The list's head and each row keep their four columns side by side (one line of cells, the
    // head's labels on one line each).
    const folded = await p.page.$$eval('#agentsPane-apps .agents-grid', (grids) => grids.flatMap((g) => {
      const boxes = [...g.children].map((c) => c.getBoundingClientRect());
      const side = boxes.every((a) => boxes.every((b) => a.top < b.bottom && b.top < a.bottom));
      const oneLine = !g.classList.contains('list-head') || boxes.every((b) => b.height < 24);
      return side && oneLine ? [] : [(g.dataset.id || 'the head') + ': ' + boxes.map((b) => `${Math.round(b.top)}+${Math.round(b.height)}`).join(' ')];
    }));
    assert.deepEqual(folded, [], 'rows of the list folded at 680x500');
    await row(p, 'workbuddy').locator('[data-agent-act="menu"]').click();
    await assertReachable(p, 'the open ⋯ menu', '.agent-menu');
    await p.shot('agents-menu-680x500-light-zh');
    await p.page.keyboard.press('Escape');
    await p.page.click('#btnAddAcp');
    await assertReachable(p, 'the custom ACP row', '#addAcpRow');
    await p.page.click('#btnAddAcp');
    await p.page.click('#agentsSubTab-deps');
    await p.page.locator('#agentEnvBox .env-row').first().waitFor();
    await assertReachable(p, 'the runtime pane', '#panel-agents');
    await p.shot('agents-deps-680x500-light-zh');
    await p.page.click('#agentsSubTab-apps');
    await openInstall(p);
    await assertReachable(p, 'the install dialog', '#agentInstallModal');
    const fit = await p.page.$eval('#agentInstallModal .modal', (m) => {
      const r = m.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, height: innerHeight };
    });
    assert.ok(fit.top >= 0 && fit.bottom <= fit.height, `the install dialog spans ${fit.top}..${fit.bottom} in ${fit.height}`);
    await closeInstall(p);
    // While an install runs: its cancel button within reach.
    c.plan({ install: { lines: ['fetching'], hold: true } });
    await row(p, 'codex').locator('.agent-actions [data-agent-act="install"]').click();
    await p.page.waitForFunction(() => document.getElementById('installLog').textContent.includes('waiting 1'), null, { timeout: 30_000 });
    await assertReachable(p, 'the install dialog while it runs', '#agentInstallModal');
    await cancelInstall(p);
    await installEnded(p);
    await closeInstall(p);
    c.plan({ install: { lines: ['npm http fetch GET 200 @tencent-ai/codebuddy-code'], count: 60, prefix: 'added' } });
    assert.deepEqual(p.errors, []);
    await p.close();

    // The list and the install dialog at both sizes, in both themes and languages.
    for (const lang of ['zh', 'en']) {
      for (const theme of ['light', 'dark']) {
        const q = await c.h.open({ viewport: LARGE, colorScheme: theme, locale: lang === 'en' ? 'en-US' : 'zh-CN', storage: { quorvane_lang: lang } });
        await row(q, 'workbuddy').waitFor();
        for (const [size, view] of [['1280x800', LARGE], ['680x500', SMALL]]) {
          await q.page.setViewportSize(view);
          await q.shot(`agents-list-${size}-${theme}-${lang}`);
        }
        await q.page.setViewportSize(LARGE);
        await openInstall(q);
        for (const [size, view] of [['1280x800', LARGE], ['680x500', SMALL]]) {
          await q.page.setViewportSize(view);
          await q.shot(`agents-install-${size}-${theme}-${lang}`);
        }
        await closeInstall(q);
        assert.deepEqual(q.errors, []);
        await q.close();
      }
    }
  } finally {
    await c.stop();
  }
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
              // The document never scrolls, and every control of the view is reachable inside
              // the window.
              await assertReachable(p, `${name} (${scheme}, ${lang})`, root);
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
      await assertReachable(p, `the desktop window's settings, ${sub}`, '#panel-settings');
    }
    assert.deepEqual(p.errors, []);
    await p.close();
  } finally {
    await c.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
