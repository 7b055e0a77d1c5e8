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

/** Fails naming every page-made Chinese text now shown, with `what` saying where the walk is. */
async function assertEnglish(p, what) {
  await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const found = await pageMadeChinese(p.page);
  assert.deepEqual(found, [], `${what}: Chinese text made by the page:\n` +
    found.map((f) => `  "${f.text}" at ${f.where}`).join('\n'));
}

// ---- the shell: title bar, sidebar, notifications, task card, toasts, pairing dialog ----
test('the shell in English', { todo: 'the shell walk' }, async () => {
  const h = await startConsole();
  try {
    const p = await openEnglish(h);
    await assertEnglish(p, 'the page at start');
  } finally {
    await h.stop();
  }
});

// ---- the sessions view: tree, chat, trace, queue, approval card, new-session dialog ----
test('the sessions view in English', { todo: 'the sessions walk', skip: !HOOKS && 'needs the scripted agent (test hooks)' }, async () => {
});

// ---- the agents view: list, menu, install dialog, runtimes ----
test('the agents view in English', async () => {
  const { agentConsole, closeInstall, installEnded, logLines, row, waitToast } = await import('./agents_console.mjs');
  // The view, its dialog and the toasts it raises: the frame around them (title bar, sidebar) is
  // the shell's walk.
  const assertEnglish = async (p, what) => {
    await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const found = (await pageMadeChinese(p.page)).filter((f) => !/^div#app\.app > (header#titlebar|div\.body > (aside|nav))/.test(f.where));
    assert.deepEqual(found, [], `${what}: Chinese text made by the page:\n` +
      found.map((f) => `  "${f.text}" at ${f.where}`).join('\n'));
  };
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
    assert.equal(done.log[0], '> Connecting to the official source to upgrade WorkBuddy (CodeBuddy)...');
    assert.equal(done.log.at(-2), 'added 20/20');
    assert.match(await p.page.locator('#installElapsed').innerText(), /^Elapsed \d+s$/);
    assert.match(await p.page.locator('#installHint').innerText(), /^Before first use, run codebuddy in a terminal on this computer to sign in/);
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
    await p.page.click('#btnCancelInstall');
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
    await p.page.evaluate(() => setLanguage('zh'));
    assert.equal(await p.page.locator('#installElapsed').textContent(), `已用时 ${took}s`);
    assert.equal(await startTip(), '后台预热常驻服务供手机端秒回（不弹黑框）；如需命令行交互请点「CLI版」或 ⋯ → 打开终端');
    assert.equal(await p.page.locator('#installTitle').textContent(), '安装 ChatGPT / Codex');
    assert.equal(await p.page.locator('#installStatus').textContent(), '已取消安装');
    await p.page.evaluate(() => setLanguage('en'));
    assert.match(await startTip(), /^Warm up the background service/);
    assert.equal(await p.page.locator('#installStatus').textContent(), 'Install cancelled');
    assert.equal(await p.page.locator('#installElapsed').textContent(), `Elapsed ${took}s`);
    assert.equal((await logLines(p)).length, cancelled.log.length);
    assert.deepEqual(p.errors, []);
  } finally {
    await c.stop();
  }
});

// ---- devices, relays, settings, the update dialog ----
test('the devices, relay, settings and update views in English', { todo: 'the walk of these views' }, async () => {
});
