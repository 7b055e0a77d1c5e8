// The console page's sessions tab in Chromium against the real test build: the tree (groups,
// their order, search, fold, the provider filter), sending, queueing behind a running turn,
// stopping, a refused send, a failing turn, new sessions, approvals, and a phone's session and
// turn followed live through the hub events. The agent is the scripted one of the test build;
// turns that must stay running wait for a gate file that the test writes.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { HOOKS, startConsole, until } from './page.mjs';

const gates = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-gates-'));
const gate = (name) => path.join(gates, name);
const release = (name) => fs.writeFileSync(gate(name), '');

// Each prompt plays the first turn whose `match` it contains; "slow:<name>" waits for gate <name>.
const script = {
  id: 'scripted',
  name: 'Scripted Agent',
  turns: [
    {
      match: 'stream',
      events: [
        { type: 'status', text: 'warming up' },
        { type: 'thought', text: 'plan the answer' },
        { type: 'tool', toolName: 'read', text: 'README.md' },
        { type: 'delta', text: '## Plan\n**bold** and `code`' },
        { type: 'delta', text: ' done' },
      ],
      answer: '## Plan\n**bold** and `code` done',
    },
    ...['a', 'b', 'c', 'd'].map((g) => ({
      match: `slow:${g}`,
      events: [{ type: 'delta', text: `slow ${g} started` }],
      waitFile: gate(g),
      answer: `slow ${g} finished`,
    })),
    { match: 'fail', events: [{ type: 'delta', text: 'partial' }], fail: 'agent crashed' },
    { match: 'block', events: [{ type: 'delta', text: 'working' }], block: true },
    { match: 'rm -rf', events: [{ type: 'delta', text: 'removed' }], answer: 'cleaned' },
    { match: '', events: [{ type: 'delta', text: 'echo {prompt}' }], answer: 'echo {prompt}' },
  ],
};

let h;
let p; // one page on the sessions tab, shared by the tests in order
const ids = {};

async function createSession(providerId, dir, title) {
  const workdir = path.join(h.bridge.work, dir);
  fs.mkdirSync(workdir, { recursive: true });
  const r = await h.local('POST', '/local/sessions', { providerId, workdir, title });
  assert.equal(r.status, 201, r.text);
  ids[title] = r.json.session.id;
  return r.json.session.id;
}

// What the tree shows: provider and project headers with their state, and the leaves' titles.
function tree(page) {
  return page.evaluate(() => {
    const root = document.getElementById('deskSessTree');
    const head = (el) => ({
      name: el.querySelector('.head-name').textContent,
      count: Number(el.querySelector('.count').textContent),
      expanded: el.parentElement.classList.contains('expanded'),
    });
    return {
      providers: [...root.querySelectorAll('.prov-head')].map(head),
      projects: [...root.querySelectorAll('.proj-head')].map(head),
      leaves: [...root.querySelectorAll('.tree-leaf .leaf-title')].map((e) => e.textContent),
      empty: root.querySelector('.empty-hint')?.textContent ?? '',
      fold: document.getElementById('deskFoldBtn').textContent.trim(),
    };
  });
}

const bubbles = (page, kind) => page.$$eval(`#deskChatMessages .msg-${kind} .bubble`, (els) => els.map((e) => e.textContent));
const visible = (page, id) => page.$eval(`#${id}`, (e) => !e.hidden && e.offsetParent !== null);
const toastSays = (page, text) => page.waitForFunction((t) => document.getElementById('toast')?.textContent.includes(t), text);

// Opens a session by its title, found through the search (which opens every group).
async function openSession(title) {
  await p.page.fill('#deskSessSearch', title);
  await p.page.locator('#deskSessTree .tree-leaf', { hasText: title }).first().click();
  await p.page.waitForFunction((t) => document.getElementById('deskChatTitle').textContent === t, title);
  await p.page.fill('#deskSessSearch', '');
}

// Delays the page's reopens of a session by 1.5 s until stop().
async function holdReopens(id) {
  const match = (u) => u.pathname === `/local/sessions/${encodeURIComponent(id)}` && u.search === '?limit=30';
  const handler = (route) => setTimeout(() => route.continue().catch(() => {}), 1_500);
  await p.page.route(match, handler);
  return { stop: () => p.page.unroute(match, handler) };
}

async function typeAndSend(text) {
  await p.page.fill('#deskChatInput', text);
  await p.page.press('#deskChatInput', 'Enter');
}

