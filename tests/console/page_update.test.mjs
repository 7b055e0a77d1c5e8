// The update dialog in Chromium against the real test build and a release host on loopback (the
// addresses come from sources.json in the bridge's data folder): newer, equal and older releases,
// a failed check, a failed update, and real updates that replace a copy of the program and
// restart it in place, seen through /local/state.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { fetchToken, rawRequest } from './local.mjs';
import { PAYLOADS } from './payloads.mjs';
import { TOKEN_HEADER, deadline, startConsole, until } from './page.mjs';
import { ASSET, REPO, releaseHost } from './release_host.mjs';


const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-upd-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

function sha256File(file) {
  return new Promise((resolve) => {
    const hash = createHash('sha256');
    fs.createReadStream(file).on('data', (d) => hash.update(d)).on('end', () => resolve(hash.digest('hex')));
  });
}

// What a process that stopped answering is doing: each thread's state and kernel wait, and its
// stacks where gdb can attach.
function threadStacks(pid) {
  const lines = [];
  try {
    for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
      const read = (f) => { try { return fs.readFileSync(`/proc/${pid}/task/${t}/${f}`, 'utf8').trim(); } catch { return '?'; } };
      lines.push(`thread ${t} ${read('comm')}: ${read('stat').split(' ')[2]} wchan=${read('wchan')}`);
    }
  } catch (e) {
    lines.push(`no threads to read: ${e.message}`);
  }
  const gdb = spawnSync('gdb', ['-p', String(pid), '-batch', '-nx', '-ex', 'thread apply all bt 30'], { encoding: 'utf8', timeout: 60_000 });
  if (gdb.stdout) lines.push(gdb.stdout.slice(-20000));
  return lines.join('\n');
}

