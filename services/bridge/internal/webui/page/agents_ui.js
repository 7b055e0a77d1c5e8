// The agents view: the list of agent providers with their forms, state and actions, the "⋯"
// menu, update checks, the install dialog with its live log, the runtime dependency pane, the
// runtime folder and the mirror option. Start, stop, the terminal and the custom agents are in
// app.js (its agents section).
//
// Published: renderProvidersList (also rerenderProvidersList), loadAgentEnv, installAgentTarget,
// openAgentHomepage, checkSingleAgentUpdate, renderEnvBar, pickRuntimeDir.
//
// Everything from the bridge goes into markup through esc() or into the page as text; ids travel
// in data attributes read by the delegated listeners at the end of this file.

'use strict';

const NPM_MIRROR_KEY = 'quorvane_npm_cn_mirror';
// The log keeps this many lines; older ones leave from the top as new ones come.
const INSTALL_LOG_MAX_LINES = 3000;

// Agent id to its last update check result. No prototype: an id such as "constructor" finds nothing.
window.__agentUpdates = Object.create(null);
window.__agentEnv = window.__agentEnv || null;

const agentInstall = {
  busy: false,
  abort: null,
  cancelled: false,
  timer: null,
  started: 0,
  lines: 0,
  scrollQueued: false,
};

function agentById(id) {
  const list = Array.isArray(window.__lastProviders) ? window.__lastProviders : [];
  return list.find((p) => p && p.id === id) || null;
}

function agentName(p) {
  return p && typeof p.name === 'string' && p.name ? p.name : agentDisplayName(p ? p.id : '');
}

function agentText(v) {
  return typeof v === 'string' ? v : '';
}

// Shared: opens a vendor's page (http(s) only): in the window in the system browser, in a browser
// in a new tab without a link back to the console.
function openAgentHomepage(url) {
  openExternal(null, url);
}

function agentManaged(p) {
  return p.protocol === 'acp' || p.protocol === 'app-server';
}

function agentCliInstallable(p) {
  return p.installMethod === 'npm' || p.installMethod === 'script';
}

function agentUpdate(id) {
  const u = window.__agentUpdates[id];
  return u && typeof u === 'object' ? u : null;
}

function agentHasUpdate(p) {
  const u = agentUpdate(p.id);
  return !!(u && u.hasUpdate === true);
}

/* ------------------------------------------------------------------------------------------ */
/* The list.                                                                                  */

// A button of the list; an arrow in front of the label sits in its own element, so that the label
// alone is the text that i18n.js finds.
function agentBtn(act, id, label, cls, title) {
  const m = /^([↓↗]) (.+)$/.exec(label);
  const inner = m ? '<span class="chip-ico">' + m[1] + '</span><span>' + esc(m[2]) + '</span>' : esc(label);
  return '<button type="button" class="' + cls + '" data-agent-act="' + act + '" data-id="' + esc(id) + '"' +
    (title ? ' title="' + esc(title) + '"' : '') + '>' + inner + '</button>';
}

function agentNameCell(p) {
  const id = agentText(p.id);
  const name = agentName(p);
  const home = safeExternalURL(p.homepage);
  let head = home
    ? '<a class="agent-name link" role="link" tabindex="0" data-agent-act="homepage" data-id="' + esc(id) +
      '" title="' + esc('点击访问 ' + name + ' 官网') + '">' + esc(name) + '</a>'
    : '<span class="agent-name">' + esc(name) + '</span>';
  const u = agentUpdate(id);
  if (p.available && u && u.hasUpdate === true && typeof u.latestVersion === 'string' && u.latestVersion) {
    head += '<span class="badge ok agent-upd">' + esc('→ v' + u.latestVersion) + '</span>';
  }
  const meta = [];
  const ver = agentText(p.cleanVersion) || agentText(p.version);
  if (ver) meta.push('<span class="agent-ver">' + esc('v' + ver) + '</span>');
  const models = Array.isArray(p.models) ? p.models.length : 0;
  if (models > 0) meta.push('<span>' + esc(models + ' 模型') + '</span>');
  const counts = window.__lastSessionCounts || {};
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
  if (p.hasDesktop) desk = '<span class="chip on" title="已检测到桌面版">桌面版</span>';
  else if (p.desktopInstallable) desk = agentBtn('install_desktop', id, '↓ 桌面版', 'chip', '点击一键安装 ' + name + ' 桌面版（官方源校验安装）');
  else if (home) desk = agentBtn('homepage', id, '↗ 官网', 'chip', '点击前往官网下载桌面版');
  else desk = '<span class="chip off" title="未检测到桌面版">桌面版</span>';
  let cli;
  if (p.hasCli) {
    cli = agentBtn('terminal', id, 'CLI版', 'chip on', '点击打开终端并自动执行 ' + (agentText(p.loginHint) || id) + '（已自动注入内置 PATH）');
  } else if (agentCliInstallable(p)) cli = agentBtn('install', id, '↓ CLI版', 'chip', '点击一键安装命令行 CLI 版');
  else if (home) cli = agentBtn('homepage', id, '↗ CLI版', 'chip', '前往官网获取命令行 CLI 版');
  else cli = '<span class="chip off" title="未检测到命令行 CLI 版">CLI版</span>';
  return '<div class="agent-forms">' + desk + cli + '</div>';
}

