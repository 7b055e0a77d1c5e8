// The console page in English, view by view and dialog by dialog, against the real test build:
// no text that the page itself made may be Chinese (visible text, tooltips, placeholders and
// labels; what the bridge or an agent sent is marked data-bridge-text and left out). The data
// the tests create is English, so that only the page's own texts can fail the check.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HOOKS, pageMadeChinese, startConsole } from './page.mjs';

/** Opens the page in English (the browser's language and the stored choice agree). */
export function openEnglish(h, o = {}) {
  return h.open({ locale: 'en-US', ...o, storage: { quorvane_lang: 'en', ...(o.storage ?? {}) } });
}

/**
 * Fails naming every page-made Chinese text shown, with `what` saying where the walk is. The
 * page translates what it draws in the next frame, before that frame is painted; a view that
 * redraws (data arriving) just before a check is therefore looked at again, for up to 5 s,
 * until its frame has come. A text without its English stays Chinese and fails at the end.
 */
async function assertEnglish(p, what) {
  const deadline = Date.now() + 5000;
  let found;
  for (;;) {
    await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    found = await pageMadeChinese(p.page);
    if (found.length === 0 || Date.now() > deadline) break;
  }
  assert.deepEqual(found, [], `${what}: Chinese text made by the page:\n` +
    found.map((f) => `  "${f.text}" at ${f.where}`).join('\n'));
}

// ---- the shell: title bar, sidebar, notifications, task card, toasts, pairing dialog ----
test('the shell in English', async () => {
  const { fakeDesktop, until } = await import('./page.mjs');
  const toastIs = (p, text) => until(async () => (await p.page.textContent('#toast')) === text, `the toast "${text}"`);
  const h = await startConsole();
  try {
    // The desktop window shows the window buttons as well.
    const p = await openEnglish(h, { initScript: fakeDesktop() });
    await assertEnglish(p, 'the page at start');
    assert.equal(await p.page.getAttribute('#btnSideToggle', 'title'), 'Show or hide the sidebar');
    assert.equal(await p.page.getAttribute('#winHide', 'aria-label'), 'Hide to tray');
    assert.equal(await p.page.getAttribute('#lang-zh', 'lang'), 'zh-CN');

    // Notifications: empty, then a finished task's entries; the task card running and done.
    await p.page.click('#notifBell');
    await assertEnglish(p, 'the empty notification list');
    await p.page.click('#notifBell');
    await p.page.evaluate(() => pageParts.testHooks.showTask('任务执行中', '准备中...', 20, ''));
    await assertEnglish(p, 'a running task');
    await p.page.evaluate(() => pageParts.testHooks.showTask('任务执行中', '准备中...', 100, 'err'));
    await assertEnglish(p, 'a failed task');
    await p.page.evaluate(() => pageParts.testHooks.setTaskCompact(true));
    await assertEnglish(p, 'the failed task folded into the title bar');
    assert.equal(await p.page.getAttribute('#taskCard', 'title'), 'Preparing...');
    await p.page.click('#notifBell');
    await assertEnglish(p, 'the notification list with an entry');
    await p.page.click('#notifBell');

    // The shell's toasts.
    await p.page.evaluate(() => pageParts.testHooks.loadState(true));
    await toastIs(p, 'Refreshed');
    const stateURL = (u) => u.pathname === '/local/state';
    await p.context.route(stateURL, (r) => r.fulfill({ status: 503, json: { error: 'busy' } }));
    await p.page.evaluate(() => pageParts.testHooks.loadState(true));
    await toastIs(p, 'Refresh failed: HTTP 503');
    await p.context.unroute(stateURL);
    await h.pairPhone({ deviceName: 'Pixel Nine' });
    await toastIs(p, 'New device paired: Pixel Nine');
    await assertEnglish(p, 'a toast');

    // The pairing dialog, live and with the bridge unreachable; the host box likewise.
    await p.page.evaluate(() => pageParts.testHooks.openPairModal());
    await p.page.waitForSelector('#pairModal.show');
    await until(async () => /^\d+s$/.test(await p.page.textContent('#pairCountdown')), 'the countdown');
    await assertEnglish(p, 'the pairing dialog');
    const apiURL = (u) => u.pathname.startsWith('/local/') && !u.pathname.startsWith('/local/ui/');
    await p.context.route(apiURL, (r) => r.abort('connectionrefused'));
    await p.page.evaluate(() => pageParts.testHooks.loadState(true));
    await toastIs(p, 'Refresh failed: Bridge unreachable');
    await until(async () => (await p.page.textContent('#metaHost')) === 'Bridge unreachable', 'the host box in English');
    assert.equal(await p.page.getAttribute('#metaHost', 'title'), 'Bridge unreachable, retrying…');
    await assertEnglish(p, 'the pairing dialog with the bridge unreachable');
    await p.shot('shell-unreachable-light-en');
    await p.context.unroute(apiURL);
    await until(async () => (await p.page.textContent('#metaHost')) === `Test PC:${h.bridge.port}`, 'the host box back');
    await p.page.keyboard.press('Escape');

    // The sidebar's settings view.
    await p.page.click('#btnSettings');
    await assertEnglish(p, 'the settings sidebar');
    assert.deepEqual(p.errors, []);
    await p.close();

    // A bridge refusing the page's token even after a reload.
    const q = await openEnglish(h);
    await q.context.route((u) => u.pathname === '/local/state', (r) => r.fulfill({ status: 403, json: { error: 'missing or invalid local session token' } }));
    await q.page.evaluate(() => sessionStorage.setItem('quorvane_token_reload_at', String(Date.now())));
    await q.page.evaluate(() => pageParts.testHooks.loadState(false));
    await until(async () => (await q.page.textContent('#metaHost')).startsWith('The bridge refused'), 'the refusal in English');
    await assertEnglish(q, 'the host box of a refused token');
    assert.deepEqual(q.errors, []);
    await q.close();
  } finally {
    await h.stop();
  }
});

