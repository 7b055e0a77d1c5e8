// The agents tab in Chromium against the real test build: the real Claude Code from npm on the
// bridge's search path, the scripted agent, a custom ACP agent of acp-agents.json (the scriptable
// test agent), missing catalog agents, a stand-in npm (tests/console/fixtures/agents/npm) that
// prints and exits as its plan says, and a loopback npm registry that answers the update checks.
//
// Needs QV_AGENT_PEERS_DIR (the agent_peers fixture) for Claude Code and the ACP agent's library.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { PAYLOADS } from './payloads.mjs';
import {
  ACP_AGENT, CLAUDE_VERSION, REAL_CLAUDE, agentConsole, barSettled, cancelInstall, cellText, closeInstall, installEnded, logLines, opened, row,
  stubOpen, waitToast,
} from './agents_console.mjs';
import { HOOKS, fakeDesktop, until } from './page.mjs';

const skip = !HOOKS ? 'needs the test hooks (scripted agent)' : !CLAUDE_VERSION ? 'needs QV_AGENT_PEERS_DIR' : false;

// Runs `fn` while the page takes the host environment for a Windows one (the bridge's reply with
// "os" set to "windows"), then lets the real one back in.
async function asWindowsHost(p, fn) {
  const fake = async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, json: { ...(await res.json()), os: 'windows' } });
  };
  await p.page.route('**/local/providers/env*', fake);
  try {
    await p.page.evaluate(() => pageParts.testHooks.loadAgentEnv(true));
    await fn();
  } finally {
    await p.page.unroute('**/local/providers/env*', fake);
    await p.page.evaluate(() => pageParts.testHooks.loadAgentEnv(true));
  }
}

