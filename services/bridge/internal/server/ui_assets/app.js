// The console page's shell: the token block, desktop detection, tabs, the console state, toasts,
// the task card, notifications, dialogs, the pairing dialog and the appearance settings.
//
// The four scripts share page globals (plain functions and values, no modules). This file
// defines, for the others: esc, toast (also window.showToast), agentLogoSvg, agentDisplayName,
// loadState, closePairModal, openPairModal, desktopApi, desktopCall, openExternal,
// externalLinkHtml, tokenQueryURL, activeTab, showTask, pushNotif, state.
// Entry points of the other scripts (their top-level function declarations, so properties of
// window) are called only after checking that they exist (callIf).
//
// Rules every drawing follows: text from the bridge or the user goes into markup only through
// esc(), or into the page through textContent; ids and names that an action needs travel in
// data attributes read by delegated listeners, never inside handler text; links are http(s)
// only, with rel="noopener noreferrer". The console token lives in this page's memory only.

'use strict';

/* ------------------------------------------------------------------------------------------ */
/* The console token: read from the page's tag, sent only to this origin's /local/ URLs.       */

const LOCAL_TOKEN_HEADER = 'X-Quorvane-Local-Token';

(function installTokenBlock() {
  const tag = document.querySelector('meta[name="quorvane-local-token"]');
  const token = tag ? String(tag.getAttribute('content') || '').trim() : '';
  window.__quorvaneLocalToken = token;
  if (!token || typeof window.fetch !== 'function') return;

  const nativeFetch = window.fetch.bind(window);
  // Only a URL that resolves to this page's own origin under /local/ gets the token; "//host/local/",
  // another loopback port or a look-alike prefix do not.
  const ownLocalURL = (raw) => {
    try {
      const u = new URL(raw, window.location.href);
      return u.origin === window.location.origin && u.pathname.startsWith('/local/');
    } catch (_) {
      return false;
    }
  };
  const requestClass = typeof Request === 'function' ? Request : null;

  window.fetch = function fetchWithLocalToken(input, init) {
    const isRequest = requestClass !== null && input instanceof requestClass;
    const url = isRequest ? input.url : (input && typeof input === 'object' && 'href' in input ? input.href : String(input));
    if (!ownLocalURL(url)) return nativeFetch(input, init);
    const opts = Object.assign({}, init || {});
    // The options' headers win over the request object's, as fetch itself has it.
    const source = opts.headers !== undefined ? opts.headers : (isRequest ? input.headers : undefined);
    let headers;
    try {
      headers = new Headers(source === undefined || source === null ? undefined : source);
    } catch (_) {
      return nativeFetch(input, init); // malformed headers: let fetch report it as it would
    }
    if (!headers.has(LOCAL_TOKEN_HEADER)) headers.set(LOCAL_TOKEN_HEADER, window.__quorvaneLocalToken);
    opts.headers = headers;
    return nativeFetch(input, opts);
  };
})();

// Shared: the URL of an event stream or image of the console, with the token in its query when
// the page has one (event sources and images cannot send headers). In the desktop window the
// token is empty and the window adds the header itself.
function tokenQueryURL(url) {
  const token = window.__quorvaneLocalToken || '';
  if (!token) return url;
  return url + (String(url).includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token);
}

/* ------------------------------------------------------------------------------------------ */
/* Small shared helpers.                                                                      */

// Shared: text made safe for markup (element content and quoted attribute values).
function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => (
    { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

// Calls another script's entry point when that script has defined it.
function callIf(name, ...args) {
  const fn = window[name];
  if (typeof fn !== 'function') return undefined;
  try {
    return fn(...args);
  } catch (e) {
    console.warn('[console] ' + name + ': ' + (e && e.message ? e.message : e));
    return undefined;
  }
}

// The English text when i18n.js is there and English is in force.
function tr(zh, en) {
  return typeof t === 'function' ? t(zh, en) : zh;
}

function byId(id) {
  return document.getElementById(id);
}

function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, String(value));
  } catch (_) { /* storage full or disabled: the preference lasts for this page only */ }
}

function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (_) { /* as above */ }
}

// A JSON request to the console; a reply that is not 2xx fails with its `error` (else "HTTP n").
async function apiJSON(method, url, body) {
  const opts = { method, headers: {} };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(url, opts);
  let data = null;
  try {
    data = await res.json();
  } catch (_) {
    data = null;
  }
  if (!res.ok) {
    const msg = data && typeof data.error === 'string' && data.error ? data.error : 'HTTP ' + res.status;
    const err = new Error(msg);
    err.status = res.status;
    err.data = data;
    throw err;
  }
  return data;
}

/* ------------------------------------------------------------------------------------------ */
/* Desktop window.                                                                            */

// Shared: the desktop window's bound object, or null in a browser.
function desktopApi() {
  const api = window.DesktopApp;
  return api && (typeof api === 'object' || typeof api === 'function') ? api : null;
}

// Shared: one call into the window; resolves undefined outside it (or when the method is missing).
function desktopCall(name, ...args) {
  const api = desktopApi();
  if (!api || typeof api[name] !== 'function') return Promise.resolve(undefined);
  try {
    return Promise.resolve(api[name](...args));
  } catch (e) {
    return Promise.reject(e);
  }
}