// The status and the main button: the first row of the table that applies.
function agentStatus(p) {
  const id = agentText(p.id);
  const home = safeExternalURL(p.homepage);
  if (p.available && agentManaged(p) && p.running) return ['运行中', 'ok', agentBtn('stop', id, '停止', 'btn sm danger-ghost')];
  if (p.available && agentHasUpdate(p) && p.installMethod === 'npm') return ['可升级', 'ok', agentBtn('upgrade', id, '一键升级', 'btn sm primary')];
  if (p.available && agentManaged(p)) {
    return ['已就绪', 'ok', agentBtn('start', id, '启动', 'btn sm',
      '后台预热常驻服务供手机端秒回（不弹黑框）；如需命令行交互请点「CLI版」或 ⋯ → 打开终端')];
  }
  if (p.available) return ['已就绪', 'ok', '<span class="tag" title="发消息时按需自动拉起，无需常驻进程">随需调用</span>'];
  if (agentCliInstallable(p)) return ['未安装', 'off', agentBtn('install', id, '一键安装', 'btn sm primary')];
  if (home) return ['未安装', 'off', agentBtn('homepage', id, '官网下载', 'btn sm')];
  return ['未安装', 'off', ''];
}

function agentRow(p) {
  const id = agentText(p.id);
  const [status, tone, main] = agentStatus(p);
  let extra = '';
  if (p.custom) extra = agentBtn('delete', id, '×', 'icon-btn agent-del', '删除自定义智能体');
  else if (p.available) extra = agentBtn('menu', id, '⋯', 'icon-btn agent-more', '更多操作（检查更新 / 重装 / 卸载）');
  return '<div class="list-row agents-grid agent-row" data-id="' + esc(id) + '">' + agentNameCell(p) + agentFormsCell(p) +
    '<div class="agent-status ' + tone + '"><span class="dot' + (tone === 'ok' ? ' ok' : '') + '"></span><span>' +
    esc(status) + '</span></div><div class="agent-actions">' + extra + main + '</div></div>';
}