// ---- the sessions view: tree, chat, trace, queue, approval card, new-session dialog ----
// The scripted agent: "wait:<gate>" starts (a status line) and shows nothing until the gate
// file exists; "rm -rf" waits for an approval; any other prompt reasons, reads a file, answers.
test('the sessions view in English', { skip: !HOOKS && 'needs the scripted agent (test hooks)' }, async () => {
  const fs = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  const { until } = await import('./page.mjs');
  const gates = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-english-gates-'));
  const h = await startConsole({ script: { id: 'scripted', name: 'Scripted Agent', turns: [
    { match: 'wait:', events: [{ type: 'status', text: '正在启动 Scripted Agent...', code: 'turn.starting', args: { agent: 'Scripted Agent' } }], waitFile: path.join(gates, 'w'), answer: 'waited' },
    { match: 'rm -rf', events: [{ type: 'delta', text: 'removed' }], answer: 'removed' },
    { match: 'use a tool', events: [{ type: 'tool', toolName: 'Bash', text: '调用工具 Bash' }, { type: 'delta', text: 'used' }], answer: 'used' },
    { match: 'hold a tool', events: [{ type: 'tool', toolName: 'Bash', text: '调用工具 Bash' }], waitFile: path.join(gates, 't'), answer: 'held' },
    { match: '', events: [{ type: 'thought', text: 'look around' }, { type: 'tool', toolName: 'read', text: 'README.md' },
      { type: 'delta', text: 'Read **it**.' }], answer: 'Read **it**.' },
  ] } });
  try {
    const p = await openEnglish(h, { storage: { quorvane_ui_tab: 'sessions' } });
    const { page } = p;
    const text = (sel) => page.$eval(sel, (e) => e.textContent.trim());
    const disabled = (sel) => page.$eval(sel, (e) => e.disabled);
    // Waits until fn(arg) holds in the page, naming `what` when it never does.
    const seen = (what, fn, arg) => page.waitForFunction(fn, arg, { timeout: 30_000 })
      .catch((e) => { throw new Error(`${what}: ${e.message}`); });
    const shown = (sel) => seen(`${sel} shown`, (x) => document.querySelector(x)?.checkVisibility() === true, sel);
    const toastSays = (t) => seen(`the toast "${t}"`, (x) => document.getElementById('toast').textContent === x, t);
    const send = async (prompt) => {
      await page.fill('#deskChatInput', prompt);
      await page.press('#deskChatInput', 'Enter');
    };

    // No session yet: the list says so (not "no match"), nothing can be folded or sent.
    await seen('the empty list', () => /No sessions yet/.test(document.getElementById('deskSessTree').textContent));
    assert.equal(await text('#deskSessTree'), 'No sessions yet. Click "+ New" to start one.');
    assert.deepEqual([await disabled('#deskFoldBtn'), await disabled('#deskSendBtn'), await disabled('#deskChatInput')], [true, true, true]);
    await assertEnglish(p, 'the empty list');

    // The new-session dialog, then the new session's empty chat.
    await page.click('#deskNewSessBtn');
    await shown('#newSessModal.show');
    await assertEnglish(p, 'the new-session dialog');
    await page.fill('#newSessTitle', 'first chat');
    await page.click('#newSessCreate');
    await toastSays('Session created; the phones see it too');
    await seen('the new session opened', () => document.getElementById('deskChatTitle').textContent === 'first chat');
    // The title comes first; the chat is drawn on the next frame, once its messages are in.
    const emptyChat = 'No messages yet. Type a prompt below; it runs in sync with the phone.';
    await seen('the new session\'s empty chat', (x) => document.getElementById('deskChatMessages').textContent.trim() === x, emptyChat)
      .catch(async (e) => { assert.equal(await text('#deskChatMessages'), emptyChat); throw e; });
    assert.deepEqual([await disabled('#deskFoldBtn'), await disabled('#deskSendBtn'), await disabled('#deskChatInput')], [false, false, false]);
    await assertEnglish(p, 'a new session');

    // A turn with a trace: its summary counts the tool lines; unfolded, the lines show.
    await send('look at the readme');
    await shown('#deskChatMessages .msg-trace');
    await until(async () => (await text('#deskSendBtn')) === 'Send', 'the end of the first turn');
    await seen('the stored turn', () => document.querySelectorAll('#deskChatMessages .msg-user').length === 1 &&
      /Read it/.test(document.getElementById('deskChatMessages').textContent));
    assert.equal(await text('#deskChatMessages .msg-trace summary'), 'Reasoning · 1 tool call');
    await page.click('#deskChatMessages .msg-trace summary');
    assert.equal(await text('#deskChatMessages .trace-tool'), '▸ read: README.md');
    await assertEnglish(p, 'a chat with a trace');

    // A tool step in the words the providers give it: the bridge's fixed text in English, the
    // tool's name as it came, once (the fixed text names the tool already).
    await send('use a tool');
    await seen('the tool turn stored', () => document.querySelectorAll('#deskChatMessages .msg-trace').length === 2 &&
      /used/.test(document.getElementById('deskChatMessages').textContent));
    await until(async () => (await text('#deskSendBtn')) === 'Send', 'the end of the tool turn');
    const toolTrace = page.locator('#deskChatMessages .msg-trace').nth(1);
    await toolTrace.locator('summary').click();
    assert.equal((await toolTrace.locator('.trace-tool').textContent()).trim(), '▸ Calling tool Bash');
    await assertEnglish(p, 'a chat with a tool step');
    // While that step runs, the status line names the tool once too.
    await send('hold a tool');
    // (The send's own "Running..." comes first, until the tool's event.)
    await seen('the running tool\'s status', () => !['', 'Running...'].includes(document.getElementById('deskChatStatus').textContent));
    assert.equal(await text('#deskChatStatus'), 'Running Bash');
    fs.writeFileSync(path.join(gates, 't'), '');
    await until(async () => (await text('#deskSendBtn')) === 'Send', 'the end of the held tool turn');

    // A turn that has shown nothing yet: the working indicator and the agent's status, then a
    // prompt queued behind it.
    await send('wait: for the gate');
    await shown('#deskChatMessages .chat-working');
    assert.equal(await text('#deskChatMessages .chat-working'), 'Working…');
    await seen('the agent\'s status', () => document.getElementById('deskChatStatus').textContent === 'Starting Scripted Agent...');
    assert.equal(await text('#deskSendBtn'), 'Queue');
    await assertEnglish(p, 'a turn waiting for the agent');
    await send('next one');
    await shown('#deskQueueBox .queue-row');
    assert.equal(await text('#deskQueueBox .queue-head'), 'Queued prompts (1)Clear');
    assert.equal(await text('#deskQueueBox .queue-row'), '1.[Desktop] next one×');
    await toastSays('Added to the queue');
    await assertEnglish(p, 'the queue');

    // The page's texts follow a switch of language both ways.
    await page.evaluate(() => pageParts.testHooks.setLanguage('zh'));
    await seen('the chat redrawn in Chinese', () => document.querySelector('#deskChatMessages .msg-trace summary').textContent === '思考推理 · 1 步工具调用' &&
      document.querySelector('#deskQueueBox .queue-head').textContent === '待发送队列 (1)清空' &&
      document.querySelector('#deskChatMessages .chat-working').textContent === '智能体正在处理…');
    await page.evaluate(() => pageParts.testHooks.setLanguage('en'));
    await assertEnglish(p, 'the chat after switching back to English');
    fs.writeFileSync(path.join(gates, 'w'), '');
    await seen('the waiting turn\'s answer', () => /waited/.test(document.getElementById('deskChatMessages').textContent));
    await until(async () => (await text('#deskSendBtn')) === 'Send' && await page.$eval('#deskQueueBox', (e) => e.hidden), 'the end of the queued turn');
    assert.equal(await page.$('#deskChatMessages .chat-working'), null, 'the working indicator outlives the turn');

    // An approval card: the page's tag and buttons in English, the bridge's reason as it came.
    await send('rm -rf build');
    const card = page.locator('#deskApprovals .approval-card');
    await shown('#deskApprovals .approval-card');
    assert.equal(await card.locator('.tag').textContent(), 'Critical');
    assert.deepEqual(await card.locator('button').allTextContents(), ['Reject', 'Allow']);
    assert.equal(await card.locator('.approval-reason').getAttribute('data-bridge-text'), '');
    // The risk guard's reason is a fixed text of the bridge: in English, in the card and the status.
    assert.equal(await card.locator('.approval-reason').textContent(), 'Forced recursive file deletion (rm -rf)');
    await seen('the approval status', () => document.getElementById('deskChatStatus').textContent ===
      '⚠️ Risky operation, waiting for approval: Forced recursive file deletion (rm -rf)');
    await assertEnglish(p, 'an approval card');
    await p.shot('sessions-approval-en-light');
    await card.locator('button', { hasText: 'Reject' }).click();
    await toastSays('Risky operation rejected');
    await until(async () => (await text('#deskSendBtn')) === 'Send', 'the end of the refused turn');
    await assertEnglish(p, 'a refused turn');

    // The tree: its groups, the provider menu, and a search that matches nothing.
    await page.click('#deskProviderDropdown .dd-trigger');
    await assertEnglish(p, 'the tree with the provider menu open');
    await page.click('#deskChatTitle');
    await page.fill('#deskSessSearch', 'nothing like it');
    assert.equal(await text('#deskSessTree'), 'No matching sessions');
    assert.equal(await disabled('#deskFoldBtn'), true);
    await assertEnglish(p, 'a search that matched nothing');

    // The dialog when no agent is installed and no folder allowed: the page's marks in English.
    await page.evaluate(() => {
      pageParts.testHooks.state.providers = [{ id: 'codex', name: '', available: false }];
      pageParts.testHooks.state.allowedDirs = [];
    });
    await page.click('#deskNewSessBtn');
    await shown('#newSessModal.show');
    assert.deepEqual(await page.$$eval('#newSessProvider option', (els) => els.map((e) => e.textContent)), ['Codex (not installed)']);
    assert.deepEqual(await page.$$eval('#newSessWorkdir option', (els) => els.map((e) => e.textContent)), ['Default allowed folder']);
    assert.equal(await page.getAttribute('#newSessTitle', 'placeholder'), 'Leave empty to name it after the first message');
    await assertEnglish(p, 'the dialog with nothing installed');
    assert.deepEqual(p.errors, []);
  } finally {
    await h.stop();
    fs.rmSync(gates, { recursive: true, force: true });
  }
});