function detectDesktopEnv() {
  if (!desktopApi() || document.body.classList.contains('is-desktop')) return;
  document.body.classList.add('is-desktop');
  desktopCall('GetPlatform').then((platform) => {
    if (String(platform || '').toLowerCase() !== 'windows') document.body.classList.add('native-titlebar');
  }).catch(() => {});
}

function winMinimize() {
  desktopCall('Minimize').catch(() => {});
}

function winToggleMaximise() {
  desktopCall('ToggleMaximise').catch(() => {});
}

function winHideToTray() {
  desktopCall('HideToTray').catch(() => {});
}

function quitApp() {
  desktopCall('QuitApp').catch(() => {});
}

// An absolute http(s) URL as text, or '' for anything else (javascript:, data:, relative, ...).
function safeExternalURL(url) {
  const text = String(url === null || url === undefined ? '' : url).trim();
  if (!/^https?:\/\//i.test(text)) return '';
  try {
    const u = new URL(text);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
  } catch (_) {
    return '';
  }
}

// Shared: a link to an outside page as markup; a URL that is not http(s) gives the label as text.
function externalLinkHtml(url, label, cls) {
  const href = safeExternalURL(url);
  const text = esc(label === undefined ? url : label);
  if (!href) return '<span' + (cls ? ' class="' + esc(cls) + '"' : '') + '>' + text + '</span>';
  return '<a' + (cls ? ' class="' + esc(cls) + '"' : '') + ' href="' + esc(href) +
    '" target="_blank" rel="noopener noreferrer" data-external>' + text + '</a>';
}

// Shared: follows an outside link. In the window the system browser opens it; in a browser the
// link is followed as usual. A URL that is not http(s) is never followed.
function openExternal(event, url) {
  const href = safeExternalURL(url);
  if (!href) {
    if (event && event.preventDefault) event.preventDefault();
    return;
  }
  if (desktopApi()) {
    if (event && event.preventDefault) event.preventDefault();
    desktopCall('OpenExternalURL', href).catch(() => {});
    return;
  }
  if (!event) window.open(href, '_blank', 'noopener,noreferrer');
}

/* ------------------------------------------------------------------------------------------ */
/* Agents' names and logos.                                                                   */

// Maps, not objects: an agent id such as "constructor" must not find an inherited property.
const AGENT_NAMES = new Map(Object.entries({
  antigravity: 'Antigravity', codex: 'Codex', dsh: 'DeepSeek', deepseek: 'DeepSeek',
  workbuddy: 'WorkBuddy', claude: 'Claude', opencode: 'OpenCode',
}));
const AGENT_BRANDS = new Map(Object.entries({
  antigravity: 'antigravity', codex: 'openai', claude: 'claude', dsh: 'deepseek', deepseek: 'deepseek',
  opencode: 'opencode', workbuddy: 'workbuddy',
}));
const MONO_BRANDS = new Set(['openai', 'opencode']);

function agentDisplayName(id) {
  const raw = id === null || id === undefined ? '' : String(id);
  if (!raw) return 'ACP';
  return AGENT_NAMES.get(raw.toLowerCase()) || raw;
}

// Shared: the logo tile of an agent as markup (size in pixels, 26 when none is given).
function agentLogoSvg(id, size) {
  let px = Math.round(Number(size));
  if (!Number.isFinite(px) || px <= 0) px = 26;
  const radius = Math.max(6, Math.round(px * 0.28));
  const icon = Math.max(14, Math.round(px * 0.68));
  const brand = AGENT_BRANDS.get(String(id === null || id === undefined ? '' : id).toLowerCase());
  const box = 'width:' + px + 'px;height:' + px + 'px;border-radius:' + radius + 'px';
  if (brand) {
    return '<span class="agent-logo" style="' + box + '"><img class="agent-logo-img' +
      (MONO_BRANDS.has(brand) ? ' brand-mono' : '') + '" src="/local/ui/brands/' + brand +
      '.svg" width="' + icon + '" height="' + icon + '" alt="" draggable="false"></span>';
  }
  return '<span class="agent-logo agent-logo-glyph" style="' + box + '"><svg viewBox="0 0 24 24" width="' +
    icon + '" height="' + icon + '" aria-hidden="true"><circle cx="7" cy="12" r="3" fill="none" ' +
    'stroke="var(--accent)" stroke-width="2"/><circle cx="17" cy="12" r="3" fill="none" ' +
    'stroke="var(--accent)" stroke-width="2"/><path d="M10 12h4" stroke="var(--accent)" ' +
    'stroke-width="2" stroke-linecap="round"/></svg></span>';
}

/* ------------------------------------------------------------------------------------------ */
/* Page state.                                                                                */

// Shared: what the shell knows. `loaded` turns true with the first console state drawn;
// `data` is that state document; `pair` the pairing link, mode and expiry (Unix ms).
const state = {
  loaded: false,
  data: null,
  pair: { link: '', mode: 'lan', expiresAt: Date.now() + 120000, relayConfigured: false },
  tab: 'agents',
  returnTab: 'agents',
  settingsSubTab: 'general',
  update: null,
};

window.__listenPort = 7890;
window.__gatewayKey = '';
window.__lastProviders = [];
window.__lastAllowedDirs = [];
window.__lastSessionCounts = {};
window.__lastDevices = [];

/* ------------------------------------------------------------------------------------------ */
/* Tabs.                                                                                      */

const TABS = ['sessions', 'agents', 'conn', 'relay', 'settings'];
const SETTINGS_SUBTABS = ['general', 'appearance', 'service'];
const SUBTAB_ALIASES = { dirs: 'service', network: 'service', api: 'service' };

// Shared: the tab shown now.
function activeTab() {
  return state.tab;
}

function switchTab(tab) {
  const next = TABS.includes(tab) ? tab : 'agents';
  if (next === 'settings' && state.tab !== 'settings') state.returnTab = state.tab;
  state.tab = next;
  for (const id of TABS) {
    const nav = byId('nav-' + id);
    const panel = byId('panel-' + id);
    if (nav) nav.classList.toggle('active', id === next);
    if (panel) panel.classList.toggle('active', id === next);
  }
  const main = byId('sideMain');
  const settings = byId('sideSettings');
  if (main) main.hidden = next === 'settings';
  if (settings) settings.hidden = next !== 'settings';
  storageSet('quorvane_ui_tab', next);

  if (next === 'conn') loadState(false);
  else if (next === 'relay') callIf('loadRelays', true);
  else if (next === 'settings') syncSettingsPane();
  else if (next === 'sessions') activateSessionsTab();
}

let sessionsActivationPending = false;

function activateSessionsTab() {
  if (typeof window.onDesktopSessionsTabActive === 'function') {
    sessionsActivationPending = false;
    callIf('onDesktopSessionsTabActive');
  } else {
    // sessions_ui.js loads after this file: it is activated once it has run.
    sessionsActivationPending = true;
  }
}

function exitSettings() {
  switchTab(state.returnTab === 'settings' ? 'agents' : state.returnTab);
}

function switchSettingsSubTab(tab) {
  let sub = Object.prototype.hasOwnProperty.call(SUBTAB_ALIASES, tab) ? SUBTAB_ALIASES[tab] : tab;
  if (!SETTINGS_SUBTABS.includes(sub)) sub = 'general';
  state.settingsSubTab = sub;
  for (const id of SETTINGS_SUBTABS) {
    const nav = byId('setSubTab-' + id);
    const pane = byId('setPane-' + id);
    if (nav) nav.classList.toggle('active', id === sub);
    if (pane) pane.hidden = id !== sub;
  }
}

function openSettingsFromTitlebar() {
  closeNotifPanel();
  switchTab('settings');
}

function applySidebarCollapsed(collapsed) {
  document.body.classList.toggle('side-collapsed', collapsed);
}

function toggleSidebar() {
  const collapsed = !document.body.classList.contains('side-collapsed');
  applySidebarCollapsed(collapsed);
  storageSet('quorvane_side_collapsed', collapsed ? '1' : '0');
}

/* ------------------------------------------------------------------------------------------ */
/* Console state.                                                                             */

async function loadState(notify = false, forceRefresh = false) {
  let st;
  try {
    const res = await fetch('/local/state' + (forceRefresh ? '?refresh=1' : ''));
    if (!res.ok) throw new Error('HTTP ' + res.status);
    st = await res.json();
    if (!st || typeof st !== 'object' || Array.isArray(st)) throw new Error('');
  } catch (e) {
    if (notify) toast('刷新失败：' + ((e && e.message) || '连接断开'));
    return null;
  }
  applyState(st, forceRefresh);
  if (notify) toast('已刷新');
  return st;
}

function applyState(st, forceRefresh) {
  const port = Number(st.listenPort);
  const hasPort = Number.isInteger(port) && port > 0;
  window.__listenPort = hasPort ? port : 7890;
  window.__gatewayKey = typeof st.gatewayKey === 'string' ? st.gatewayKey : '';
  window.__lastProviders = Array.isArray(st.providers) ? st.providers : [];
  window.__lastAllowedDirs = Array.isArray(st.allowedDirs) ? st.allowedDirs : [];
  if (st.sessionCounts && typeof st.sessionCounts === 'object') {
    window.__lastSessionCounts = st.sessionCounts;
  } else {
    window.__lastSessionCounts = {
      antigravity: Number(st.agySessionCount) || 0,
      codex: Number(st.codexSessionCount) || 0,
    };
  }
  window.__lastDevices = Array.isArray(st.devices) ? st.devices : [];
  const relayUrl = typeof st.relayUrl === 'string' ? st.relayUrl : '';
  state.pair.link = typeof st.pairUri === 'string' ? st.pairUri : '';
  state.pair.mode = st.pairMode === 'lan' || st.pairMode === 'relay' ? st.pairMode : (relayUrl ? 'relay' : 'lan');
  state.pair.expiresAt = Number(st.expiresUnixMs) > 0 ? Number(st.expiresUnixMs) : Date.now() + 120000;
  state.pair.relayConfigured = relayUrl !== '';
  state.data = st;
  updatePairModeButtons();

  const ver = byId('metaVer');
  if (ver) {
    const v = typeof st.version === 'string' ? st.version.split('-')[0] : '';
    ver.textContent = v ? 'v' + v : '';
  }

  const name = typeof st.deviceName === 'string' && st.deviceName ? st.deviceName : 'localhost';
  const host = byId('metaHost');
  if (host) {
    const label = name + (hasPort ? ':' + port : '');
    host.innerHTML = '<span class="dot ok"></span><span class="host-name">' + esc(label) + '</span>';
    host.title = label;
    host.dataset.deviceName = name;
  }

  const portInput = byId('bridgePortInput');
  if (portInput && document.activeElement !== portInput) portInput.value = String(window.__listenPort);

  const notice = byId('portNotice');
  if (notice) {
    const text = typeof st.portNotice === 'string' ? st.portNotice.trim() : '';
    notice.textContent = text ? '⚠️ ' + text + '（可在右上角「设置」中固定自定义端口）' : '';
    notice.hidden = !text;
  }

  const devCount = byId('devCount');
  if (devCount) devCount.textContent = String(window.__lastDevices.length);
  refreshPairQr();
  callIf('renderProvidersList');
  callIf('loadAgentEnv', !!forceRefresh);
  callIf('renderDownloadsDirHint');
  renderGatewayAddress();
  callIf('renderAllowedDirs');
  callIf('renderBoundDevices');
  callIf('renderAdbDevices');
  state.loaded = true;
}

function gatewayBaseURL() {
  return 'http://127.0.0.1:' + window.__listenPort + '/local/v1';
}

function renderGatewayAddress() {
  const el = byId('gatewayBaseUrl');
  if (el) el.textContent = gatewayBaseURL();
}

/* ------------------------------------------------------------------------------------------ */
/* Toast.                                                                                     */

let toastTimer = null;

// Shared: one short message in the lower right corner, as plain text.
function toast(msg) {
  const el = byId('toast');
  if (!el) return;
  el.textContent = msg === null || msg === undefined ? '' : String(msg);
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), 2600);
}
window.showToast = toast;

