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
        await p.page.evaluate((t) => switchTab(t), tab);
        await shellReachable(p, `${tag}: the ${tab} tab`);
        // The main card fills the rest of the window: the views get the room left.
        const card = await p.page.$eval('#mainCard', (el) => el.getBoundingClientRect().toJSON());
        assert.ok(card.bottom <= size.height && card.height >= size.height - 130, `${tag} ${tab}: main card ${JSON.stringify(card)}`);
      }
      await p.page.evaluate(() => switchTab('agents'));

      // Notifications: a full list fits the window, its clear button in reach.
      await p.page.evaluate(() => { for (let i = 0; i < 30; i++) pushNotif(i % 2 ? 'ok' : 'err', '任务执行中', '准备中...'); });
      await p.page.click('#notifBell');
      assert.equal(await inWindow(p, '#notifPanel'), true, `${tag}: the notification panel fits`);
      await assertReachable(p, `${tag}: the notification panel`, '#notifPanel');
      await p.page.click('#notifBell');

      // The task card: running in the corner, finished it folds into the title bar and covers
      // nothing there or below; its "×" works.
      await p.page.evaluate(() => showTask('任务执行中', '准备中...', 30, ''));
      await assertReachable(p, `${tag}: the running task card`, '#taskCard');
      await p.page.evaluate(() => showTask('任务执行中', '准备中...', 100, 'err'));
      await p.page.evaluate(() => setTaskCompact(true));
      for (const tab of ['agents', 'relay', 'conn']) {
        await p.page.evaluate((t) => switchTab(t), tab);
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
      await p.page.evaluate(() => openPairModal());
      await p.page.waitForSelector('#pairModal.show');
      for (const sel of ['#pairModal .modal', '#btnRefreshPair', '#btnCopyPairLink', '#pairMode-lan', '#pairModal .modal-x']) {
        assert.equal(await inWindow(p, sel), true, `${tag}: ${sel} inside the window`);
      }
      await assertReachable(p, `${tag}: the pairing dialog`, '#pairModal');
      await p.shot(`shell-pairing-${tag}`);

      // With the bridge unreachable the host box says so, in view at either size.
      const apiURL = (u) => u.pathname.startsWith('/local/') && !u.pathname.startsWith('/local/ui/');
      await p.context.route(apiURL, (r) => r.abort('connectionrefused'));
      await p.page.evaluate(() => loadState(false));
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
          await p.page.evaluate(() => { pushNotif('ok', '任务执行中', '准备中...'); showTask('任务执行中', '准备中...', 100, 'err'); setTaskCompact(true); });
          await settled();
          await p.shot(`shell-frame-${name}`);
          await p.page.click('#notifBell');
          await p.shot(`shell-notifications-${name}`);
          await p.page.click('#notifBell');
          await p.page.evaluate(() => switchTab('settings'));
          await settled();
          await p.shot(`shell-settings-sidebar-${name}`);
          await p.page.evaluate(() => { switchTab('conn'); openPairModal(); });
          await until(async () => /^\d+s$/.test(await p.page.textContent('#pairCountdown')), 'the countdown');
          await p.shot(`shell-pairing-${name}`);
          await p.page.keyboard.press('Escape');
          const apiURL = (u) => u.pathname.startsWith('/local/') && !u.pathname.startsWith('/local/ui/');
          await p.context.route(apiURL, (r) => r.abort('connectionrefused'));
          await p.page.evaluate(() => loadState(false));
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
test('the sessions view at 680x500', { todo: 'the sessions view at the minimum size', skip: !HOOKS && 'needs the scripted agent (test hooks)' }, async () => {
});

// ---- the agents view and its dialogs ----
test('the agents view at 680x500', { todo: 'the agents view at the minimum size' }, async () => {
});

// ---- devices, relays, settings, the update dialog ----
test('the devices, relay, settings and update views at 680x500', { todo: 'these views at the minimum size' }, async () => {
});