// ---- stored endings: a bridge started again on the same data words them by their codes ----
test('the endings of stored turns in English after a restart', { skip: !HOOKS && 'needs the scripted agent (test hooks)' }, async () => {
  const fs = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  const { catalogue } = await import('./bridge_texts.mjs');
  // The agents' failures in the very words the catalogue makes them (a real agent's turn would
  // end with them the same way); the store keeps the words alone.
  const words = (code, args) => catalogue().find((t) => t.code === code).text.replace(/\{(\w+)\}/g, (all, f) => args[f]);
  const script = { id: 'scripted', name: 'Scripted Agent', turns: [
    { match: 'long line', events: [{ type: 'delta', text: 'partial' }], fail: words('turn.agentLineTooLong', { agent: 'Scripted Agent', limit: '64' }) },
    { match: 'sign in', events: [], fail: words('agent.dshSignIn', { cause: 'exit status 1' }) },
    { match: '', events: [{ type: 'delta', text: 'ok' }], answer: 'ok' },
  ] };
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-endings-home-'));
  const start = () => startConsole({ script, env: { HOME: home }, timing: 'approvalTimeout=300' });
  let h = await start();
  try {
    const created = await h.local('POST', '/local/sessions', { providerId: 'scripted', title: 'endings', workdir: '' });
    assert.equal(created.status, 201, created.text);
    const id = created.json.session.id;
    for (const prompt of ['please run rm -rf build', 'a long line', 'sign in']) {
      const sent = await h.local('POST', `/local/sessions/${id}/messages`, { prompt });
      assert.match(sent.text, /"type":"error"/, prompt);
    }
    await h.stop();
    h = await start();
    const p = await openEnglish(h, { storage: { quorvane_ui_tab: 'sessions' } });
    await p.page.locator('#deskSessTree .tree-leaf', { hasText: 'endings' }).first().click();
    const errors = () => p.page.$$eval('#deskChatMessages .msg-error .bubble', (els) => els.map((e) => e.textContent));
    await p.page.waitForFunction(() => document.querySelectorAll('#deskChatMessages .msg-error .bubble').length === 3, null, { timeout: 30_000 });
    assert.deepEqual(await errors(), [
      'The risky operation was not approved: Approval timed out (no answer in 5 minutes)',
      'Scripted Agent sent a line longer than 64 MiB and was stopped',
      'DeepSeek Harness (dsh) is not signed in or has no API key: click dsh\'s green "CLI" tag (it opens dsh --profile web to sign in on the web), or set DEEPSEEK_API_KEY, then try again. (Original error: exit status 1)',
    ]);
    await p.page.evaluate(() => pageParts.testHooks.setLanguage('zh'));
    await p.page.waitForFunction(() => /审批未通过/.test(document.querySelector('#deskChatMessages .msg-error .bubble').textContent));
    assert.deepEqual(await errors(), [
      '高风险操作审批未通过：审批超时（5分钟未响应）',
      words('turn.agentLineTooLong', { agent: 'Scripted Agent', limit: '64' }),
      words('agent.dshSignIn', { cause: 'exit status 1' }),
    ]);
    assert.deepEqual(p.errors, []);
  } finally {
    await h.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// ---- the agents view: list, menu, install dialog, runtimes ----
test('the agents view in English', async () => {
  const { agentConsole, cancelInstall, closeInstall, installEnded, logLines, row, waitToast } = await import('./agents_console.mjs');
  const { until } = await import('./page.mjs');
  // A catalog agent that is there (WorkBuddy, whose program prints a version), a custom agent,
  // missing catalog agents; npm is the stand-in, the registry knows a newer WorkBuddy.
  const c = await agentConsole({
    claude: false,
    scripted: false,
    customAgents: [{ id: 'demo-acp', name: 'Demo ACP', command: process.execPath, args: ['agent.mjs'] }],
    programs: { codebuddy: '#!/bin/sh\necho 1.2.3\n' },
    latest: { '@tencent-ai/codebuddy-code': '9.0.0' },
  });
  try {
    const p = await openEnglish(c.h);
    await row(p, 'workbuddy').waitFor();
    await row(p, 'demo-acp').waitFor();
    await assertEnglish(p, 'the agents list');
    const startTip = () => row(p, 'demo-acp').locator('[data-agent-act="start"]').getAttribute('title');
    assert.match(await startTip(), /^Warm up the background service/);

    await row(p, 'workbuddy').locator('[data-agent-act="menu"]').click();
    assert.deepEqual(await p.page.$$eval('.agent-menu .agent-menu-item', (els) => els.map((e) => e.textContent)),
      ['Open terminal', 'Check for updates', 'Reinstall', 'Website ↗', 'Uninstall CLI']);
    await assertEnglish(p, 'the open ⋯ menu');
    await p.page.click('.agent-menu [data-agent-act="check"]');
    await waitToast(p, 'WorkBuddy (CodeBuddy): v9.0.0 is available, click "Upgrade"');
    await assertEnglish(p, 'the update check\'s toast and the list with an update');

    // An upgrade whose log runs to its end, then the login hint.
    c.plan({ install: { lines: ['npm http fetch GET 200 @tencent-ai/codebuddy-code'], count: 20, prefix: 'added' } });
    await row(p, 'workbuddy').locator('.agent-actions [data-agent-act="upgrade"]').click();
    const done = await installEnded(p);
    assert.equal(await p.page.locator('#installTitle').innerText(), 'Upgrade WorkBuddy (CodeBuddy)');
    // The mirror option is on (its default): the log does not claim the official source.
    assert.equal(done.log[0], '> Connecting to the mirror to upgrade WorkBuddy (CodeBuddy)...');
    assert.equal(done.log.at(-2), 'added 20/20');
    assert.match(await p.page.locator('#installElapsed').innerText(), /^Elapsed \d+s$/);
    // The hint is written as the dialog ends; its English comes with the next frame.
    await until(async () => /^Before first use, run codebuddy in a terminal on this computer to sign in/.test(await p.page.locator('#installHint').innerText()), 'the login hint in English');
    await waitToast(p, 'Upgraded WorkBuddy (CodeBuddy)');
    await assertEnglish(p, 'the install dialog after an upgrade');
    await closeInstall(p);

    // An install held by npm: closing is refused, then it is cancelled.
    c.plan({ install: { lines: ['fetching'], hold: true } });
    await row(p, 'codex').locator('.agent-actions [data-agent-act="install"]').click();
    await p.page.waitForFunction(() => document.getElementById('installLog').textContent.includes('waiting 1'), null, { timeout: 30_000 });
    assert.equal(await p.page.locator('#installStatus').innerText(), await p.page.locator('#installStatus [data-bridge-text]').innerText());
    await p.page.mouse.click(5, 5); // the mask
    await waitToast(p, 'An install is running; click "Cancel install" to stop it');
    await assertEnglish(p, 'the install dialog while it runs');
    await cancelInstall(p);
    const cancelled = await installEnded(p);
    assert.equal(cancelled.status, 'Install cancelled');
    assert.equal(cancelled.log.at(-1), '[CANCELLED] The install was stopped by the user');
    await assertEnglish(p, 'the cancelled install');
    await closeInstall(p);

    await p.page.click('#agentsSubTab-deps');
    await p.page.locator('#agentEnvBox .env-row').first().waitFor();
    await assertEnglish(p, 'the runtime pane');
    await p.page.click('#agentsSubTab-apps');
    await p.page.click('#btnAddAcp');
    await assertEnglish(p, 'the custom ACP row');
    await p.page.click('#btnSaveAcp');
    await waitToast(p, 'Enter an ID and a start command');
    await assertEnglish(p, 'the custom ACP row\'s refusal');

    // Tooltips follow a change of language, the install dialog's texts too (its time stays
    // the time the install took).
    const took = (await p.page.locator('#installElapsed').textContent()).replace(/\D/g, '');
    await p.page.evaluate(() => pageParts.testHooks.setLanguage('zh'));
    assert.equal(await p.page.locator('#installElapsed').textContent(), `已用时 ${took}s`);
    assert.equal(await startTip(), '后台预热常驻服务供手机端秒回（不弹黑框）；如需命令行交互请点「CLI版」或 ⋯ → 打开终端');
    assert.equal(await p.page.locator('#installTitle').textContent(), '安装 ChatGPT / Codex');
    assert.equal(await p.page.locator('#installStatus').textContent(), '已取消安装');
    await p.page.evaluate(() => pageParts.testHooks.setLanguage('en'));
    assert.match(await startTip(), /^Warm up the background service/);
    assert.equal(await p.page.locator('#installStatus').textContent(), 'Install cancelled');
    assert.equal(await p.page.locator('#installElapsed').textContent(), `Elapsed ${took}s`);
    assert.equal((await logLines(p)).length, cancelled.log.length);
    // An install whose npm fails: the bridge's words in English, npm's exit status as it came.
    c.plan({ install: { lines: ['npm ERR! code E404'], exit: 1 } });
    await row(p, 'codex').locator('.agent-actions [data-agent-act="install"]').click();
    const failed = await installEnded(p);
    assert.equal(failed.status, 'Install failed: exit status 1');
    assert.equal(failed.log.at(-1), '[ERROR] Install failed: exit status 1', 'the log\'s closing line in English too');
    await assertEnglish(p, 'the failed install');
    await closeInstall(p);
    assert.deepEqual(p.errors, []);
  } finally {
    await c.stop();
  }
});

// ---- devices, relays, settings, the update dialog ----
test('the devices, relay, settings and update views in English', async () => {
  const fs = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  const v = await import('./page_views.mjs');
  const { until } = await import('./page.mjs');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-views-en-'));
  const c = await v.viewsConsole(scratch);
  try {
    const p = await openEnglish(c.h, { storage: v.DIRECT });
    const views = (what) => assertEnglish(p, what);

    await v.showDevices(p);
    await views('the devices list');
    assert.match(await p.page.textContent('#boundDevices .dev-row'), /Active now|Online/);
    // Phones last seen a while ago: the times are the page's, in English (the offline one's is
    // the value of its "Active" pair).
    const ago = await p.page.evaluate(() => {
      const at = (min) => new Date(Date.now() - min * 60_000).toISOString();
      pageParts.testHooks.state.devices = pageParts.testHooks.state.devices.concat([
        { id: 'phone-views-2', name: 'Tablet Nine', meta: { model: 'Tab 9' }, pairedAt: at(600), lastSeenAt: at(14) },
        { id: 'phone-views-3', name: 'Old Phone', meta: { model: 'One 3' }, pairedAt: at(900), lastSeenAt: at(180) },
      ]);
      pageParts.testHooks.renderBoundDevices();
      const row = (id) => document.querySelector(`#boundDevices .dev-row[data-device-id="${id}"]`).textContent;
      return [row('phone-views-2'), row('phone-views-3')];
    });
    assert.match(ago[0], /14m ago/);
    assert.match(ago[1], /3h ago/);
    await views('the devices list with phones seen a while ago');
    await p.shot('devices-ago-en-light');
    await p.page.fill('#devSearch', 'no-such-phone');
    await views('the devices list without a match');
    assert.match(await p.page.textContent('#boundDevices'), /No device matches/);
    await p.page.fill('#devSearch', '');

    await v.showRelays(p);
    await views('the relay list');
    await v.showRelayForm(p);
    await views('the relay form after its test');
    await p.page.click('#btnRelayFormCancel');
    await v.showRelaySsh(p);
    await views('the SSH panel');
    // A failed service action is the SSH record: shown as it came, marked as the bridge's.
    await p.page.click('[data-ssh-action="status"]');
    await until(() => p.page.$eval('#relaySshOutput', (e) => /^(✅|❌) \[status\]/.test(e.textContent)), 'the SSH action\'s answer', 60_000);
    await views('the SSH panel with an answer');
    // The probe's toast is the bridge's diagnosis.
    await p.page.click('#relayList [data-relay-act="probe"]');
    await until(() => p.page.$eval('#toast', (e) => e.classList.contains('show') && e.hasAttribute('data-bridge-text')), 'the probe toast');
    await views('the probe toast');

    for (const sub of ['general', 'appearance', 'service']) {
      await v.showSettings(p, sub);
      await views(`the settings, ${sub}`);
    }
    await v.showSettings(p, 'appearance');
    await p.page.click('#btnResetAppearance');
    await until(() => p.page.$eval('#toast', (e) => e.textContent === 'Appearance reset to the defaults'), 'the reset toast');
    await views('the appearance reset');

    await v.showUpdate(p, c.release, true);
    await views('the update dialog after a successful check');
    await v.showUpdate(p, c.release, false);
    await views('the update dialog after a failed check');
    assert.equal(await p.page.$eval('#btnUpdateBridge', (b) => b.disabled), true);
    await p.page.route('**/local/update/check**', (r) => r.abort('connectionrefused'));
    await p.page.click('#btnRecheckUpdate');
    await until(() => p.page.$eval('#updFailureText', (e) => e.textContent === 'The local bridge cannot be reached'), 'the unreachable bridge');
    await views('the update dialog without a bridge');
    await p.page.unroute('**/local/update/check**');

    // Back in Chinese and again in English: the texts the views built follow.
    await p.page.evaluate(() => pageParts.testHooks.setLanguage('zh'));
    assert.equal(await p.page.textContent('#updFailureText'), '无法连接本机 Bridge');
    assert.equal(await p.page.getAttribute('#updReleasesLink', 'title'), '前往 GitHub Releases');
    await p.page.evaluate(() => pageParts.testHooks.setLanguage('en'));
    await views('the update dialog after two language changes');
    assert.deepEqual(p.errors, []);

    // The desktop window's own settings (autostart, quit, folder pickers).
    const { fakeDesktop } = await import('./page.mjs');
    const w = await openEnglish(c.h, { storage: v.DIRECT, initScript: fakeDesktop() });
    await w.page.waitForFunction(() => document.body.classList.contains('is-desktop'), null, { timeout: 30_000 });
    for (const sub of ['general', 'service']) {
      await v.showSettings(w, sub);
      await assertEnglish(w, `the desktop window's settings, ${sub}`);
    }
    assert.deepEqual(w.errors, []);
  } finally {
    await c.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