/* ------------------------------------------------------------------------------------------ */
/* Notifications.                                                                             */

const MAX_NOTIFS = 30;
let notifs = [];
let notifUnread = 0;

function readStoredNotifs() {
  let list = [];
  try {
    const parsed = JSON.parse(storageGet('quorvane_notifs') || '[]');
    if (Array.isArray(parsed)) list = parsed;
  } catch (_) {
    list = [];
  }
  notifs = list.filter((n) => n && typeof n === 'object').slice(0, MAX_NOTIFS).map((n) => ({
    state: n.state === 'ok' || n.state === 'err' ? n.state : '',
    title: n.title === undefined || n.title === null ? '' : String(n.title),
    msg: n.msg === undefined || n.msg === null ? '' : String(n.msg),
    time: n.time === undefined || n.time === null ? '' : String(n.time),
  }));
  const unread = parseInt(storageGet('quorvane_notifs_unread') || '0', 10);
  notifUnread = Number.isFinite(unread) && unread > 0 ? unread : 0;
}

function clockText(d) {
  const two = (n) => String(n).padStart(2, '0');
  return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}

function pushNotif(st, title, msg) {
  notifs.unshift({
    state: st === 'ok' || st === 'err' ? st : '',
    title: title === undefined || title === null ? '' : String(title),
    msg: msg === undefined || msg === null ? '' : String(msg),
    time: clockText(new Date()),
  });
  if (notifs.length > MAX_NOTIFS) notifs.length = MAX_NOTIFS;
  notifUnread += 1;
  storageSet('quorvane_notifs', JSON.stringify(notifs));
  storageSet('quorvane_notifs_unread', String(notifUnread));
  renderNotifs();
  if (storageGet('quorvane_desktop_notif') === '1' && typeof Notification === 'function' &&
      Notification.permission === 'granted') {
    try {
      new Notification('Quorvane · ' + (title || ''), { body: msg === undefined || msg === null ? '' : String(msg) });
    } catch (_) { /* the web view may refuse: the list still has it */ }
  }
}