before(async () => {
  if (!HOOKS) return;
  h = await startConsole({ script });
  // Oldest first: the list comes newest first, so Claude appears before Codex in it, and the
  // scripted agent before OpenCode.
  await createSession('codex', 'alpha', 'codex alpha');
  await createSession('scripted', 'alpha', 'scripted alpha');
  await createSession('claude', 'beta', 'claude beta');
  await createSession('opencode', 'beta', 'opencode beta');
  await createSession('scripted', 'beta', 'scripted beta');
  p = await h.open({ storage: { quorvane_ui_tab: 'sessions' } });
  await p.page.waitForSelector('#deskSessTree .tree-leaf');
});

after(async () => {
  await h?.stop();
  fs.rmSync(gates, { recursive: true, force: true });
});

describe('the session tree', { skip: !HOOKS && 'the scripted agent exists only in the test build' }, () => {
  test('groups by agent in the fixed order, then by project; fold, search and filter', async () => {
    const page = p.page;
    // Codex and Claude lead in the fixed order; the others follow in order of appearance.
    // Only the first provider and its first project start expanded.
    const first = await tree(page);
    assert.deepEqual(first.providers, [
      { name: 'Codex', count: 1, expanded: true },
      { name: 'Claude', count: 1, expanded: false },
      { name: 'Scripted Agent', count: 2, expanded: false }, // a custom agent under its name
      { name: 'OpenCode', count: 1, expanded: false },
    ]);
    assert.deepEqual(first.projects, [{ name: 'alpha', count: 1, expanded: true }]);
    assert.deepEqual(first.leaves, ['codex alpha']);
    assert.equal(first.fold, '全部折叠');
    assert.equal(await page.textContent('#deskSessTree .tree-leaf .leaf-age'), '刚刚');
    await p.shot('sessions-tree-zh-light');

    // A header click flips it; its projects start collapsed (not the first provider's).
    await page.click('#deskSessTree .prov-head[data-prov="scripted"]');
    let now = await tree(page);
    assert.deepEqual(now.projects.map((x) => [x.name, x.expanded]), [['alpha', true], ['beta', false], ['alpha', false]]);
    await page.click('#deskSessTree .proj-head[data-proj="scripted::beta"]');
    assert.deepEqual((await tree(page)).leaves, ['codex alpha', 'scripted beta']);

    // Fold all: every drawn header collapses; then everything drawn opens again.
    await page.click('#deskFoldBtn');
    now = await tree(page);
    assert.ok(now.providers.every((x) => !x.expanded), JSON.stringify(now));
    assert.deepEqual([now.leaves, now.fold], [[], '全部展开']);
    await page.click('#deskFoldBtn');
    now = await tree(page);
    assert.ok(now.providers.every((x) => x.expanded), JSON.stringify(now));
    assert.equal(now.fold, '全部折叠');

    // Now the providers are open and every project folded by the user. Search expands every
    // match and ignores the overrides; clearing it brings them back.
    assert.deepEqual(now.leaves, []);
    const overridden = now;
    for (const [q, leaves] of [
      ['BETA', ['claude beta', 'scripted beta', 'opencode beta']],
      ['openco', ['opencode beta']], // the provider id
      ['claude', ['claude beta']], // the display name
      ['nothing like it', []],
    ]) {
      await page.fill('#deskSessSearch', q);
      now = await tree(page);
      assert.deepEqual(now.leaves, leaves, q);
      assert.ok(now.providers.every((x) => x.expanded), q);
    }
    assert.equal((await tree(page)).empty, '暂无匹配会话');
    await page.fill('#deskSessSearch', '');
    assert.deepEqual(await tree(page), overridden);

    // The provider filter: only that agent's projects, the trigger names it with its count, and
    // a click outside the menu closes it.
    await page.click('#deskProviderDropdown .dd-trigger');
    const menu = await page.$$eval('#deskProviderDropdown .dd-item', (els) => els.map((e) => e.textContent));
    assert.deepEqual(menu, ['全部智能体5', 'Codex1', 'Claude1', 'Scripted Agent2', 'OpenCode1']);
    await page.click('#deskProviderDropdown .dd-item[data-filter="scripted"]');
    now = await tree(page);
    assert.deepEqual(now.providers, []);
    assert.deepEqual(now.projects.map((x) => x.name), ['beta', 'alpha']);
    assert.equal(await page.textContent('#deskProviderDropdown .dd-trigger'), 'Scripted Agent2');
    await page.click('#deskProviderDropdown .dd-trigger');
    assert.equal(await visible(page, 'deskProviderDropdown .dd-menu'), true);
    await page.click('#deskChatTitle');
    assert.equal(await page.$eval('#deskProviderDropdown .dd-menu', (e) => e.hidden), true);
    await page.click('#deskProviderDropdown .dd-trigger');
    await page.click('#deskProviderDropdown .dd-item[data-filter="all"]');
    // No project is open, so the fold button opens everything.
    await page.click('#deskFoldBtn');
    assert.equal((await tree(page)).leaves.length, 5);
    assert.deepEqual(p.errors, []);
  });
});