// Shared: the list as the last state load has it (also after update checks).
function renderProvidersList() {
  closeAgentMenu();
  const list = Array.isArray(window.__lastProviders) ? window.__lastProviders.filter((p) => p && typeof p === 'object') : [];
  const box = byId('providersList');
  if (box) box.innerHTML = list.map(agentRow).join('');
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
  const item = (act, label) => '<button type="button" class="agent-menu-item" data-agent-act="' + act + '" data-id="' +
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

async function checkSingleAgentUpdate(id, name) {
  const label = name || id;
  let data;
  try {
    const res = await fetch('/local/providers/updates?id=' + encodeURIComponent(id));
    try { data = await res.json(); } catch (_) { data = null; }
    if (!res.ok) throw new Error(data && typeof data.error === 'string' && data.error ? data.error : 'HTTP ' + res.status);
  } catch (e) {
    toast(label + ' 检查更新失败：' + ((e && e.message) || '网络异常'));
    return;
  }
  const updates = data && data.updates && typeof data.updates === 'object' ? data.updates : {};
  const r = Object.prototype.hasOwnProperty.call(updates, id) && updates[id] && typeof updates[id] === 'object' ? updates[id] : null;
  if (r) {
    window.__agentUpdates[id] = r;
    renderProvidersList();
  }
  if (r && r.error) toast(label + ' 检查更新失败：' + r.error);
  else if (r && r.hasUpdate && r.latestVersion) toast(label + ' 发现新版本 v' + r.latestVersion + '，可点击「一键升级」');
  else {
    const known = r ? agentText(r.installedVersion) || agentText(r.latestVersion) : '';
    toast(label + ' 已是最新版本' + (known ? ' (v' + known + ')' : ''));
  }
}

/* ------------------------------------------------------------------------------------------ */
/* The install dialog.                                                                        */

const INSTALL_WORDS = { upgrade: '升级', reinstall: '重装', uninstall: '卸载', install_desktop: '安装桌面版' };

function installSetStatus(text, tone) {
  const el = byId('installStatus');
  if (!el) return;
  el.textContent = text;
  el.classList.toggle('ok', tone === 'ok');
  el.classList.toggle('err', tone === 'err');
}

function installSetBar(tone) {
  const bar = byId('installBar');
  if (!bar) return;
  bar.classList.toggle('sliding', tone === '');
  bar.classList.toggle('ok', tone === 'ok');
  bar.classList.toggle('err', tone === 'err');
  bar.style.width = tone === 'ok' || tone === 'err' ? '100%' : '';
}

// Lines at the end of the log, a text node each, added in one go; past the cap the oldest
// leave together.
function installLogLines(texts) {
  const log = byId('installLog');
  if (!log || !texts.length) return;
  const frag = document.createDocumentFragment();
  for (const text of texts) frag.appendChild(document.createTextNode(String(text) + '\n'));
  log.appendChild(frag);
  agentInstall.lines += texts.length;
  const extra = Math.min(agentInstall.lines - INSTALL_LOG_MAX_LINES, log.childNodes.length);
  if (extra > 0) {
    const oldest = document.createRange();
    oldest.setStart(log, 0);
    oldest.setEnd(log, extra);
    oldest.deleteContents();
    agentInstall.lines -= extra;
  }
  if (!agentInstall.scrollQueued) {
    agentInstall.scrollQueued = true;
    const scroll = () => {
      agentInstall.scrollQueued = false;
      const el = byId('installLog');
      if (el) el.scrollTop = el.scrollHeight;
    };
    if (window.requestAnimationFrame) window.requestAnimationFrame(scroll);
    else setTimeout(scroll, 16);
  }
}

function installLogLine(text) {
  installLogLines([text]);
}

function installTick() {
  const el = byId('installElapsed');
  if (el) el.textContent = '已用时 ' + Math.floor((Date.now() - agentInstall.started) / 1000) + 's';
}

function installHintBox() {
  const box = byId('installHint');
  if (!box) return null;
  box.textContent = '';
  box.hidden = false;
  return box;
}

// A button of the hint box; its action and data go in data attributes.
function installHintButton(label, act, data) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'btn sm';
  b.textContent = label;
  b.dataset.installAct = act;
  for (const [k, v] of Object.entries(data)) b.dataset[k] = v;
  return b;
}

function installShowFallback(url) {
  const href = safeExternalURL(url);
  const box = installHintBox();
  if (!box) return;
  box.appendChild(document.createTextNode('自动安装未能完成，可直接前往官网下载官方安装程序：'));
  box.appendChild(installHintButton('前往官网下载 ↗', 'fallback', { url: href }));
}

function installShowLoginHint(id, hint) {
  const box = installHintBox();
  if (!box) return;
  box.appendChild(document.createTextNode('首次使用请在电脑终端运行 '));
  const code = document.createElement('code');
  code.textContent = hint;
  box.appendChild(code);
  box.appendChild(document.createTextNode(' 完成账号登录，随后即可通过手机远程派活。'));
  box.appendChild(installHintButton('打开终端', 'terminal', { id }));
}