function renderNotifs() {
  const dot = byId('notifDot');
  if (dot) dot.hidden = !(notifUnread > 0);
  const list = byId('notifList');
  if (!list) return;
  if (!notifs.length) {
    list.innerHTML = '<div class="empty-hint">暂无通知记录</div>';
    return;
  }
  list.innerHTML = notifs.map((n) =>
    '<div class="notif-item"><span class="dot ' + (n.state === 'ok' ? 'ok' : n.state === 'err' ? 'err' : '') +
    '"></span><div class="notif-main"><div class="notif-item-head"><span class="notif-item-title">' + esc(n.title) +
    '</span><span class="notif-time mono">' + esc(n.time) + '</span></div><div class="notif-msg">' +
    esc(n.msg) + '</div></div></div>').join('');
}

function toggleNotifPanel(event) {
  if (event && event.stopPropagation) event.stopPropagation();
  const panel = byId('notifPanel');
  if (!panel) return;
  if (!panel.hidden) {
    panel.hidden = true;
    return;
  }
  panel.hidden = false;
  notifUnread = 0;
  storageSet('quorvane_notifs_unread', '0');
  renderNotifs();
}

function closeNotifPanel() {
  const panel = byId('notifPanel');
  if (panel) panel.hidden = true;
}

function clearNotifs() {
  notifs = [];
  notifUnread = 0;
  storageRemove('quorvane_notifs');
  storageSet('quorvane_notifs_unread', '0');
  renderNotifs();
}

/* ------------------------------------------------------------------------------------------ */
/* Task card.                                                                                 */

const taskCard = { started: 0, ticker: null, closeTimer: null, state: '', hovering: false };

function autoDismissOn() {
  return storageGet('quorvane_auto_dismiss') !== '0';
}

