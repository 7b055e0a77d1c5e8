pageParts.define('agents/list', () => {
  const { bridgeShown, byId, esc, tr } = pageParts.use('app/helpers');
  const { safeExternalURL } = pageParts.use('app/desktop');
  const { consoleApi } = pageParts.use('app/api');
  const { state } = pageParts.use('app/state');
  const { agentLogoSvg } = pageParts.use('app/agent_logos');
  const { pushNotif, toast } = pageParts.use('app/notices');
  const {
    agentById, agentCliInstallable, agentDesktopInstallHere, agentHasUpdate, agentManaged,
    agentName, agentText, agentUpdate, agentsView,
  } = pageParts.use('agents/base');

  /* ------------------------------------------------------------------------------------------ */
  /* The list.                                                                                  */

  // A button of the list; an arrow in front of the label sits in its own element, so that the label
  // alone is the text that i18n.js finds.
  // `title` is the tooltip as shown (already in the page's language); a button whose label is a
  // sign alone ("×", "⋯") carries it as its accessible name too.
  function agentBtn(act, id, label, cls, title) {
    const m = /^([↓↗]) (.+)$/.exec(label);
    const inner = m ? '<span class="chip-ico">' + m[1] + '</span><span>' + esc(m[2]) + '</span>' : esc(label);
    const named = title && label.length === 1 ? ' aria-label="' + esc(title) + '"' : '';
    return '<button type="button" class="' + cls + '" data-action="agentAct" data-agent-act="' + act + '" data-id="' + esc(id) + '"' +
      (title ? ' title="' + esc(title) + '"' : '') + named + '>' + inner + '</button>';
  }

  function agentNameCell(p) {
    const id = agentText(p.id);
    const name = agentName(p);
    const home = safeExternalURL(p.homepage);
    let head = home
      ? '<a class="agent-name link" role="link" tabindex="0" data-action="agentAct" data-agent-act="homepage" data-id="' + esc(id) +
        '" title="' + esc(tr('点击访问 ' + name + ' 官网', 'Visit the ' + name + ' website')) + '"><span data-bridge-text>' +
        esc(name) + '</span></a>'
      : '<span class="agent-name" data-bridge-text>' + esc(name) + '</span>';
    const u = agentUpdate(id);
    if (p.available && u && u.hasUpdate === true && typeof u.latestVersion === 'string' && u.latestVersion) {
      head += '<span class="badge ok agent-upd">' + esc('→ v' + u.latestVersion) + '</span>';
    }
    const meta = [];
    const ver = agentText(p.cleanVersion) || agentText(p.version);
    if (ver) meta.push('<span class="agent-ver" data-bridge-text>' + esc('v' + ver) + '</span>');
    const models = Array.isArray(p.models) ? p.models.length : 0;
    if (models > 0) meta.push('<span>' + esc(models + ' 模型') + '</span>');
    const counts = state.sessionCounts || {};
    const sessions = Object.prototype.hasOwnProperty.call(counts, id) ? Number(counts[id]) || 0 : 0;
    if (sessions > 0) meta.push('<span>' + esc(sessions + ' 会话') + '</span>');
    const sub = meta.length ? meta.join('<span class="sep"> · </span>') : '<span>支持一键安装 CLI 或接入桌面端</span>';
    return '<div class="agent-cell-name">' + agentLogoSvg(id, 34) + '<div class="agent-name-box"><div class="agent-name-line">' +
      head + '</div><div class="agent-meta">' + sub + '</div></div></div>';
  }

  function agentFormsCell(p) {
    const id = agentText(p.id);
    const name = agentName(p);
    const home = safeExternalURL(p.homepage);
    let desk;
    if (p.hasDesktop) desk = '<span class="chip on" title="' + esc(tr('已检测到桌面版', 'Desktop app found')) + '">桌面版</span>';
    else if (p.desktopInstallable && agentDesktopInstallHere()) {
      desk = agentBtn('install_desktop', id, '↓ 桌面版', 'chip', tr('点击一键安装 ' + name + ' 桌面版（官方源校验安装）',
        'Install the ' + name + ' desktop app (official source, verified)'));
    } else if (home) desk = agentBtn('homepage', id, '↗ 官网', 'chip', tr('点击前往官网下载桌面版', 'Get the desktop app from the website'));
    else desk = '<span class="chip off" title="' + esc(tr('未检测到桌面版', 'No desktop app found')) + '">桌面版</span>';
    let cli;
    if (p.hasCli) {
      const run = agentText(p.loginHint) || id;
      cli = agentBtn('terminal', id, 'CLI版', 'chip on', tr('点击打开终端并自动执行 ' + run + '（已自动注入内置 PATH）',
        'Open a terminal running ' + run + ' (bundled PATH added)'));
    } else if (agentCliInstallable(p)) cli = agentBtn('install', id, '↓ CLI版', 'chip', tr('点击一键安装命令行 CLI 版', 'Install the command-line CLI'));
    else if (home) cli = agentBtn('homepage', id, '↗ CLI版', 'chip', tr('前往官网获取命令行 CLI 版', 'Get the command-line CLI from the website'));
    else cli = '<span class="chip off" title="' + esc(tr('未检测到命令行 CLI 版', 'No command-line CLI found')) + '">CLI版</span>';
    return '<div class="agent-forms">' + desk + cli + '</div>';
  }

  // The status and the main button: the first row of the table that applies.
  function agentStatus(p) {
    const id = agentText(p.id);
    const home = safeExternalURL(p.homepage);
    const [status, tone, main] = agentStatusOf(p, id, home);
    // An update check under way says so on its row, whatever the row offers meanwhile.
    return agentsView.checking.has(id) ? ['检查中...', 'busy', main] : [status, tone, main];
  }

  function agentStatusOf(p, id, home) {
    if (p.available && agentManaged(p) && p.running) return ['运行中', 'ok', agentBtn('stop', id, '停止', 'btn sm danger-ghost')];
    if (p.available && agentHasUpdate(p) && p.installMethod === 'npm') return ['可升级', 'ok', agentBtn('upgrade', id, '一键升级', 'btn sm primary')];
    if (p.available && agentManaged(p)) {
      return ['已就绪', 'ok', agentBtn('start', id, '启动', 'btn sm', tr(
        '后台预热常驻服务供手机端秒回（不弹黑框）；如需命令行交互请点「CLI版」或 ⋯ → 打开终端',
        'Warm up the background service so the phone gets fast replies (no console window); for a command line use the CLI chip or ⋯ → Open terminal'))];
    }
    if (p.available) {
      return ['已就绪', 'ok', '<span class="tag" title="' + esc(tr('发消息时按需自动拉起，无需常驻进程',
        'Started on demand when a message is sent; no background process')) + '">随需调用</span>'];
    }
    if (agentCliInstallable(p)) return ['未安装', 'off', agentBtn('install', id, '一键安装', 'btn sm primary')];
    if (home) return ['未安装', 'off', agentBtn('homepage', id, '官网下载', 'btn sm')];
    return ['未安装', 'off', ''];
  }

  function agentRow(p) {
    const id = agentText(p.id);
    const [status, tone, main] = agentStatus(p);
    let extra = '';
    if (p.custom) extra = agentBtn('delete', id, '×', 'icon-btn agent-del', tr('删除自定义智能体', 'Remove custom agent'));
    else if (p.available) extra = agentBtn('menu', id, '⋯', 'icon-btn agent-more', tr('更多操作（检查更新 / 重装 / 卸载）', 'More (check for updates / reinstall / uninstall)'));
    return '<div class="list-row agents-grid agent-row" data-id="' + esc(id) + '">' + agentNameCell(p) + agentFormsCell(p) +
      '<div class="agent-status ' + tone + '"><span class="dot' + (tone === 'ok' ? ' ok' : tone === 'busy' ? ' pulse' : '') + '"></span><span>' +
      esc(status) + '</span></div><div class="agent-actions">' + extra + main + '</div></div>';
  }

  // Shared: the list as the last state load has it (also after update checks).
  // A "⋯" menu open on a row opens again on the row drawn in its place (the states that follow
  // one another while the bridge probes versions redraw the list).
  function renderProvidersList() {
    const list = Array.isArray(state.providers) ? state.providers.filter((p) => p && typeof p === 'object') : [];
    const box = byId('providersList');
    const open = box ? box.querySelector('.agent-menu') : null;
    const openRow = open ? open.closest('.agent-row') : null;
    const openId = openRow ? openRow.dataset.id : null;
    closeAgentMenu();
    if (box) {
      box.innerHTML = list.map(agentRow).join('');
      const again = openId === null ? null : [...box.querySelectorAll('.agent-row')].find((r) => r.dataset.id === openId);
      const btn = again ? again.querySelector('[data-agent-act="menu"]') : null;
      if (btn) openAgentMenu(btn, openId);
    }
    const badge = byId('agentsAppsBadge');
    if (badge) badge.textContent = list.filter((p) => p.available).length + '/' + list.length;
  }

  function rerenderProvidersList() {
    renderProvidersList();
  }

  /* ------------------------------------------------------------------------------------------ */
  /* The "⋯" menu: one open at a time.                                                          */

  function closeAgentMenu() {
    const open = document.querySelector('.agent-menu');
    if (open) open.remove();
  }

  function openAgentMenu(btn, id) {
    const wasOpen = btn.parentElement && btn.parentElement.querySelector('.agent-menu');
    closeAgentMenu();
    if (wasOpen) return;
    const p = agentById(id);
    if (!p) return;
    const items = [];
    const item = (act, label) => '<button type="button" class="agent-menu-item" data-action="agentAct" data-agent-act="' + act + '" data-id="' +
      esc(id) + '">' + esc(label) + '</button>';
    if (p.hasCli) items.push(item('terminal', '打开终端'));
    if (p.installMethod === 'npm') items.push(item('check', '检查更新'));
    if (agentCliInstallable(p)) items.push(item('reinstall', '覆盖重装'));
    if (safeExternalURL(p.homepage)) items.push(item('homepage', '前往官网 ↗'));
    if (p.installMethod === 'npm') items.push('<div class="agent-menu-sep"></div>' + item('uninstall', '卸载 CLI'));
    if (!items.length) return;
    const menu = document.createElement('div');
    menu.className = 'agent-menu';
    menu.setAttribute('role', 'menu');
    menu.innerHTML = items.join('');
    btn.parentElement.appendChild(menu);
  }

  /* ------------------------------------------------------------------------------------------ */
  /* Update check of one agent.                                                                 */

  // The check's progress shows on the agent's row; a failure also goes into the notifications,
  // where the page keeps what went wrong after its toast has gone.
  async function checkSingleAgentUpdate(id, name) {
    if (agentsView.checking.has(id)) return;
    agentsView.checking.add(id);
    renderProvidersList();
    try {
      await runAgentUpdateCheck(id, name);
    } finally {
      agentsView.checking.delete(id);
      renderProvidersList();
    }
  }

  async function runAgentUpdateCheck(id, name) {
    const label = name || id;
    const failed = (why, fromBridge) => {
      const shown = fromBridge ? bridgeShown(why) : why;
      pushNotif('err', tr(label + ' 检查更新失败', label + ': update check failed'), shown);
      toast(tr(label + ' 检查更新失败：' + shown, label + ': update check failed: ' + shown));
    };
    let data;
    try {
      data = await consoleApi.json('GET', '/local/providers/updates?id=' + encodeURIComponent(id));
    } catch (e) {
      failed((e && e.message) || tr('网络异常', 'network error'), !!(e && e.status));
      return;
    }
    const updates = data && data.updates && typeof data.updates === 'object' ? data.updates : {};
    const r = Object.prototype.hasOwnProperty.call(updates, id) && updates[id] && typeof updates[id] === 'object' ? updates[id] : null;
    if (r) agentsView.updates[id] = r;
    if (r && r.error) failed(String(r.error), true);
    else if (r && r.hasUpdate && r.latestVersion) {
      toast(tr(label + ' 发现新版本 v' + r.latestVersion + '，可点击「一键升级」',
        label + ': v' + r.latestVersion + ' is available, click "Upgrade"'));
    } else {
      const known = r ? agentText(r.installedVersion) || agentText(r.latestVersion) : '';
      const v = known ? ' (v' + known + ')' : '';
      toast(tr(label + ' 已是最新版本' + v, label + ' is up to date' + v));
    }
  }

  return { checkSingleAgentUpdate, closeAgentMenu, openAgentMenu, renderProvidersList };
});