// One event of the stream; gives 'done', 'error' or ''. Log lines go to `lines` when given
// (the caller adds them to the log), else straight to the log.
function installHandleEvent(ev, ctx, lines) {
  const type = ev.type;
  const text = typeof ev.text === 'string' ? ev.text : '';
  if (type === 'log' && text) {
    if (lines) lines.push(text);
    else installLogLine(text);
  } else if (type === 'status' && text) {
    installSetStatus(text, '');
  } else if (type === 'error') {
    installSetStatus(text || '安装失败', 'err');
    installSetBar('err');
    installLogLine('[ERROR] ' + (text || '安装失败'));
    if (typeof ev.fallbackUrl === 'string') installShowFallback(ev.fallbackUrl);
    return 'error';
  } else if (type === 'done') {
    installSetStatus(text || ctx.word + '成功', 'ok');
    installSetBar('ok');
    installLogLine('[OK] ' + (text || ctx.word + '完成'));
    if (ev.env && typeof ev.env === 'object' && ev.env.tools) {
      window.__agentEnv = ev.env;
      renderEnvBar(ev.env);
    }
    if (ctx.id !== 'nodejs' && ctx.id !== 'git') {
      const u = agentUpdate(ctx.id);
      if (u) window.__agentUpdates[ctx.id] = Object.assign({}, u, { hasUpdate: false });
    }
    return 'done';
  }
  return '';
}

// Reads the event stream: pieces cut at blank lines, "data:" pieces parsed as JSON. The log
// lines of one read are added to the log together, before any other event of that read.
async function installReadStream(res, ctx) {
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buf = '';
  let outcome = '';
  const takePieces = (final) => {
    const lines = [];
    let pos = 0;
    for (;;) {
      const cut = buf.indexOf('\n\n', pos);
      if (cut < 0 && !(final && pos < buf.length)) break;
      const piece = (cut >= 0 ? buf.slice(pos, cut) : buf.slice(pos)).trim();
      pos = cut >= 0 ? cut + 2 : buf.length;
      if (!piece.startsWith('data:')) continue;
      let ev;
      try { ev = JSON.parse(piece.slice(5).trim()); } catch (_) { continue; }
      if (!ev || typeof ev !== 'object') continue;
      if (ev.type !== 'log') {
        installLogLines(lines);
        lines.length = 0;
      }
      const r = installHandleEvent(ev, ctx, lines);
      if (r) outcome = r;
    }
    buf = buf.slice(pos);
    installLogLines(lines);
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += decoder.decode(value, { stream: true });
    takePieces(false);
  }
  buf += decoder.decode();
  takePieces(true);
  return outcome;
}

function installFinish() {
  clearInterval(agentInstall.timer);
  agentInstall.timer = null;
  installTick();
  agentInstall.busy = false;
  agentInstall.abort = null;
  const x = byId('installX');
  if (x) x.disabled = false;
  const cancel = byId('btnCancelInstall');
  if (cancel) cancel.hidden = true;
  const done = byId('btnInstallDone');
  if (done) done.hidden = false;
}