describe('agents tab', { skip }, () => {
  let c;
  let p;

  before(async () => {
    c = await agentConsole({
      customAgents: [{ id: 'acpdemo', name: 'Demo ACP', command: process.execPath, args: [ACP_AGENT] }],
      latest: { '@anthropic-ai/claude-code': '99.0.0' },
    });
    p = await c.h.open();
    await row(p, 'claude').waitFor();
  });
  after(async () => {
    await c?.stop();
  });

  test('every agent shows its forms, state and actions, from the real programs', async () => {
    // Claude Code: detected with its version and models, runs on demand.
    const claude = await cellText(p, 'claude', '.agent-cell-name');
    assert.match(claude, new RegExp(`Claude Code[\\s\\S]*v${CLAUDE_VERSION.replaceAll('.', '\\.')} · 2 模型`));
    assert.equal(await cellText(p, 'claude', '.agent-status'), '已就绪');
    assert.equal(await row(p, 'claude').locator('.agent-actions').textContent(), '⋯随需调用');
    assert.equal(await row(p, 'claude').locator('[data-agent-act="terminal"]').innerText(), 'CLI版');
    // Its desktop app has an installer only on Windows: here the chip leads to the vendor's page.
    assert.equal(await row(p, 'claude').locator('.agent-forms [data-agent-act="homepage"]').textContent(), '↗官网');
    // The scripted agent: available, no homepage, no CLI chip.
    assert.equal(await cellText(p, 'scripted', '.agent-status'), '已就绪');
    assert.match(await cellText(p, 'scripted', '.agent-forms'), /桌面版\s*CLI版/);
    // The custom agent: "×" and no menu, its resident process startable.
    assert.equal(await row(p, 'acpdemo').locator('[data-agent-act="menu"]').count(), 0);
    assert.equal(await row(p, 'acpdemo').locator('[data-agent-act="delete"]').innerText(), '×');
    assert.equal(await row(p, 'acpdemo').locator('[data-agent-act="start"]').innerText(), '启动');
    // No terminal opens for it, so its CLI chip offers none: the list and the route agree.
    const acpCli = row(p, 'acpdemo').locator('.agent-forms .chip').nth(1);
    assert.deepEqual([await acpCli.getAttribute('data-agent-act'), await acpCli.getAttribute('title')], [null, '未检测到命令行 CLI 版']);
    assert.deepEqual(await c.h.local('POST', '/local/providers/terminal', { id: 'acpdemo' }).then((r) => [r.status, r.json]),
      [400, { error: '不支持打开该智能体终端: acpdemo', code: 'install.noAgentTerminal', args: { agent: 'acpdemo' } }]);
    // A catalog agent that is missing offers the one-click install; one with the script road too.
    assert.equal(await cellText(p, 'codex', '.agent-status'), '未安装');
    assert.equal(await row(p, 'codex').locator('.agent-actions [data-agent-act="install"]').innerText(), '一键安装');
    assert.equal(await row(p, 'codex').locator('[data-agent-act="menu"]').count(), 0);
    assert.equal(await cellText(p, 'codex', '.agent-meta'), '支持一键安装 CLI 或接入桌面端');
    const st = await c.h.state();
    const avail = st.providers.filter((x) => x.available).length;
    assert.equal(await p.page.locator('#agentsAppsBadge').innerText(), `${avail}/${st.providers.length}`);
    await p.shot('agents-list-light-zh');

    // The menu: its entries in order, one open at a time, Escape and a click elsewhere close it.
    await row(p, 'claude').locator('[data-agent-act="menu"]').click();
    assert.deepEqual(await p.page.$$eval('.agent-menu .agent-menu-item', (els) => els.map((e) => e.textContent)),
      ['打开终端', '检查更新', '覆盖重装', '前往官网 ↗', '卸载 CLI']);
    await p.shot('agents-menu-light-zh');
    await row(p, 'scripted').locator('.agent-name').click();
    assert.equal(await p.page.locator('.agent-menu').count(), 0);
    await row(p, 'claude').locator('[data-agent-act="menu"]').click();
    await p.page.keyboard.press('Escape');
    assert.equal(await p.page.locator('.agent-menu').count(), 0);

    // The name opens the vendor's page; "CLI版" the terminal, whose answer on this system (a
    // window, or the bridge's error) shows in the toast.
    await stubOpen(p);
    await row(p, 'claude').locator('.agent-name').click();
    assert.deepEqual(await opened(p), [['https://claude.ai/download', '_blank', 'noopener,noreferrer']]);
    const term = await c.h.local('POST', '/local/providers/terminal', { id: 'claude' });
    await row(p, 'claude').locator('[data-agent-act="terminal"]').click();
    await waitToast(p, term.status === 200 ? '已打开 Claude Code 命令行终端' : '打开终端失败：' + term.json.error);

    // The update check against the loopback registry: "可升级", the badge and "一键升级".
    await row(p, 'claude').locator('[data-agent-act="menu"]').click();
    await p.page.click('.agent-menu [data-agent-act="check"]');
    await waitToast(p, 'Claude Code 发现新版本 v99.0.0，可点击「一键升级」');
    assert.equal(await cellText(p, 'claude', '.agent-status'), '可升级');
    assert.equal(await row(p, 'claude').locator('.agent-upd').innerText(), '→ v99.0.0');
    assert.equal(await row(p, 'claude').locator('.agent-actions [data-agent-act="upgrade"]').innerText(), '一键升级');
    await p.shot('agents-update-light-zh');

    // A check under way shows on its row; a failed one goes into the notifications too.
    let release;
    const held = new Promise((r) => { release = r; });
    await p.page.route('**/local/providers/updates*', async (route) => {
      await held;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ updates: { claude: { error: 'npm view: registry unreachable' } } }) });
    });
    try {
      await row(p, 'claude').locator('[data-agent-act="menu"]').click();
      await p.page.click('.agent-menu [data-agent-act="check"]');
      assert.equal(await cellText(p, 'claude', '.agent-status'), '检查中...');
      assert.equal(await row(p, 'claude').locator('.agent-status .dot.pulse').count(), 1);
      await p.shot('agents-update-checking-light-zh');
      release();
      await waitToast(p, 'Claude Code 检查更新失败：npm view: registry unreachable');
      assert.notEqual(await cellText(p, 'claude', '.agent-status'), '检查中...');
      await p.page.click('#notifBell');
      const first = p.page.locator('#notifList .notif-item').first();
      assert.equal(await first.locator('.notif-item-title').textContent(), 'Claude Code 检查更新失败');
      assert.equal(await first.locator('.notif-msg').textContent(), 'npm view: registry unreachable');
      await p.shot('agents-update-failed-notifications-light-zh');
      await p.page.click('#notifBell');
    } finally {
      release();
      await p.page.unroute('**/local/providers/updates*');
    }
    // The registry's answer again, for the tests after this one.
    await row(p, 'claude').locator('[data-agent-act="menu"]').click();
    await p.page.click('.agent-menu [data-agent-act="check"]');
    await waitToast(p, 'Claude Code 发现新版本 v99.0.0，可点击「一键升级」');
    assert.deepEqual(p.errors, []);
  });

  test('the desktop installer is offered only where it can run', async () => {
    // This host is not Windows: no agent offers it; those with a vendor page lead there.
    const env = (await c.h.local('GET', '/local/providers/env')).json;
    assert.notEqual(env.os, 'windows');
    const st = await c.h.state();
    const installable = st.providers.filter((x) => x.desktopInstallable && !x.hasDesktop);
    assert.ok(installable.length >= 4, JSON.stringify(installable.map((x) => x.id)));
    assert.equal(await p.page.locator('#providersList [data-agent-act="install_desktop"]').count(), 0);
    for (const a of installable) {
      const chip = row(p, a.id).locator('.agent-forms .chip').first();
      assert.deepEqual([await chip.getAttribute('data-agent-act'), await chip.textContent()], a.homepage ? ['homepage', '↗官网'] : [null, '桌面版'], a.id);
    }
    // A Windows host offers it for each of them, with its tooltip.
    await asWindowsHost(p, async () => {
      await until(async () => (await p.page.locator('#providersList [data-agent-act="install_desktop"]').count()) === installable.length,
        'the desktop installer offered on Windows');
      assert.equal(await row(p, 'claude').locator('[data-agent-act="install_desktop"]').textContent(), '↓桌面版');
      assert.equal(await row(p, 'claude').locator('[data-agent-act="install_desktop"]').getAttribute('title'),
        '点击一键安装 Claude Code 桌面版（官方源校验安装）');
    });
    await until(async () => (await p.page.locator('#providersList [data-agent-act="install_desktop"]').count()) === 0,
      'the desktop installer gone with the real host environment');
    assert.deepEqual(p.errors, []);
  });

  test('the resident agent starts and stops, and shows "运行中" even with an update known', async () => {
    await row(p, 'acpdemo').locator('[data-agent-act="start"]').click();
    await row(p, 'acpdemo').locator('[data-agent-act="stop"]').waitFor({ timeout: 30_000 });
    assert.equal(await cellText(p, 'acpdemo', '.agent-status'), '运行中');
    // An update result for it changes nothing: running wins.
    await p.page.evaluate(() => {
      pageParts.testHooks.agentsView.updates.acpdemo = { hasUpdate: true, latestVersion: '9.9.9' };
      pageParts.testHooks.renderProvidersList();
    });
    assert.equal(await cellText(p, 'acpdemo', '.agent-status'), '运行中');
    await p.shot('agents-running-light-zh');
    await row(p, 'acpdemo').locator('[data-agent-act="stop"]').click();
    await waitToast(p, 'acpdemo 常驻进程已停止');
    await row(p, 'acpdemo').locator('[data-agent-act="start"]').waitFor();
    // A start the bridge refuses: the reply's error in the toast, the button back.
    const r = await c.h.local('POST', '/local/providers/start', { id: 'claude' });
    assert.equal(r.status, 400);
    await p.page.evaluate(() => pageParts.testHooks.startProviderDaemon('claude', null));
    await waitToast(p, '启动失败：' + r.json.error);
    assert.deepEqual(p.errors, []);
  });

  test('an upgrade streams the stand-in npm\'s log; its result clears the update, the mirror choice is sent', async () => {
    c.plan({ install: { lines: ['npm http fetch GET 200 @anthropic-ai/claude-code'], count: 40, prefix: 'added' } });
    const before = c.calls().length;
    await row(p, 'claude').locator('.agent-actions [data-agent-act="upgrade"]').click();
    await p.page.locator('#agentInstallModal.show').waitFor();
    assert.equal(await p.page.locator('#installTitle').innerText(), '升级 Claude Code');
    const end = await installEnded(p);
    assert.equal(end.log[0], '> 正在连接官方源并启动 Claude Code 升级任务...');
    assert.match(end.log[1], /^\$ .*\/npm install -g @anthropic-ai\/claude-code@latest .*--registry=http:\/\/127\.0\.0\.1:/);
    assert.equal(end.log[2], 'npm http fetch GET 200 @anthropic-ai/claude-code');
    assert.equal(end.log.at(-2), 'added 40/40');
    assert.equal(end.log.at(-1), '[OK] @anthropic-ai/claude-code 安装/升级完成！');
    assert.equal(end.status, '@anthropic-ai/claude-code 安装/升级完成！');
    assert.match(await p.page.locator('#installHint').innerText(), /首次使用请在电脑终端运行 claude 完成账号登录/);
    assert.match(await p.page.locator('#installElapsed').innerText(), /^已用时 \d+s$/);
    const call = c.calls().slice(before).find((x) => x.argv[0] === 'install');
    assert.equal(call.prefix, path.join(c.runtime, 'npm-global'));
    await barSettled(p, 'ok');
    await p.shot('agents-install-done-light-zh');
    await closeInstall(p);
    // The redraw after the state reload shows no update any more.
    await until(async () => (await cellText(p, 'claude', '.agent-status')) === '已就绪', 'the upgrade badge gone');
    assert.equal(await row(p, 'claude').locator('.agent-upd').count(), 0);

    // The mirror option off: stored, and the install goes without the registry argument.
    await p.page.click('#agentsSubTab-deps');
    await p.page.uncheck('#npmCnMirror');
    assert.equal(await p.page.evaluate(() => localStorage.getItem('quorvane_npm_cn_mirror')), '0');
    await p.page.click('#agentsSubTab-apps');
    const mark = c.calls().length;
    await row(p, 'claude').locator('[data-agent-act="menu"]').click();
    await p.page.click('.agent-menu [data-agent-act="reinstall"]');
    const re = await installEnded(p);
    assert.equal(re.log.at(-1), '[OK] @anthropic-ai/claude-code 已覆盖重装完成！');
    const args = c.calls().slice(mark).find((x) => x.argv[0] === 'install').argv;
    assert.ok(args.includes('--force') && !args.some((a) => a.startsWith('--registry')), args.join(' '));
    await closeInstall(p);
    await p.page.click('#agentsSubTab-deps');
    await p.page.check('#npmCnMirror');
    await p.page.click('#agentsSubTab-apps');
    assert.deepEqual(p.errors, []);
  });

  test('failures, cancel and a busy agent end the dialog with their reason; closing waits', async () => {
    // npm exits 1: the road's error, bar red, status in the warning colour.
    c.plan({ install: { lines: ['npm error code E404'], exit: 1 } });
    // What the bar shows when the status line first says the install failed.
    await p.page.evaluate(() => {
      window.__barAtFailure = null;
      const status = document.getElementById('installStatus');
      const probe = document.createElement('span');
      probe.style.color = getComputedStyle(document.documentElement).getPropertyValue('--danger').trim();
      document.body.appendChild(probe);
      const red = getComputedStyle(probe).color;
      probe.remove();
      const obs = new MutationObserver(() => {
        if (!status.classList.contains('err')) return;
        obs.disconnect();
        const bar = document.getElementById('installBar');
        window.__barAtFailure = {
          full: Math.abs(bar.getBoundingClientRect().width - bar.parentElement.getBoundingClientRect().width) < 1,
          red: getComputedStyle(bar).backgroundColor === red,
        };
      });
      obs.observe(status, { attributes: true, attributeFilter: ['class'] });
    });
    await row(p, 'codex').locator('.agent-actions [data-agent-act="install"]').click();
    let end = await installEnded(p);
    assert.deepEqual(await p.page.evaluate(() => window.__barAtFailure), { full: true, red: true }, 'the bar is full and red as the status says failed');
    const lastNotice = () => p.page.evaluate(() => JSON.parse(localStorage.getItem('quorvane_notifs') || '[]')[0] || null);
    assert.deepEqual(await lastNotice().then((n) => [n.state, n.title, n.msg]), ['err', 'ChatGPT / Codex 安装失败', end.status], 'the failure is in the notifications');
    assert.equal(end.log.at(-2), 'npm error code E404');
    assert.match(end.log.at(-1), /^\[ERROR\] 安装失败: /);
    assert.match(end.status, /^安装失败: /);
    assert.equal(await p.page.$eval('#installStatus', (e) => e.classList.contains('err')), true);
    await barSettled(p, 'err');
    await p.shot('agents-install-failed-light-zh');
    await closeInstall(p);

    // The desktop form, as a Windows host offers it (its environment says "windows"): no winget on
    // this system, so the error event offers the vendor's download.
    await stubOpen(p);
    await asWindowsHost(p, async () => {
      await row(p, 'claude').locator('[data-agent-act="install_desktop"]').click();
    });
    end = await installEnded(p);
    assert.equal(await p.page.locator('#installTitle').innerText(), '安装桌面版 Claude Code');
    assert.equal(end.status, '当前系统未检测到 Windows 包管理器 (winget)，请点击下方按钮前往官网下载桌面版安装包');
    assert.match(await p.page.locator('#installHint').innerText(), /^自动安装未能完成，可直接前往官网下载官方安装程序：\s*前往官网下载 ↗$/);
    await p.page.click('#installHint [data-install-act="fallback"]');
    assert.deepEqual(await opened(p), [['https://claude.ai/download', '_blank', 'noopener,noreferrer']]);
    await closeInstall(p);

    // Held: closing is refused while it runs; "取消安装" aborts the request.
    c.plan({ install: { lines: ['fetching'], hold: true } });
    await row(p, 'codex').locator('.agent-actions [data-agent-act="install"]').click();
    await until(async () => (await logLines(p)).includes('waiting 1'), 'the held install to print');
    assert.equal(await p.page.locator('#installX').isDisabled(), true);
    await p.page.mouse.click(5, 5); // the mask
    await waitToast(p, '安装进行中，可点击右下角「取消安装」中断');
    assert.equal(await p.page.locator('#agentInstallModal.show').count(), 1);
    await p.page.evaluate(() => pageParts.testHooks.installAgentTarget('codex', 'Codex', 'install', ''));
    await waitToast(p, '已有安装任务正在执行，请稍候');
    await cancelInstall(p);
    end = await installEnded(p);
    assert.equal(end.status, '已取消安装');
    assert.equal(end.log.at(-1), '[CANCELLED] 用户已中止当前安装任务');
    assert.equal(await p.page.locator('#btnCancelInstall').isHidden(), true);
    await closeInstall(p);
    // The bridge let go of the id once the request closed.
    c.plan({ install: { hold: true } });
    const held = new AbortController();
    const stream = await until(async () => {
      const res = await fetch(c.h.baseURL + '/local/providers/install', {
        method: 'POST', signal: held.signal,
        headers: { 'X-Quorvane-Local-Token': c.h.token, 'Content-Type': 'application/json' },
        body: JSON.stringify({ id: 'codex', action: 'install' }),
      });
      return res.status === 200 ? res : (await res.text(), null);
    }, 'the id free again', 30_000);

    // Another install of that agent runs on the bridge: the page's request is answered 409.
    await row(p, 'codex').locator('.agent-actions [data-agent-act="install"]').click();
    end = await installEnded(p);
    assert.equal(end.status, '失败：该组件正在安装或升级中，请稍候');
    assert.equal(end.log.at(-1), '[ERROR] 该组件正在安装或升级中，请稍候');
    held.abort();
    await stream.body?.cancel().catch(() => {});
    await closeInstall(p);
    assert.deepEqual(p.errors, []);
  });

  test('uninstall asks first; the agent leaves and comes back through "一键安装"', async () => {
    const claudeLink = path.join(c.bin, 'claude');
    c.plan({ uninstall: { lines: ['removed 1 package'], unlink: claudeLink }, install: { lines: ['added 1 package'], link: [REAL_CLAUDE, claudeLink] } });
    // Declined: nothing is sent.
    const mark = c.calls().length;
    p.page.once('dialog', (d) => d.dismiss());
    await row(p, 'claude').locator('[data-agent-act="menu"]').click();
    await p.page.click('.agent-menu [data-agent-act="uninstall"]');
    assert.equal(await p.page.locator('#agentInstallModal.show').count(), 0);
    assert.equal(c.calls().length, mark);

    let question = '';
    p.page.once('dialog', (d) => {
      question = d.message();
      d.accept();
    });
    await row(p, 'claude').locator('[data-agent-act="menu"]').click();
    await p.page.click('.agent-menu [data-agent-act="uninstall"]');
    let end = await installEnded(p);
    assert.equal(question, '确定卸载托管目录中的 Claude Code CLI？\n（卸载后可随时重新一键安装，不影响你的项目代码与历史会话）');
    assert.equal(end.log.at(-1), '[OK] @anthropic-ai/claude-code 已彻底卸载！');
    assert.equal(await p.page.locator('#installHint').isHidden(), true);
    await closeInstall(p);
    await until(async () => (await cellText(p, 'claude', '.agent-status')) === '未安装', 'Claude Code gone');

    await row(p, 'claude').locator('.agent-actions [data-agent-act="install"]').click();
    end = await installEnded(p);
    assert.equal(end.log.at(-1), '[OK] @anthropic-ai/claude-code 安装/升级完成！');
    await closeInstall(p);
    await until(async () => (await cellText(p, 'claude', '.agent-status')) === '已就绪', 'Claude Code back');
    assert.deepEqual(p.errors, []);
  });

  test('custom agents are added through the form and removed with "×"', async () => {
    await p.page.click('#btnAddAcp');
    await p.page.click('#btnSaveAcp');
    await waitToast(p, '请填写 ID 和启动命令');
    await p.page.fill('#acpId', 'Bad Id!');
    await p.page.fill('#acpCommand', 'node x.mjs');
    await p.page.click('#btnSaveAcp');
    await waitToast(p, '保存失败：id 必须为 2~32 位小写字母、数字、- 或 _');

    await p.page.fill('#acpId', 'myagent');
    await p.page.fill('#acpName', '');
    await p.page.fill('#acpCommand', `  ${process.execPath}   ${ACP_AGENT}  --flag `);
    await p.page.click('#btnSaveAcp');
    await row(p, 'myagent').waitFor();
    assert.equal(await p.page.locator('#addAcpRow').isHidden(), true);
    assert.equal(await p.page.inputValue('#acpId'), '');
    const saved = JSON.parse(fs.readFileSync(path.join(c.data, 'acp-agents.json'), 'utf8')).find((a) => a.id === 'myagent');
    assert.deepEqual([saved.name, saved.command, saved.args], ['myagent', process.execPath, [ACP_AGENT, '--flag']]);
    assert.equal(await row(p, 'myagent').locator('[data-agent-act="delete"]').count(), 1);

    await row(p, 'myagent').locator('[data-agent-act="delete"]').click();
    await row(p, 'myagent').waitFor({ state: 'detached' });
    assert.equal(JSON.parse(fs.readFileSync(path.join(c.data, 'acp-agents.json'), 'utf8')).some((a) => a.id === 'myagent'), false);
    assert.deepEqual(p.errors, []);
  });

  test('the dependency pane shows the real tools; the runtime folder is changed through the prompt', async () => {
    await p.page.click('#agentsSubTab-deps');
    await p.page.locator('#agentEnvBox .env-row').first().waitFor();
    assert.equal(await p.page.locator('#agentsToolbarDeps').isVisible(), true);
    assert.equal(await p.page.locator('#agentsToolbarApps').isHidden(), true);
    const env = (await c.h.local('GET', '/local/providers/env')).json;
    const rowText = (k) => p.page.locator(`#agentEnvBox .env-row[data-tool="${k}"]`).innerText();
    // The system's Node.js and a stand-in npm outside the runtime folder: neither is the bundled one.
    assert.match(await rowText('node'), new RegExp(`Node\\.js[\\s\\S]*${env.tools.node.path}[\\s\\S]*${env.tools.node.version}[\\s\\S]*一键配置`));
    assert.match(await rowText('npm'), new RegExp(`${c.bin}/npm[\\s\\S]*v10\\.9\\.0[\\s\\S]*已就绪`));
    assert.match(await rowText('git'), /Git[\s\S]*\/usr\/bin\/git[\s\S]*v\d+\.\d+\.\d+[\s\S]*已就绪/);
    assert.equal(await p.page.locator('#agentRuntimeDir').innerText(), c.runtime);
    assert.equal(await p.page.locator('#agentsDepsDot').isHidden(), true);
    await p.shot('agents-deps-light-zh');
    // Only tools inside the runtime folder are called the bundled ones.
    const actions = (runtimeDir, node, npm) => p.page.evaluate((e) => {
      pageParts.testHooks.renderEnvBar({ os: 'linux', runtimeDir: e.runtimeDir, tools: {
        node: { available: true, path: e.node, version: 'v22.1.0' }, npm: { available: true, path: e.npm, version: '10.9.0' },
        git: { available: true, path: '/usr/bin/git', version: '2.39.5' } } });
      return ['node', 'npm'].map((k) => document.querySelector(`#agentEnvBox .env-row[data-tool="${k}"] .env-action`).textContent);
    }, { runtimeDir, node, npm });
    for (const [runtimeDir, node, npm, want] of [
      ['/q/runtime', '/q/runtime/node/bin/node', '/q/runtime/node/bin/npm', ['更新内置', '随 Node 就绪']],
      ['/q/runtime/', '/usr/bin/node', '/usr/bin/npm', ['一键配置', '已就绪']],
      ['/q/runtime', '/q/runtime-old/bin/node', '/q/runtime-old/bin/npm', ['一键配置', '已就绪']],
      ['C:\\Q\\Runtime', 'c:\\q\\runtime\\node\\node.exe', 'C:\\Program Files\\nodejs\\npm.cmd', ['更新内置', '已就绪']],
    ]) assert.deepEqual(await actions(runtimeDir, node, npm), want, `${runtimeDir}: ${node}, ${npm}`);
    await p.page.evaluate(() => pageParts.testHooks.loadAgentEnv(true));
    await p.page.waitForFunction((dir) => document.getElementById('agentRuntimeDir')?.textContent === dir, c.runtime);

    const next = path.join(c.root, 'runtime-2');
    let asked = '';
    p.page.once('dialog', (d) => {
      asked = `${d.message()}|${d.defaultValue()}`;
      d.accept(`  ${next}  `);
    });
    await p.page.click('#agentEnvBox [data-env-act="pick"]');
    await waitToast(p, '已更新运行环境目录：' + next);
    assert.equal(asked, `输入内置运行时（Node.js / Git / CLI）安装目录：|${c.runtime}`);
    assert.equal(await p.page.locator('#agentRuntimeDir').innerText(), next);
    assert.equal(JSON.parse(fs.readFileSync(path.join(c.data, 'runtime_config.json'), 'utf8')).runtimeDir, next);
    // A folder the bridge refuses: its message.
    const file = path.join(c.root, 'a-file');
    fs.writeFileSync(file, '');
    p.page.once('dialog', (d) => d.accept(file));
    await p.page.click('#agentEnvBox [data-env-act="pick"]');
    await waitToast(p, '设置目录失败：');
    assert.equal(await p.page.locator('#agentRuntimeDir').innerText(), next);
    await p.page.click('#agentsSubTab-apps');
    assert.deepEqual(p.errors, []);

    // In the desktop window the folder comes from its picker.
    const picked = path.join(c.root, 'runtime-3');
    const d = await c.h.open({ initScript: fakeDesktop({ PickDirectory: picked }) });
    await d.page.click('#agentsSubTab-deps');
    await d.page.click('#agentEnvBox [data-env-act="pick"]');
    await waitToast(d, '已更新运行环境目录：' + picked);
    assert.deepEqual(await d.page.evaluate(() => window.__desktopCalls.filter((x) => x[0] === 'PickDirectory')), [['PickDirectory']]);
    assert.deepEqual(d.errors, []);
    await d.close();
  });

  test('dark and English', async () => {
    const q = await c.h.open({ locale: 'en-US', colorScheme: 'dark' });
    await row(q, 'claude').waitFor();
    await until(async () => (await cellText(q, 'claude', '.agent-status')) === 'Ready', 'the English texts');
    assert.match(await cellText(q, 'claude', '.agent-meta'), /2 models/);
    await q.shot('agents-list-dark-en');
    await q.page.click('#agentsSubTab-deps');
    await q.page.locator('#agentEnvBox .env-row').first().waitFor();
    await q.shot('agents-deps-dark-en');
    await q.page.click('#agentsSubTab-apps');
    // A long log keeps its last 3,000 lines, as text: blocks of lines, each one text node.
    c.plan({ install: { lines: ['npm http fetch GET 200 opencode-ai'], count: 3100 } });
    await row(q, 'opencode').locator('.agent-actions [data-agent-act="install"]').click();
    const end = await installEnded(q);
    assert.equal(end.log.length, 3000);
    // The closing line is the bridge's fixed text, in the page's language like the status line.
    assert.deepEqual(end.log.slice(-2), ['fetch http 3100/3100', '[OK] opencode-ai installed/upgraded!']);
    assert.deepEqual(await q.page.$eval('#installLog', (e) => [...e.childNodes].filter((n) =>
      !(n.nodeName === 'DIV' && n.childNodes.length === 1 && n.firstChild.nodeType === Node.TEXT_NODE)).length), 0);
    assert.equal(await q.page.locator('#installTitle').innerText(), 'Install OpenCode (ACP)');
    await barSettled(q, 'ok');
    await q.shot('agents-install-dark-en');
    await closeInstall(q);
    // A failure is worded by its codes, the action's word inside it too; the cause stays as it came.
    c.plan({ install: { lines: ['npm error code E404'], exit: 1 } });
    await row(q, 'opencode').locator('.agent-actions [data-agent-act="install"]').click();
    const failed = await installEnded(q);
    assert.match(failed.status, /^Install failed: exit status 1$/);
    assert.equal(failed.log.at(-1), '[ERROR] Install failed: exit status 1');
    await closeInstall(q);
    // A runtime folder the bridge refuses: its reason in English too, the path as it came.
    const file = path.join(c.root, 'a-file-en');
    fs.writeFileSync(file, '');
    await q.page.click('#agentsSubTab-deps');
    q.page.once('dialog', (d) => d.accept(file));
    await q.page.click('#agentEnvBox [data-env-act="pick"]');
    await waitToast(q, 'Could not set the folder: ');
    const said = await q.page.locator('#toast').textContent();
    assert.ok(said.includes(file) && !/[\u3400-\u9fff]/.test(said), said);
    assert.deepEqual(q.errors, []);
    await q.close();
  });
});