describe('a chat', { skip: !HOOKS && 'the scripted agent exists only in the test build' }, () => {
  test('a streamed turn: prompt once, trace, light markup, then the stored answer', async () => {
    const page = p.page;
    await openSession('scripted alpha');
    assert.equal(await page.textContent('#deskChatMessages'), '暂无消息，在下方输入指令即可与手机端同步执行');
    assert.deepEqual(await page.$$eval('#deskChatPills .pill', (els) => els.map((e) => e.textContent)), ['alpha', 'Scripted Agent']);
    await typeAndSend('please stream');
    await page.waitForFunction(() => document.querySelector('#deskChatMessages .msg-assistant .md h2')?.textContent === 'Plan');
    const md = await page.$eval('#deskChatMessages .msg-assistant .md', (e) => e.innerHTML);
    assert.match(md, /<strong>bold<\/strong> and <code class="md-inline">code<\/code>/);
    const summary = await page.textContent('#deskChatMessages .msg-trace summary');
    assert.equal(summary, '思考推理 · 1 步工具调用');
    assert.match(await page.textContent('#deskChatMessages .msg-trace .trace-body'), /plan the answer▸ read: README\.md/);
    // The turn ends, and the reopen shows what the session stored: one prompt, one answer.
    await until(async () => !(await visible(page, 'deskLiveBadge')) && (await page.textContent('#deskSendBtn')) === '发送', 'the end of the turn');
    await page.waitForTimeout(500); // the quiet reopen after the send
    assert.deepEqual(await bubbles(page, 'user'), ['please stream']);
    assert.equal((await bubbles(page, 'assistant')).length, 1);
    await p.shot('sessions-chat-zh-light');
  });

  test('a second send queues with "[桌面] "; the queue box shows four rows and the count', async () => {
    const page = p.page;
    await typeAndSend('slow:a first');
    await page.waitForFunction(() => document.getElementById('deskChatMessages').textContent.includes('slow a started'));
    assert.equal(await visible(page, 'deskLiveBadge'), true);
    assert.equal(await visible(page, 'deskStopBtn'), true);
    assert.equal((await page.textContent('#deskSendBtn')).trim(), '排队');
    for (let i = 1; i <= 5; i++) {
      await typeAndSend(`queued prompt ${i}`);
      await page.waitForFunction((n) => document.querySelector('#deskQueueBox .queue-head')?.textContent.includes(`(${n})`), i);
    }
    await toastSays(page, '已加入发送队列');
    const covered = await page.evaluate(() => {
      const t = document.getElementById('toast').getBoundingClientRect();
      return [...document.querySelectorAll('#deskQueueBox .queue-x, #deskQueueBox .queue-clear')].filter((x) => {
        const r = x.getBoundingClientRect();
        return r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top;
      }).length;
    });
    assert.equal(covered, 0, 'the toast leaves the queue\'s buttons free');
    const rows = () => page.$$eval('#deskQueueBox .queue-row', (els) => els.map((e) => e.textContent));
    assert.deepEqual(await rows(), [1, 2, 3, 4].map((i) => `${i}.[桌面] queued prompt ${i}×`));
    assert.match(await page.textContent('#deskQueueBox .queue-head'), /^待发送队列 \(5\)清空$/);
    // The fifth is behind "+1 条更多", which lists every row (and folds them again).
    assert.equal(await page.textContent('#deskQueueBox .queue-more'), '+1 条更多');
    await p.shot('sessions-queue-zh-light');
    await page.evaluate(() => pageParts.testHooks.setLanguage('en'));
    assert.equal(await page.textContent('#deskQueueBox .queue-more'), '+1 more');
    await p.shot('sessions-queue-en-light');
    await page.evaluate(() => pageParts.testHooks.setLanguage('zh'));
    await page.click('#deskQueueBox .queue-more');
    assert.deepEqual(await rows(), [1, 2, 3, 4, 5].map((i) => `${i}.[桌面] queued prompt ${i}×`));
    assert.equal(await page.textContent('#deskQueueBox .queue-more'), '收起');
    await p.shot('sessions-queue-unfolded-zh-light');
    await page.click('#deskQueueBox .queue-more');
    assert.equal((await rows()).length, 4);
    // The first removed with its ×, then the rest with 清空; the bridge's queue follows.
    await page.locator('#deskQueueBox .queue-row').first().locator('.queue-x').click();
    await page.waitForFunction(() => document.querySelector('#deskQueueBox .queue-head')?.textContent.includes('(4)'));
    assert.equal(await page.$('#deskQueueBox .queue-more'), null, 'four rows need no more');
    const left = await h.local('GET', `/local/sessions/${ids['scripted alpha']}`);
    assert.deepEqual(left.json.queue.map((q) => [q.prompt, q.source]), [2, 3, 4, 5].map((i) => [`queued prompt ${i}`, 'desktop']));
    await page.click('#deskQueueBox .queue-clear');
    await page.waitForFunction(() => document.getElementById('deskQueueBox').hidden);
    assert.equal((await h.local('GET', `/local/sessions/${ids['scripted alpha']}`)).json.queue, null);
    release('a');
    await until(async () => !(await visible(page, 'deskLiveBadge')), 'the end of the slow turn');
    await page.waitForFunction(() => document.getElementById('deskChatMessages').textContent.includes('slow a finished'));
    assert.equal((await bubbles(page, 'user')).filter((t) => t === 'slow:a first').length, 1);
  });

  test('stop: "已中断当前任务" and the live state ends; a stop that found nothing only reopens', async () => {
    const page = p.page;
    await typeAndSend('block until stopped');
    await page.waitForFunction(() => document.getElementById('deskChatMessages').textContent.includes('working'));
    // Opened afresh, the view follows the running turn through the run stream.
    await openSession('scripted alpha');
    await page.waitForFunction(() => !document.getElementById('deskLiveBadge').hidden);
    await typeAndSend('queued behind the stop');
    await page.waitForFunction(() => document.querySelector('#deskQueueBox .queue-head')?.textContent.includes('(1)'));
    assert.equal(await page.$('#deskQueueBox .queue-wait'), null, 'no waiting line while the turn runs');
    // The turn ended elsewhere just before: the bridge answers {cancelled: false}.
    const cancelURL = (u) => u.pathname.endsWith('/cancel');
    await page.route(cancelURL, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"cancelled":false}' }));
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    const reopened = page.waitForRequest((r) => r.url().endsWith(`/local/sessions/${encodeURIComponent(ids['scripted alpha'])}?limit=30`));
    await page.click('#deskStopBtn');
    await reopened;
    assert.equal(await page.textContent('#toast'), '');
    await page.unroute(cancelURL);
    await page.click('#deskStopBtn');
    await page.waitForSelector('#deskChatMessages .msg-stopped');
    assert.equal(await visible(page, 'deskLiveBadge'), false);
    assert.ok(!(await page.textContent('#toast')).includes('已中断当前任务'), 'no toast over the mark with its words');
    await until(async () => !(await h.local('GET', `/local/sessions/${ids['scripted alpha']}`)).json.hasLiveRun, 'the run to end');
    // What the chat keeps of the stop: the turn's answer so far carries the mark (also once the
    // stored messages are drawn again, after a reload, and in a page of its own: the session's
    // record says so), the status line is empty, and the queued prompt says that it waits (the
    // bridge starts it only after a turn that succeeds).
    const stopView = (page) => page.evaluate(() => {
      const mark = document.querySelector('#deskChatMessages .msg-stopped');
      return {
        mark: mark?.textContent ?? '',
        marked: mark?.previousElementSibling?.textContent ?? '',
        status: document.getElementById('deskChatStatus').textContent,
        waiting: document.querySelector('#deskQueueBox .queue-wait')?.textContent ?? '',
        queued: [...document.querySelectorAll('#deskQueueBox .queue-row')].map((e) => e.textContent),
      };
    });
    const stopped = {
      mark: '已中断当前任务', marked: 'working', status: '',
      waiting: '队列暂停：下一条指令执行成功后才会依次发送', queued: ['1.[桌面] queued behind the stop×'],
    };
    await until(async () => JSON.stringify(await stopView(page)) === JSON.stringify(stopped), 'the stop kept in the chat and the waiting queue');
    await p.shot('sessions-stopped-zh-light');
    await page.reload();
    await h.loaded(page);
    await until(async () => (await page.textContent('#deskChatTitle')) === 'scripted alpha', 'the session open again after the reload');
    await until(async () => JSON.stringify(await stopView(page)) === JSON.stringify(stopped), 'the stop mark after the reload');
    const stored = (await h.local('GET', `/local/sessions/${ids['scripted alpha']}`)).json.session.messages;
    assert.deepEqual(stored.slice(-2).map((m) => [m.role, m.content]),
      [['user', 'block until stopped'], ['assistant', 'working\n\n[已中断当前任务]']]);
    const other = await h.open({ locale: 'en-US', storage: { quorvane_ui_tab: 'sessions', quorvane_lang: 'en' } });
    await other.page.fill('#deskSessSearch', 'scripted alpha');
    await other.page.locator('#deskSessTree .tree-leaf', { hasText: 'scripted alpha' }).first().click();
    await until(async () => (await stopView(other.page)).mark === 'Stopped the running task', 'the stop mark in a page of its own');
    assert.equal((await stopView(other.page)).marked, 'working');
    await other.shot('sessions-stopped-en-light');
    await other.close();
    assert.equal((await h.local('GET', `/local/sessions/${ids['scripted alpha']}`)).json.queue.length, 1, 'the prompt still queued');
    await page.click('#deskQueueBox .queue-clear');
    await page.waitForFunction(() => document.getElementById('deskQueueBox').hidden);
  });

  test('a failing turn shows its error in red', async () => {
    const page = p.page;
    await openSession('scripted beta');
    // The streamed error first (the reopens after the turn are held back while the test looks),
    // then the session's record of the turn: the answer so far and the same error under it.
    const held = await holdReopens(ids['scripted beta']);
    await typeAndSend('this will fail');
    await page.waitForFunction(() => document.querySelector('#deskChatMessages .msg-error .bubble')?.textContent === 'agent crashed');
    assert.equal(await visible(page, 'deskLiveBadge'), false);
    await held.stop();
    await openSession('scripted alpha');
    await openSession('scripted beta');
    await page.waitForFunction(() => {
      const last = [...document.querySelectorAll('#deskChatMessages .msg')].slice(-2).map((m) => m.className + ':' + m.textContent);
      return last.join('|') === 'msg msg-assistant:partial|msg msg-error:agent crashed';
    });
  });

  test('each session keeps its own unsent draft', async () => {
    const page = p.page;
    await openSession('scripted alpha');
    await page.fill('#deskChatInput', 'for alpha only');
    await openSession('scripted beta');
    assert.equal(await page.inputValue('#deskChatInput'), '', 'another session\'s draft is not sent here');
    await page.fill('#deskChatInput', 'for beta');
    await openSession('scripted alpha');
    assert.equal(await page.inputValue('#deskChatInput'), 'for alpha only');
    await openSession('scripted beta');
    assert.equal(await page.inputValue('#deskChatInput'), 'for beta');
    await page.fill('#deskChatInput', '');
    await openSession('scripted alpha');
    await page.fill('#deskChatInput', '');
  });

  test('a refused send shows the reply\'s error and puts the prompt back', async () => {
    const page = p.page;
    // A session in a folder that is no longer allowed: the bridge refuses the send with 403.
    const extra = path.join(h.bridge.home, 'elsewhere');
    fs.mkdirSync(extra, { recursive: true });
    assert.equal((await h.local('POST', '/local/allow-dirs', { dir: extra })).status, 200);
    const r = await h.local('POST', '/local/sessions', { providerId: 'scripted', workdir: extra, title: 'orphaned' });
    assert.equal(r.status, 201, r.text);
    assert.equal((await h.local('DELETE', '/local/allow-dirs', { dir: extra })).status, 200);
    await page.click('#deskRefreshBtn');
    await toastSays(page, '会话已刷盘并刷新');
    await openSession('orphaned');
    await typeAndSend('refused prompt');
    await toastSays(page, 'workdir is outside allowed whitelist');
    assert.equal(await page.inputValue('#deskChatInput'), 'refused prompt');
    // The list is redrawn on the next frame, which a busy machine may show a moment after the toast.
    await page.waitForFunction(() => !document.querySelector('#deskChatMessages .msg-user'), null, { timeout: 10_000 })
      .catch(() => {});
    assert.deepEqual(await bubbles(page, 'user'), []);
    assert.equal(await visible(page, 'deskLiveBadge'), false);
    await page.fill('#deskChatInput', '');
  });
});