// Shared: installs, upgrades, reinstalls or uninstalls an agent, installs its desktop form or sets
// up a runtime ("nodejs", "git"), with the live log in the install dialog. One at a time.
async function installAgentTarget(id, title, action, loginHint) {
  if (agentInstall.busy) {
    toast('已有安装任务正在执行，请稍候');
    return;
  }
  const act = typeof action === 'string' && action ? action : 'install';
  const word = INSTALL_WORDS[act] || '安装';
  const label = title || id;
  if (act === 'uninstall' &&
      !window.confirm('确定卸载托管目录中的 ' + label + ' CLI？\n（卸载后可随时重新一键安装，不影响你的项目代码与历史会话）')) {
    return;
  }
  agentInstall.busy = true;
  agentInstall.cancelled = false;
  agentInstall.lines = 0;
  const ctrl = typeof AbortController === 'function' ? new AbortController() : null;
  agentInstall.abort = ctrl;

  setText('installTitle', word + ' ' + label);
  installSetStatus('正在准备' + word + '环境...', '');
  installSetBar('');
  const log = byId('installLog');
  if (log) log.textContent = '';
  installLogLine('> 正在连接官方源并启动 ' + label + ' ' + word + '任务...');
  const hint = byId('installHint');
  if (hint) {
    hint.hidden = true;
    hint.textContent = '';
  }
  const x = byId('installX');
  if (x) x.disabled = true;
  const cancel = byId('btnCancelInstall');
  if (cancel) cancel.hidden = false;
  const done = byId('btnInstallDone');
  if (done) done.hidden = true;
  agentInstall.started = Date.now();
  installTick();
  agentInstall.timer = setInterval(installTick, 1000);
  openModal('agentInstallModal');

  const mirror = byId('npmCnMirror');
  const useCnMirror = mirror ? !!mirror.checked : true;
  const ctx = { id, word };
  try {
    const res = await fetch('/local/providers/install', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ id, action: act, useCnMirror }),
      signal: ctrl ? ctrl.signal : undefined,
    });
    const type = res.headers.get('Content-Type') || '';
    if (!res.ok || !type.includes('text/event-stream')) {
      let data = null;
      try { data = await res.json(); } catch (_) { data = null; }
      throw new Error(data && typeof data.error === 'string' && data.error ? data.error : 'HTTP ' + res.status);
    }
    const outcome = await installReadStream(res, ctx);
    // A stream that ends without its last event did not succeed.
    if (outcome === '') throw new Error('');
    if (outcome === 'done') {
      if (loginHint) installShowLoginHint(id, String(loginHint));
      toast(label + ' ' + word + '成功');
      loadState(false, true);
    }
  } catch (e) {
    if (agentInstall.cancelled) {
      installSetStatus('已取消安装', 'err');
      installLogLine('[CANCELLED] 用户已中止当前安装任务');
    } else {
      const msg = (e && e.message) || '未知错误';
      installSetStatus('失败：' + msg, 'err');
      installLogLine('[ERROR] ' + msg);
    }
    installSetBar('err');
  } finally {
    installFinish();
  }
}

function cancelAgentInstall() {
  if (!agentInstall.busy || !agentInstall.abort) return;
  agentInstall.cancelled = true;
  agentInstall.abort.abort();
}

function closeAgentInstall() {
  if (agentInstall.busy) {
    toast('安装进行中，可点击右下角「取消安装」中断');
    return;
  }
  closeModal('agentInstallModal');
}

/* ------------------------------------------------------------------------------------------ */
/* Runtime dependencies.                                                                      */

function mirrorStoredOn() {
  const v = storageGet(NPM_MIRROR_KEY);
  return v === null || v === '1';
}

function envToolVersion(tool) {
  const v = agentText(tool.version).trim();
  const m = /\d+\.\d+\.\d+/.exec(v);
  if (m) return 'v' + m[0];
  if (v) return v.split(/\s+/)[0];
  return '已安装';
}

const ENV_ROWS = [
  { key: 'node', name: 'Node.js', tag: 'LTS', found: '已检测到系统或内置 Node.js', missing: '运行 CLI 智能体必备基础环境（免管理员便携安装）',
    act: (ok) => ['btn', ok ? '更新内置' : '一键配置', 'nodejs', 'Node.js LTS'] },
  { key: 'npm', name: 'npm', tag: '包管理', found: '已随 Node.js 就绪', missing: '随 Node.js 自动安装，用于一键安装与升级 CLI 工具',
    act: (ok) => (ok ? ['text', '随 Node 就绪'] : ['btn', '配置 Node', 'nodejs', 'Node.js LTS']) },
  { key: 'git', name: 'Git', tag: '版本控制', found: '已检测到系统或内置 Git', missing: '用于手机端审阅代码 Diff 与安全提交',
    act: (ok) => (ok ? ['text', '已就绪'] : ['btn', '一键配置', 'git', 'Git']) },
];

function envMissing(env) {
  const tools = env && env.tools && typeof env.tools === 'object' ? env.tools : null;
  if (!tools) return false;
  return ['node', 'npm', 'git'].some((k) => !(tools[k] && tools[k].available));
}