function showTask(title, msg, pct, st) {
  const card = byId('taskCard');
  if (!card) return;
  const done = st === 'ok' || st === 'err' ? st : '';
  clearTimeout(taskCard.closeTimer);
  taskCard.closeTimer = null;
  taskCard.state = done;
  card.hidden = false;
  card.classList.add('show');
  card.classList.remove('ok', 'err');
  if (done) card.classList.add(done);
  const titleEl = byId('taskTitle');
  const msgEl = byId('taskMsg');
  const bar = byId('taskBar');
  if (titleEl) titleEl.textContent = title === undefined || title === null ? '' : String(title);
  if (msgEl) msgEl.textContent = msg === undefined || msg === null ? '' : String(msg);
  const p = Math.max(0, Math.min(100, Number(pct) || 0));
  if (bar) bar.style.width = p + '%';
  if (!done) {
    if (!taskCard.ticker) {
      taskCard.started = Date.now();
      setTaskElapsed();
      taskCard.ticker = setInterval(setTaskElapsed, 500);
    }
    return;
  }
  stopTaskTicker();
  pushNotif(done, title, msg);
  scheduleTaskClose();
}

function setTaskElapsed() {
  const el = byId('taskElapsed');
  if (el) el.textContent = Math.floor((Date.now() - taskCard.started) / 1000) + 's';
}

function stopTaskTicker() {
  clearInterval(taskCard.ticker);
  taskCard.ticker = null;
}

function scheduleTaskClose() {
  clearTimeout(taskCard.closeTimer);
  taskCard.closeTimer = null;
  if (taskCard.state !== 'ok' || !autoDismissOn() || taskCard.hovering) return;
  taskCard.closeTimer = setTimeout(closeTask, 4000);
}

function closeTask() {
  clearTimeout(taskCard.closeTimer);
  taskCard.closeTimer = null;
  stopTaskTicker();
  const card = byId('taskCard');
  if (card) {
    card.hidden = true;
    card.classList.remove('show');
  }
}

/* ------------------------------------------------------------------------------------------ */
/* Dialogs.                                                                                   */

function openModal(id) {
  const el = byId(id);
  if (el) el.classList.add('show');
}

function closeModal(id) {
  const el = byId(id);
  if (el) el.classList.remove('show');
}

function isModalOpen(id) {
  const el = byId(id);
  return !!el && el.classList.contains('show');
}

/* ------------------------------------------------------------------------------------------ */
/* Pairing dialog.                                                                            */

function pairQrURL() {
  return tokenQueryURL('/local/qr.png?t=' + Date.now());
}

function refreshPairQr() {
  const img = byId('pairQr');
  if (img) img.src = pairQrURL();
}

function updatePairModeButtons() {
  const relay = byId('pairMode-relay');
  const lan = byId('pairMode-lan');
  const configured = state.pair.relayConfigured;
  if (relay) {
    relay.disabled = !configured;
    relay.classList.toggle('active', configured && state.pair.mode === 'relay');
  }
  if (lan) lan.classList.toggle('active', state.pair.mode === 'lan' || !configured);
}

function openPairModal() {
  openModal('pairModal');
  refreshPairQr();
  tickPairCountdown();
  if (!state.pair.link || state.pair.expiresAt - Date.now() < 5000) refreshPair(true);
}

// Shared: closes the pairing dialog (a "device_paired" event does).
function closePairModal() {
  closeModal('pairModal');
}

async function requestPairCode(mode) {
  await apiJSON('POST', '/local/pair/refresh', { mode });
  await loadState(false);
}

async function setPairMode(mode) {
  const m = mode === 'relay' ? 'relay' : 'lan';
  try {
    await requestPairCode(m);
    toast(m === 'lan' ? '已切换为局域网直连配对码' : '已切换为云端中继配对码');
  } catch (e) {
    toast((e && e.message) || '请求失败');
  }
}

async function refreshPair(quiet) {
  try {
    await requestPairCode(state.pair.mode);
    if (quiet !== true) toast('配对码已刷新');
  } catch (e) {
    toast((e && e.message) || '请求失败');
  }
}

function copyPairLink() {
  if (!state.pair.link) return;
  copyText(state.pair.link).then((ok) => { if (ok) toast('已复制配对链接'); });
}

function tickPairCountdown() {
  const left = Math.max(0, Math.round((state.pair.expiresAt - Date.now()) / 1000));
  const text = byId('pairCountdown');
  const bar = byId('pairCountdownBar');
  if (text) text.textContent = left > 0 ? left + 's' : '已过期';
  if (bar) bar.style.width = Math.min(100, (left / 120) * 100) + '%';
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(String(text));
    return true;
  } catch (_) {
    // Clipboard refused (no focus or no permission): the old selection route.
    const area = document.createElement('textarea');
    area.value = String(text);
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (_e) {
      ok = false;
    }
    area.remove();
    return ok;
  }
}

/* ------------------------------------------------------------------------------------------ */
/* Settings: the switches of the general pane and the mirror prefix fields.                   */

const GH_PROXY_KEY = 'quorvane_gh_proxy';

function syncSettingsPane() {
  applyAllAppearance();
  switchSettingsSubTab(state.settingsSubTab);
  const auto = byId('autoDismissSwitch');
  if (auto) auto.checked = autoDismissOn();
  const notif = byId('desktopNotifSwitch');
  if (notif) notif.checked = storageGet('quorvane_desktop_notif') === '1';
  if (desktopApi()) {
    desktopCall('GetAutoStart').then((on) => {
      const sw = byId('autoStartSwitch');
      if (sw) sw.checked = !!on;
    }).catch(() => {});
  }
}

function onAutoDismissChange(ev) {
  storageSet('quorvane_auto_dismiss', ev.target.checked ? '1' : '0');
}