describe('new sessions and approvals', { skip: !HOOKS && 'the scripted agent exists only in the test build' }, () => {
  test('the dialog lists the available agents and folders and opens the new session', async () => {
    const page = p.page;
    await page.click('#deskNewSessBtn');
    await page.waitForSelector('#newSessModal.show');
    // Only the scripted agent is installed here; the folder is the one allowed directory.
    const options = await page.$$eval('#newSessProvider option', (els) => els.map((e) => [e.value, e.textContent]));
    assert.deepEqual(options, [['scripted', 'Scripted Agent']]);
    assert.deepEqual(await page.$$eval('#newSessWorkdir option', (els) => els.map((e) => e.value)), [h.bridge.work]);
    await page.fill('#newSessTitle', '  made in the dialog ');
    await p.shot('sessions-new-dialog-zh-light');
    await page.click('#newSessCreate');
    await toastSays(page, '已创建会话，手机端已实时同步');
    assert.equal(await page.$eval('#newSessModal', (e) => e.classList.contains('show')), false);
    await page.waitForFunction(() => document.getElementById('deskChatTitle').textContent === 'made in the dialog');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'deskChatInput');
    await page.waitForSelector('#deskSessTree .tree-leaf.active >> text=made in the dialog');
  });

  test('with no agent installed every provider is offered as " (未安装)"; a refused create keeps the dialog', async () => {
    const page = p.page;
    await page.evaluate(() => {
      pageParts.testHooks.state.providers = [{ id: 'codex', name: '', available: false }, { id: 'claude', name: 'Claude Code', available: false }];
      pageParts.testHooks.state.allowedDirs = [];
    });
    await page.click('#deskNewSessBtn');
    assert.deepEqual(await page.$$eval('#newSessProvider option', (els) => els.map((e) => e.textContent)), ['Codex (未安装)', 'Claude Code (未安装)']);
    assert.deepEqual(await page.$$eval('#newSessWorkdir option', (els) => els.map((e) => [e.value, e.textContent])), [['', '默认授权目录']]);
    await page.evaluate(() => { document.getElementById('newSessProvider').innerHTML = '<option value="nobody">x</option>'; });
    await page.click('#newSessCreate');
    await toastSays(page, 'unknown providerId');
    assert.equal(await page.$eval('#newSessModal', (e) => e.classList.contains('show')), true);
    assert.equal(await page.$eval('#newSessCreate', (e) => e.disabled), false);
    await page.click('#newSessModal [data-close-modal]');
    assert.equal(await page.$eval('#newSessModal', (e) => e.classList.contains('show')), false);
    await page.evaluate(() => typeof loadState === 'function' && pageParts.testHooks.loadState(false));
  });

  test('a risky prompt waits for the approval card: approve, then refuse', async () => {
    const page = p.page;
    await openSession('made in the dialog');
    // A refused turn's error is not stored: the reopens after each turn wait while the test looks.
    const held = await holdReopens(await page.getAttribute('#deskSessTree .tree-leaf.active', 'data-sid'));
    for (const [prompt, tag, reason, button, toastText, outcome] of [
      ['rm -rf build', '极危操作', '强制递归删除文件 (rm -rf)', '允许执行', '已批准高风险操作', 'removed'],
      ['git reset --hard HEAD', '高风险', '强制重置工作区丢弃本地改动 (git reset --hard)', '拒绝', '已拒绝高风险操作', '已拒绝高风险操作'],
    ]) {
      await typeAndSend(prompt);
      const card = page.locator('#deskApprovals .approval-card');
      await card.waitFor();
      assert.equal(await card.locator('.tag').textContent(), tag);
      assert.equal(await card.locator('.approval-reason').textContent(), reason);
      assert.equal(await card.locator('.approval-cmd').textContent(), prompt);
      if (button === '允许执行') await p.shot('sessions-approval-zh-light');
      await card.locator('button', { hasText: button }).click();
      await toastSays(page, toastText);
      await page.waitForFunction(() => document.getElementById('deskApprovals').hidden, null, { timeout: 10_000 }).catch(async (e) => {
        throw new Error(`${e.message}; box: ${await page.innerHTML('#deskApprovals')}; pending: ${(await h.local('GET', '/local/approvals')).text}`);
      });
      await page.waitForFunction((t) => document.getElementById('deskChatMessages').textContent.includes(t), outcome);
      await until(async () => !(await visible(page, 'deskLiveBadge')), 'the end of the turn');
    }
    await held.stop();
    assert.deepEqual(p.errors, []);
  });
});