// Shared: the dependency pane for a known host environment.
function renderEnvBar(env) {
  if (!env || typeof env !== 'object' || !env.tools || typeof env.tools !== 'object') return;
  const mirror = byId('npmCnMirror');
  if (mirror) mirror.checked = mirrorStoredOn();
  const rows = ENV_ROWS.map((r) => {
    const tool = env.tools[r.key] && typeof env.tools[r.key] === 'object' ? env.tools[r.key] : {};
    const ok = tool.available === true;
    const desc = ok ? agentText(tool.path) || r.found : r.missing;
    const status = ok ? '<span class="env-ver mono">' + esc(envToolVersion(tool)) + '</span>'
      : '<span class="env-missing">未安装</span>';
    const a = r.act(ok);
    const action = a[0] === 'text' ? '<span class="muted">' + esc(a[1]) + '</span>'
      : '<button type="button" class="btn sm' + (ok ? '' : ' primary') + '" data-env-act="install" data-id="' + esc(a[2]) +
        '" data-title="' + esc(a[3]) + '">' + esc(a[1]) + '</button>';
    return '<div class="list-row env-grid env-row" data-tool="' + r.key + '"><div class="env-name"><b>' + esc(r.name) +
      '</b><span class="tag">' + esc(r.tag) + '</span><span class="env-desc' + (ok && tool.path ? ' mono' : '') + '" title="' +
      esc(desc) + '">' + esc(desc) + '</span></div><div class="env-status">' + status + '</div><div class="env-action">' +
      action + '</div></div>';
  }).join('');
  const dir = agentText(env.runtimeDir);
  const box = byId('agentEnvBox');
  if (box) {
    box.innerHTML = '<div class="list-head env-grid"><span>依赖与路径（默认绿色随程序目录存放）</span><span>状态</span><span>操作</span></div>' +
      '<div class="list-body">' + rows + '</div><div class="env-dir"><span class="env-dir-label">依赖存放目录</span>' +
      '<span class="env-dir-path mono" id="agentRuntimeDir" title="' + esc(dir) + '">' + esc(dir) + '</span>' +
      '<button type="button" class="btn sm" data-env-act="pick">更改目录</button></div>';
  }
  const missing = envMissing(env);
  const dot = byId('agentsDepsDot');
  if (dot) dot.hidden = !missing;
  const nav = byId('navAgentsDot');
  if (nav) nav.hidden = !missing;
}

// Shared: the host environment from the bridge ("?refresh=1" when forced); failures are ignored.
async function loadAgentEnv(force) {
  try {
    const res = await fetch('/local/providers/env' + (force ? '?refresh=1' : ''));
    if (!res.ok) return;
    const env = await res.json();
    if (!env || typeof env !== 'object' || !env.tools) return;
    window.__agentEnv = env;
    renderEnvBar(env);
  } catch (_) { /* the pane keeps what it showed */ }
}

async function pickRuntimeDir() {
  const current = window.__agentEnv ? agentText(window.__agentEnv.runtimeDir) : '';
  let chosen;
  if (desktopApi()) {
    try {
      chosen = await desktopCall('PickDirectory');
    } catch (_) {
      chosen = '';
    }
  } else {
    chosen = window.prompt('输入内置运行时（Node.js / Git / CLI）安装目录：', current);
  }
  const dir = typeof chosen === 'string' ? chosen.trim() : '';
  if (!dir) return;
  let data = null;
  try {
    const res = await fetch('/local/providers/runtime-dir', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ runtimeDir: dir }),
    });
    try { data = await res.json(); } catch (_) { data = null; }
    if (!res.ok) throw new Error(data && typeof data.error === 'string' && data.error ? data.error : 'HTTP ' + res.status);
  } catch (e) {
    toast('设置目录失败：' + ((e && e.message) || '无写权限'));
    return;
  }
  if (data && data.env && typeof data.env === 'object' && data.env.tools) {
    window.__agentEnv = data.env;
    renderEnvBar(data.env);
  }
  toast('已更新运行环境目录：' + (data && typeof data.runtimeDir === 'string' ? data.runtimeDir : dir));
  loadState(false, true);
}

/* ------------------------------------------------------------------------------------------ */
/* Sub-tabs and listeners.                                                                    */

function switchAgentsSubTab(sub) {
  const deps = sub === 'deps';
  const set = (id, on) => {
    const el = byId(id);
    if (el) el.classList.toggle('active', on);
  };
  set('agentsSubTab-apps', !deps);
  set('agentsSubTab-deps', deps);
  const show = (id, on) => {
    const el = byId(id);
    if (el) el.hidden = !on;
  };
  show('agentsPane-apps', !deps);
  show('agentsPane-deps', deps);
  show('agentsToolbarApps', !deps);
  show('agentsToolbarDeps', deps);
  if (deps) {
    const row = byId('addAcpRow');
    if (row) row.hidden = true;
  }
}

