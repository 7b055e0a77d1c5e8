// The console page's shell in Chromium against the real program: the token goes only to the
// page's own /local/ URLs and never overrides a header the page set; tabs, the settings round
// trip, notifications and the state's defaults; hub events from a real phone; and the desktop
// window's paths with its binding faked by an init script.

import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { HOOKS, TOKEN_HEADER, fakeDesktop, startConsole, until } from './page.mjs';

const script = {
  id: 'scripted',
  name: 'Scripted Agent',
  turns: [{ match: '', events: [{ type: 'delta', text: 'echo {prompt}' }], answer: 'echo {prompt}' }],
};

let h;
// A second loopback origin that notes every request it gets, with its headers.
let other;
const seenByOther = [];

before(async () => {
  // Chromium's own local-network checks would stop the page's requests to the second loopback
  // origin before they leave: turned off, so that the test sees what the page itself sends.
  h = await startConsole({
    ...(HOOKS ? { script } : {}),
    browserArgs: ['--disable-features=LocalNetworkAccessChecks,PrivateNetworkAccessSendPreflights,PrivateNetworkAccessRespectPreflightResults'],
  });
  other = http.createServer((req, res) => {
    seenByOther.push({ method: req.method, url: req.url, headers: req.headers });
    res.writeHead(200, {
      'Content-Type': 'application/json',
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Headers': '*',
      'Access-Control-Allow-Methods': '*',
    });
    res.end('{}');
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
});

after(async () => {
  await new Promise((r) => (other ? other.close(r) : r()));
  await h?.stop();
});

const tokenHeader = TOKEN_HEADER.toLowerCase();
const activePanel = (page) => page.evaluate(() => [...document.querySelectorAll('.panel.active')].map((e) => e.id));
const activeNav = (page) => page.evaluate(() => [...document.querySelectorAll('#sideMain .nav-item.active')].map((e) => e.id));
const visible = (page, sel) => page.evaluate((s) => {
  const el = document.querySelector(s);
  if (!el) return null;
  const cs = getComputedStyle(el);
  return !el.hidden && cs.display !== 'none' && cs.visibility !== 'hidden' && el.getClientRects().length > 0;
}, sel);

describe('the token', () => {
  test('goes with every form of a same-origin /local/ request, and the page\'s own value wins', async () => {
    const p = await h.open();
    const dir = `${h.bridge.work}/from-a-request-object`;
    const got = await p.page.evaluate(async ({ dir, header }) => {
      const st = (r) => r.then((res) => res.status);
      const origin = location.origin;
      return {
        string: await st(fetch('/local/state')),
        absolute: await st(fetch(origin + '/local/state')),
        urlObject: await st(fetch(new URL('/local/state', origin))),
        request: await st(fetch(new Request('/local/state'))),
        requestWithHeaders: await st(fetch(new Request('/local/state', { headers: { 'X-Extra': '1' } }))),
        headersObject: await st(fetch('/local/state', { headers: new Headers({ 'X-Extra': '1' }) })),
        arrayHeaders: await st(fetch('/local/state', { headers: [['X-Extra', '1']] })),
        plainHeaders: await st(fetch('/local/state', { headers: { 'X-Extra': '1' } })),
        requestPost: await st(fetch(new Request('/local/allow-dirs', {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ dir }),
        }))),
        // A header the page set keeps its value (the gate refuses the wrong one).
        ownValue: await st(fetch('/local/state', { headers: { [header]: 'mine' } })),
        ownValueLowerCase: await st(fetch('/local/state', { headers: [[header.toLowerCase(), 'mine']] })),
        ownValueOnRequest: await st(fetch(new Request('/local/state', { headers: { [header]: 'mine' } }))),
      };
    }, { dir, header: TOKEN_HEADER });
    assert.deepEqual(got, {
      string: 200, absolute: 200, urlObject: 200, request: 200, requestWithHeaders: 200,
      headersObject: 200, arrayHeaders: 200, plainHeaders: 200, requestPost: 200,
      ownValue: 403, ownValueLowerCase: 403, ownValueOnRequest: 403,
    });
    assert.ok((await h.state()).allowedDirs.includes(dir));
    // Same origin but not /local/: no token.
    await p.page.evaluate(() => fetch('/ui').then((r) => r.text()));
    const ui = p.requests.filter((r) => new URL(r.url).pathname === '/ui');
    assert.ok(ui.length >= 2);
    for (const r of ui) assert.equal(r.headers[tokenHeader], undefined, r.url);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('never reaches a second loopback origin', async () => {
    const p = await h.open();
    const base = `http://127.0.0.1:${other.address().port}`;
    // Each way a page names a URL: string, protocol-relative, URL object, Request, and the
    // bridge's own port under another loopback name.
    await p.page.evaluate(async ({ base, bridgePort }) => {
      const host = base.replace(/^http:/, '');
      const calls = [
        () => fetch(base + '/local/state'),
        () => fetch(host + '/local/state?form=protocol-relative'),
        () => fetch(new URL('/local/state?form=url', base)),
        () => fetch(new Request(base + '/local/state?form=request')),
        () => fetch(base + '/local/allow-dirs?form=post', { method: 'POST', body: '{}', headers: { 'X-Extra': '1' } }),
        () => fetch(`http://localhost:${bridgePort}/local/state?form=localhost`, { mode: 'no-cors' }),
      ];
      for (const c of calls) await c().catch(() => {});
    }, { base, bridgePort: h.bridge.port });
    await until(() => seenByOther.filter((r) => r.method !== 'OPTIONS').length >= 5, 'the other origin\'s requests')
      .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(seenByOther.map((r) => r.url))} ${JSON.stringify(p.failedRequests)} ${p.errors}`); });
    for (const r of seenByOther) assert.equal(r.headers[tokenHeader], undefined, `${r.method} ${r.url}`);
    const toLocalhost = p.requests.find((r) => r.url.includes('form=localhost'));
    assert.ok(toLocalhost, 'the localhost request was made');
    assert.equal(toLocalhost.headers[tokenHeader], undefined);
    await p.close();
  });
});

describe('the shell', () => {
  test('opens the stored tab, and the agents tab for an unknown or missing one', async () => {
    const cases = [
      ['relay', 'panel-relay', 'nav-relay'],
      ['sessions', 'panel-sessions', 'nav-sessions'],
      ['conn', 'panel-conn', 'nav-conn'],
      ['no-such-tab', 'panel-agents', 'nav-agents'],
      [undefined, 'panel-agents', 'nav-agents'],
    ];
    for (const [stored, panel, nav] of cases) {
      const p = await h.open({ storage: stored === undefined ? {} : { quorvane_ui_tab: stored } });
      assert.deepEqual(await activePanel(p.page), [panel], String(stored));
      assert.deepEqual(await activeNav(p.page), [nav], String(stored));
      assert.equal(await p.page.evaluate(() => localStorage.getItem('quorvane_ui_tab')), panel.slice('panel-'.length));
      if (stored === 'sessions') {
        // Activated as on any entry into the tab, once sessions_ui.js has run: list and approvals.
        for (const path of ['/local/sessions', '/local/approvals']) {
          await until(() => p.requests.some((r) => new URL(r.url).pathname === path), path);
        }
      }
      assert.deepEqual(p.errors, []);
      await p.close();
    }
  });

  test('the scripts put no names of their own on window, and every action a control names is defined', async () => {
    const p = await h.open();
    const seen = await p.page.evaluate(() => {
      // A fresh window of the same browser is the baseline: whatever the console's window has
      // beyond it the page's scripts put there.
      const frame = document.createElement('iframe');
      document.body.appendChild(frame);
      const base = new Set(Object.getOwnPropertyNames(frame.contentWindow));
      frame.remove();
      const added = Object.getOwnPropertyNames(window).filter((n) => !base.has(n));
      const named = new Set([...document.querySelectorAll('[data-action]')].map((el) => el.dataset.action));
      return { added, named: [...named], modules: typeof pageParts === 'object' && !('pageParts' in window) };
    });
    assert.deepEqual(seen.added, []);
    assert.ok(seen.modules, 'pageParts is a declaration of the scripts, not a property of window');
    // Each name a control of the page carries (the markup's and the views' drawn so far) has
    // its action in the one registry.
    const defined = new Set(await p.page.evaluate(() => pageParts.testHooks.actionNames()));
    assert.deepEqual(seen.named.filter((n) => !defined.has(n)), []);
    assert.ok(seen.named.length >= 40, `${seen.named.length} named actions`);
    await p.close();
  });

  test('settings entered from the relay tab, twice, lead back to the relay tab', async () => {
    const p = await h.open({ storage: { quorvane_ui_tab: 'relay' } });
    await p.page.click('#btnSettings');
    await p.page.click('#btnSettings');
    assert.deepEqual(await activePanel(p.page), ['panel-settings']);
    assert.equal(await visible(p.page, '#sideSettings'), true);
    assert.equal(await visible(p.page, '#sideMain'), false);
    // The sub-tab chosen last is kept while the page lives; "dirs" is an alias of "service".
    await p.page.evaluate(() => pageParts.testHooks.switchSettingsSubTab('dirs'));
    assert.equal(await visible(p.page, '#setPane-service'), true);
    await p.shot('shell-settings-service');
    await p.page.click('#btnExitSettings');
    assert.deepEqual(await activePanel(p.page), ['panel-relay']);
    assert.equal(await visible(p.page, '#sideMain'), true);
    await p.page.click('#nav-settings');
    assert.equal(await visible(p.page, '#setPane-service'), true);
    await p.page.click('#btnExitSettings');
    assert.deepEqual(await activePanel(p.page), ['panel-relay']);
    // Settings stored as the last tab: leaving them goes to the agents tab.
    await p.page.click('#nav-settings');
    await p.page.reload();
    await h.loaded(p.page);
    assert.deepEqual(await activePanel(p.page), ['panel-settings']);
    await p.page.click('#btnExitSettings');
    assert.deepEqual(await activePanel(p.page), ['panel-agents']);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('keeps 30 notifications as text, clears the unread dot, and a cleared list stays empty', async () => {
    const p = await h.open({ storage: { quorvane_auto_dismiss: '0' } });
    const hostile = '<img src=x onerror="window.__ran=1">';
    await p.page.evaluate((hostile) => {
      for (let i = 1; i <= 31; i++) pageParts.testHooks.showTask(i === 31 ? hostile : `任务 ${i}`, `第 ${i} 条`, 100, i % 2 ? 'ok' : 'err');
    }, hostile);
    const read = () => p.page.evaluate(() => ({
      titles: [...document.querySelectorAll('#notifList .notif-item-title')].map((e) => e.textContent),
      dot: !document.getElementById('notifDot').hidden,
      stored: JSON.parse(localStorage.getItem('quorvane_notifs') || '[]').length,
      unread: localStorage.getItem('quorvane_notifs_unread'),
      ran: window.__ran === 1,
      imgs: document.querySelectorAll('#notifList img, #taskCard img').length,
    }));
    let got = await read();
    assert.equal(got.titles.length, 30);
    assert.equal(got.titles[0], hostile);
    assert.equal(got.titles[29], '任务 2'); // the first one went
    assert.deepEqual([got.dot, got.stored, got.unread, got.ran, got.imgs], [true, 30, '31', false, 0]);
    assert.equal(await p.page.textContent('#taskTitle'), hostile);

    await p.page.click('#notifBell');
    assert.equal(await visible(p.page, '#notifPanel'), true);
    await p.shot('shell-notifications');
    got = await read();
    assert.deepEqual([got.dot, got.unread], [false, '0']);
    // A click outside closes the panel (in the panel's corner: its middle holds the agents'
    // buttons, and an install started there would add a notification of its own).
    await p.page.click('#panel-agents', { position: { x: 4, y: 4 } });
    assert.equal(await visible(p.page, '#notifPanel'), false);

    await p.page.reload();
    await h.loaded(p.page);
    got = await read();
    assert.deepEqual([got.titles.length, got.dot], [30, false]);

    await p.page.click('#notifBell');
    await p.page.click('#notifClear');
    await p.page.reload();
    await h.loaded(p.page);
    assert.equal(await p.page.evaluate(() => localStorage.getItem('quorvane_notifs')), null);
    assert.equal(await p.page.textContent('#notifList'), '暂无通知记录');
    assert.deepEqual(p.errors, []);
    await p.close();

    // A stored list that does not parse counts as empty.
    const q = await h.open({ storage: { quorvane_notifs: '{not json', quorvane_notifs_unread: 'x' } });
    assert.equal(await q.page.textContent('#notifList'), '暂无通知记录');
    assert.equal(await visible(q.page, '#notifDot'), false);
    assert.deepEqual(q.errors, []);
    await q.close();
  });

  test('the task card counts while running, closes itself 4 s after success unless the pointer rests on it', async () => {
    const p = await h.open();
    // A fake clock that moves only when told.
    await p.page.clock.install();
    await p.page.clock.pauseAt(new Date(Date.now() + 60_000));
    await p.page.evaluate(() => pageParts.testHooks.showTask('更新本机 Bridge', '[1/3] 下载中', 30, ''));
    await p.page.clock.runFor(1600);
    assert.equal(await p.page.textContent('#taskElapsed'), '1s');
    assert.equal(await p.page.evaluate(() => document.getElementById('taskBar').style.width), '30%');
    await p.page.evaluate(() => pageParts.testHooks.showTask('更新本机 Bridge', '完成', 100, 'ok'));
    await p.page.hover('#taskCard');
    await p.page.clock.runFor(5000);
    assert.equal(await visible(p.page, '#taskCard'), true, 'kept open under the pointer');
    await p.page.mouse.move(5, 300);
    await p.page.clock.runFor(3900);
    assert.equal(await visible(p.page, '#taskCard'), true);
    await p.page.clock.runFor(200);
    assert.equal(await visible(p.page, '#taskCard'), false);
    // A failure stays until its "×".
    await p.page.evaluate(() => pageParts.testHooks.showTask('更新本机 Bridge', '下载或重启失败', 100, 'err'));
    await p.page.clock.runFor(10000);
    assert.equal(await visible(p.page, '#taskCard'), true);
    await p.page.click('#taskClose');
    assert.equal(await visible(p.page, '#taskCard'), false);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a finished task card keeps its real time and folds into the title bar; a click opens it again', async () => {
    const p = await h.open();
    await p.page.clock.install();
    await p.page.clock.pauseAt(new Date(Date.now() + 60_000));
    const card = () => p.page.evaluate(() => {
      const el = document.getElementById('taskCard');
      const r = el.getBoundingClientRect();
      return { compact: el.classList.contains('compact'), shown: el.checkVisibility(), elapsed: document.getElementById('taskElapsed').textContent,
        title: el.title, inTitlebar: r.bottom <= document.getElementById('titlebar').getBoundingClientRect().bottom };
    });
    // Ran 2.5 s and failed: the card says 2.5s, not the last tick.
    await p.page.evaluate(() => pageParts.testHooks.showTask('更新本机 Bridge', '[1/3] 下载中', 30, ''));
    await p.page.clock.runFor(2500);
    await p.page.evaluate(() => pageParts.testHooks.showTask('更新本机 Bridge', '下载或重启失败', 100, 'err'));
    assert.deepEqual(await card(), { compact: false, shown: true, elapsed: '2.5s', title: '', inTitlebar: false });
    // Under the pointer it stays as it is; 6 s after the pointer left, it folds.
    await p.page.hover('#taskCard');
    await p.page.clock.runFor(8000);
    assert.equal((await card()).compact, false);
    await p.page.mouse.move(5, 300);
    await p.page.clock.runFor(5900);
    assert.equal((await card()).compact, false);
    await p.page.clock.runFor(200);
    assert.deepEqual(await card(), { compact: true, shown: true, elapsed: '2.5s', title: '下载或重启失败', inTitlebar: true });
    await p.page.click('#taskTitle');
    assert.equal((await card()).compact, false);
    await p.page.mouse.move(5, 300);
    await p.page.clock.runFor(6100);
    assert.equal((await card()).compact, true);
    // A task that was never shown running has no time; the next run counts from its own start.
    await p.page.evaluate(() => pageParts.testHooks.showTask('检查更新', '失败', 0, 'err'));
    assert.equal((await card()).elapsed, '');
    await p.page.evaluate(() => pageParts.testHooks.showTask('更新本机 Bridge', '[1/3] 下载中', 10, ''));
    assert.equal((await card()).elapsed, '0s');
    await p.page.clock.runFor(12_600);
    await p.page.evaluate(() => pageParts.testHooks.showTask('更新本机 Bridge', '完成', 100, 'ok'));
    assert.equal((await card()).elapsed, '13s');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the sidebar keeps its folded state across a reload', async () => {
    const p = await h.open({ storage: { quorvane_side_collapsed: '1' } });
    const folded = () => p.page.evaluate(() => document.body.classList.contains('side-collapsed'));
    const width = () => p.page.evaluate(() => document.getElementById('sidebar').getBoundingClientRect().width);
    assert.equal(await folded(), true);
    await until(async () => (await width()) === 0, 'the folded sidebar');
    await p.page.click('#btnSideToggle');
    assert.equal(await folded(), false);
    assert.equal(await p.page.evaluate(() => localStorage.getItem('quorvane_side_collapsed')), '0');
    await p.page.reload();
    await h.loaded(p.page);
    assert.equal(await folded(), false);
    await until(async () => (await width()) >= 188, 'the open sidebar');
    await p.close();
  });

  test('a toast shows text as text', async () => {
    const p = await h.open();
    await p.page.evaluate(() => pageParts.testHooks.toast('<b>粗体</b> & "引号"'));
    assert.equal(await p.page.textContent('#toast'), '<b>粗体</b> & "引号"');
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#toast b').length), 0);
    await p.close();
  });

  test('the one event-stream reader frames events as the format does, however the body is cut', async () => {
    // Each case: the body's pieces as the network might deliver them, and what the reader hands
    // on, with '|' where a piece's events end (onPiece).
    const bytes = (s) => [...Buffer.from(s)];
    const cases = [
      ['one event in two pieces', ['data: {"a":', '1}\n\n'], ['|', { a: 1 }, '|']],
      ['a character cut between its bytes', [bytes('data: {"t":"中').slice(0, -1), bytes('中"}\n\n').slice(2)], ['|', { t: '中' }, '|']],
      ['CR LF, cut between CR and LF', ['data: {"a":1}\r', '\n\r\ndata: {"a":2}\r\n\r\n'], ['|', { a: 1 }, { a: 2 }, '|']],
      ['CR alone, the last one at the very end', ['data: {"c":1}\r\rdata: {"c":2}\r\r'], [{ c: 1 }, '|', { c: 2 }]],
      ['data over several lines', ['data: {"a":\ndata: 3}\n\n'], [{ a: 3 }, '|']],
      ['comments, other fields, no space after the colon', [': keepalive\n\nevent: x\nid: 1\ndata:{"b":2}\n\n'], [{ b: 2 }, '|']],
      ['data that is not a JSON object', ['data: 5\n\ndata: nope\n\ndata: {"ok":true}\n\n'], [{ ok: true }, '|']],
      ['an event the stream ends inside of', ['data: {"d":1}\n\ndata: {"d":2}\n'], [{ d: 1 }, '|']],
    ];
    const p = await h.open();
    for (const [what, pieces, want] of cases) {
      const got = await p.page.evaluate(async (chunks) => {
        const enc = new TextEncoder();
        const body = new ReadableStream({
          start(c) {
            for (const ch of chunks) c.enqueue(typeof ch === 'string' ? enc.encode(ch) : new Uint8Array(ch));
            c.close();
          },
        });
        const seen = [];
        await pageParts.testHooks.consoleApi.readEvents(new Response(body), (ev) => seen.push(ev), { onPiece: () => seen.push('|') });
        return seen;
      }, pieces);
      assert.deepEqual(got, want, what);
    }
    await p.close();
  });

  test('a state without listenPort shows 7890 in the gateway address and no port in the host box', async () => {
    const real = await h.open({ storage: { quorvane_ui_tab: 'settings' } });
    await real.page.evaluate(() => pageParts.testHooks.switchSettingsSubTab('service'));
    assert.equal(await real.page.textContent('#gatewayBaseUrl'), `http://127.0.0.1:${h.bridge.port}/local/v1`);
    assert.equal(await real.page.textContent('#metaHost'), `Test PC:${h.bridge.port}`);
    assert.equal(await real.page.inputValue('#bridgePortInput'), String(h.bridge.port));
    // A failed load changes nothing; only a load that notifies says so.
    await real.context.route((u) => u.pathname === '/local/state', (route) => route.fulfill({ status: 503, json: { error: 'busy' } }));
    await real.page.evaluate(() => pageParts.testHooks.loadState(true));
    assert.equal(await real.page.textContent('#toast'), '刷新失败：HTTP 503');
    assert.equal(await real.page.textContent('#metaHost'), `Test PC:${h.bridge.port}`);
    assert.equal(await real.page.textContent('#gatewayBaseUrl'), `http://127.0.0.1:${h.bridge.port}/local/v1`);
    await real.close();

    const p = await h.open({ wait: false, storage: { quorvane_ui_tab: 'settings' } });
    await p.context.route((u) => u.pathname === '/local/state', async (route) => {
      const res = await route.fetch();
      const st = await res.json();
      delete st.listenPort;
      st.portNotice = 'port <b>7890</b> taken';
      await route.fulfill({ response: res, json: st });
    });
    await p.page.reload();
    await h.loaded(p.page);
    await p.page.evaluate(() => pageParts.testHooks.switchSettingsSubTab('service'));
    assert.equal(await p.page.textContent('#gatewayBaseUrl'), 'http://127.0.0.1:7890/local/v1');
    assert.equal(await p.page.textContent('#metaHost'), 'Test PC');
    assert.equal(await p.page.getAttribute('#metaHost', 'title'), 'Test PC');
    assert.equal(await p.page.inputValue('#bridgePortInput'), '7890');
    assert.equal(await p.page.evaluate(() => pageParts.testHooks.state.listenPort), 7890);
    await p.page.evaluate(() => pageParts.testHooks.switchTab('agents'));
    assert.equal(await p.page.textContent('#portNotice'), '⚠️ port <b>7890</b> taken（可在右上角「设置」中固定自定义端口）');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('the update dialog', () => {
  test('compares the latest bridge version with the running one', async () => {
    // [latest reply, the bridge line, the button's text, enabled, the title bar's dot]
    const cases = [
      [{ current: '0.12.24', latest: 'v0.12.30' }, '当前 v0.12.24 · 最新 v0.12.30（可更新）', '更新 Quorvane', true, true],
      [{ current: '0.12.24', latest: 'v0.12.24-beta', bridgeLatest: 'v0.12.24' }, '当前 v0.12.24 · 最新 v0.12.24（已是最新）', '已是最新', false, false],
      [{ current: '0.12.24', latest: 'v0.12.3' }, '当前 v0.12.24 · 最新 v0.12.3（本地超前）', '回退 v0.12.3', true, false],
    ];
    for (const [reply, line, button, enabled, dot] of cases) {
      const p = await h.open({ wait: false });
      await p.context.route((u) => u.pathname === '/local/update/check', (route) => route.fulfill({ json: { ...reply, mobileLatest: 'v2.0.0' } }));
      await p.page.reload();
      await h.loaded(p.page);
      await p.page.click('#btnUpdate');
      await p.page.waitForSelector('#updateModal.show');
      await until(async () => (await p.page.textContent('#updBridgeLine')) === line, line);
      assert.equal(await p.page.textContent('#btnUpdateBridge'), button);
      assert.equal(await p.page.isEnabled('#btnUpdateBridge'), enabled);
      assert.equal(await p.page.evaluate(() => !document.getElementById('updDot').hidden), dot);
      assert.equal(await p.page.textContent('#updMobileLine'), '最新 v2.0.0（可在手机端内直接 OTA 更新）');
      if (dot) await p.shot('shell-update-dialog');
      await p.page.keyboard.press('Escape');
      await p.page.waitForSelector('#updateModal:not(.show)', { state: 'attached' });
      assert.deepEqual(p.errors, []);
      await p.close();
    }
  });

  test('a failed check says so and leaves the dot off', async () => {
    const p = await h.open({ wait: false });
    await p.context.route((u) => u.pathname === '/local/update/check', (route) => route.fulfill({ json: { error: 'release host unreachable' } }));
    await p.page.reload();
    await h.loaded(p.page);
    await p.page.click('#btnUpdate');
    await until(async () => (await p.page.textContent('#updMeta')) === '检查失败', 'the failure');
    await p.page.click('#btnRecheckUpdate');
    await until(async () => (await p.page.textContent('#toast')) === 'release host unreachable', 'the toast');
    assert.equal(await p.page.evaluate(() => document.getElementById('updDot').hidden), true);
    // A click on the mask outside the dialog closes it.
    await p.page.mouse.click(5, 400);
    await p.page.waitForSelector('#updateModal:not(.show)', { state: 'attached' });
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('hub events', () => {
  test('a phone paired while the pairing dialog is open closes it and is named in the toast', async () => {
    const p = await h.open({ storage: { quorvane_ui_tab: 'conn' } });
    const before = Number(await p.page.textContent('#devCount'));
    await p.page.click('#btnOpenPair');
    await p.page.waitForSelector('#pairModal.show');
    await until(() => p.requests.some((r) => new URL(r.url).pathname === '/local/events'), 'the hub stream');
    await p.page.waitForLoadState('networkidle');
    assert.match(await p.page.getAttribute('#pairQr', 'src'), /^\/local\/qr\.png\?t=\d+&token=[0-9a-f]{64}$/);
    await p.shot('shell-pairing-dialog');
    const name = 'Pixel <i>9</i>';
    await h.pairPhone({ deviceName: name });
    await p.page.waitForSelector('#pairModal:not(.show)', { state: 'attached' });
    await until(async () => (await p.page.textContent('#toast')) === `已绑定新设备：${name}`, 'the toast');
    await until(async () => Number(await p.page.textContent('#devCount')) === before + 1, 'the state reload');
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#toast i').length), 0);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('session events on another tab reload nothing; on the sessions tab they do', { skip: !HOOKS && 'needs the scripted agent' }, async () => {
    const p = await h.open({ storage: { quorvane_ui_tab: 'agents' } });
    await until(() => p.requests.some((r) => new URL(r.url).pathname === '/local/events'), 'the hub stream');
    await p.page.waitForLoadState('networkidle');
    const sessionLoads = () => p.requests.filter((r) => {
      const u = new URL(r.url);
      return u.pathname === '/local/sessions' || /^\/local\/sessions\/[^/]+$/.test(u.pathname);
    }).length;
    const before = sessionLoads();
    const made = await h.local('POST', '/local/sessions', { providerId: 'scripted', title: 'elsewhere', workdir: h.bridge.work });
    assert.equal(made.status, 201, made.text);
    // A later event on the same stream that the page shows: once it is handled, the session
    // event before it has been handled too.
    await h.pairPhone({ deviceName: 'Sentinel' });
    await until(async () => (await p.page.textContent('#toast')) === '已绑定新设备：Sentinel', 'the sentinel toast');
    assert.equal(sessionLoads(), before, 'no session request while another tab is shown');

    await p.page.click('#nav-sessions');
    await until(() => sessionLoads() > before, 'the session list on entering the tab');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('desktop-only paths', () => {
  test('outside the window the window controls stay hidden and their functions do nothing', async () => {
    const p = await h.open({ storage: { quorvane_ui_tab: 'settings' } });
    for (const sel of ['#winMin', '#winMax', '#winHide', '#setQuitSection', '#btnBrowseDir', '#autoStartSwitch']) {
      assert.equal(await visible(p.page, sel), false, sel);
    }
    await p.page.evaluate(() => {
      pageParts.testHooks.winMinimize(); pageParts.testHooks.winToggleMaximise(); pageParts.testHooks.winHideToTray(); pageParts.testHooks.quitApp();
      pageParts.testHooks.openExternal(null, 'javascript:alert(1)');
    });
    assert.equal(await p.page.evaluate(() => document.body.classList.contains('is-desktop')), false);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('in the window: controls, calls, links, and no token in the page or its URLs', async () => {
    const p = await h.open({
      desktopWindow: true,
      initScript: fakeDesktop({ GetAutoStart: true }),
      storage: { quorvane_ui_tab: 'conn' },
    });
    const calls = () => p.page.evaluate(() => window.__desktopCalls.map((c) => c[0]));
    assert.equal(await p.page.evaluate(() => pageParts.testHooks.localToken), '');
    assert.equal(await p.page.evaluate(() => document.body.className.includes('is-desktop') && !document.body.className.includes('native-titlebar')), true);
    for (const sel of ['#winMin', '#winMax', '#winHide']) assert.equal(await visible(p.page, sel), true, sel);
    await p.page.click('#winMin');
    await p.page.click('#winHide');
    await p.page.dblclick('.tb-brand');
    await p.page.dblclick('#btnSettings'); // a button of the bar: no maximise
    await p.page.click('#btnExitSettings');
    assert.deepEqual((await calls()).filter((c) => c !== 'GetPlatform' && c !== 'GetAutoStart'), ['Minimize', 'HideToTray', 'ToggleMaximise']);

    // The settings: the autostart switch follows the window; the quit section shows.
    await p.page.click('#nav-settings');
    await until(() => p.page.isChecked('#autoStartSwitch'), 'the autostart state');
    assert.equal(await visible(p.page, '#setQuitSection'), true);
    await p.page.evaluate(() => { const s = document.getElementById('autoStartSwitch'); s.checked = false; s.dispatchEvent(new Event('change')); });
    await until(async () => (await p.page.textContent('#toast')) === '已关闭开机自动启动', 'the autostart toast');
    await p.page.click('#btnQuitApp');
    const all = await p.page.evaluate(() => window.__desktopCalls);
    assert.deepEqual(all.find((c) => c[0] === 'SetAutoStart'), ['SetAutoStart', false]);
    assert.ok(all.some((c) => c[0] === 'QuitApp'));
    await p.shot('shell-desktop-window');

    // Outside links go to the system browser; anything but http(s) is never followed.
    await p.page.evaluate(() => {
      const box = document.createElement('div');
      box.id = 'links';
      box.innerHTML = pageParts.testHooks.externalLinkHtml('https://example.org/a?b=1', 'site') + pageParts.testHooks.externalLinkHtml('javascript:alert(1)', 'js');
      document.body.appendChild(box);
    });
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#links a').length), 1);
    assert.equal(await p.page.getAttribute('#links a', 'rel'), 'noopener noreferrer');
    const pages = p.context.pages().length;
    await p.page.click('#links a');
    await until(async () => (await p.page.evaluate(() => window.__desktopCalls)).some((c) => c[0] === 'OpenExternalURL'), 'OpenExternalURL');
    assert.deepEqual((await p.page.evaluate(() => window.__desktopCalls)).filter((c) => c[0] === 'OpenExternalURL'),
      [['OpenExternalURL', 'https://example.org/a?b=1']]);
    assert.equal(p.context.pages().length, pages);

    // No token anywhere, and the console still answers (the window adds the header).
    await p.page.evaluate(() => pageParts.testHooks.switchTab('conn'));
    await p.page.click('#btnOpenPair');
    await until(() => p.requests.some((r) => new URL(r.url).pathname === '/local/events'), 'the hub stream');
    for (const r of p.requests) assert.ok(!/[?&]token=/.test(r.url), r.url);
    assert.match(await p.page.getAttribute('#pairQr', 'src'), /^\/local\/qr\.png\?t=\d+$/);
    assert.ok(await p.page.evaluate(() => pageParts.testHooks.state.loaded && pageParts.testHooks.state.data.deviceName === 'Test PC'));
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a native title bar hides the page\'s window buttons; a late binding is still found', async () => {
    const cases = [
      ['linux platform', fakeDesktop({ GetPlatform: 'linux' }), { desktop: true, native: true }],
      ['late binding', `setTimeout(() => { ${fakeDesktop()} }, 100);`, { desktop: true, native: false }],
    ];
    for (const [name, initScript, want] of cases) {
      const p = await h.open({ desktopWindow: true, initScript });
      const got = await until(() => p.page.evaluate(() => {
        const c = document.body.classList;
        return c.contains('is-desktop') ? { desktop: true, native: c.contains('native-titlebar') } : null;
      }), name);
      if (want.native) await until(() => p.page.evaluate(() => document.body.classList.contains('native-titlebar')), name);
      else assert.deepEqual(got, want, name);
      assert.equal(await visible(p.page, '#winMin'), !want.native, name);
      await p.close();
    }
  });
});

describe('appearance', () => {
  test('the setters store, validate and apply; reset goes back to the defaults', async () => {
    const p = await h.open({ storage: { quorvane_theme: 'dark', quorvane_accent: 'bogus', quorvane_ui_tab: 'settings' } });
    await p.page.evaluate(() => pageParts.testHooks.switchSettingsSubTab('appearance'));
    const root = () => p.page.evaluate(() => {
      const r = document.documentElement;
      return {
        theme: r.getAttribute('data-theme'), skin: r.getAttribute('data-skin'), accent: r.getAttribute('data-accent'),
        scale: r.getAttribute('data-scale'), motion: r.getAttribute('data-motion'),
        font: r.style.getPropertyValue('--font-sans'),
        active: [...document.querySelectorAll('#setPane-appearance .active')].map((e) => e.id).sort(),
      };
    });
    let got = await root();
    assert.equal(got.theme, 'dark');
    assert.equal(got.accent, 'ink');
    await p.shot('shell-appearance-dark');
    await p.page.evaluate(() => {
      pageParts.testHooks.setTheme('light'); pageParts.testHooks.setSkin('soft'); pageParts.testHooks.setAccent('violet'); pageParts.testHooks.setUiScale('108'); pageParts.testHooks.setMotion('nonsense'); pageParts.testHooks.setUiFont('custom');
    });
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'uiFontCustom');
    await p.page.fill('#uiFontCustom', ' LXGW WenKai;}</style><b> ');
    got = await root();
    assert.deepEqual({ ...got, active: undefined }, {
      theme: 'light', skin: 'soft', accent: 'violet', scale: '108', motion: 'standard',
      font: 'LXGW WenKai/styleb, "Inter", "PingFang SC", "Microsoft YaHei", sans-serif', active: undefined,
    });
    assert.deepEqual(got.active, ['accent-violet', 'motion-standard', 'scale-108', 'skin-soft', 'theme-light']);
    await p.page.fill('#uiFontCustom', '   ');
    assert.match((await root()).font, /^"Inter", "MiSans"/);
    await p.shot('shell-appearance-light-soft');

    await p.page.click('#btnResetAppearance');
    got = await root();
    assert.deepEqual({ ...got, font: undefined, active: undefined }, {
      theme: null, skin: 'comfort', accent: 'ink', scale: '100', motion: 'standard', font: undefined, active: undefined,
    });
    assert.deepEqual(got.active, ['accent-ink', 'motion-standard', 'scale-100', 'skin-comfort', 'theme-system']);
    assert.equal(await p.page.inputValue('#uiFontSelect'), 'bundled');
    assert.equal(await p.page.evaluate(() => localStorage.getItem('quorvane_font_custom')), null);
    assert.equal(await p.page.textContent('#toast'), '已恢复默认外观设置');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});