describe("a phone's session", { skip: !HOOKS && 'the scripted agent exists only in the test build' }, () => {
  test('its creation and turn show live: tree, "运行中", the prompt once, the answer', async () => {
    const page = p.page;
    const phone = await h.pairPhone({ deviceName: 'Pixel 9' });
    await toastSays(page, '已绑定新设备：Pixel 9');
    await page.fill('#deskSessSearch', 'from the phone');
    const made = await phone.request('POST', '/api/v1/sessions', { body: { providerId: 'scripted', title: 'from the phone', workdir: '', model: '' } });
    assert.equal(made.status, 201, made.text);
    const sid = made.json.session.id;
    // The hub event brings it in: far sooner than the 15-second poll of a connected page (the
    // waits of this test stay under that poll, so that only the events can meet them).
    await page.waitForSelector('#deskSessTree .tree-leaf >> text=from the phone', { timeout: 10_000 });
    await openSession('from the phone');

    const frames = [];
    const turn = (async () => {
      for await (const ev of phone.stream('POST', `/api/v1/sessions/${sid}/messages`, { body: { prompt: 'slow:b from the phone' } })) frames.push(ev);
    })();
    await page.waitForFunction(() => document.getElementById('deskChatMessages').textContent.includes('slow b started'), null, { timeout: 10_000 });
    assert.equal(await visible(page, 'deskLiveBadge'), true);
    assert.equal(await page.textContent('#deskLiveBadge'), '运行中');
    // The bridge publishes "session_started" just before it marks the run in the list, so the
    // reload that event brings may still say idle; the refresh button shows the mark.
    await page.click('#deskRefreshBtn');
    await page.waitForSelector(`#deskSessTree .tree-leaf[data-sid="${sid}"] .leaf-dot.running`, { timeout: 10_000 });
    assert.deepEqual(await bubbles(page, 'user'), ['slow:b from the phone']);
    await p.shot('sessions-phone-live-zh-light');
    release('b');
    await turn;
    assert.equal(frames.at(-1).type, 'done');
    await page.waitForFunction(() => document.getElementById('deskChatMessages').textContent.includes('slow b finished'));
    await until(async () => !(await visible(page, 'deskLiveBadge')), 'the end of the turn');
    assert.deepEqual(await bubbles(page, 'user'), ['slow:b from the phone']);
    assert.deepEqual(p.errors, []);
  });

  test('a turn that ends between the session\'s reply and the page\'s stream of it leaves the page idle', async () => {
    const page = p.page;
    const phone = await h.pairPhone({ deviceName: 'Pixel 11' });
    await toastSays(page, '已绑定新设备：Pixel 11');
    const made = await phone.request('POST', '/api/v1/sessions', { body: { providerId: 'scripted', title: 'ends unseen', workdir: '', model: '' } });
    assert.equal(made.status, 201, made.text);
    const sid = made.json.session.id;
    const running = async () => (await h.local('GET', `/local/sessions/${sid}`)).json.hasLiveRun;
    const turn = (async () => {
      for await (const ev of phone.stream('POST', `/api/v1/sessions/${sid}/messages`, { body: { prompt: 'slow:c unseen' } })) void ev;
    })();
    await until(running, 'the phone\'s turn running');
    // The page's stream of the turn reaches the bridge only once the turn is over.
    let held = null;
    const streamURL = (u) => u.pathname === `/local/sessions/${encodeURIComponent(sid)}/stream`;
    const holdOnce = (route) => (held ? route.continue().catch(() => {}) : (held = route));
    await page.route(streamURL, holdOnce);
    await page.waitForSelector('#deskSessTree .tree-leaf >> text=ends unseen', { timeout: 10_000 });
    await openSession('ends unseen');
    const route = await until(() => held, 'the page\'s stream of the running turn');
    release('c');
    await turn;
    await until(async () => !(await running()), 'the phone\'s turn over');
    await route.continue();
    await page.unroute(streamURL, holdOnce);
    // Well within the page's 15-second poll, which a page that thinks the turn runs skips anyway.
    await until(async () => (await page.textContent('#deskChatMessages')).includes('slow c finished') &&
      !(await visible(page, 'deskLiveBadge')) && (await page.textContent('#deskSendBtn')) === '发送',
    'the stored answer and an idle page after the turn it missed', 10_000);
    assert.deepEqual(p.errors, []);
  });

  test('on another tab session events reload nothing; approval events still do', async () => {
    const page = p.page;
    const phone = await h.pairPhone({ deviceName: 'Pixel 10' });
    await page.click('#nav-agents');
    const gets = (suffix) => p.requests.filter((r) => r.method === 'GET' && new URL(r.url).pathname === suffix).length;
    const lists = gets('/local/sessions');
    const approvals = gets('/local/approvals');
    // Hub events come in order: once the approval has reloaded the approvals, the session
    // events before it have been handled.
    const made = await phone.request('POST', '/api/v1/sessions', { body: { providerId: 'scripted', title: 'while away', workdir: '', model: '' } });
    assert.equal(made.status, 201, made.text);
    const turn = (async () => {
      for await (const ev of phone.stream('POST', `/api/v1/sessions/${made.json.session.id}/messages`, { body: { prompt: 'rm -rf away' } })) void ev;
    })();
    await until(() => gets('/local/approvals') > approvals, 'the approvals reloaded on the other tab');
    assert.equal(gets('/local/sessions'), lists);
    const pending = await h.local('GET', '/local/approvals');
    await h.local('POST', `/local/approvals/${pending.json.items[0].id}/decide`, { decision: 'reject' });
    await turn;
    await page.click('#nav-sessions');
    await page.waitForSelector('#deskSessTree .tree-leaf >> text=while away');
  });
});

