// The console page's language and looks in Chromium against the real test build: the language
// that a browser's own language picks, switching it back and forth (white space kept, code and
// log blocks untouched, texts that scripts change in place or draw later), and the themes read
// from computed colours, with the system's colour scheme emulated. Screenshots of every view in
// each theme and language go to the screenshots folder.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { HOOKS, startConsole } from './page.mjs';

// The scripted agent answers every prompt with a little of each kind of output, so that the
// sessions view has a tree and a chat to show in the screenshots.
const script = {
  id: 'scripted',
  name: 'Scripted Agent',
  turns: [{
    match: '',
    events: [
      { type: 'thought', text: 'check the theme variables' },
      { type: 'tool', toolName: 'read', text: 'style.css' },
      { type: 'delta', text: '## 结果 Result\nThe **dark** set is the default; `--canvas` is the card.\n```css\n:root { --canvas: #111317; }\n```' },
    ],
    answer: '## 结果 Result\nThe **dark** set is the default; `--canvas` is the card.\n```css\n:root { --canvas: #111317; }\n```',
  }],
};

let h;

before(async () => {
  h = await startConsole(HOOKS ? { script } : {});
  if (!HOOKS) return;
  // Newest first in the tree: the session with the chat is made last, so that its group is open.
  for (const [dir, title] of [['docs', 'Fonts README'], ['look', '语言切换'], ['look', 'Theme check 主题检查']]) {
    const workdir = path.join(h.bridge.work, dir);
    fs.mkdirSync(workdir, { recursive: true });
    const made = await h.local('POST', '/local/sessions', { providerId: 'scripted', workdir, title });
    assert.equal(made.status, 201, made.text);
    if (title.startsWith('Theme')) {
      // The reply is the turn's event stream; reading it to the end waits for the turn.
      const sent = await h.local('POST', `/local/sessions/${encodeURIComponent(made.json.session.id)}/messages`, { prompt: '深色与浅色各看一遍' });
      assert.equal(sent.status, 200, sent.text);
    }
  }
});

after(async () => {
  await h?.stop();
});

// Resolves after the page has drawn two more frames: a change made now has been through the
// translation that the page schedules for the next frame.
const twoFrames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));

async function settle(page) {
  await page.evaluate(twoFrames);
}

const text = (page, sel) => page.locator(sel).evaluate((el) => el.textContent);

