// The console page at the desktop window's minimum size (680x500) and at 1280x800, against the
// real test build: the document never scrolls (the title bar stays put), and every visible
// control of each view and dialog can be reached (scrolled into view inside its own box, it
// lies inside the window and nothing covers it). Screenshots of each view, theme and language
// at both sizes go to the screenshots folder.
// This file: the shell and the sessions view; page_small_views.test.mjs: the other views.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HOOKS, startConsole } from './page.mjs';
import { LARGE, SMALL, assertReachable } from './page_small.mjs';

// ---- the shell: title bar, sidebar, notifications, task card, pairing dialog ----
test('the shell at 680x500', async () => {
  const { fakeDesktop, until } = await import('./page.mjs');
  const SHELL = ['#titlebar', '#sidebar'];
  const shellReachable = async (p, what) => {
    for (const root of SHELL) await assertReachable(p, `${what} (${root})`, root);
  };
  // Visible controls outside `sel` whose box overlaps the box of `sel` (it covers them).
  const coveredBy = (p, sel) => p.page.evaluate((s) => {
    const cover = document.querySelector(s).getBoundingClientRect();
    const out = [];
    for (const el of document.querySelectorAll('button, a[href], input:not([type=hidden]), select, textarea, [data-action]')) {
      if (el.closest(s) || !el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height) continue;
      if (r.left < cover.right && r.right > cover.left && r.top < cover.bottom && r.bottom > cover.top) {
        out.push((el.id ? '#' + el.id : el.tagName.toLowerCase()) + ` "${el.textContent.trim().slice(0, 30)}"`);
      }
    }
    return out;
  }, sel);
  const inWindow = (p, sel) => p.page.$eval(sel, (el) => {
    const r = el.getBoundingClientRect();
    return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
  });
  const frames = (p) => p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const h = await startConsole();
  try {
    for (const size of [SMALL, LARGE]) {
      const tag = `${size.width}x${size.height}`;
      const p = await h.open({ viewport: size, initScript: fakeDesktop() });
      await assertReachable(p, `${tag}: the page at start`, '#titlebar');
      for (const tab of ['sessions', 'agents', 'conn', 'relay', 'settings']) {
        await p.page.evaluate((t) => pageParts.testHooks.switchTab(t), tab);
        await shellReachable(p, `${tag}: the ${tab} tab`);
        // The main card fills the rest of the window: the views get the room left.
        const card = await p.page.$eval('#mainCard', (el) => el.getBoundingClientRect().toJSON());
        assert.ok(card.bottom <= size.height && card.height >= size.height - 130, `${tag} ${tab}: main card ${JSON.stringify(card)}`);
      }
      await p.page.evaluate(() => pageParts.testHooks.switchTab('agents'));

      // Notifications: a full list fits the window, its clear button in reach.
      await p.page.evaluate(() => { for (let i = 0; i < 30; i++) pageParts.testHooks.pushNotif(i % 2 ? 'ok' : 'err', '任务执行中', '准备中...'); });
      await p.page.click('#notifBell');
      assert.equal(await inWindow(p, '#notifPanel'), true, `${tag}: the notification panel fits`);
      await assertReachable(p, `${tag}: the notification panel`, '#notifPanel');
      await p.page.click('#notifBell');

      // The task card: running in the corner, finished it folds into the title bar and covers
      // nothing there or below; its "×" works.
      await p.page.evaluate(() => pageParts.testHooks.showTask('任务执行中', '准备中...', 30, ''));
      await assertReachable(p, `${tag}: the running task card`, '#taskCard');
      await p.page.evaluate(() => pageParts.testHooks.showTask('任务执行中', '准备中...', 100, 'err'));
      await p.page.evaluate(() => pageParts.testHooks.setTaskCompact(true));
      for (const tab of ['agents', 'relay', 'conn']) {
        await p.page.evaluate((t) => pageParts.testHooks.switchTab(t), tab);
        await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assert.deepEqual(await coveredBy(p, '#taskCard'), [], `${tag} ${tab}: controls under the finished task card`);
      }
      await assertReachable(p, `${tag}: the folded task card`, '#taskCard');
      await shellReachable(p, `${tag}: the title bar beside the folded task card`);
      await p.shot(`shell-task-folded-${tag}`);
      await p.page.click('#taskCard .task-title');
      assert.equal(await p.page.$eval('#taskCard', (el) => el.classList.contains('compact')), false, 'a click opens it again');
      await p.page.click('#taskClose');
      assert.equal(await p.page.$eval('#taskCard', (el) => el.checkVisibility()), false, `${tag}: the × closes it`);

      // The pairing dialog fits the window with its buttons in view, without scrolling.
      await p.page.evaluate(() => pageParts.testHooks.openPairModal());
      await p.page.waitForSelector('#pairModal.show');
      for (const sel of ['#pairModal .modal', '#btnRefreshPair', '#btnCopyPairLink', '#pairMode-lan', '#pairModal .modal-x']) {
        assert.equal(await inWindow(p, sel), true, `${tag}: ${sel} inside the window`);
      }
      await assertReachable(p, `${tag}: the pairing dialog`, '#pairModal');
      await p.shot(`shell-pairing-${tag}`);

      // With the bridge unreachable the host box says so, in view at either size.
      const apiURL = (u) => u.pathname.startsWith('/local/') && !u.pathname.startsWith('/local/ui/');
      await p.context.route(apiURL, (r) => r.abort('connectionrefused'));
      await p.page.evaluate(() => pageParts.testHooks.loadState(false));
      await until(async () => (await p.page.textContent('#metaHost')) === '无法连接 Bridge', `${tag}: the host box saying the bridge is unreachable`);
      assert.equal(await inWindow(p, '#metaHost'), true, `${tag}: the host box inside the window`);
      assert.equal(await p.page.$eval('#metaHost .host-name', (el) => el.scrollWidth <= el.clientWidth), true, `${tag}: its text not cut`);
      await assertReachable(p, `${tag}: the pairing dialog with the bridge unreachable`, '#pairModal');
      await p.page.keyboard.press('Escape');
      await p.shot(`shell-unreachable-${tag}`);
      await p.context.unroute(apiURL);
      await until(async () => (await p.page.textContent('#metaHost')) === `Test PC:${h.bridge.port}`, `${tag}: the host box back`);
      assert.deepEqual(p.errors, []);
      await p.close();
    }

    // Screenshots of the shell's states: each size, theme and language.
    for (const size of [SMALL, LARGE]) {
      for (const colorScheme of ['light', 'dark']) {
        for (const lang of ['zh', 'en']) {
          const name = `${size.width}x${size.height}-${colorScheme}-${lang}`;
          const p = await h.open({ viewport: size, colorScheme, locale: lang === 'en' ? 'en-US' : 'zh-CN',
            storage: { quorvane_lang: lang, quorvane_theme: colorScheme }, initScript: fakeDesktop() });
          // Shots wait for the panel's entry animation to end.
          const settled = () => p.page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
          await p.page.evaluate(() => { pageParts.testHooks.pushNotif('ok', '任务执行中', '准备中...'); pageParts.testHooks.showTask('任务执行中', '准备中...', 100, 'err'); pageParts.testHooks.setTaskCompact(true); });
          await settled();
          await p.shot(`shell-frame-${name}`);
          await p.page.click('#notifBell');
          await p.shot(`shell-notifications-${name}`);
          await p.page.click('#notifBell');
          await p.page.evaluate(() => pageParts.testHooks.switchTab('settings'));
          await settled();
          await p.shot(`shell-settings-sidebar-${name}`);
          await p.page.evaluate(() => { pageParts.testHooks.switchTab('conn'); pageParts.testHooks.openPairModal(); });
          await until(async () => /^\d+s$/.test(await p.page.textContent('#pairCountdown')), 'the countdown');
          await p.shot(`shell-pairing-${name}`);
          await p.page.keyboard.press('Escape');
          const apiURL = (u) => u.pathname.startsWith('/local/') && !u.pathname.startsWith('/local/ui/');
          await p.context.route(apiURL, (r) => r.abort('connectionrefused'));
          await p.page.evaluate(() => pageParts.testHooks.loadState(false));
          await until(async () => (await p.page.$eval('#metaHost', (el) => el.classList.contains('down'))), `${name}: the host box saying the bridge is unreachable`);
          await frames(p);
          await p.shot(`shell-unreachable-${name}`);
          assert.equal(await p.page.$eval('#metaHost .host-name', (el) => el.scrollWidth <= el.clientWidth), true, `${name}: the host box's text not cut`);
          await p.context.unroute(apiURL);
          assert.deepEqual(p.errors, []);
          await p.close();
        }
      }
    }
  } finally {
    await h.stop();
  }
});

