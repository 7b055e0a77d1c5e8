// The settings' general and service panes in Chromium against the real test build: the switches
// and their stored preferences, the system-notification permission, the desktop window's
// autostart, the allowed folders with the Downloads hint, the port, the two mirror-prefix fields,
// and the local API card, whose copied curl example runs verbatim against the real gateway and
// streams the scripted agent's answer.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { PAYLOADS } from './payloads.mjs';
import { HOOKS, fakeDesktop, startConsole, until } from './page.mjs';

// The gateway's example names the model "dsh/deepseek-v4-pro": the scripted agent takes that id.
const script = {
  id: 'dsh',
  name: 'Scripted DeepSeek',
  models: [{ id: 'deepseek-v4-pro', name: 'V4 Pro' }],
  turns: [{ match: '', answer: 'Hello back', events: [{ type: 'delta', text: 'Hello ' }, { type: 'delta', text: 'back' }] }],
};

const toastIs = (p, text) => until(async () => (await p.page.textContent('#toast')) === text, `the toast "${text}"`);
const stored = (p, key) => p.page.evaluate((k) => localStorage.getItem(k), key);

describe('settings', () => {
  let h;
  before(async () => {
    // The whole browser: the general pane asks for the notifications permission.
    h = await startConsole({ fullBrowser: true, ...(HOOKS ? { script } : {}) });
  });
  after(async () => {
    await h?.stop();
  });

  test('general pane: auto-dismiss, system notifications with their permission', async () => {
    const p = await h.open({ storage: { quorvane_ui_tab: 'settings' } });
    assert.equal(await p.page.isChecked('#autoDismissSwitch'), true, 'on unless "0" is stored');
    assert.equal(await p.page.isChecked('#desktopNotifSwitch'), false, 'off unless "1" is stored');
    assert.equal(await p.page.isVisible('#autoStartSwitch'), false, 'desktop only');
    assert.equal(await p.page.isVisible('#btnQuitApp'), false, 'desktop only');
    await p.page.click('#autoDismissSwitch');
    assert.equal(await stored(p, 'quorvane_auto_dismiss'), '0');

    // Headless Chromium denies the request: the switch goes back off.
    await p.page.click('#desktopNotifSwitch');
    await toastIs(p, '浏览器未授予系统通知权限');
    assert.equal(await p.page.isChecked('#desktopNotifSwitch'), false);
    assert.equal(await stored(p, 'quorvane_desktop_notif'), '0');
    await p.context.grantPermissions(['notifications']);
    await p.page.click('#desktopNotifSwitch');
    await toastIs(p, '已开启桌面系统通知');
    assert.equal(await stored(p, 'quorvane_desktop_notif'), '1');
    await p.page.click('#desktopNotifSwitch');
    await toastIs(p, '已关闭桌面系统通知');
    assert.equal(await stored(p, 'quorvane_desktop_notif'), '0');
    await p.shot('settings-general-light-zh');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a sub-tab opens at its top, not where the one before was scrolled to', async () => {
    const p = await h.open({ storage: { quorvane_ui_tab: 'settings' }, viewport: { width: 680, height: 500 } });
    // How far the settings panel and the boxes around it are scrolled.
    const scrolled = () => p.page.evaluate(() => {
      let top = 0;
      for (let el = document.getElementById('panel-settings'); el; el = el.parentElement) top += el.scrollTop;
      return top;
    });
    await p.page.click('#setSubTab-service');
    await p.page.evaluate(() => document.querySelector('#setPane-service').lastElementChild.scrollIntoView());
    assert.ok(await scrolled() > 100, 'the service pane scrolled down');
    for (const sub of ['appearance', 'general', 'service']) {
      await p.page.click(`#setSubTab-${sub}`);
      assert.equal(await scrolled(), 0, sub);
    }
    await p.shot('settings-subtab-top-small-zh');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the desktop window: autostart, quit and the folder picker', async () => {
    const picked = path.join(h.bridge.home, 'picked');
    fs.mkdirSync(picked, { recursive: true });
    const p = await h.open({ storage: { quorvane_ui_tab: 'settings' }, desktopWindow: true, initScript: fakeDesktop({ GetAutoStart: true, PickDirectory: picked }) });
    await until(() => p.page.isChecked('#autoStartSwitch'), 'the autostart switch from GetAutoStart');
    await p.page.click('#autoStartSwitch');
    await toastIs(p, '已关闭开机自动启动');
    // A failing call puts the switch back.
    await p.page.evaluate(() => { window.DesktopApp.SetAutoStart = () => Promise.reject(new Error('denied')); });
    await p.page.click('#autoStartSwitch');
    await toastIs(p, '设置开机自启失败');
    assert.equal(await p.page.isChecked('#autoStartSwitch'), false);
    await p.page.click('#btnQuitApp');
    await p.page.click('#setSubTab-service');
    await p.page.click('#btnBrowseDir');
    await toastIs(p, '已添加目录');
    assert.ok((await h.state()).allowedDirs.includes(picked));
    assert.equal(await p.page.inputValue('#dirInput'), '');
    const calls = await p.page.evaluate(() => window.__desktopCalls.filter((c) => c[0] !== 'GetPlatform'));
    assert.deepEqual(calls.map((c) => c.join(':')), ['GetAutoStart', 'SetAutoStart:false', 'QuitApp', 'PickDirectory']);
    // A picker that fails shows its message.
    await p.page.evaluate(() => { window.DesktopApp.PickDirectory = () => Promise.reject(new Error('no display')); });
    await p.page.click('#btnPickDirHead');
    await toastIs(p, 'no display');
    await p.page.evaluate(() => { window.DesktopApp.PickDirectory = () => Promise.reject(new Error('')); });
    await p.page.click('#btnPickDirHead');
    await toastIs(p, '打开目录失败');
    assert.equal((await h.local('DELETE', '/local/allow-dirs', { dir: picked })).json.ok, true);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('allowed folders: the Downloads hint, add, remove, the last one kept', async () => {
    const downloads = path.join(h.bridge.home, 'Downloads');
    const project = path.join(h.bridge.home, 'project');
    fs.mkdirSync(downloads, { recursive: true });
    fs.mkdirSync(project, { recursive: true });
    assert.equal((await h.local('POST', '/local/allow-dirs', { dir: downloads })).status, 200);
    assert.equal((await h.local('DELETE', '/local/allow-dirs', { dir: h.bridge.work })).json.ok, true);
    const p = await h.open({ storage: { quorvane_ui_tab: 'settings' } });
    await p.page.click('#setSubTab-service');
    const dirs = () => p.page.$$eval('#allowedDirsList .dir-path', (els) => els.map((e) => e.textContent));
    assert.deepEqual(await dirs(), [downloads]);
    for (const sel of ['#downloadsDirHint', '#navSettingsDot', '#setSubTabServiceDot']) {
      assert.equal(await p.page.$eval(sel, (e) => e.hidden), false, sel);
    }
    assert.match(await p.page.textContent('#downloadsDirHint'), /当前仅授权了下载目录（Downloads）/);
    await p.shot('settings-service-downloads-light-zh');

    // The last folder stays: the bridge's own error.
    await p.page.click(`[data-remove-dir="${downloads}"]`);
    await toastIs(p, '至少需保留一个允许目录');
    assert.deepEqual(await dirs(), [downloads]);

    await p.page.fill('#dirInput', `  ${project}  `);
    await p.page.click('#btnAddDir');
    await toastIs(p, '已添加目录');
    assert.deepEqual(await dirs(), [downloads, project]);
    assert.equal(await p.page.inputValue('#dirInput'), '');
    assert.equal(await p.page.$eval('#downloadsDirHint', (e) => e.hidden), true);
    assert.equal(await p.page.$eval('#navSettingsDot', (e) => e.hidden), true);

    // Empty input sends nothing; a refused add shows the reply's error as text and keeps the input.
    const before = p.requests.length;
    await p.page.fill('#dirInput', '   ');
    await p.page.click('#btnAddDir');
    assert.ok(!p.requests.slice(before).some((r) => r.url.endsWith('/local/allow-dirs')));
    const err = PAYLOADS[0].text;
    await p.page.route('**/local/allow-dirs', (r) => (r.request().method() === 'POST'
      ? r.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: err }) }) : r.continue()));
    await p.page.fill('#dirInput', '/nowhere');
    await p.page.click('#btnAddDir');
    await toastIs(p, err);
    assert.equal(await p.page.inputValue('#dirInput'), '/nowhere');
    await p.page.unroute('**/local/allow-dirs');
    // A removal that got no reply is not reported as done.
    await p.page.route('**/local/allow-dirs', (r) => (r.request().method() === 'DELETE' ? r.abort() : r.continue()));
    await p.page.click(`[data-remove-dir="${downloads}"]`);
    await toastIs(p, '请求失败');
    assert.deepEqual(await dirs(), [downloads, project]);
    await p.page.unroute('**/local/allow-dirs');

    await p.page.click(`[data-remove-dir="${downloads}"]`);
    await toastIs(p, '已移除目录');
    assert.deepEqual(await dirs(), [project]);
    assert.deepEqual((await h.state()).allowedDirs, [project]);
    assert.deepEqual(p.errors, []);

    // A folder that the launch file cannot keep (a folder stands in its place): listed for this
    // run, and the toast says that it was not saved.
    const launch = path.join(h.bridge.dataDir, 'launch.json');
    const kept = fs.readFileSync(launch, 'utf8');
    fs.rmSync(launch);
    fs.mkdirSync(launch);
    const unsaved = path.join(h.bridge.work, 'unsaved');
    try {
      await p.page.fill('#dirInput', unsaved);
      await p.page.click('#btnAddDir');
      await until(async () => /saving it failed/.test(await p.page.textContent('#toast')), 'the toast of the unsaved folder');
      assert.deepEqual(await dirs(), [project, unsaved]);
      await p.shot('settings-service-unsaved-dir-light-zh');
    } finally {
      fs.rmdirSync(launch);
      fs.writeFileSync(launch, kept, { mode: 0o600 });
    }
    assert.equal((await h.local('DELETE', '/local/allow-dirs', { dir: unsaved })).json.ok, true);
    await p.close();
  });

  test('allowed folders: a file is refused with the reason, the root folder says what it opens', async () => {
    const notes = path.join(h.bridge.work, 'notes.txt');
    fs.writeFileSync(notes, 'notes');
    for (const [lang, refusal, rootNote] of [
      ['zh', `该路径不是文件夹，不能授权：${notes}`, '已授权根目录 /：手机端可访问整个磁盘，没有目录被隔离'],
      ['en', `This path is not a folder and cannot be allowed: ${notes}`, 'The root folder / is allowed: phones reach the whole disk, and no folder is isolated'],
    ]) {
      const p = await h.open({
        locale: lang === 'en' ? 'en-US' : 'zh-CN',
        storage: { quorvane_ui_tab: 'settings', quorvane_lang: lang },
      });
      await p.page.click('#setSubTab-service');
      const before = (await h.state()).allowedDirs;
      await p.page.fill('#dirInput', notes);
      await p.page.click('#btnAddDir');
      await toastIs(p, refusal);
      assert.equal(await p.page.inputValue('#dirInput'), notes);
      assert.deepEqual((await h.state()).allowedDirs, before);
      await p.page.fill('#dirInput', '/');
      await p.page.click('#btnAddDir');
      await toastIs(p, rootNote);
      assert.equal(await p.page.textContent('#allowedDirsList .dir-root-warn'), rootNote);
      await p.shot(`settings-service-root-dir-light-${lang}`);
      assert.equal((await h.local('DELETE', '/local/allow-dirs', { dir: '/' })).json.ok, true);
      assert.deepEqual(p.errors, []);
      await p.close();
    }
  });

  test('the port: refused outside 1024..65535 without a request, saved inside', async () => {
    const p = await h.open({ storage: { quorvane_ui_tab: 'settings' } });
    await p.page.click('#setSubTab-service');
    assert.equal(await p.page.inputValue('#bridgePortInput'), String(h.bridge.port));
    for (const bad of ['80', '70000', '1023', '']) {
      const before = p.requests.length;
      await p.page.fill('#bridgePortInput', bad);
      await p.page.click('#btnSavePort');
      await toastIs(p, '端口必须在 1024-65535 之间');
      assert.ok(!p.requests.slice(before).some((r) => r.url.endsWith('/local/port')), bad);
      await p.page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    }
    await p.page.fill('#bridgePortInput', '18090');
    await p.page.click('#btnSavePort');
    await toastIs(p, '已保存首选端口 18090，重启 Quorvane 后生效');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the two mirror-prefix fields: default, shared, stored (even empty)', async () => {
    const p = await h.open({ storage: { quorvane_ui_tab: 'settings' } });
    await p.page.click('#setSubTab-service');
    assert.equal(await p.page.inputValue('#settingsProxyInput'), 'https://ghproxy.net/');
    assert.equal(await p.page.inputValue('#ghProxyInput'), 'https://ghproxy.net/');
    await p.page.fill('#settingsProxyInput', 'https://mirror.example/');
    assert.equal(await p.page.inputValue('#ghProxyInput'), 'https://mirror.example/');
    await p.page.fill('#settingsProxyInput', '');
    assert.equal(await stored(p, 'quorvane_gh_proxy'), '');
    await p.page.reload();
    await h.loaded(p.page);
    assert.equal(await p.page.inputValue('#settingsProxyInput'), '');
    assert.equal(await p.page.inputValue('#ghProxyInput'), '');
    await p.close();
  });

  test('the local API card: address, key and a curl example that streams', { skip: !HOOKS && 'not a test build' }, async () => {
    const p = await h.open({ storage: { quorvane_ui_tab: 'settings' }, colorScheme: 'dark', locale: 'en-US' });
    await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await p.page.click('#setSubTab-service');
    const base = `http://127.0.0.1:${h.bridge.port}/local/v1`;
    assert.equal(await p.page.textContent('#gatewayBaseUrl'), base);
    const clip = () => p.page.evaluate(() => navigator.clipboard.readText());
    await p.page.click('#btnCopyGatewayUrl');
    await toastIs(p, 'Gateway base URL copied');
    assert.equal(await clip(), base);
    await p.page.click('#btnCopyGatewayKey');
    await toastIs(p, 'Local gateway API key copied');
    const key = fs.readFileSync(path.join(h.bridge.dataDir, 'gateway_key.txt'), 'utf8').trim();
    assert.equal(await clip(), key);
    await p.page.click('#btnCopyGatewayExample');
    await toastIs(p, 'Example call with authentication copied');
    const example = await clip();
    assert.ok(!example.includes('\n'), 'one line');
    assert.ok(example.includes(`Bearer ${key}`));
    await p.shot('settings-service-dark-en');

    // Verbatim through bash; -N is not in the example, so chunks are read as curl prints them.
    const child = spawn('bash', ['-c', example], { stdio: ['ignore', 'pipe', 'pipe'] });
    const chunks = [];
    child.stdout.on('data', (d) => chunks.push(d.toString()));
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    const code = await new Promise((r) => child.on('exit', r));
    assert.equal(code, 0, err);
    const out = chunks.join('');
    const events = out.split('\n').filter((l) => l.startsWith('data: '));
    assert.equal(events.at(-1), 'data: [DONE]', out);
    const deltas = events.slice(0, -1).map((l) => JSON.parse(l.slice(6)))
      .map((e) => e.choices?.[0]?.delta?.content ?? '').join('');
    assert.equal(deltas, 'Hello back');
    assert.ok(events.length >= 4, `streamed in events: ${out}`);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the key button without a key and the example placeholder', async () => {
    const p = await h.open({ storage: { quorvane_ui_tab: 'settings' } });
    await p.page.evaluate(() => { pageParts.testHooks.state.gatewayKey = ''; });
    await p.page.click('#setSubTab-service');
    await p.page.click('#btnCopyGatewayKey');
    await toastIs(p, '尚未生成本机网关 Key');
    const example = await p.page.evaluate(() => pageParts.testHooks.gatewayCurlExample());
    assert.equal(example, `curl http://127.0.0.1:${h.bridge.port}/local/v1/chat/completions -H "Content-Type: application/json" ` +
      '-H "Authorization: Bearer <YOUR_LOCAL_KEY>" -H "X-Quorvane-Session-Key: demo:1" -H "X-Quorvane-Mode: readonly" ' +
      '-d "{\\"model\\":\\"dsh/deepseek-v4-pro\\",\\"stream\\":true,\\"messages\\":[{\\"role\\":\\"user\\",\\"content\\":\\"Hello\\"}]}"');

    // The example's model is one the gateway can run: the first available agent with its first
    // model, the agent alone when it lists none, the documented one when nothing is available.
    const modelOf = (providers) => p.page.evaluate((list) => {
      pageParts.testHooks.state.providers = list;
      return /\\"model\\":\\"(.*?)\\",/.exec(pageParts.testHooks.gatewayCurlExample())[1];
    }, providers);
    for (const [providers, want] of [
      [[{ id: 'claude', available: false, models: [{ id: 'opus' }] }, { id: 'codex', available: true, models: [{ id: '' }, { id: 'gpt-5' }] }], 'codex/gpt-5'],
      [[{ id: 'dsh', available: false }, { id: 'gemini', available: true, models: [] }], 'gemini'],
      [[{ id: 'dsh', available: false }], 'dsh/deepseek-v4-pro'],
    ]) assert.equal(await modelOf(providers), want, JSON.stringify(providers));
    await p.close();
  });
});