describe('language', () => {
  // Without a stored choice the browser's language decides; a stored choice wins over it.
  const cases = [
    { locale: 'zh-CN', stored: null, en: false },
    { locale: 'zh-TW', stored: null, en: false },
    { locale: 'en-US', stored: null, en: true },
    { locale: 'en-US', stored: 'zh', en: false },
    { locale: 'zh-CN', stored: 'en', en: true },
  ];
  for (const c of cases) {
    test(`${c.locale}, stored ${c.stored ?? 'nothing'}: ${c.en ? 'English' : 'Chinese'}`, async () => {
      const p = await h.open({ locale: c.locale, storage: c.stored ? { quorvane_lang: c.stored } : undefined });
      await settle(p.page);
      const got = await p.page.evaluate(() => ({
        lang: document.documentElement.lang,
        nav: document.querySelector('#nav-sessions .nav-label').textContent,
        search: document.getElementById('deskSessSearch').placeholder,
        title: document.title,
        active: [...document.querySelectorAll('#langSeg button.active')].map((b) => b.id),
      }));
      assert.deepEqual(got, c.en
        ? { lang: 'en', nav: 'Sessions', search: 'Search projects or sessions...', title: 'Quorvane AI', active: [`lang-${c.stored ?? 'system'}`] }
        : { lang: 'zh-CN', nav: '会话', search: '搜索项目或会话...', title: 'Quorvane AI', active: [`lang-${c.stored ?? 'system'}`] });
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }

  test('switching back and forth keeps white space, skips preformatted text and follows edits', async () => {
    const p = await h.open({ locale: 'zh-CN' });
    const { page } = p;
    // A fixture inside the page: padded, patterned and preformatted texts.
    await page.evaluate(() => {
      const box = document.createElement('div');
      box.id = 'fx';
      box.innerHTML =
        '<span id="fx-pad"> 刷新 </span>' +
        '<span id="fx-nl">\n  停止\n</span>' +
        '<span id="fx-pat">3 模型 · 1 会话 · 5 分钟前 · 2 小时前</span>' +
        '<span id="fx-install">安装 Claude Code</span>' +
        '<span id="fx-unknown">未知的文字</span>' +
        '<span id="fx-edit">停止</span>' +
        '<span id="fx-edit2">保存</span>' +
        '<pre id="fx-pre">刷新\n<b>运行中</b>\n3 模型</pre>' +
        '<input id="fx-ph" placeholder="搜索设备名、系统或 ID...">';
      document.getElementById('panel-agents').appendChild(box);
    });
    await settle(page);

    await page.click('#nav-settings');
    await page.click('#setSubTab-general');
    await page.click('#lang-en');
    await settle(page);
    const en = await page.evaluate(() => ({
      pad: document.getElementById('fx-pad').textContent,
      nl: document.getElementById('fx-nl').textContent,
      pat: document.getElementById('fx-pat').textContent,
      install: document.getElementById('fx-install').textContent,
      unknown: document.getElementById('fx-unknown').textContent,
      pre: document.getElementById('fx-pre').innerHTML,
      ph: document.getElementById('fx-ph').placeholder,
      nav: document.querySelector('#nav-relay .nav-label').textContent,
      option: document.querySelector('#uiFontSelect option[value="mono"]').textContent,
      lang: document.documentElement.lang,
      stored: localStorage.getItem('quorvane_lang'),
    }));
    assert.deepEqual(en, {
      pad: ' Refresh ',
      nl: '\n  Stop\n',
      pat: '3 models · 1 chat · 5m ago · 2h ago',
      install: 'Install Claude Code',
      unknown: '未知的文字',
      pre: '刷新\n<b>运行中</b>\n3 模型',
      ph: 'Search device name, OS, or ID...',
      nav: 'Cloud Relay',
      option: 'Monospace (JetBrains Mono)',
      lang: 'en',
      stored: 'en',
    });

    // A script changes two translated nodes in place: one to another known text, one to a
    // text of its own. Neither may get its old Chinese text back on the way to Chinese.
    await page.evaluate(() => {
      document.getElementById('fx-edit').firstChild.nodeValue = '启动';
      document.getElementById('fx-edit2').firstChild.nodeValue = 'v1.2.3';
    });
    await settle(page);
    assert.equal(await text(page, '#fx-edit'), 'Start');

    await page.click('#lang-zh');
    await settle(page);
    const zh = await page.evaluate(() => ({
      pad: document.getElementById('fx-pad').textContent,
      nl: document.getElementById('fx-nl').textContent,
      pat: document.getElementById('fx-pat').textContent,
      install: document.getElementById('fx-install').textContent,
      edit: document.getElementById('fx-edit').textContent,
      edit2: document.getElementById('fx-edit2').textContent,
      pre: document.getElementById('fx-pre').innerHTML,
      ph: document.getElementById('fx-ph').placeholder,
      nav: document.querySelector('#nav-relay .nav-label').textContent,
      lang: document.documentElement.lang,
    }));
    assert.deepEqual(zh, {
      pad: ' 刷新 ',
      nl: '\n  停止\n',
      pat: '3 模型 · 1 会话 · 5 分钟前 · 2 小时前',
      install: '安装 Claude Code',
      edit: '启动',
      edit2: 'v1.2.3',
      pre: '刷新\n<b>运行中</b>\n3 模型',
      ph: '搜索设备名、系统或 ID...',
      nav: '云端中继',
      lang: 'zh-CN',
    });

    // And back: the same nodes translate again, the edited one from its new text.
    await page.click('#lang-en');
    await settle(page);
    assert.equal(await text(page, '#fx-pad'), ' Refresh ');
    assert.equal(await text(page, '#fx-edit'), 'Start');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('texts drawn later are translated within a frame; unknown ones stay Chinese', async () => {
    const p = await h.open({ locale: 'en-US' });
    const { page } = p;
    const shown = await page.evaluate(async () => {
      const seen = [];
      for (const msg of ['刷新', '未收录的提示', '3 会话']) {
        pageParts.testHooks.toast(msg);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
        seen.push(document.getElementById('toast').textContent);
      }
      // A whole dialog's worth of markup added at once.
      const sel = document.getElementById('newSessWorkdir');
      sel.innerHTML = '<option value="">默认工作区</option>';
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
      seen.push(sel.options[0].textContent);
      return seen;
    });
    assert.deepEqual(shown, ['Refresh', '未收录的提示', '3 chats', 'Default workspace']);
    assert.equal(await page.evaluate(() => pageParts.testHooks.t('发送', 'Send')), 'Send');
    await page.evaluate(() => pageParts.testHooks.setLanguage('zh'));
    assert.equal(await page.evaluate(() => pageParts.testHooks.t('发送', 'Send')), '发送');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('themes', () => {
  // Colours as the browser computes them: the main card (--canvas), the text (--fg), the
  // primary button and the monochrome brand icons' filter.
  async function look(page) {
    return page.evaluate(() => {
      const probe = document.createElement('img');
      probe.className = 'brand-mono';
      document.body.appendChild(probe);
      const card = getComputedStyle(document.getElementById('mainCard'));
      const out = {
        theme: document.documentElement.getAttribute('data-theme'),
        canvas: card.backgroundColor,
        fg: getComputedStyle(document.body).color,
        primary: getComputedStyle(document.documentElement).getPropertyValue('--primary-bg').trim(),
        mono: getComputedStyle(probe).filter,
      };
      probe.remove();
      return out;
    });
  }
  const DARK = { canvas: 'rgb(17, 19, 23)', fg: 'rgb(242, 244, 248)', primary: '#f3f4f6', mono: 'invert(1) brightness(1.05)' };
  const LIGHT = { canvas: 'rgb(255, 255, 255)', fg: 'rgb(17, 19, 24)', primary: '#111318', mono: 'none' };

  const cases = [
    { name: 'system-dark', scheme: 'dark', storage: {}, want: { theme: null, ...DARK } },
    { name: 'system-light', scheme: 'light', storage: {}, want: { theme: null, ...LIGHT } },
    { name: 'dark-over-light', scheme: 'light', storage: { quorvane_theme: 'dark' }, want: { theme: 'dark', ...DARK } },
    { name: 'light-over-dark', scheme: 'dark', storage: { quorvane_theme: 'light' }, want: { theme: 'light', ...LIGHT } },
    // The soft skin brings light surfaces even when the system prefers dark: its text must be dark.
    { name: 'soft-system-dark', scheme: 'dark', storage: { quorvane_skin: 'soft' },
      want: { theme: null, canvas: 'rgb(251, 251, 249)', fg: 'rgb(28, 31, 26)', primary: '#111318', mono: 'none' } },
    { name: 'violet-dark', scheme: 'dark', storage: { quorvane_theme: 'dark', quorvane_accent: 'violet' },
      want: { theme: 'dark', ...DARK, primary: '#6d28d9' } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await h.open({ colorScheme: c.scheme, storage: c.storage });
      assert.deepEqual(await look(p.page), c.want);
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }

  test('"system" follows the system live; a fixed theme does not', async () => {
    const p = await h.open({ colorScheme: 'dark' });
    const { page } = p;
    const canvas = () => page.evaluate(() => getComputedStyle(document.getElementById('mainCard')).backgroundColor);
    assert.equal(await canvas(), DARK.canvas);
    await page.emulateMedia({ colorScheme: 'light' });
    assert.equal(await canvas(), LIGHT.canvas);
    await page.click('#nav-settings');
    await page.click('#setSubTab-appearance');
    await page.click('#theme-dark');
    assert.equal(await canvas(), DARK.canvas);
    assert.equal(await page.evaluate(() => localStorage.getItem('quorvane_theme')), 'dark');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.emulateMedia({ colorScheme: 'light' });
    assert.equal(await canvas(), DARK.canvas);
    await page.click('#theme-system');
    assert.equal(await canvas(), LIGHT.canvas);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#themeSeg .active')].map((b) => b.id)), ['theme-system']);
    // The scale acts on the text: 106 % of the root size at "108".
    await page.click('#scale-108');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).fontSize), '14.84px');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('screenshots', () => {
  const views = [
    ['sessions', async (page) => {
      await page.click('#nav-sessions');
      if (HOOKS) {
        await page.locator('.tree-leaf', { hasText: 'Theme check' }).click();
        await page.locator('.bubble.assistant').first().waitFor();
      }
    }],
    ['agents', async (page) => page.click('#nav-agents')],
    ['devices', async (page) => page.click('#nav-conn')],
    ['relay', async (page) => page.click('#nav-relay')],
    ['settings-general', async (page) => { await page.click('#nav-settings'); await page.click('#setSubTab-general'); }],
    ['settings-appearance', async (page) => page.click('#setSubTab-appearance')],
    ['settings-service', async (page) => page.click('#setSubTab-service')],
  ];
  // Each look is set through the page's own setters on one page per language.
  const looks = [
    { name: 'dark', scheme: 'light', theme: 'dark', skin: 'comfort', accent: 'ink' },
    { name: 'light', scheme: 'dark', theme: 'light', skin: 'comfort', accent: 'ink' },
    { name: 'system-dark', scheme: 'dark', theme: 'system', skin: 'comfort', accent: 'ink' },
    { name: 'soft', scheme: 'light', theme: 'system', skin: 'soft', accent: 'ink' },
    { name: 'minimal-blue', scheme: 'light', theme: 'light', skin: 'minimal', accent: 'blue' },
  ];
  for (const locale of ['zh-CN', 'en-US']) {
    test(`every view in every look, ${locale}`, async () => {
      const p = await h.open({ locale });
      for (const l of looks) {
        if (await p.page.locator('#btnExitSettings').isVisible()) await p.page.click('#btnExitSettings');
        await p.page.emulateMedia({ colorScheme: l.scheme });
        await p.page.evaluate((x) => { pageParts.testHooks.setTheme(x.theme); pageParts.testHooks.setSkin(x.skin); pageParts.testHooks.setAccent(x.accent); }, l);
        for (const [view, go] of views) {
          await go(p.page);
          await p.page.mouse.move(640, 790);
          await settle(p.page);
          await p.shot(`look-${view}-${l.name}-${locale}`, { animations: 'disabled' });
        }
      }
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }
});