// The bridge always searches /usr/local/bin (where scripts/bootstrap puts Node.js 20 on a machine
// whose own Node.js is older): there no search path can hide Node.js from it.
const fixedNode = fs.existsSync('/usr/local/bin/node');
describe('agents tab without Node.js and Git', { skip: skip || (fixedNode && 'Node.js is in /usr/local/bin, which the bridge always searches') }, () => {
  test('the warning dots show on the sub-tab and the sidebar, also on another tab', async () => {
    // Only the bin folder on the search path: the stand-in npm, Claude Code; no node, no git.
    const c = await agentConsole({ pathTail: '' });
    try {
      const p = await c.h.open({ storage: { quorvane_ui_tab: 'sessions' } });
      await p.page.locator('#navAgentsDot').waitFor({ state: 'visible' });
      await p.page.click('#nav-agents');
      assert.equal(await p.page.locator('#agentsDepsDot').isVisible(), true);
      await p.page.click('#agentsSubTab-deps');
      const rowText = (k) => p.page.locator(`#agentEnvBox .env-row[data-tool="${k}"]`).innerText();
      assert.match(await rowText('node'), /运行 CLI 智能体必备基础环境（免管理员便携安装）\s*未安装\s*一键配置/);
      assert.match(await rowText('git'), /用于手机端审阅代码 Diff 与安全提交\s*未安装\s*一键配置/);
      assert.match(await rowText('npm'), /v10\.9\.0\s*已就绪/);
      await p.shot('agents-deps-missing-light-zh');
      assert.deepEqual(p.errors, []);
    } finally {
      await c.stop();
    }
  });
});