async function onDesktopNotifChange(ev) {
  const sw = ev.target;
  if (!sw.checked) {
    storageSet('quorvane_desktop_notif', '0');
    toast('已关闭桌面系统通知');
    return;
  }
  let granted = typeof Notification === 'function' && Notification.permission === 'granted';
  if (!granted && typeof Notification === 'function' && Notification.permission === 'default') {
    try {
      granted = (await Notification.requestPermission()) === 'granted';
    } catch (_) {
      granted = false;
    }
  }
  if (!granted) {
    sw.checked = false;
    storageSet('quorvane_desktop_notif', '0');
    toast('浏览器未授予系统通知权限');
    return;
  }
  storageSet('quorvane_desktop_notif', '1');
  toast('已开启桌面系统通知');
}

function onAutoStartChange(ev) {
  const sw = ev.target;
  const on = sw.checked;
  desktopCall('SetAutoStart', on).then(() => {
    toast(on ? '已开启开机自动启动' : '已关闭开机自动启动');
  }).catch(() => {
    sw.checked = !on;
    toast('设置开机自启失败');
  });
}

// The download mirror prefix, shared by the settings field and the update dialog's.
function ghProxyPrefix() {
  const el = byId('settingsProxyInput') || byId('ghProxyInput');
  const stored = storageGet(GH_PROXY_KEY);
  if (el) return el.value.trim();
  return stored === null ? '' : stored.trim();
}

function syncProxyInputs(from) {
  const text = from.value;
  storageSet(GH_PROXY_KEY, text);
  for (const id of ['settingsProxyInput', 'ghProxyInput']) {
    const el = byId(id);
    if (el && el !== from) el.value = text;
  }
}

/* ------------------------------------------------------------------------------------------ */
/* Appearance.                                                                                */

const APPEARANCE = {
  theme: { key: 'quorvane_theme', values: ['system', 'light', 'dark'], def: 'system', prefix: 'theme-' },
  skin: { key: 'quorvane_skin', values: ['comfort', 'minimal', 'soft'], def: 'comfort', prefix: 'skin-' },
  accent: { key: 'quorvane_accent', values: ['ink', 'blue', 'violet', 'green', 'amber'], def: 'ink', prefix: 'accent-' },
  scale: { key: 'quorvane_scale', values: ['95', '100', '108'], def: '100', prefix: 'scale-' },
  motion: { key: 'quorvane_motion', values: ['standard', 'subtle', 'off'], def: 'standard', prefix: 'motion-' },
  font: {
    key: 'quorvane_font', values: ['bundled', 'system', 'source-han', 'yahei', 'serif', 'mono', 'custom'],
    def: 'bundled', prefix: '',
  },
};
const FONT_CUSTOM_KEY = 'quorvane_font_custom';
const FONT_STACKS = {
  bundled: '"Inter", "MiSans", "PingFang SC", "HarmonyOS Sans SC", "Microsoft YaHei", system-ui, sans-serif',
  system: '-apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Microsoft YaHei UI", "Microsoft YaHei", system-ui, sans-serif',
  'source-han': '"Source Han Sans SC", "思源黑体", "Noto Sans CJK SC", "Noto Sans SC", "PingFang SC", "Microsoft YaHei", sans-serif',
  yahei: '"Microsoft YaHei UI", "Microsoft YaHei", "微软雅黑", "PingFang SC", sans-serif',
  serif: '"Noto Serif CJK SC", "Source Han Serif SC", "思源宋体", "Songti SC", "SimSun", Georgia, serif',
  mono: '"JetBrains Mono", "MiSans", "PingFang SC", "Microsoft YaHei", ui-monospace, monospace',
};
const CUSTOM_FONT_TAIL = ', "Inter", "PingFang SC", "Microsoft YaHei", sans-serif';

function appearanceValue(name) {
  const spec = APPEARANCE[name];
  const v = storageGet(spec.key);
  return spec.values.includes(v) ? v : spec.def;
}

function markActive(name, value) {
  const spec = APPEARANCE[name];
  for (const v of spec.values) {
    const el = byId(spec.prefix + v);
    if (el) el.classList.toggle('active', v === value);
  }
}

function setAppearance(name, value, attr) {
  const spec = APPEARANCE[name];
  const v = spec.values.includes(value) ? value : spec.def;
  storageSet(spec.key, v);
  applyAppearanceValue(name, v, attr);
  return v;
}

function applyAppearanceValue(name, v, attr) {
  const root = document.documentElement;
  if (name === 'theme' && v === 'system') root.removeAttribute('data-theme');
  else root.setAttribute(attr, v);
  markActive(name, v);
}

function setTheme(v) { setAppearance('theme', v, 'data-theme'); }
function setSkin(v) { setAppearance('skin', v, 'data-skin'); }
function setAccent(v) { setAppearance('accent', v, 'data-accent'); }
function setUiScale(v) { setAppearance('scale', String(v), 'data-scale'); }
function setMotion(v) { setAppearance('motion', v, 'data-motion'); }

function setUiFont(v) {
  const font = APPEARANCE.font.values.includes(v) ? v : 'bundled';
  storageSet(APPEARANCE.font.key, font);
  applyFontStack();
  if (font === 'custom') {
    const field = byId('uiFontCustom');
    if (field) field.focus();
  }
}