describe('update dialog', () => {
  let h;
  let host;
  let version;
  const savedBinary = process.env.QV_BRIDGE_BINARY;

  before(async () => {
    // A copy of the program, since an update replaces the file; the build is the same program
    // with bytes appended (still runnable).
    const exe = path.join(scratch, 'quorvane-bridge');
    fs.copyFileSync(savedBinary, exe);
    fs.chmodSync(exe, 0o755);
    const build = path.join(scratch, 'build');
    fs.copyFileSync(savedBinary, build);
    fs.appendFileSync(build, Buffer.alloc(1 << 16, 0x5a));
    host = await releaseHost({ buildFile: build, buildSha: await sha256File(build) });

    const home = path.join(scratch, 'home');
    fs.mkdirSync(path.join(home, '.quorvane'), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(home, '.quorvane', 'sources.json'),
      JSON.stringify({ githubWeb: host.base, githubApi: `${host.base}/api`, releaseRepo: REPO }));
    process.env.QV_BRIDGE_BINARY = exe;
    try {
      h = await startConsole({ env: { HOME: home, QUORVANE_RESTARTING: '' } });
    } finally {
      process.env.QV_BRIDGE_BINARY = savedBinary;
    }
    version = (await h.state()).version;
  });
  after(async () => {
    await h?.stop();
    host?.server.close();
  });

  // Direct downloads: the default mirror would send the check to the outside world.
  const direct = { quorvane_gh_proxy: '' };
  const text = (p, id) => p.page.textContent(`#${id}`);

  async function openDialog(p) {
    await p.page.click('#btnUpdate');
    await until(() => p.page.$eval('#updateModal', (e) => e.classList.contains('show')), 'the update dialog');
  }

  test('newer, equal and older releases; the links; a failed check', async () => {
    const p = await h.open({ storage: direct });
    assert.equal(await p.page.$eval('#updReleasesLink', (a) => a.href), `${host.base}/${REPO}/releases`);
    await until(() => p.page.$eval('#updDot', (e) => !e.hidden), 'the update dot from the start-up check');
    await openDialog(p);
    await until(async () => (await text(p, 'updMeta')) === '最新 v9.0.0', 'the check');
    assert.equal(await text(p, 'updBridgeLine'), `当前 v${version} · 最新 v9.0.0（可更新）`);
    assert.equal(await text(p, 'updMobileLine'), '最新 v9.1.0（可在手机端内直接 OTA 更新）');
    const button = () => p.page.$eval('#btnUpdateBridge', (b) => [b.textContent, b.disabled, b.classList.contains('primary')]);
    assert.deepEqual(await button(), ['更新 Quorvane', false, true]);
    assert.equal(await p.page.$eval('#updApkLink', (a) => a.href),
      `${host.base}/${REPO}/releases/download/v9.0.0/quorvane-android-arm64.apk`);
    await p.shot('update-newer-light-zh');

    // The APK link behind a mirror prefix: https only (normalised to end in "/"), else none.
    const apk = async (prefix) => {
      await p.page.fill('#ghProxyInput', prefix);
      return p.page.evaluate(() => { pageParts.testHooks.renderApkLink('v9.0.0'); const a = document.getElementById('updApkLink'); return a.classList.contains('disabled') ? null : a.href; });
    };
    assert.equal(await apk('https://mirror.example'), `https://mirror.example/${host.base}/${REPO}/releases/download/v9.0.0/quorvane-android-arm64.apk`);
    assert.equal(await apk('http://mirror.example/'), null);
    assert.equal(await apk('javascript:alert(1)//'), null);
    assert.equal(await apk(''), `${host.base}/${REPO}/releases/download/v9.0.0/quorvane-android-arm64.apk`);

    const cases = [
      { tag: `v${version}`, line: '（已是最新）', button: ['已是最新', true, false], dot: true, toast: `Quorvane 当前已是最新 (v${version})` },
      { tag: 'v0.1.0', line: '（本地超前）', button: ['回退 v0.1.0', false, false], dot: true, toast: `Quorvane 当前已是最新 (v${version})` },
      { tag: 'v9.0.0', line: '（可更新）', button: ['更新 Quorvane', false, true], dot: false, toast: '发现 Quorvane 新版本 v9.0.0' },
    ];
    for (const c of cases) {
      Object.assign(host.release, { tag: c.tag, bridge: c.tag.slice(1), mobile: '' });
      await p.page.click('#btnRecheckUpdate');
      await until(async () => (await text(p, 'updBridgeLine')) === `当前 v${version} · 最新 ${c.tag}${c.line}`, c.tag);
      assert.equal(await p.page.textContent('#toast'), c.toast);
      assert.equal(await text(p, 'updMobileLine'), `最新 ${c.tag}（可在手机端内直接 OTA 更新）`, 'the mobile version falls back to the tag');
      assert.deepEqual(await button(), c.button, c.tag);
      assert.equal(await p.page.$eval('#updDot', (e) => e.hidden), c.dot, c.tag);
    }

    host.release.apiStatus = 500;
    await p.page.click('#btnRecheckUpdate');
    await until(async () => (await text(p, 'updMeta')) === '检查失败', 'the failed check');
    assert.notEqual(await p.page.textContent('#toast'), '');
    host.release.apiStatus = 200;

    // Escape closes it.
    await p.page.keyboard.press('Escape');
    assert.equal(await p.page.$eval('#updateModal', (e) => e.classList.contains('show')), false);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a failed check ends "checking", says why and keeps update disabled until a check succeeds', async () => {
    Object.assign(host.release, { tag: 'v9.0.0', bridge: '9.0.0', mobile: '9.1.0', apiStatus: 500 });
    const p = await h.open({ storage: direct });
    const dialog = () => p.page.evaluate(() => ({
      meta: document.getElementById('updMeta').textContent,
      lines: [...document.querySelectorAll('#updateModal .set-sub')].map((e) => e.textContent),
      reason: document.getElementById('updFailure').hidden ? null : document.getElementById('updFailureText').textContent,
      fromBridge: document.getElementById('updFailureText').hasAttribute('data-bridge-text'),
      button: document.getElementById('btnUpdateBridge').disabled,
    }));
    try {
      // Before any check has answered, there is nothing to update to.
      assert.equal(await p.page.$eval('#btnUpdateBridge', (b) => b.disabled), true);
      await openDialog(p);
      await until(async () => (await text(p, 'updMeta')) === '检查失败', 'the failed check');
      let d = await dialog();
      assert.ok(!d.lines.some((l) => l.includes('检查中')), JSON.stringify(d.lines));
      assert.equal(d.lines[0], `当前 v${version} · 最新版本未知`);
      assert.ok(d.reason && d.reason.length > 0, 'a reason is shown');
      assert.equal(d.fromBridge, true, 'the reason is the bridge\'s own error');
      assert.equal(d.button, true);

      // No bridge at all: the reason says so.
      await p.page.route('**/local/update/check**', (r) => r.abort('connectionrefused'));
      await p.page.click('#btnRecheckUpdate');
      await until(async () => (await dialog()).reason === '无法连接本机 Bridge', 'the unreachable bridge as the reason');
      d = await dialog();
      assert.equal(d.fromBridge, false);
      assert.equal(d.button, true);
      assert.match(await p.page.textContent('#toast'), /^检查失败：无法连接本机 Bridge$/);
      await p.page.unroute('**/local/update/check**');

      // A successful check enables it and drops the reason; a later failure disables it again.
      host.release.apiStatus = 200;
      await p.page.click('#btnRecheckUpdate');
      await until(async () => (await text(p, 'updMeta')) === '最新 v9.0.0', 'the successful check');
      d = await dialog();
      assert.deepEqual([d.reason, d.button], [null, false]);
      assert.equal(d.lines[0], `当前 v${version} · 最新 v9.0.0（可更新）`);
      host.release.apiStatus = 500;
      await p.page.click('#btnRecheckUpdate');
      await until(async () => (await text(p, 'updMeta')) === '检查失败', 'the second failed check');
      d = await dialog();
      assert.equal(d.button, true);
      assert.ok(d.reason);
      assert.equal(d.lines[0], `当前 v${version} · 最新版本未知`);
    } finally {
      host.release.apiStatus = 200;
    }
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a check that answers after a later one leaves the later answer standing', async () => {
    const p = await h.open({ storage: direct });
    await until(() => p.page.$eval('#updDot', (e) => !e.hidden), 'the start-up check');
    const saved = host.release.bridge;
    // The first check's answer is held back in the browser until a second check has shown its own.
    let fetched;
    const firstFetched = new Promise((r) => { fetched = r; });
    let release;
    const gate = new Promise((r) => { release = r; });
    let calls = 0;
    await p.page.route('**/local/update/check**', async (route) => {
      if (calls++ > 0) return route.continue();
      const response = await route.fetch();
      fetched();
      await gate;
      return route.fulfill({ response });
    });
    try {
      const slow = p.page.evaluate(() => pageParts.testHooks.checkUpdate(false));
      await firstFetched;
      host.release.bridge = '9.5.0';
      await p.page.evaluate(() => pageParts.testHooks.checkUpdate(false));
      assert.match(await text(p, 'updMeta'), /9\.5\.0/);
      release();
      await slow;
      assert.match(await text(p, 'updMeta'), /9\.5\.0/);
      assert.match(await text(p, 'updBridgeLine'), /9\.5\.0/);
    } finally {
      release();
      host.release.bridge = saved;
    }
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('dark and English', async () => {
    Object.assign(host.release, { tag: 'v9.0.0', bridge: '9.0.0', mobile: '9.1.0' });
    const p = await h.open({ storage: { ...direct, quorvane_lang: 'en' }, colorScheme: 'dark', locale: 'en-US' });
    await openDialog(p);
    await until(async () => (await text(p, 'updMeta')) === 'Latest v9.0.0', 'the check');
    assert.equal(await text(p, 'updBridgeLine'), `Current v${version} · latest v9.0.0 (update available)`);
    await p.shot('update-newer-dark-en');
    await p.close();
  });

  test('a failed update: the task card shows the bridge\'s error and the button comes back', async () => {
    Object.assign(host.release, { tag: 'v9.0.0', bridge: '9.0.0', sha: host.release.sha, mobile: '9.1.0' });
    const good = host.release.sha;
    host.release.sha = 'f'.repeat(64);
    const p = await h.open({ storage: direct });
    await openDialog(p);
    await until(async () => (await text(p, 'updMeta')) === '最新 v9.0.0', 'the check');
    await p.page.click('#btnUpdateBridge');
    await until(() => p.page.$eval('#taskCard', (e) => e.classList.contains('err')), 'the failed task card', 30_000);
    assert.equal(await text(p, 'taskTitle'), 'Bridge 更新失败');
    assert.equal(await text(p, 'taskMsg'), 'SHA-256 校验失败，已取消覆盖');
    assert.equal(await p.page.$eval('#btnUpdateBridge', (b) => b.disabled), false);
    await p.shot('update-failed-light-zh');

    // An error text with markup shows as text.
    const err = PAYLOADS[0].text;
    await p.page.route('**/local/update/bridge', (r) => r.fulfill({ status: 502, contentType: 'application/json', body: JSON.stringify({ error: err }) }));
    await p.page.evaluate(() => { window.__pwned = []; pageParts.testHooks.updateBridge(); });
    await until(async () => (await text(p, 'taskMsg')) === err, 'the error text');
    assert.equal(await p.page.$$eval('#taskCard img', (e) => e.length), 0);
    assert.deepEqual(await p.page.evaluate(() => window.__pwned), []);
    host.release.sha = good;
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  // The desktop window's host sends the token of the process that runs now (a restarted
  // process has a new one): the page sees the new process's /local/state. The document it loads
  // carries no token; a fetch of /ui is answered as the server answers it, with the token tag.
  // `served` lists what the host served: 'page' for each load of the document, and for each
  // /local/state the token it went with.
  async function openWindow() {
    const p = await h.open({ storage: direct, desktopWindow: true, wait: false });
    p.served = [];
    await p.context.route((u) => u.pathname.startsWith('/local/') && !u.pathname.startsWith('/local/ui/'), async (route) => {
      // Between two processes there is none to ask: the request goes on without a token.
      const token = await deadline(fetchToken(h.bridge.port), 'the console token', 10_000).catch(() => '');
      if (new URL(route.request().url()).pathname === '/local/state') p.served.push(token);
      await route.continue({ headers: { ...route.request().headers(), [TOKEN_HEADER.toLowerCase()]: token } }).catch(() => {});
    });
    await p.context.route((u) => u.pathname === '/ui', async (route) => {
      if (route.request().isNavigationRequest()) {
        p.served.push('page');
        return route.fallback();
      }
      return route.continue().catch(() => {});
    });
    await p.page.reload();
    await h.loaded(p.page);
    return p;
  }

  async function restarted(oldToken) {
    const tries = [];
    const token = await until(async () => {
      const at = Date.now();
      const t = await fetchToken(h.bridge.port).catch((e) => { tries.push(`${at % 100000}+${Date.now() - at}: ${e.message.slice(0, 80)}`); return null; });
      if (t === oldToken) tries.push(`${at % 100000}+${Date.now() - at}: old token`);
      return t && t !== oldToken ? t : null;
    }, 'a new process', 60_000).catch(async (err) => {
      err.message += `; tries: ${tries.length}, ${tries.slice(0, 5).join(' | ')} ... ${tries.slice(-5).join(' | ')}`;
      const last = await fetchToken(h.bridge.port).then((t) => `token ${t === oldToken ? 'unchanged' : 'new'}`, (e) => String(e));
      const ss = spawnSync('ss', ['-tanp'], { encoding: 'utf8' }).stdout.split('\n').filter((l) => l.includes(`:${h.bridge.port} `)).join('\n');
      throw new Error(`${err.message}; port ${h.bridge.port}: ${last}\n${ss}\nthe bridge's log ends: ${h.bridge.stderr.slice(-3000)}\n${threadStacks(h.bridge.proc.pid)}`);
    });
    const res = await rawRequest({ port: h.bridge.port, path: '/local/state', headers: { [TOKEN_HEADER]: token } });
    assert.equal(res.status, 200);
    assert.equal(JSON.parse(res.text).version, version);
    return token;
  }

  const notifs = (p) => p.page.evaluate(() => JSON.parse(localStorage.getItem('quorvane_notifs') || '[]'));

  // Kept in the tab across the page's reloads: how many documents it loaded (__loads) and each
  // state the task card passed through (__taskLog: "title|message|bar width|ok or err").
  function taskLog() {
    sessionStorage.setItem('__loads', String(Number(sessionStorage.getItem('__loads') || 0) + 1));
    const note = () => {
      const card = document.getElementById('taskCard');
      if (!card || card.hidden) return;
      const log = JSON.parse(sessionStorage.getItem('__taskLog') || '[]');
      const entry = [document.getElementById('taskTitle').textContent, document.getElementById('taskMsg').textContent,
        document.getElementById('taskBar').style.width,
        card.classList.contains('ok') ? 'ok' : card.classList.contains('err') ? 'err' : ''].join('|');
      if (log[log.length - 1] === entry) return;
      log.push(entry);
      sessionStorage.setItem('__taskLog', JSON.stringify(log));
    };
    document.addEventListener('DOMContentLoaded', () => {
      new MutationObserver(note).observe(document.getElementById('taskCard'),
        { subtree: true, childList: true, characterData: true, attributes: true });
    });
  }
  const loadedTimes = (p, n) => until(() => p.page.evaluate((want) => sessionStorage.getItem('__loads') === String(want) &&
    typeof pageParts === 'object' && pageParts.testHooks.state.loaded, n).catch(() => false), `load number ${n} of the page`, 60_000);
  const cardLog = (p) => p.page.evaluate(() => JSON.parse(sessionStorage.getItem('__taskLog') || '[]'));

  test('in a browser tab the flow owns the reload: "[3/3]" at 100 %, then the reload, and the outcome stays shown', async () => {
    Object.assign(host.release, { tag: `v${version}`, bridge: version });
    const p = await h.open({ storage: direct, initScript: taskLog });
    const oldToken = await fetchToken(h.bridge.port);
    p.page.evaluate(() => pageParts.testHooks.updateBridge()).catch(() => {}); // the page goes away under it
    await restarted(oldToken);
    await loadedTimes(p, 2);
    assert.deepEqual(await cardLog(p), [
      '更新本机 Bridge|[1/3] 正在从 GitHub Releases 下载并覆盖新版二进制...|30%|',
      `更新本机 Bridge|[2/3] 已覆盖至 ${version}，正在等待新进程重启就绪...|72%|`,
      `Bridge 更新完成|[3/3] 新进程已上线 (v${version})，即将刷新页面...|100%|ok`,
      `Bridge 更新完成|[3/3] 新进程已上线 (v${version})|100%|ok`,
    ]);
    assert.equal(await p.page.$eval('#taskCard', (e) => !e.hidden && e.classList.contains('ok')), true);
    assert.deepEqual((await notifs(p)).filter((n) => n.title === 'Bridge 更新完成').map((n) => n.msg),
      [`[3/3] 新进程已上线 (v${version})，即将刷新页面...`], 'one notification');
    await p.shot('update-done-after-reload-light-zh');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a reload during the download ends with the update\'s outcome', async () => {
    Object.assign(host.release, { tag: `v${version}`, bridge: version });
    let release;
    host.release.hold = new Promise((r) => { release = r; });
    host.seen.length = 0;
    const p = await h.open({ storage: direct, initScript: taskLog });
    try {
      const oldToken = await fetchToken(h.bridge.port);
      p.page.evaluate(() => pageParts.testHooks.updateBridge()).catch(() => {});
      await until(() => host.seen.some((u) => u.endsWith(`/${ASSET}`)), 'the download of the build', 30_000);
      await p.page.reload();
      await loadedTimes(p, 2);
      assert.equal(await text(p, 'taskMsg'), '[1/3] 正在从 GitHub Releases 下载并覆盖新版二进制...', 'still under way');
      release();
      await restarted(oldToken);
      await loadedTimes(p, 3);
      assert.equal(await text(p, 'taskTitle'), 'Bridge 更新完成');
      assert.deepEqual((await notifs(p)).filter((n) => n.title === 'Bridge 更新完成').map((n) => n.msg),
        [`[3/3] 新进程已上线 (v${version})，即将刷新页面...`]);
      assert.deepEqual(p.errors, []);
    } finally {
      release();
      host.release.hold = undefined;
      host.seen.length = 0;
    }
    await p.close();
  });

  test('an update to the running version: the new process is confirmed, then the page reloads', async () => {
    Object.assign(host.release, { tag: `v${version}`, bridge: version });
    const p = await openWindow();
    const oldToken = await fetchToken(h.bridge.port);
    await p.page.evaluate(() => { window.__beforeReload = true; pageParts.testHooks.updateBridge(); });
    await until(async () => (await text(p, 'taskMsg')).startsWith('[2/3]'), 'step 2', 60_000);
    assert.equal(await text(p, 'taskMsg'), `[2/3] 已覆盖至 ${version}，正在等待新进程重启就绪...`);
    await restarted(oldToken);
    await p.page.waitForFunction(() => !window.__beforeReload && typeof pageParts === 'object' && pageParts.testHooks.state?.loaded, null, { timeout: 40_000 });
    const done = (await notifs(p)).find((n) => n.title === 'Bridge 更新完成');
    assert.ok(done, JSON.stringify(await notifs(p)));
    assert.equal(done.msg, `[3/3] 新进程已上线 (v${version})，即将刷新页面...`);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('in a browser tab, a new process that is not the target says so at its first answer', async () => {
    Object.assign(host.release, { tag: 'v9.0.0', bridge: '9.0.0' });
    const p = await h.open({ storage: direct, initScript: taskLog });
    await openDialog(p);
    await until(async () => (await text(p, 'updMeta')) === '最新 v9.0.0', 'the check');
    const oldToken = await fetchToken(h.bridge.port);
    const clicked = p.requests.length;
    await p.page.click('#btnUpdateBridge');
    const newToken = await restarted(oldToken);
    await loadedTimes(p, 2);
    await until(async () => (await text(p, 'taskTitle')) === 'Bridge 更新失败', 'the outcome after the reload');
    assert.equal(await text(p, 'taskMsg'), `新进程未报告目标版本 9.0.0（当前 v${version}）`);
    // The flow asked the new process once, not for the rest of its 20 tries.
    // (The page's reload is its last request of its document, "/ui".)
    const flow = p.requests.slice(clicked);
    const reload = flow.map((r) => new URL(r.url).pathname).lastIndexOf('/ui');
    const asked = flow.slice(0, reload).filter((r) => new URL(r.url).pathname === '/local/state' && r.headers[TOKEN_HEADER.toLowerCase()] === newToken);
    assert.ok(asked.length >= 1, 'the new process was asked');
    assert.ok(asked.length <= 2, `the new process was asked ${asked.length} times before the outcome`);
    assert.deepEqual((await notifs(p)).filter((n) => n.title === 'Bridge 更新完成'), [], 'no success claimed');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a new process that is not the target version is not claimed; the page says so at its first answer', async () => {
    Object.assign(host.release, { tag: 'v9.0.0', bridge: '9.0.0' });
    const p = await openWindow();
    await openDialog(p);
    await until(async () => (await text(p, 'updMeta')) === '最新 v9.0.0', 'the check');
    const oldToken = await fetchToken(h.bridge.port);
    await p.page.evaluate(() => { window.__beforeReload = true; });
    const clicked = p.served.length;
    await p.page.click('#btnUpdateBridge');
    await until(async () => (await text(p, 'taskMsg')).startsWith('[2/3]'), 'step 2', 60_000);
    assert.equal(await text(p, 'taskMsg'), '[2/3] 已覆盖至 9.0.0，正在等待新进程重启就绪...');
    const newToken = await restarted(oldToken);
    await p.page.waitForFunction(() => !window.__beforeReload && typeof pageParts === 'object' && pageParts.testHooks.state?.loaded, null, { timeout: 60_000 });
    // The flow ended at the new process's first answer, not after the rest of its 20 tries:
    // the page's own requests beside it (its reachability probes, its state after the event
    // stream came back) make a few more, never 20.
    const flow = p.served.slice(clicked);
    const asked = flow.slice(0, flow.indexOf('page')).filter((t) => t === newToken).length;
    assert.ok(asked >= 1 && asked < 10, `the new process was asked ${asked} times before the reload`);
    assert.deepEqual((await notifs(p)).filter((n) => n.title === 'Bridge 更新完成'), [], 'no success claimed');
    // The reloaded page says how it ended.
    await until(async () => (await text(p, 'taskTitle')) === 'Bridge 更新失败', 'the outcome after the reload');
    assert.equal(await text(p, 'taskMsg'), `新进程未报告目标版本 9.0.0（当前 v${version}）`);
    assert.equal((await notifs(p))[0].title, 'Bridge 更新失败');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});
