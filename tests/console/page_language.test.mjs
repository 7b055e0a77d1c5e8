// The language engine of the console page against the real test build: tooltips and
// accessibility labels follow the language as texts do (also when a script sets them later),
// what the bridge sent and a language's own name are left alone, and lines added to a log do
// not make the engine walk the page; every fixed text of the bridge that the console shows
// (read from the bridge's catalogue of texts) has its English, with its variable part kept, and
// no Chinese text of the bridge's sources bypasses that catalogue.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { bridgeTexts, catalogueProblems, codeProblems } from './bridge_texts.mjs';
import { startConsole } from './page.mjs';

let h;
before(async () => { h = await startConsole(); });
after(async () => { await h?.stop(); });

const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test('tooltips and labels switch with the language; bridge text and language names stay', async () => {
  const p = await h.open({ locale: 'zh-CN' });
  const { page } = p;
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.id = 'fx';
    box.innerHTML =
      '<button id="fx-title" title="设置" aria-label="刷新">x</button>' +
      '<span id="fx-unknown" title="未收录的提示">y</span>' +
      '<div data-bridge-text><span id="fx-bridge" title="设置">刷新</span></div>' +
      '<span id="fx-lang" lang="zh-CN">刷新</span>';
    document.getElementById('panel-agents').appendChild(box);
  });
  const read = () => page.evaluate(() => ({
    title: document.getElementById('fx-title').title,
    label: document.getElementById('fx-title').getAttribute('aria-label'),
    unknown: document.getElementById('fx-unknown').title,
    bridge: [document.getElementById('fx-bridge').textContent, document.getElementById('fx-bridge').title],
    lang: document.getElementById('fx-lang').textContent,
    late: document.getElementById('fx-late')?.title ?? null,
    bell: document.getElementById('notifBell').title,
  }));
  await page.evaluate(() => pageParts.testHooks.setLanguage('en'));
  // A tooltip a script sets afterwards, and one it changes, are translated within a frame.
  await page.evaluate(() => {
    const late = document.createElement('span');
    late.id = 'fx-late';
    late.title = '最小化';
    document.getElementById('fx').appendChild(late);
  });
  await frames(page);
  assert.deepEqual(await read(), {
    title: 'Settings', label: 'Refresh', unknown: '未收录的提示', bridge: ['刷新', '设置'], lang: '刷新',
    late: 'Minimize', bell: 'Notifications',
  });
  await page.evaluate(() => { document.getElementById('fx-late').title = '最小化到托盘'; });
  await frames(page);
  assert.equal((await read()).late, 'Hide to tray');
  await page.evaluate(() => pageParts.testHooks.setLanguage('zh'));
  assert.deepEqual(await read(), {
    title: '设置', label: '刷新', unknown: '未收录的提示', bridge: ['刷新', '设置'], lang: '刷新',
    late: '最小化到托盘', bell: '通知信息',
  });
  assert.equal(await page.getAttribute('#lang-zh', 'lang'), 'zh-CN');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('lines added to a log do not make the engine walk the page; other new text does', async () => {
  const p = await h.open({ locale: 'en-US', storage: { quorvane_lang: 'en' } });
  const { page } = p;
  await frames(page);
  // The engine's walk starts with a tree walker over the body: counted from here on.
  await page.evaluate(() => {
    window.__walks = 0;
    const real = document.createTreeWalker.bind(document);
    document.createTreeWalker = (...args) => {
      if (args[0] === document.body) window.__walks += 1;
      return real(...args);
    };
  });
  const walksAfter = (fn) => page.evaluate(async (src) => {
    window.__walks = 0;
    (0, eval)(src)();
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return window.__walks;
  }, `(${fn})`);
  const addLogLines = () => {
    const log = document.getElementById('installLog');
    for (let i = 0; i < 200; i++) log.appendChild(document.createTextNode(`刷新 ${i}\n`));
    log.firstChild.nodeValue = '运行中\n';
  };
  assert.equal(await walksAfter(addLogLines), 0, 'log lines and edits inside the log');
  assert.equal(await page.textContent('#installLog').then((t) => t.split('\n')[0]), '运行中');
  const addText = () => {
    const el = document.createElement('span');
    el.id = 'fx-new';
    el.textContent = '刷新';
    document.getElementById('panel-agents').appendChild(el);
  };
  assert.equal(await walksAfter(addText), 1, 'a new text outside the log');
  assert.equal(await page.textContent('#fx-new'), 'Refresh');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('every fixed text of the bridge that the console shows has its English', async () => {
  const texts = bridgeTexts();
  assert.ok(texts.length > 150, `only ${texts.length} texts read from the sources`);
  const p = await h.open({ locale: 'en-US', storage: { quorvane_lang: 'en' } });
  const shown = await p.page.evaluate((samples) => samples.map(([s, coded]) => pageParts.testHooks.bridgeText(s, coded)),
    texts.map((t) => [t.sample, t.coded ?? null]));
  const missing = texts.map((t, i) => ({ ...t, en: shown[i] }))
    .filter((t) => t.en === t.sample || /[\u3400-\u9fff]/.test(t.en))
    .map((t) => `  ${t.file}: "${t.text}" (as "${t.sample}") shows "${t.en}"`);
  assert.deepEqual(missing, [], `texts without their English in i18n/rows_bridge.js:\n${missing.join('\n')}`);
  // The variable part stays as it came (a cause that is itself a fixed text is translated), and
  // text that is no fixed text of the bridge, an agent's words, is left alone; in Chinese all is.
  // A coded text's nested cause is worded by its own code, one without a row by its own words.
  const verb = { code: 'install.verbInstall', args: {}, text: '安装' };
  const failed = { code: 'install.actionFailed', args: { verb, cause: 'exit status 1' } };
  const nested = {
    code: 'install.desktopInstallFailed',
    args: { cause: { code: 'install.installerDownloadFailed', args: { cause: 'timeout' }, text: '下载安装包失败: timeout' } },
  };
  const unknownCause = { code: 'install.actionFailed', args: { verb, cause: { code: 'later.added', args: {}, text: 'exit status 2' } } };
  const cases = [
    ['安装失败: exit status 1', failed], ['调用工具 mcp__files__read', { code: 'turn.callingTool', args: { tool: 'mcp__files__read' } }],
    ['⚠️ 检测到高风险操作，等待人工审批：强制递归删除文件 (rm -rf)', { code: 'turn.riskWaiting', args: { reason: '强制递归删除文件 (rm -rf)' } }], ['桌面版安装失败: 下载安装包失败: timeout', nested],
    ['拒绝非 HTTPS 下载地址: http://例子.cn/a.exe', { code: 'install.notHttps', args: { url: 'http://例子.cn/a.exe' } }],
    ['安装失败: exit status 2', unknownCause], ['一段新的文字', { code: 'later.added', args: {} }],
    ['调用工具'], ['我调用工具 Bash 完成了'], ['rm -rf build'],
  ];
  const show = () => p.page.evaluate((cs) => cs.map(([s, coded]) => pageParts.testHooks.bridgeText(s, coded)), cases);
  assert.deepEqual(await show(), [
    'Install failed: exit status 1', 'Calling tool mcp__files__read',
    '⚠️ Risky operation, waiting for approval: Forced recursive file deletion (rm -rf)', 'Desktop install failed: Downloading the installer failed: timeout',
    'Refused a download address that is not HTTPS: http://例子.cn/a.exe', 'Install failed: exit status 2', '一段新的文字',
    '调用工具', '我调用工具 Bash 完成了', 'rm -rf build',
  ]);
  await p.page.evaluate(() => pageParts.testHooks.setLanguage('zh'));
  assert.deepEqual(await show(), cases.map(([s]) => s));
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the bridge\'s Chinese texts all live in its catalogue, once, or are listed with why the console never gets them', () => {
  const problems = catalogueProblems();
  assert.deepEqual(problems, [], `the catalogue of the bridge's texts (texts.h) is not whole:\n  ${problems.join('\n  ')}`);
});

test('every code of the catalogue has its row in both languages, and no pattern is left for a coded text', () => {
  const problems = codeProblems();
  assert.deepEqual(problems, [], `the codes of the bridge's texts are not whole:\n  ${problems.join('\n  ')}`);
});

test('the English console shows no Chinese for any coded text, with a coded cause inside it', async () => {
  const coded = bridgeTexts().filter((t) => t.coded);
  assert.ok(coded.length >= 80, `only ${coded.length} coded texts read from the sources`);
  const inner = coded.find((t) => t.coded.code === 'install.downloadCut');
  const cause = { ...inner.coded, text: inner.sample };
  const p = await h.open({ locale: 'en-US', storage: { quorvane_lang: 'en' } });
  const shown = await p.page.evaluate((all) => all.map(([s, c]) => pageParts.testHooks.bridgeText(s, c)),
    coded.map((t) => [t.sample, { code: t.coded.code, args: 'cause' in t.coded.args ? { ...t.coded.args, cause } : t.coded.args }]));
  const chinese = coded.map((t, i) => [t.coded.code, shown[i]]).filter(([, en]) => /[\u3400-\u9fff]/.test(en));
  assert.deepEqual(chinese, []);
  assert.deepEqual(p.errors, []);
  await p.close();
});
