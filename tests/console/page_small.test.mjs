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
test('the agents view at 680x500', async () => {
  const { agentConsole, barSettled, closeInstall, installEnded, row } = await import('./agents_console.mjs');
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
    await p.page.click('#btnCancelInstall');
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
test('the devices, relay, settings and update views at 680x500', { todo: 'these views at the minimum size' }, async () => {
});