describe('agents tab escaping', { skip }, () => {
  test('agent names, versions and install log lines show literally and run nothing', async () => {
    const oneLine = PAYLOADS.filter((x) => x.oneLine);
    const version = oneLine.map((x) => x.text).join(' ');
    const c = await agentConsole({
      claude: false,
      // Custom agents named by the payloads; a catalog agent whose program prints them as its version.
      customAgents: PAYLOADS.map((x) => ({ id: `esc-${x.name}`, name: x.text, command: process.execPath, args: [ACP_AGENT] })),
      programs: { codebuddy: `#!/bin/sh\necho '${version.replaceAll("'", "'\\''")}'\n` },
    });
    try {
      const p = await c.h.open({ initScript: 'window.__pwned = [];' });
      await row(p, 'esc-img').waitFor();
      for (const x of PAYLOADS) {
        const shown = await row(p, `esc-${x.name}`).locator('.agent-name').textContent();
        assert.equal(shown, x.text.trim());
      }
      assert.equal(await row(p, 'workbuddy').locator('.agent-ver').textContent(), 'v' + version);
      c.plan({ install: { lines: PAYLOADS.flatMap((x) => x.text.split('\n')) } });
      await p.page.evaluate(() => pageParts.testHooks.installAgentTarget('codex', '<img src=x onerror="window.__pwned.push(9)">', 'install', ''));
      const end = await installEnded(p);
      for (const line of PAYLOADS.flatMap((x) => x.text.split('\n'))) assert.ok(end.log.includes(line), line);
      assert.equal(await p.page.locator('#installTitle').textContent(), '安装 <img src=x onerror="window.__pwned.push(9)">');
      assert.equal(await p.page.locator('#providersList img:not(.agent-logo-img), #installLog > :not(.log-block), #installLog .log-block *, #installTitle *, #fenced').count(), 0);
      assert.deepEqual(await p.page.evaluate(() => window.__pwned), []);
      await p.shot('agents-escaping-light-zh');
      assert.deepEqual(p.errors, []);
    } finally {
      await c.stop();
    }
  });
});