function onAgentAction(btn) {
  const act = btn.dataset.agentAct;
  const id = btn.dataset.id || '';
  const p = agentById(id);
  const name = p ? agentName(p) : id;
  const hint = p ? agentText(p.loginHint) : '';
  switch (act) {
    case 'homepage':
      closeAgentMenu();
      if (p) openAgentHomepage(p.homepage);
      break;
    case 'menu':
      openAgentMenu(btn, id);
      break;
    case 'terminal':
      closeAgentMenu();
      callIf('openProviderTerminal', id, name);
      break;
    case 'start':
      callIf('startProviderDaemon', id, btn);
      break;
    case 'stop':
      callIf('stopProviderDaemon', id, btn);
      break;
    case 'delete':
      callIf('deleteCustomAcp', id);
      break;
    case 'check':
      closeAgentMenu();
      checkSingleAgentUpdate(id, name);
      break;
    case 'install':
    case 'upgrade':
    case 'reinstall':
      closeAgentMenu();
      installAgentTarget(id, name, act, hint);
      break;
    case 'uninstall':
    case 'install_desktop':
      closeAgentMenu();
      installAgentTarget(id, name, act, '');
      break;
    default:
      break;
  }
}

(function installAgentsView() {
  const list = byId('providersList');
  if (list) {
    list.addEventListener('click', (ev) => {
      const btn = ev.target instanceof Element ? ev.target.closest('[data-agent-act]') : null;
      if (btn && list.contains(btn)) onAgentAction(btn);
    });
    list.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter') return;
      const link = ev.target instanceof Element ? ev.target.closest('a[data-agent-act="homepage"]') : null;
      if (link) onAgentAction(link);
    });
  }
  document.addEventListener('click', (ev) => {
    const target = ev.target instanceof Element ? ev.target : null;
    if (target && target.closest('.agent-menu, [data-agent-act="menu"]')) return;
    closeAgentMenu();
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') closeAgentMenu();
  });

  const envBox = byId('agentEnvBox');
  if (envBox) {
    envBox.addEventListener('click', (ev) => {
      const btn = ev.target instanceof Element ? ev.target.closest('[data-env-act]') : null;
      if (!btn) return;
      if (btn.dataset.envAct === 'pick') pickRuntimeDir();
      else installAgentTarget(btn.dataset.id || '', btn.dataset.title || '', 'install', '');
    });
  }

  // The dialog: closing is refused while an install runs (this runs before the shell's closer).
  const modal = byId('agentInstallModal');
  if (modal) {
    modal.addEventListener('click', (ev) => {
      const target = ev.target instanceof Element ? ev.target : null;
      if (!target) return;
      const closing = target === modal || target.closest('#installX') || target.closest('#btnInstallDone');
      if (closing) {
        ev.stopPropagation();
        closeAgentInstall();
        return;
      }
      const b = target.closest('[data-install-act]');
      if (!b) return;
      if (b.dataset.installAct === 'fallback') openAgentHomepage(b.dataset.url || '');
      else if (b.dataset.installAct === 'terminal') {
        const p = agentById(b.dataset.id || '');
        callIf('openProviderTerminal', b.dataset.id || '', p ? agentName(p) : '');
      }
    });
  }
  const cancel = byId('btnCancelInstall');
  if (cancel) cancel.addEventListener('click', cancelAgentInstall);

  const mirror = byId('npmCnMirror');
  if (mirror) {
    mirror.checked = mirrorStoredOn();
    mirror.addEventListener('change', () => storageSet(NPM_MIRROR_KEY, mirror.checked ? '1' : '0'));
  }
  const recheck = byId('btnEnvRecheck');
  if (recheck) recheck.addEventListener('click', () => loadAgentEnv(true));
  const apps = byId('agentsSubTab-apps');
  if (apps) apps.addEventListener('click', () => switchAgentsSubTab('apps'));
  const deps = byId('agentsSubTab-deps');
  if (deps) deps.addEventListener('click', () => switchAgentsSubTab('deps'));
  switchAgentsSubTab('apps');

  if (state.loaded) renderProvidersList();
  if (!window.__agentEnv) loadAgentEnv(false);
})();