// ---- the sessions view: the list and the chat both usable ----
// The worst case for the chat column: an approval card, a turn still working, four queued
// prompts and the compose row, all at once; the tree with a dozen sessions beside it.
test('the sessions view at 680x500', { skip: !HOOKS && 'needs the scripted agent (test hooks)' }, async () => {
  const fs = await import('node:fs');
  const path = await import('node:path');
  const { until } = await import('./page.mjs');
  const h = await startConsole({ script: { id: 'scripted', name: 'Scripted Agent', turns: [
    { match: 'rm -rf', events: [{ type: 'delta', text: 'removed' }], answer: 'removed' },
    { match: '', events: [{ type: 'thought', text: 'look around' }, { type: 'tool', toolName: 'read', text: 'README.md' },
      { type: 'delta', text: 'Read **it**, then wrote a longer answer that takes a few lines in a narrow chat column.' }],
    answer: 'Read **it**, then wrote a longer answer that takes a few lines in a narrow chat column.' },
  ] } });
  try {
    const p = await h.open({ viewport: SMALL, storage: { quorvane_ui_tab: 'sessions' } });
    const { page } = p;
    const box = (sel) => page.$eval(sel, (e) => { const r = e.getBoundingClientRect(); return { w: r.width, h: r.height }; });
    // Waits until fn(arg) holds in the page, naming `what` when it never does.
    const seen = (what, fn, arg) => page.waitForFunction(fn, arg, { timeout: 30_000 })
      .catch((e) => { throw new Error(`${what}: ${e.message}`); });
    const shown = (sel) => seen(`${sel} shown`, (x) => document.querySelector(x)?.checkVisibility() === true, sel);
    // The view fits the card: neither the card nor a column has to scroll (only the tree, the
    // messages, the approvals and the queue scroll inside themselves).
    const fits = async (what) => {
      const over = await page.evaluate(() => ['#mainCard', '#deskSessList', '#panel-sessions .sess-chat-col']
        .map((q) => [q, document.querySelector(q)]).filter(([, e]) => e.checkVisibility() && e.scrollHeight > e.clientHeight + 1)
        .map(([q, e]) => `${q} holds ${e.scrollHeight} px in ${e.clientHeight}`));
      assert.deepEqual(over, [], `${what}: the view overflows`);
    };
    // The toast lies over the compose row's corner for its 2.6 s: the checks wait for it to go.
    const toastGone = () => seen('the toast gone', () => !document.getElementById('toast').classList.contains('show'));

    // No session yet, and the new-session dialog.
    await seen('the empty list', () => /还没有会话/.test(document.getElementById('deskSessTree').textContent));
    await fits('the empty list');
    await assertReachable(p, 'the empty list', '#panel-sessions');
    await p.shot('sessions-small-empty-zh-light');
    await page.click('#deskNewSessBtn');
    await shown('#newSessModal.show');
    await assertReachable(p, 'the new-session dialog', '#newSessModal');
    await p.shot('sessions-small-new-dialog-zh-light', { animations: 'disabled' });
    await page.click('#newSessModal .modal-x');

    for (let i = 1; i <= 12; i++) {
      const workdir = path.join(h.bridge.work, `project-${i % 3}`);
      fs.mkdirSync(workdir, { recursive: true });
      const made = await h.local('POST', '/local/sessions', { providerId: 'scripted', workdir, title: `session ${i}` });
      assert.equal(made.status, 201, made.text);
    }
    // The refresh ends with its list request, and the tree is drawn from that reply: a poll's
    // earlier draw must not stand in for it while the folding below runs.
    const asked = p.requests.length;
    await page.click('#deskRefreshBtn');
    await until(() => p.requests.slice(asked).some((r) => r.method === 'GET' && new URL(r.url).pathname === '/local/sessions' && r.done),
      'the refreshed session list');
    await seen('the tree of twelve sessions', () => document.querySelectorAll('#deskSessTree .tree-head').length > 1);
    // Fold and unfold until every group is open: twelve leaves.
    for (let i = 0; i < 4 && await page.$$eval('#deskSessTree .tree-leaf', (els) => els.length) < 12; i++) await page.click('#deskFoldBtn');
    assert.equal(await page.$$eval('#deskSessTree .tree-leaf', (els) => els.length), 12);
    await page.locator('#deskSessTree .tree-leaf', { hasText: 'session 12' }).click();
    await page.fill('#deskChatInput', 'read the readme');
    await page.press('#deskChatInput', 'Enter');
    await shown('#deskChatMessages .msg-trace');
    await seen('the end of the first turn', () => document.getElementById('deskSendBtn').textContent === '发送');
    await page.fill('#deskChatInput', 'rm -rf build');
    await page.press('#deskChatInput', 'Enter');
    await shown('#deskApprovals .approval-card');
    for (let i = 1; i <= 4; i++) {
      await page.fill('#deskChatInput', `queued prompt ${i} with enough words to need the ellipsis at this width`);
      await page.press('#deskChatInput', 'Enter');
      await seen(`${i} queued`, (n) => document.querySelectorAll('#deskQueueBox .queue-row').length === n, i);
    }
    await shown('#deskChatMessages .chat-working');
    await toastGone();

    // The list and the chat side by side, each with room: the tree shows many rows, the
    // messages keep a usable height, and every control (the compose row too) is in the window.
    const tree = await box('#deskSessTree');
    assert.ok(tree.h >= 200 && tree.w >= 200, `the tree is ${tree.w}x${tree.h}`);
    assert.ok((await box('#deskChatMessages')).h >= 60, `the messages are ${JSON.stringify(await box('#deskChatMessages'))}`);
    await fits('approval, working turn and queue');
    await assertReachable(p, 'approval, working turn and queue', '#panel-sessions');
    await p.shot('sessions-small-busy-zh-light');

    // The list folds away and comes back.
    await page.click('#deskListToggle');
    assert.equal(await page.$eval('#deskSessList', (e) => e.checkVisibility()), false);
    assert.ok((await box('#deskChatMessages')).w >= 600);
    await fits('the list folded');
    await assertReachable(p, 'the chat with the list folded', '#panel-sessions');
    await page.click('#deskListToggle');
    assert.equal(await page.$eval('#deskSessList', (e) => e.checkVisibility()), true);

    // Screenshots of the busy view at both sizes, in both themes and languages.
    for (const lang of ['zh', 'en']) {
      await page.evaluate((l) => pageParts.testHooks.setLanguage(l), lang);
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        for (const [name, size] of [['680x500', SMALL], ['1280x800', LARGE]]) {
          await page.setViewportSize(size);
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          await p.shot(`sessions-${name}-${scheme}-${lang}`, { animations: 'disabled' });
          await fits(`${lang}, ${scheme}, ${name}`);
          // The filter names its choice in full, and the approval card stays above the messages.
          const where = `${lang}, ${scheme}, ${name}`;
          assert.deepEqual(await page.evaluate(() => {
            const label = document.querySelector('#deskProviderDropdown .dd-label');
            const approvals = document.getElementById('deskApprovals').getBoundingClientRect();
            const msgs = document.getElementById('deskChatMessages').getBoundingClientRect();
            const card = document.querySelector('#deskApprovals .approval-card').getBoundingClientRect();
            // The compose box holds its placeholder without scrolling it.
            const input = document.getElementById('deskChatInput');
            const typed = input.value;
            input.value = input.placeholder;
            const placeholder = input.scrollHeight <= input.clientHeight + 1;
            input.value = typed;
            return { label: label.scrollWidth <= label.clientWidth, approvalsAbove: approvals.bottom <= msgs.top + 0.5,
              cardInside: card.top >= approvals.top - 0.5 && Math.min(card.bottom, approvals.bottom) <= msgs.top + 0.5,
              cardWhole: card.bottom <= approvals.bottom + 0.5, placeholder };
          }), { label: true, approvalsAbove: true, cardInside: true, cardWhole: true, placeholder: true }, where);
        }
      }
    }
    await page.setViewportSize(SMALL);
    await assertReachable(p, 'the busy view in English', '#panel-sessions');
    assert.deepEqual(await page.$eval('#deskListToggle', (e) => [e.title, e.getAttribute('aria-expanded')]), ['Hide the session list', 'true']);
    await page.locator('#deskApprovals button', { hasText: 'Reject' }).click();
    await seen('the approval decided', () => document.getElementById('deskApprovals').hidden);
    assert.deepEqual(p.errors, []);
  } finally {
    await h.stop();
  }
});