function setCustomUiFont(text) {
  storageSet(FONT_CUSTOM_KEY, text === undefined || text === null ? '' : String(text));
  applyFontStack();
}

// The custom font text as a stack: characters that could end the declaration or open markup go.
function customFontStack(text) {
  const clean = String(text || '').replace(/[;{}<>]/g, '').trim();
  return clean ? clean + CUSTOM_FONT_TAIL : '';
}

function applyFontStack() {
  const font = appearanceValue('font');
  const custom = storageGet(FONT_CUSTOM_KEY) || '';
  let stack = FONT_STACKS[font] || FONT_STACKS.bundled;
  if (font === 'custom') stack = customFontStack(custom) || FONT_STACKS.bundled;
  document.documentElement.style.setProperty('--font-sans', stack);
  const select = byId('uiFontSelect');
  if (select) select.value = font;
  const field = byId('uiFontCustom');
  if (field) {
    field.hidden = font !== 'custom';
    if (document.activeElement !== field) field.value = custom;
  }
}

function applyAllAppearance() {
  applyAppearanceValue('theme', appearanceValue('theme'), 'data-theme');
  applyAppearanceValue('skin', appearanceValue('skin'), 'data-skin');
  applyAppearanceValue('accent', appearanceValue('accent'), 'data-accent');
  applyAppearanceValue('scale', appearanceValue('scale'), 'data-scale');
  applyAppearanceValue('motion', appearanceValue('motion'), 'data-motion');
  applyFontStack();
}

function resetAppearance() {
  setSkin('comfort');
  setTheme('system');
  setAccent('ink');
  setUiScale('100');
  setMotion('standard');
  storageRemove(FONT_CUSTOM_KEY);
  setUiFont('bundled');
  toast('已恢复默认外观设置');
}

/* ------------------------------------------------------------------------------------------ */
/* Updates: the check (at start and in the update dialog) and the bridge's self-update.       */

// Shared: compares two versions by their first three numbers ("v" and a "-suffix" ignored).
function cmpVer(a, b) {
  const parts = (v) => String(v === null || v === undefined ? '' : v).replace(/^[vV]/, '').split('-')[0]
    .split('.').map((x) => (/^\d+$/.test(x) ? parseInt(x, 10) : 0));
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < 3; i++) {
    const d = (x[i] || 0) - (y[i] || 0);
    if (d !== 0) return d > 0 ? 1 : -1;
  }
  return 0;
}

function readUpdateReply(data) {
  const latest = typeof data.latest === 'string' ? data.latest : '';
  const pick = (v) => (typeof v === 'string' && v ? v : latest);
  return {
    current: typeof data.current === 'string' ? data.current : '',
    latest,
    bridgeLatest: pick(data.bridgeLatest),
    relayLatest: pick(data.relayLatest),
    mobileLatest: pick(data.mobileLatest),
  };
}

async function fetchUpdateInfo() {
  const data = await apiJSON('GET', '/local/update/check?ghProxy=' + encodeURIComponent(ghProxyPrefix()));
  if (!data || typeof data !== 'object') throw new Error('检查失败');
  if (data.error) throw new Error(String(data.error));
  return readUpdateReply(data);
}

function setText(id, text) {
  const el = byId(id);
  if (el) el.textContent = text;
}

async function checkUpdate(notify) {
  setText('updMeta', '检查中...');
  let info;
  try {
    info = await fetchUpdateInfo();
  } catch (e) {
    setText('updMeta', '检查失败');
    if (notify) toast((e && e.message) || '检查失败');
    return null;
  }
  state.update = info;
  const c = cmpVer(info.bridgeLatest, info.current);
  setText('updMeta', '最新 ' + info.bridgeLatest);
  setText('updBridgeLine', '当前 v' + info.current + ' · 最新 ' + info.bridgeLatest +
    (c > 0 ? '（可更新）' : c === 0 ? '（已是最新）' : '（本地超前）'));
  setText('updMobileLine', '最新 ' + info.mobileLatest + '（可在手机端内直接 OTA 更新）');
  const btn = byId('btnUpdateBridge');
  if (btn) {
    btn.classList.toggle('primary', c > 0);
    btn.disabled = c === 0;
    btn.textContent = c > 0 ? '更新 Quorvane' : c === 0 ? '已是最新' : '回退 ' + info.bridgeLatest;
  }
  const dot = byId('updDot');
  if (dot) dot.hidden = !(c > 0);
  callIf('renderRelays');
  if (notify) {
    toast(c > 0 ? '发现 Quorvane 新版本 ' + info.bridgeLatest : 'Quorvane 当前已是最新 (v' + info.current + ')');
  }
  return info;
}

function openUpdateModal() {
  closeNotifPanel();
  openModal('updateModal');
  checkUpdate(false);
}