describe('the first state of the agents', () => {
  test('the views say they are loading; the agents come at once and their versions as the probes end', async () => {
    // A catalog agent whose "--version" waits while the hold file exists. The bridge's start
    // probes it at once (no hold yet); a cleared cache then needs a probe that the test holds,
    // as every probe of a fresh start is until the program answers.
    const hold = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-hold-')), 'hold');
    const c = await agentConsole({
      claude: false,
      scripted: false,
      timing: 'versionProbeTimeout=120000', // the probe is held for as long as the test needs
      programs: { claude: `#!/bin/bash\nif [ "$1" = --version ]; then\n  while [ -e '${hold}' ]; do sleep 0.05; done\n  echo '7.7.7 (Claude Code)'\nfi\n` },
    });
    try {
      const p = await c.h.open();
      // The page again with its first state held back: what it shows until the state comes.
      let release;
      const held = new Promise((r) => { release = r; });
      await p.page.route('**/local/state*', async (route) => { await held; await route.continue(); });
      await p.page.evaluate(() => sessionStorage.clear());
      await p.page.reload({ waitUntil: 'domcontentloaded' });
      await p.page.waitForFunction(() => document.fonts.status === 'loaded');
      const waiting = () => p.page.evaluate(() => ({
        agents: document.getElementById('providersList').textContent,
        host: document.querySelector('#metaHost .host-name').textContent,
        devices: document.getElementById('boundDevices').textContent,
        folders: document.getElementById('allowedDirsList').textContent,
      }));
      assert.deepEqual(await waiting(), { agents: '加载中...', host: '加载中...', devices: '加载中...', folders: '加载中...' });
      await p.shot('agents-loading-light-zh');

      // The detection cache cleared (as at a start) while the agent's probe is held.
      fs.writeFileSync(hold, '');
      // The refresh has cleared the cache before the page's held request goes on: else that
      // request may come first and get the versions of the start's probe.
      const refreshed = await c.h.local('GET', '/local/state?refresh=1');
      assert.equal(refreshed.status, 200, refreshed.text);
      release();
      // The rows come while the probe still waits: the agent found, its version not yet known.
      await row(p, 'claude').waitFor({ timeout: 10_000 });
      assert.equal(await row(p, 'claude').locator('.agent-ver').count(), 0);
      assert.equal(await cellText(p, 'claude', '.agent-status'), '已就绪');
      assert.notEqual(await p.page.textContent('#metaHost .host-name'), '加载中...');
      fs.rmSync(hold, { force: true });
      await row(p, 'claude').locator('.agent-ver').waitFor({ timeout: 30_000 });
      assert.equal(await row(p, 'claude').locator('.agent-ver').textContent(), 'v7.7.7');
      await p.shot('agents-versions-in-light-zh');
      assert.deepEqual(p.errors, []);
    } finally {
      fs.rmSync(hold, { force: true });
      await c.stop();
    }
  });
});