describe('the view in each theme and language', { skip: !HOOKS && 'the scripted agent exists only in the test build' }, () => {
  for (const [locale, colorScheme, send] of [['zh-CN', 'dark', '发送'], ['en-US', 'light', 'Send'], ['en-US', 'dark', 'Send']]) {
    test(`${locale}, ${colorScheme}`, async () => {
      const other = await h.open({ locale, colorScheme, storage: { quorvane_ui_tab: 'sessions' } });
      const page = other.page;
      await page.fill('#deskSessSearch', 'scripted alpha');
      await page.click('#deskSessTree .tree-leaf');
      await page.waitForSelector('#deskChatMessages .msg-trace');
      await page.fill('#deskSessSearch', '');
      await page.waitForFunction((want) => document.getElementById('deskSendBtn').textContent === want, send);
      await other.shot(`sessions-${locale === 'en-US' ? 'en' : 'zh'}-${colorScheme}`);
      assert.deepEqual(other.errors, []);
      await other.close();
    });
  }
});

describe('queued prompts over a restart', { skip: !HOOKS && 'the scripted agent exists only in the test build' }, () => {
  test('the queue box shows the prompts queued before the restart, on hold', async () => {
    // Two bridges one after the other on one data folder; the agent holds its turn until the
    // bridge stops.
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-restart-'));
    const held = { id: 'scripted', name: 'Scripted Agent', turns: [{ match: '', events: [{ type: 'delta', text: 'holding' }], block: true }] };
    let first = await startConsole({ script: held, env: { HOME: home } });
    let second;
    try {
      const made = await first.local('POST', '/local/sessions', { providerId: 'scripted', title: 'restart queue', workdir: '' });
      assert.equal(made.status, 201, made.text);
      const id = made.json.session.id;
      const running = fetch(`${first.baseURL}/local/sessions/${id}/messages`, {
        method: 'POST', headers: { 'X-Quorvane-Local-Token': first.token, 'Content-Type': 'application/json' },
        body: JSON.stringify({ prompt: 'hold on' }),
      }).then((res) => res.text()).catch(() => '');
      await until(async () => (await first.local('GET', `/local/sessions/${id}`)).json.hasLiveRun, 'the held turn');
      for (const prompt of ['first after the restart', 'second after the restart', 'third after the restart']) {
        assert.equal((await first.local('POST', `/local/sessions/${id}/messages`, { prompt })).status, 202);
      }
      await first.stop();
      first = null;
      await running;

      second = await startConsole({ script: held, env: { HOME: home } });
      const other = await second.open({ locale: 'en-US', storage: { quorvane_ui_tab: 'sessions' } });
      const page = other.page;
      await page.fill('#deskSessSearch', 'restart queue');
      await page.click('#deskSessTree .tree-leaf');
      await page.waitForFunction(() => document.querySelectorAll('#deskQueueBox .queue-row').length === 3);
      assert.deepEqual(await page.$$eval('#deskQueueBox .queue-row', (els) => els.map((e) => e.textContent)),
        ['first', 'second', 'third'].map((n, i) => `${i + 1}.[Desktop] ${n} after the restart×`));
      assert.match(await page.textContent('#deskQueueBox .queue-head'), /^Queued prompts \(3\)Clear$/);
      assert.equal(await page.textContent('#deskQueueBox .queue-wait'), "On hold: these go out once your next prompt's turn succeeds");
      await page.fill('#deskSessSearch', '');
      await other.shot('sessions-queue-after-restart-en');
      assert.deepEqual(other.errors, []);
      await other.close();
    } finally {
      await first?.stop();
      await second?.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});