// At start: the dot and the relay list's target versions; any failure leaves them as they are.
async function startupUpdateCheck() {
  try {
    const info = await fetchUpdateInfo();
    state.update = info;
    const dot = byId('updDot');
    if (dot) dot.hidden = !(cmpVer(info.bridgeLatest, info.current) > 0);
    callIf('renderRelays');
  } catch (_) { /* no update information */ }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function updateBridge() {
  closeModal('updateModal');
  const btn = byId('btnUpdateBridge');
  const shown = (byId('metaVer') ? byId('metaVer').textContent : '').replace(/^v/, '');
  if (btn) btn.disabled = true;
  showTask('更新本机 Bridge', '[1/3] 正在从 GitHub Releases 下载并覆盖新版二进制...', 30, '');
  let target = '';
  try {
    const data = await apiJSON('POST', '/local/update/bridge', { ghProxy: ghProxyPrefix() });
    if (data && data.error) throw new Error(String(data.error));
    target = data && typeof data.version === 'string' ? data.version.replace(/^v/, '') : '';
  } catch (e) {
    showTask('Bridge 更新失败', (e && e.message) || '下载或重启失败', 100, 'err');
    if (btn) btn.disabled = false;
    return;
  }
  showTask('更新本机 Bridge', '[2/3] 已覆盖至 ' + (target || '新版') + '，正在等待新进程重启就绪...', 72, '');
  await sleep(1400);
  for (let attempt = 1; attempt <= 20; attempt++) {
    await sleep(900);
    let st = null;
    try {
      const res = await fetch('/local/state');
      if (res.ok) st = await res.json();
    } catch (_) {
      st = null;
    }
    const version = st && typeof st.version === 'string' ? st.version.replace(/^v/, '') : '';
    if (version && (!target || version === target || version !== shown || attempt >= 5)) {
      showTask('Bridge 更新完成', '[3/3] 新进程已上线 (v' + version + ')，即将刷新页面...', 100, 'ok');
      await sleep(900);
      window.location.reload();
      return;
    }
  }
  window.location.reload();
}

/* ------------------------------------------------------------------------------------------ */
/* Listeners and start-up.                                                                    */

function installListeners() {
  const card = byId('taskCard');
  if (card) {
    card.addEventListener('pointerenter', () => {
      taskCard.hovering = true;
      clearTimeout(taskCard.closeTimer);
      taskCard.closeTimer = null;
    });
    card.addEventListener('pointerleave', () => {
      taskCard.hovering = false;
      scheduleTaskClose();
    });
  }
  const taskX = byId('taskClose');
  if (taskX) taskX.addEventListener('click', closeTask);

  document.addEventListener('click', (ev) => {
    const target = ev.target instanceof Element ? ev.target : null;
    if (!target) return;
    // The notification panel closes on any click outside it and the bell.
    const panel = byId('notifPanel');
    if (panel && !panel.hidden && !target.closest('#notifPanel') && !target.closest('#notifBell')) panel.hidden = true;

    // Dialogs: their "×" (data-close-modal) and the mask outside the dialog.
    const closer = target.closest('[data-close-modal]');
    if (closer) {
      closeModal(closer.getAttribute('data-close-modal'));
      return;
    }
    if (target.classList.contains('modal-mask')) {
      target.classList.remove('show');
      return;
    }

    // Outside links, wherever a view drew them.
    const link = target.closest('a[href]');
    if (link) {
      const raw = link.getAttribute('href') || '';
      if (raw === '#' || raw === '') {
        ev.preventDefault();
        return;
      }
      const href = link.href;
      let u = null;
      try { u = new URL(href); } catch (_) { u = null; }
      if (!u || (u.protocol !== 'http:' && u.protocol !== 'https:')) {
        ev.preventDefault();
        return;
      }
      if (u.origin !== window.location.origin) {
        link.rel = 'noopener noreferrer';
        openExternal(ev, href);
      }
    }
  });

  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    closeModal('updateModal');
    closePairModal();
    closeNotifPanel();
  });

  const bar = byId('titlebar');
  if (bar) {
    bar.addEventListener('dblclick', (ev) => {
      const target = ev.target instanceof Element ? ev.target : null;
      if (target && target.closest('button, input, a, select, textarea, label')) return;
      winToggleMaximise();
    });
  }

  const on = (id, type, fn) => {
    const el = byId(id);
    if (el) el.addEventListener(type, fn);
  };
  on('btnCopyPairLink', 'click', copyPairLink);
  on('btnRecheckUpdate', 'click', () => checkUpdate(true));
  on('btnUpdateBridge', 'click', updateBridge);
  on('autoDismissSwitch', 'change', onAutoDismissChange);
  on('desktopNotifSwitch', 'change', onDesktopNotifChange);
  on('autoStartSwitch', 'change', onAutoStartChange);
  on('btnQuitApp', 'click', quitApp);
  for (const id of ['settingsProxyInput', 'ghProxyInput']) on(id, 'input', (ev) => syncProxyInputs(ev.target));
}

function restoreProxyInputs() {
  const stored = storageGet(GH_PROXY_KEY);
  if (stored === null) return;
  for (const id of ['settingsProxyInput', 'ghProxyInput']) {
    const el = byId(id);
    if (el) el.value = stored;
  }
}

(function startShell() {
  installListeners();
  detectDesktopEnv();
  setTimeout(detectDesktopEnv, 250);
  restoreProxyInputs();
  applySidebarCollapsed(storageGet('quorvane_side_collapsed') === '1');
  applyAllAppearance();
  readStoredNotifs();
  renderNotifs();
  switchSettingsSubTab(state.settingsSubTab);
  const stored = storageGet('quorvane_ui_tab');
  switchTab(stored === null ? 'agents' : stored);
  loadState();
  startupUpdateCheck();
  setInterval(tickPairCountdown, 1000);
  tickPairCountdown();
  // The later scripts have run by now: a sessions tab restored at start is activated here.
  document.addEventListener('DOMContentLoaded', () => {
    if (sessionsActivationPending && state.tab === 'sessions') activateSessionsTab();
  });
})();
