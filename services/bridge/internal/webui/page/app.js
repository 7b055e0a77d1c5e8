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

// Shared: a JSON request to the console whose caller reads the status itself: { ok, status,
// data } (data is {} when the reply is no JSON object); a request that fails throws.
async function apiReply(method, url, body) {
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
  return { ok: res.ok, status: res.status, data: data && typeof data === 'object' ? data : {}, raw: data };
}

// Shared: the reply's `error` text, else `fallback`.
function replyError(data, fallback) {
  return data && typeof data.error === 'string' && data.error ? data.error : fallback;
}

// A JSON request to the console; a reply that is not 2xx fails with its `error` (else "HTTP n").
async function apiJSON(method, url, body) {
  const reply = await apiReply(method, url, body);
  if (!reply.ok) {
    const err = new Error(replyError(reply.raw, 'HTTP ' + reply.status));
    err.status = reply.status;
    err.data = reply.raw;
    throw err;
  }
  return reply.raw;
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
// The bridge's own defaults: the mirror prefix a relay profile starts with, and the repository
// (on its origin) whose releases the bridge updates from.
const DEFAULT_GH_PROXY = 'https://ghproxy.net/';
const RELEASE_ORIGIN = 'https://github.com';
const RELEASE_REPO = 'quorvane/quorvane';
const RELEASE_REPO_URL = RELEASE_ORIGIN + '/' + RELEASE_REPO;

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

// The prefix as links use it: "" (direct) or ending in "/"; null when it is not an https:// prefix.
function ghProxyLinkPrefix() {
  const text = ghProxyPrefix();
  if (!text) return '';
  if (!/^https:\/\//i.test(text) || !safeExternalURL(text)) return null;
  return text.endsWith('/') ? text : text + '/';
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

// Checks can overlap (the one at start, the dialog's, "重新检查"): only the one started last shows
// its answer, so an older answer that arrives late never replaces a newer one.
let updateCheckSeq = 0;

async function checkUpdate(notify) {
  const seq = ++updateCheckSeq;
  setText('updMeta', '检查中...');
  let info;
  try {
    info = await fetchUpdateInfo();
  } catch (e) {
    if (seq !== updateCheckSeq) return null;
    setText('updMeta', '检查失败');
    if (notify) toast((e && e.message) || '检查失败');
    return null;
  }
  if (seq !== updateCheckSeq) return null;
  state.update = info;
  const c = cmpVer(info.bridgeLatest, info.current);
  setText('updMeta', tr('最新 ' + info.bridgeLatest, 'Latest ' + info.bridgeLatest));
  setText('updBridgeLine', tr('当前 v' + info.current + ' · 最新 ' + info.bridgeLatest +
    (c > 0 ? '（可更新）' : c === 0 ? '（已是最新）' : '（本地超前）'),
  'Current v' + info.current + ' · latest ' + info.bridgeLatest +
    (c > 0 ? ' (update available)' : c === 0 ? ' (up to date)' : ' (local is ahead)')));
  setText('updMobileLine', tr('最新 ' + info.mobileLatest + '（可在手机端内直接 OTA 更新）',
    'Latest ' + info.mobileLatest + ' (update over the air in the mobile app)'));
  const btn = byId('btnUpdateBridge');
  if (btn) {
    btn.classList.toggle('primary', c > 0);
    btn.disabled = c === 0;
    btn.textContent = c > 0 ? '更新 Quorvane' : c === 0 ? '已是最新' : tr('回退 ', 'Roll back to ') + info.bridgeLatest;
  }
  renderApkLink(info.latest);
  const dot = byId('updDot');
  if (dot) dot.hidden = !(c > 0);
  callIf('renderRelays');
  if (notify) {
    toast(c > 0 ? tr('发现 Quorvane 新版本 ', 'New Quorvane version ') + info.bridgeLatest
      : tr('Quorvane 当前已是最新 (v' + info.current + ')', 'Quorvane is up to date (v' + info.current + ')'));
  }
  return info;
}

// The APK of the tag's release (the latest release without a tag), behind the mirror prefix.
function renderApkLink(tag) {
  const link = byId('updApkLink');
  if (!link) return;
  const prefix = ghProxyLinkPrefix();
  const direct = RELEASE_REPO_URL + '/releases/' +
    (tag ? 'download/' + encodeURIComponent(tag) : 'latest/download') + '/quorvane-android-arm64.apk';
  const href = prefix === null ? '' : safeExternalURL(prefix + direct);
  if (href) {
    link.href = href;
    link.classList.remove('disabled');
    link.removeAttribute('aria-disabled');
  } else {
    link.setAttribute('href', '#');
    link.classList.add('disabled');
    link.setAttribute('aria-disabled', 'true');
  }
}

function openUpdateModal() {
  closeNotifPanel();
  openModal('updateModal');
  checkUpdate(false);
}

// At start: the dot and the relay list's target versions; any failure leaves them as they are.
async function startupUpdateCheck() {
  const seq = ++updateCheckSeq;
  try {
    const info = await fetchUpdateInfo();
    if (seq !== updateCheckSeq) return;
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
  const plain = (v) => String(v || '').replace(/^[vV]/, '');
  const shown = plain(byId('metaVer') ? byId('metaVer').textContent : '');
  if (btn) btn.disabled = true;
  showTask('更新本机 Bridge', '[1/3] 正在从 GitHub Releases 下载并覆盖新版二进制...', 30, '');
  let target = '';
  try {
    const data = await apiJSON('POST', '/local/update/bridge', { ghProxy: ghProxyPrefix() });
    if (data && data.error) throw new Error(String(data.error));
    target = data && typeof data.version === 'string' ? plain(data.version) : '';
  } catch (e) {
    const noText = e && e.status && !(e.data && typeof e.data.error === 'string' && e.data.error);
    showTask('Bridge 更新失败', noText ? '更新失败' : (e && e.message) || '下载或重启失败', 100, 'err');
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
    // Only the new process counts: the target's version, or without one a version that differs.
    const version = st && typeof st.version === 'string' ? plain(st.version) : '';
    if (version && (target ? version === target : version.split('-')[0] !== shown)) {
      showTask('Bridge 更新完成', '[3/3] 新进程已上线 (v' + version + ')，即将刷新页面...', 100, 'ok');
      await sleep(900);
      window.location.reload();
      return;
    }
  }
  window.location.reload();
}

/* ------------------------------------------------------------------------------------------ */
/* Agents: start, stop, terminal and custom agents (the list itself is agents_ui.js).        */

// A console call of the agent actions: a reply that is not 2xx or that carries `error` fails with
// that error (else "HTTP n").
async function agentCall(method, url, body) {
  const data = await apiJSON(method, url, body);
  if (data && typeof data === 'object' && data.error) throw new Error(String(data.error));
  return data;
}

async function agentDaemonAction(id, btn, start) {
  const label = btn ? btn.textContent : '';
  if (btn) {
    btn.disabled = true;
    btn.textContent = start ? tr('启动中...', 'Starting...') : tr('停止中...', 'Stopping...');
  }
  if (start) toast(tr('正在启动 ' + id + ' 常驻进程...', 'Starting ' + id + '...'));
  try {
    await agentCall('POST', '/local/providers/' + (start ? 'start' : 'stop'), { id });
    toast(start
      ? tr(id + ' 后台常驻服务已启动（如需命令行交互请点「CLI版」打开终端）', id + ' background daemon started (click CLI chip for terminal)')
      : tr(id + ' 常驻进程已停止', id + ' stopped'));
    loadState(false, true);
  } catch (e) {
    toast((start ? '启动失败：' : '停止失败：') + ((e && e.message) || ''));
  } finally {
    if (btn && btn.isConnected) {
      btn.textContent = label;
      btn.disabled = false;
    }
  }
}

function startProviderDaemon(id, btn) {
  return agentDaemonAction(id, btn, true);
}

function stopProviderDaemon(id, btn) {
  return agentDaemonAction(id, btn, false);
}

async function openProviderTerminal(id, title) {
  const name = title || id || 'Quorvane';
  try {
    await agentCall('POST', '/local/providers/terminal', { id });
    toast(tr('已打开 ' + name + ' 命令行终端', 'Opened terminal for ' + name));
  } catch (e) {
    toast('打开终端失败：' + ((e && e.message) || ''));
  }
}

function toggleAddAcpRow() {
  const row = byId('addAcpRow');
  if (!row) return;
  row.hidden = !row.hidden;
  if (!row.hidden && byId('acpId')) byId('acpId').focus();
}

async function saveCustomAcp() {
  const field = (id) => byId(id);
  const id = field('acpId') ? field('acpId').value.trim() : '';
  const name = field('acpName') ? field('acpName').value.trim() : '';
  const words = (field('acpCommand') ? field('acpCommand').value.trim() : '').split(/\s+/).filter(Boolean);
  if (!id || !words.length) {
    toast('请填写 ID 和启动命令');
    return;
  }
  try {
    await agentCall('POST', '/local/acp-agents', { id, name: name || id, command: words[0], args: words.slice(1) });
  } catch (e) {
    toast('保存失败：' + ((e && e.message) || ''));
    return;
  }
  for (const f of ['acpId', 'acpName', 'acpCommand']) if (field(f)) field(f).value = '';
  const row = byId('addAcpRow');
  if (row) row.hidden = true;
  toast('已添加自定义 ACP: ' + id);
  loadState(true);
}

async function deleteCustomAcp(id) {
  try {
    await agentCall('DELETE', '/local/acp-agents/' + encodeURIComponent(id));
  } catch (e) {
    toast('移除失败：' + ((e && e.message) || ''));
    return;
  }
  toast('已移除自定义 ACP: ' + id);
  loadState(true);
}

function installAgentActionListeners() {
  const refresh = byId('btnAgentsRefresh');
  if (refresh) refresh.addEventListener('click', () => loadState(true, true));
}

/* end of the section */


/* ------------------------------------------------------------------------------------------ */
/* Devices: the paired list, the ADB box, revoke; settings' service pane: folders, port, local API card. */

const DEVICE_ONLINE_MS = 600000;
const PHONE_ICON = '<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true"><rect x="7" y="3" ' +
  'width="10" height="18" rx="2.5" fill="none" stroke="currentColor" stroke-width="1.7"/><path d="M11 17.5h2" ' +
  'stroke="currentColor" stroke-width="1.7" stroke-linecap="round"/></svg>';
const USB_ICON = '<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true"><path d="M12 3v14M12 3l-2.5 3h5z' +
  'M12 13l-4-2.5V8M12 15l4-2.5V10" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" ' +
  'stroke-linejoin="round"/><circle cx="12" cy="19" r="2" fill="none" stroke="currentColor" stroke-width="1.6"/>' +
  '<circle cx="8" cy="7.5" r="1.2" fill="currentColor"/><rect x="14.8" y="8.6" width="2.4" height="2" fill="currentColor"/></svg>';

function deviceText(v) {
  return typeof v === 'string' ? v : (v === null || v === undefined ? '' : String(v));
}

function deviceMeta(d) {
  return d && d.meta && typeof d.meta === 'object' && !Array.isArray(d.meta) ? d.meta : {};
}

// A time of the state as Unix ms; an unreadable one counts 0.
function deviceTimeMs(v) {
  const ms = typeof v === 'number' ? v : Date.parse(deviceText(v));
  return Number.isFinite(ms) && ms > 0 ? ms : 0;
}

function deviceLastMs(d) {
  return deviceTimeMs(d.lastSeenAt) || deviceTimeMs(d.pairedAt);
}

function deviceOnline(d, now) {
  const seen = deviceTimeMs(d.lastSeenAt);
  return seen > 0 && now - seen < DEVICE_ONLINE_MS;
}

function relativeActiveText(ms, now) {
  if (!ms) return '';
  const age = Math.max(0, now - ms);
  if (age < 90000) return '刚刚活跃';
  if (age < 3600000) return Math.floor(age / 60000) + ' 分钟前';
  if (age < 86400000) return Math.floor(age / 3600000) + ' 小时前';
  const d = new Date(ms);
  return String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
}

function deviceName(d) {
  return deviceText(d.name).trim() || deviceText(d.id);
}

// The text the search looks in, lowered once per device and state.
function deviceSearchText(d) {
  const m = deviceMeta(d);
  return [d.name, d.id, m.model, m.device, m.androidVer, m.lastIp, m.mac, m.androidId]
    .map(deviceText).join(' ').toLowerCase();
}

const deviceView = { source: null, sorted: [] };

// The state's devices, newest first, with their search text (kept until the next state).
function sortedDevices() {
  const list = window.__lastDevices;
  if (deviceView.source === list) return deviceView.sorted;
  deviceView.source = list;
  deviceView.sorted = list.filter((d) => d && typeof d === 'object')
    .map((d) => ({ d, last: deviceLastMs(d), text: deviceSearchText(d) }))
    .sort((a, b) => b.last - a.last);
  return deviceView.sorted;
}

function devicePair(key, value) {
  return '<span class="kv"><span>' + esc(key) + '</span><b class="mono">' + esc(value) + '</b></span>';
}

function deviceRowHtml(d, now) {
  const m = deviceMeta(d);
  const name = deviceName(d);
  const online = deviceOnline(d, now);
  const rel = relativeActiveText(deviceLastMs(d), now);
  const model = deviceText(m.model);
  const code = deviceText(m.device);
  const osText = deviceText(m.androidVer);
  const app = deviceText(m.appVersion).replace(/^v/, '');
  let badges = '';
  if (osText) {
    const short = osText.replace(/\s*\(\s*API\s*\d+\s*\)\s*$/i, '');
    badges += '<span class="badge" title="' + esc(osText) + '">' + esc(short) + '</span>';
  }
  if (app) badges += '<span class="badge">v' + esc(app) + '</span>';
  if (online) badges += '<span class="badge ok">' + esc(rel || '在线') + '</span>';
  let pairs = '';
  if (model && !name.toLowerCase().includes(model.toLowerCase())) pairs += devicePair('型号', model);
  if (code && code !== model) pairs += devicePair('代号', code);
  if (deviceText(m.mac)) pairs += devicePair('MAC', m.mac);
  else if (deviceText(m.lastIp)) pairs += devicePair('IP', m.lastIp);
  if (deviceText(m.adbSerial)) pairs += devicePair('ADB', m.adbSerial);
  const idText = deviceText(m.androidId) || deviceText(d.id);
  if (idText) pairs += devicePair('ID', idText.slice(0, 8));
  if (!online && rel) pairs += devicePair('活跃', rel);
  return '<div class="list-row dev-row" data-device-id="' + esc(d.id) + '"><span class="dev-ico">' + PHONE_ICON +
    (online ? '<span class="dev-online"></span>' : '') + '</span><div class="dev-main"><div class="dev-head">' +
    '<span class="dev-name">' + esc(name) + '</span>' + badges + '</div><div class="dev-pairs">' + pairs +
    '</div></div><button type="button" class="btn sm danger-ghost" data-revoke-device="' + esc(d.id) +
    '">吊销</button></div>';
}

function renderBoundDevices() {
  const box = byId('boundDevices');
  if (!box) return;
  const all = sortedDevices();
  const search = byId('devSearch');
  const query = search ? search.value.trim().toLowerCase() : '';
  if (!all.length) {
    box.innerHTML = '<div class="dev-empty"><span class="dev-empty-ico">' + PHONE_ICON + '</span><div>' +
      '暂无已绑定设备，点击扫码绑定你的手机或平板</div><button type="button" class="btn sm primary" ' +
      'data-open-pair>立即扫码绑定</button></div>';
    return;
  }
  const shown = query ? all.filter((x) => x.text.includes(query)) : all;
  if (!shown.length) {
    const raw = search ? search.value.trim() : '';
    box.innerHTML = '<div class="empty-hint">' + esc(tr('未找到匹配 “' + raw + '” 的设备', 'No device matches “' + raw + '”')) + '</div>';
    return;
  }
  const now = Date.now();
  box.innerHTML = shown.map((x) => deviceRowHtml(x.d, now)).join('');
}

async function revokeDevice(id) {
  const d = window.__lastDevices.find((x) => x && x.id === id);
  const name = d ? deviceName(d) : id;
  if (!window.confirm(tr('确定要吊销「' + name + '」的授权吗？吊销后需重新扫码配对。',
    'Revoke "' + name + '"? It will have to scan the pairing code again.'))) return;
  let failure = '';
  try {
    const data = await apiJSON('POST', '/local/devices/revoke', { deviceId: id });
    if (!data || data.ok !== true) failure = (data && data.error) || '吊销失败';
  } catch (e) {
    failure = (e && e.message) || '吊销失败';
  }
  await loadState(false);
  toast(failure ? failure : '已吊销设备');
}

function renderAdbDevices() {
  const box = byId('adbBox');
  const list = byId('adbList');
  if (!box || !list) return;
  const devs = (Array.isArray(state.data && state.data.adbDevices) ? state.data.adbDevices : [])
    .filter((a) => a && typeof a === 'object');
  box.hidden = devs.length === 0;
  const count = byId('adbCount');
  if (count) count.textContent = String(devs.length);
  list.innerHTML = devs.map((a) => {
    const st = deviceText(a.state);
    const ready = st === 'device';
    let pairs = '';
    if (deviceText(a.model)) pairs += devicePair('型号', a.model);
    if (deviceText(a.device)) pairs += devicePair('代号', a.device);
    if (deviceText(a.product)) pairs += devicePair('产品', a.product);
    if (!pairs) pairs = '<span class="kv"><b class="mono">' + esc(st) + '</b></span>';
    return '<div class="list-row dev-row adb-row"><span class="dev-ico">' + USB_ICON + (ready ? '<span class="dev-online"></span>' : '') +
      '</span><div class="dev-main"><div class="dev-head"><span class="dev-name mono">' + esc(a.serial) +
      '</span></div><div class="dev-pairs">' + pairs + '</div></div><span class="badge' + (ready ? ' ok' : '') + '">' +
      esc(st) + '</span></div>';
  }).join('');
}

// Settings' service pane: the allowed folders.

function allowedDirs() {
  return window.__lastAllowedDirs.filter((d) => typeof d === 'string');
}

function renderAllowedDirs() {
  const list = byId('allowedDirsList');
  if (!list) return;
  list.innerHTML = allowedDirs().map((dir) => '<div class="list-row dir-row"><span class="dir-path mono">' + esc(dir) +
    '</span><button type="button" class="btn sm" data-remove-dir="' + esc(dir) + '">移除</button></div>').join('');
}

function onlyDownloadsAllowed() {
  const dirs = allowedDirs();
  return dirs.length === 1 && /[\\/]downloads$/i.test(dirs[0].trim());
}

function renderDownloadsDirHint() {
  const show = onlyDownloadsAllowed();
  const hint = byId('downloadsDirHint');
  if (hint) {
    hint.hidden = !show;
    if (show && !hint.firstChild) {
      hint.innerHTML = '<span>当前仅授权了下载目录（Downloads），建议添加你的真实代码项目文件夹以便手机远程开发。</span>' +
        '<button type="button" class="btn sm desktop-only" data-browse-dir>选择项目目录</button>';
    }
  }
  for (const id of ['navSettingsDot', 'setSubTabServiceDot']) {
    const dot = byId(id);
    if (dot) dot.hidden = !show;
  }
}

async function addDir(path) {
  const input = byId('dirInput');
  const dir = String(path === undefined ? (input ? input.value : '') : path).trim();
  if (!dir) return;
  let failure = '';
  try {
    await apiJSON('POST', '/local/allow-dirs', { dir });
  } catch (e) {
    failure = (e && e.message) || '添加失败';
  }
  if (input && !failure) input.value = '';
  await loadState(false);
  toast(failure ? failure : '已添加目录');
}

async function removeDir(dir) {
  let data = null;
  let failure = '';
  try {
    const res = await fetch('/local/allow-dirs', {
      method: 'DELETE', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ dir }),
    });
    try { data = await res.json(); } catch (_) { data = null; }
    if (!res.ok && !(data && data.ok === false)) failure = (data && data.error) || 'HTTP ' + res.status;
  } catch (_) {
    failure = '请求失败'; // no reply at all: nothing was removed as far as the page knows
  }
  await loadState(false);
  if (failure) toast(failure);
  else if (data && data.ok === false) toast(data.error || '至少需保留一个允许目录');
  else toast('已移除目录');
}

async function browseDir() {
  let picked;
  try {
    picked = await desktopCall('PickDirectory');
  } catch (e) {
    toast((e && e.message) || '打开目录失败');
    return;
  }
  const dir = typeof picked === 'string' ? picked.trim() : '';
  if (!dir) return;
  const input = byId('dirInput');
  if (input) input.value = dir;
  await addDir(dir);
}

// The port.

async function saveBridgePort() {
  const input = byId('bridgePortInput');
  const raw = input ? input.value.trim() : '';
  const port = /^\d+$/.test(raw) ? Number(raw) : NaN;
  if (!Number.isInteger(port) || port < 1024 || port > 65535) {
    toast('端口必须在 1024-65535 之间');
    return;
  }
  try {
    const data = await apiJSON('POST', '/local/port', { port });
    if (!data || data.ok !== true) throw new Error((data && data.error) || '保存失败');
    toast(tr('已保存首选端口 ' + port + '，重启 Quorvane 后生效', 'Port ' + port + ' saved; restart Quorvane to use it'));
  } catch (e) {
    toast(tr('保存端口失败：', 'Saving the port failed: ') + ((e && e.message) || '保存失败'));
  }
}

// The local API card.

function gatewayCurlExample() {
  const key = window.__gatewayKey || '<YOUR_LOCAL_KEY>';
  const body = '{"model":"dsh/deepseek-v4-pro","stream":true,"messages":[{"role":"user","content":"Hello"}]}';
  return 'curl ' + gatewayBaseURL() + '/chat/completions' +
    ' -H "Content-Type: application/json"' +
    ' -H "Authorization: Bearer ' + key + '"' +
    ' -H "X-Quorvane-Session-Key: demo:1"' +
    ' -H "X-Quorvane-Mode: readonly"' +
    ' -d "' + body.replace(/"/g, '\\"') + '"';
}

function copyGatewayURL() {
  copyText(gatewayBaseURL()).then((ok) => { if (ok) toast('已复制网关 Base URL'); });
}

function copyGatewayKey() {
  if (!window.__gatewayKey) {
    toast('尚未生成本机网关 Key');
    return;
  }
  copyText(window.__gatewayKey).then((ok) => { if (ok) toast('已复制本机网关 API Key'); });
}

function copyGatewayExample() {
  copyText(gatewayCurlExample()).then((ok) => { if (ok) toast('已复制带鉴权的调用示例'); });
}

function installDeviceListeners() {
  const on = (id, type, fn) => {
    const el = byId(id);
    if (el) el.addEventListener(type, fn);
  };
  on('devSearch', 'input', renderBoundDevices);
  on('btnAddDir', 'click', () => addDir());
  on('dirInput', 'keydown', (ev) => { if (ev.key === 'Enter') addDir(); });
  on('btnBrowseDir', 'click', browseDir);
  on('btnPickDirHead', 'click', browseDir);
  on('btnSavePort', 'click', saveBridgePort);
  on('btnCopyGatewayUrl', 'click', copyGatewayURL);
  on('btnCopyGatewayKey', 'click', copyGatewayKey);
  on('btnCopyGatewayExample', 'click', copyGatewayExample);
  document.addEventListener('click', (ev) => {
    const target = ev.target instanceof Element ? ev.target : null;
    if (!target) return;
    const revoke = target.closest('[data-revoke-device]');
    if (revoke) {
      revokeDevice(revoke.getAttribute('data-revoke-device'));
      return;
    }
    const remove = target.closest('[data-remove-dir]');
    if (remove) {
      removeDir(remove.getAttribute('data-remove-dir'));
      return;
    }
    if (target.closest('[data-open-pair]')) {
      openPairModal();
      return;
    }
    if (target.closest('[data-browse-dir]')) browseDir();
  });
}

/* end of the section */


/* ------------------------------------------------------------------------------------------ */
/* Relays: the list, probes, the form, activation, the relay upgrade, the install command, the SSH panel. */

// The self-install command uses the built-in mirror prefix (DEFAULT_GH_PROXY), never the user's.
const RELAY_INSTALL_SCRIPT = 'install-relay-ubuntu.sh';
const RELEASE_MANIFEST = 'release-manifest.json';
const RELAY_DEFAULT_PORT = 9443;
const SSH_DEFAULT_KEY = '~/.ssh/id_ed25519';

const relayView = {
  activeId: '',
  items: [],
  tunnel: null,
  loaded: false, // the list shows "加载中..." until the first answer
  probes: new Map(), // relay id -> the last probe result (or the one in flight)
  formId: null, // the profile being edited ('' for a new one), null while the form is hidden
  ssh: { id: '', busy: false, keySeq: 0 },
};

function relayById(id) {
  return relayView.items.find((r) => r.id === id) || null;
}

function relayText(v) {
  return v === null || v === undefined ? '' : String(v);
}

function relayTunnelText() {
  if (!relayView.activeId) return '纯局域网模式';
  const tunnel = relayView.tunnel || {};
  if (tunnel.connected === true) return '当前隧道已连接';
  const err = relayText(tunnel.lastError);
  return err ? '隧道异常: ' + err : '隧道连接中...';
}

async function loadRelays(autoProbe) {
  let data;
  try {
    data = await apiJSON('GET', '/local/relays');
  } catch (_) {
    return; // the list stays as it was
  }
  if (!data || typeof data !== 'object') return;
  relayView.activeId = relayText(data.activeId);
  relayView.items = (Array.isArray(data.items) ? data.items : [])
    .filter((r) => r && typeof r === 'object' && typeof r.id === 'string' && r.id);
  relayView.tunnel = data.tunnel && typeof data.tunnel === 'object' ? data.tunnel : null;
  relayView.loaded = true;
  renderRelays();
  if (autoProbe && relayView.items.length) probeAllRelays(true);
}

// The probe's colour class: ok, warn or err; '' without a probe.
function probeTone(p) {
  if (!p) return '';
  if (p.ok === true) return p.code === 'ok' ? 'ok' : 'warn';
  return 'err';
}

function probeNodes(p) {
  return (Array.isArray(p.nodes) ? p.nodes : [])
    .map((n) => (n && typeof n === 'object' ? relayText(n.id) : relayText(n))).filter(Boolean);
}

function probeLatency(p) {
  const ms = Number(p.latencyMs);
  return p.latencyMs !== undefined && p.latencyMs !== null && Number.isFinite(ms) ? ms : null;
}

function probeText(p) {
  if (!p) return '未测速';
  const latency = probeLatency(p);
  const version = relayText(p.version);
  const nodes = probeNodes(p);
  return (latency !== null ? latency + 'ms · ' : '') + (version ? 'v' + version.replace(/^v/, '') + ' · ' : '') +
    relayText(p.diagnosis) + (nodes.length ? ' · 节点: ' + nodes.join(', ') : '');
}

function relayUpgradeButton(r, p) {
  if (p && p.remoteUpdateEnabled === false) {
    return '<button type="button" class="btn sm" disabled title="服务端已启用 RELAY_DISABLE_UPDATE=1">禁升级</button>';
  }
  const probed = p ? relayText(p.version) : '';
  const latest = state.update ? relayText(state.update.relayLatest) : '';
  const c = probed && latest ? cmpVer(latest, probed) : 0;
  if (c === 0) return '<button type="button" class="btn sm" disabled>已是最新</button>';
  const label = (c > 0 ? '升级 ' : '回退 ') + latest;
  return '<button type="button" class="btn sm' + (c > 0 ? ' primary' : '') + '" data-relay-act="update" data-id="' +
    esc(r.id) + '">' + esc(label) + '</button>';
}

function renderRelays() {
  if (!relayView.loaded) return;
  setText('relayTunnelText', relayTunnelText());
  const list = byId('relayList');
  if (!list) return;
  if (!relayView.items.length) {
    list.innerHTML = '<div class="empty-hint">暂无云端中继，点击右上角「新增中继」添加（不添加则使用纯局域网模式）</div>';
    return;
  }
  list.innerHTML = relayView.items.map((r) => {
    const id = esc(r.id);
    const p = relayView.probes.get(r.id) || null;
    const tone = probeTone(p);
    const active = r.id === relayView.activeId;
    const node = relayText(r.nodeId);
    const switchBtn = active
      ? '<button type="button" class="btn sm" data-relay-act="disconnect" data-id="' + id + '">断开</button>'
      : '<button type="button" class="btn sm primary" data-relay-act="activate" data-id="' + id + '">启用</button>';
    return '<div class="list-row relay-row" data-relay-id="' + id + '"><div class="relay-main">' +
      '<div class="relay-line"><span class="dot' + (tone === 'ok' || tone === 'warn' ? ' ' + tone : ' none') + '"></span>' +
      '<span class="relay-name">' + esc(r.name || r.url) + '</span>' +
      (active ? '<span class="tag relay-current">当前</span>' : '') + '</div>' +
      '<div class="relay-sub"><span class="relay-url mono">' + esc(r.url) + (node ? ' · 节点名: ' + esc(node) : '') +
      '</span><span class="relay-probe ' + (tone || 'none') + '">' + esc(probeText(p)) + '</span></div></div>' +
      '<div class="relay-actions">' + switchBtn + relayUpgradeButton(r, p) +
      '<button type="button" class="btn sm" data-relay-act="ssh" data-id="' + id + '">SSH 运维</button>' +
      '<button type="button" class="btn sm" data-relay-act="probe" data-id="' + id + '">测速</button>' +
      '<button type="button" class="btn sm" data-relay-act="edit" data-id="' + id + '">编辑</button>' +
      '<button type="button" class="btn sm danger-ghost" data-relay-act="delete" data-id="' + id + '">删除</button>' +
      '</div></div>';
  }).join('');
}

async function probeRelay(id, notify) {
  relayView.probes.set(id, { ok: true, code: 'checking', diagnosis: '测速中...' });
  renderRelays();
  let p;
  try {
    p = await apiJSON('POST', '/local/relays/probe', { id });
  } catch (e) {
    // The row keeps showing the probe in flight until the next one.
    if (notify) toast((e && e.message) || '连接异常');
    return null;
  }
  if (!p || typeof p !== 'object') return null;
  relayView.probes.set(id, p);
  renderRelays();
  if (notify) toast(relayText(p.diagnosis) || (p.ok === true ? '连接正常' : '连接异常'));
  return p;
}

async function probeAllRelays(quiet) {
  await Promise.all(relayView.items.map((r) => probeRelay(r.id, false)));
  if (quiet !== true) toast('全部中继测速完成');
}

// A relay change that reports success only on a 2xx reply without `ok: false`; a failure is
// shown in a toast and gives false.
async function relayChange(method, url, body) {
  let reply;
  try {
    reply = await apiReply(method, url, body);
  } catch (e) {
    toast((e && e.message) || '请求失败');
    return false;
  }
  if (!reply.ok || reply.data.ok === false) {
    toast(replyError(reply.data, 'HTTP ' + reply.status));
    return false;
  }
  return true;
}

async function activateRelay(id) {
  const target = relayText(id);
  if (!(await relayChange('POST', '/local/relays/activate', { id: target }))) return;
  toast(target ? '已切换中继并热重连' : '已断开中继，切回局域网模式');
  setTimeout(() => {
    loadState(false);
    loadRelays(true);
  }, 900);
}

async function deleteRelay(id) {
  if (!(await relayChange('DELETE', '/local/relays', { id }))) return;
  relayView.probes.delete(id);
  toast('已删除中继');
  loadState(false);
  loadRelays(false);
}

const RELAY_FORM_FIELDS = [
  ['relayFormName', 'name'], ['relayFormUrl', 'url'], ['relayFormNode', 'nodeId'],
  ['relayFormSshHost', 'sshHost'], ['relayFormSshUser', 'sshUser'], ['relayFormSshKey', 'sshKeyPath'],
];

function fieldValue(id) {
  const el = byId(id);
  return el ? el.value.trim() : '';
}

function setDiag(el, text, tone) {
  if (!el) return;
  el.textContent = text;
  el.className = 'relay-diag' + (tone ? ' ' + tone : '');
}

function openRelayForm(id) {
  const box = byId('relayForm');
  if (!box) return;
  const profile = id ? relayById(id) : null;
  relayView.formId = profile ? profile.id : '';
  setText('relayFormTitle', profile ? '编辑中继' : '新增中继');
  for (const [el, key] of RELAY_FORM_FIELDS) {
    const input = byId(el);
    if (input) input.value = profile ? relayText(profile[key]) : '';
  }
  if (!profile) {
    const name = state.data && typeof state.data.deviceName === 'string' ? state.data.deviceName : '';
    const node = byId('relayFormNode');
    if (node) node.value = name.toLowerCase();
  }
  // The stored secret is never shown: empty keeps it.
  const secret = byId('relayFormSecret');
  if (secret) secret.value = '';
  const port = byId('relayFormSshPort');
  if (port) port.value = profile && Number(profile.sshPort) > 0 ? String(profile.sshPort) : '';
  setDiag(byId('relayFormDiag'), '', '');
  box.hidden = false;
  const first = byId('relayFormName');
  if (first) first.focus();
}

function closeRelayForm() {
  const box = byId('relayForm');
  if (box) box.hidden = true;
  const secret = byId('relayFormSecret');
  if (secret) secret.value = '';
  relayView.formId = null;
}

async function testRelayForm() {
  const diag = byId('relayFormDiag');
  setDiag(diag, '正在握手诊断...', '');
  let p;
  try {
    p = await apiJSON('POST', '/local/relays/probe', {
      id: relayView.formId || '', url: fieldValue('relayFormUrl'), secret: fieldValue('relayFormSecret'),
    });
  } catch (e) {
    setDiag(diag, (e && e.message) || '连接异常', 'err');
    return;
  }
  if (!p || typeof p !== 'object') return;
  const latency = probeLatency(p);
  setDiag(diag, (latency !== null ? latency + 'ms · ' : '') + relayText(p.diagnosis), probeTone(p));
}

function relayPortValue(text) {
  const n = parseInt(String(text).trim(), 10);
  return Number.isFinite(n) ? n : 0;
}

async function saveRelayForm() {
  const body = { id: relayView.formId || '' };
  for (const [el, key] of RELAY_FORM_FIELDS) body[key] = fieldValue(el);
  body.secret = fieldValue('relayFormSecret');
  body.sshPort = relayPortValue(fieldValue('relayFormSshPort'));
  let reply;
  try {
    reply = await apiReply('POST', '/local/relays', body);
  } catch (e) {
    toast((e && e.message) || '保存失败');
    return;
  }
  if (!reply.ok) {
    toast(replyError(reply.data, '保存失败'));
    return;
  }
  closeRelayForm();
  toast('已保存中继');
  loadRelays(true);
}

async function updateRelay(id) {
  const title = '更新云端 Relay';
  showTask(title, '[1/3] 正在下发升级指令，云端服务器下载中（约 10~30s）...', 28, '');
  try {
    const reply = await apiReply('POST', '/local/update/relay', { id, ghProxy: ghProxyPrefix().trim() });
    if (!reply.ok) throw new Error(replyError(reply.data, '更新失败'));
  } catch (e) {
    showTask('云端 Relay 更新失败', (e && e.message) || '更新失败', 100, 'err');
    return;
  }
  showTask(title, '[2/3] 云端已覆盖完成，正在等待 systemd 自动重启恢复...', 70, '');
  for (let i = 0; i < 15; i++) {
    await sleep(1200);
    let p = null;
    try {
      p = await apiJSON('POST', '/local/relays/probe', { id });
    } catch (_) {
      p = null;
    }
    if (!p || typeof p !== 'object' || p.ok !== true) continue;
    relayView.probes.set(id, p);
    renderRelays();
    const version = relayText(p.version).replace(/^v/, '');
    const nodes = probeNodes(p);
    showTask('云端 Relay 更新完成', '[3/3] 已重启恢复 · v' + (version || '最新') + ' (' + (probeLatency(p) || 0) + 'ms' +
      (nodes.length ? ' · 在线节点: ' + nodes.join(', ') : '') + ')', 100, 'ok');
    return;
  }
  showTask('云端 Relay 已重启', '升级指令已执行，请点击「测速」确认最新版本号', 100, 'ok');
}

function shellQuoteWord(text) {
  return "'" + String(text).replace(/'/g, "'\\''") + "'";
}

// One shell line for the server: the script goes into a fresh mktemp file (removed on the way
// out), its SHA-256 comes from the release manifest on the release origin (never the mirror),
// and the script runs only after a successful download that sha256sum confirms. It runs in a
// subshell, so that neither `set -e` nor the trap stays behind in the shell it is pasted into;
// the explicit exit keeps the shell from running the last command in place of the subshell,
// which would skip the trap.
function relayInstallCommand() {
  const release = RELEASE_REPO_URL + '/releases/latest/download/';
  const script = DEFAULT_GH_PROXY + release + RELAY_INSTALL_SCRIPT;
  const manifest = release + RELEASE_MANIFEST;
  const pick = 's/.*"' + RELAY_INSTALL_SCRIPT.replace(/\./g, '\\.') +
    '"[[:space:]]*:[[:space:]]*{[^}]*"sha256"[[:space:]]*:[[:space:]]*"\\([0-9a-fA-F]\\{64\\}\\)".*/\\1/p';
  return '( set -e; QV_F="$(mktemp)"; trap \'rm -f "$QV_F"\' EXIT; ' +
    'curl -fSL ' + shellQuoteWord(script) + ' -o "$QV_F"; ' +
    'QV_SHA="$(curl -fsSL ' + shellQuoteWord(manifest) + ' | tr -d \'\\r\\n\' | sed -n ' + shellQuoteWord(pick) + ' | tr A-F a-f)"; ' +
    'if [ -z "$QV_SHA" ] || ! printf \'%s  %s\\n\' "$QV_SHA" "$QV_F" | sha256sum -c -; then ' +
    'echo "安装脚本 SHA-256 校验失败，已拒绝执行" >&2; exit 1; fi; ' +
    'sudo GH_PROXY=' + shellQuoteWord(DEFAULT_GH_PROXY) + ' FORCE_UPDATE=1 bash "$QV_F" ' + RELAY_DEFAULT_PORT +
    '; exit $? )';
}

async function copyRelayInstall() {
  if (await copyText(relayInstallCommand())) toast('已复制 Ubuntu 中继一键安装命令');
}

/* The SSH panel. */

function relaySshOutput(text) {
  const out = byId('relaySshOutput');
  if (out) out.textContent = text;
}

function relayUrlHost(url) {
  try {
    return new URL(String(url)).hostname;
  } catch (_) {
    return '';
  }
}

function openRelaySshPanel(id) {
  const profile = relayById(id);
  const panel = byId('relaySshPanel');
  if (!profile || !panel) return;
  relayView.ssh.id = profile.id;
  setText('relaySshName', profile.name || profile.url);
  const host = relayText(profile.sshHost) || relayUrlHost(profile.url) || '未配置主机';
  const port = Number(profile.sshPort) > 0 ? Number(profile.sshPort) : 22;
  setText('relaySshTarget', (relayText(profile.sshUser) || 'root') + '@' + host + ':' + port);
  const row = byId('relaySshSetupRow');
  if (row) row.hidden = true;
  const pw = byId('relaySshPassword');
  if (pw) pw.value = '';
  relaySshOutput('就绪：点击上方按钮即可免密查看状态、拉取日志、重启或一键部署 Relay。');
  panel.hidden = false;
  if (typeof panel.scrollIntoView === 'function') panel.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  loadLocalSshKeyInfo();
}

function closeRelaySshPanel() {
  const panel = byId('relaySshPanel');
  if (panel) panel.hidden = true;
  const pw = byId('relaySshPassword');
  if (pw) pw.value = '';
}

async function loadLocalSshKeyInfo() {
  const profile = relayById(relayView.ssh.id);
  const keyPath = profile ? relayText(profile.sshKeyPath).trim() : '';
  const seq = ++relayView.ssh.keySeq;
  const info = byId('relaySshKeyInfo');
  const btn = byId('btnRelaySshKeygen');
  if (info) info.textContent = '正在检查本机 SSH 密钥...';
  let data;
  try {
    data = await apiJSON('GET', '/local/relays/ssh/pubkey' + (keyPath ? '?keyPath=' + encodeURIComponent(keyPath) : ''));
  } catch (e) {
    if (seq !== relayView.ssh.keySeq) return;
    if (info) info.textContent = '读取本机密钥失败: ' + ((e && e.message) || '');
    return;
  }
  if (seq !== relayView.ssh.keySeq || !data || typeof data !== 'object') return;
  if (data.exists === true) {
    setKeyInfo(info, '本机密钥已就绪: ', relayText(data.privateKey) + ' (' + relayText(data.fingerprint) + ')', '');
    if (btn) btn.hidden = true;
  } else {
    setKeyInfo(info, '未检测到本机密钥 (', relayText(data.privateKey) || keyPath || SSH_DEFAULT_KEY, ')，可先一键生成');
    if (btn) btn.hidden = false;
  }
}

// The key line as label, path and tail, each a text node of its own (the labels translate).
function setKeyInfo(el, label, value, tail) {
  if (!el) return;
  el.textContent = '';
  const part = (text, cls) => {
    const span = document.createElement('span');
    if (cls) span.className = cls;
    span.textContent = text;
    el.appendChild(span);
  };
  part(label, '');
  part(value, 'mono');
  if (tail) part(tail, '');
}

async function generateLocalSshKey() {
  const profile = relayById(relayView.ssh.id);
  const keyPath = profile ? relayText(profile.sshKeyPath).trim() : '';
  let reply;
  try {
    reply = await apiReply('POST', '/local/relays/ssh/keygen', { keyPath });
  } catch (e) {
    toast((e && e.message) || '生成密钥失败');
    return;
  }
  if (!reply.ok || reply.data.ok !== true) {
    toast(replyError(reply.data, '生成密钥失败'));
    return;
  }
  toast('已生成 Ed25519 密钥对');
  loadLocalSshKeyInfo();
}

function toggleRelaySshSetup() {
  const row = byId('relaySshSetupRow');
  if (!row) return;
  row.hidden = !row.hidden;
  if (!row.hidden) {
    const pw = byId('relaySshPassword');
    if (pw) pw.focus();
  }
}

async function setupRelaySshPasswordless() {
  if (relayView.ssh.busy) return;
  const pw = byId('relaySshPassword');
  const password = pw ? pw.value : '';
  if (!password) {
    toast('请先输入一次性服务器 SSH 密码');
    return;
  }
  relayView.ssh.busy = true;
  relaySshOutput('正在通过 SSH 推送本机公钥并验证免密登录...');
  try {
    let reply;
    try {
      reply = await apiReply('POST', '/local/relays/ssh/setup-key', { id: relayView.ssh.id, password });
    } finally {
      if (pw) pw.value = '';
    }
    const d = reply.data;
    if (!reply.ok || d.ok !== true) {
      const err = replyError(d, '配置免密失败');
      relaySshOutput(('[失败] ' + err + '\n' + relayText(d.output)).trim());
      toast(err);
      return;
    }
    const verified = d.verified === true;
    relaySshOutput(((verified ? '✅ 免密配置并验证成功' : '⚠️ 公钥已写入但复测未通过') + '\n指纹: ' +
      relayText(d.fingerprint) + '\n' + relayText(d.output)).trim());
    toast(verified ? 'SSH 免密配置成功' : '公钥已写入，请查看输出');
    if (verified) {
      const row = byId('relaySshSetupRow');
      if (row) row.hidden = true;
    }
    loadLocalSshKeyInfo();
  } catch (e) {
    relaySshOutput('请求异常: ' + ((e && e.message) || e));
  } finally {
    relayView.ssh.busy = false;
  }
}

const SSH_CONFIRM = {
  stop: '确定停止线上 quorvane-relay 服务？停止后通过该中继的远程连接将断开。',
  deploy: '确定通过 SSH 一键安装/重装线上 Relay？将自动绑定当前配置的端口和通道口令。',
};
const SSH_REPROBE = new Set(['restart', 'deploy', 'stop']);

async function runRelaySshAction(action) {
  if (relayView.ssh.busy) {
    toast('上一条 SSH 运维任务正在执行...');
    return;
  }
  const a = relayText(action);
  if (Object.prototype.hasOwnProperty.call(SSH_CONFIRM, a) && !window.confirm(SSH_CONFIRM[a])) return;
  const id = relayView.ssh.id;
  relayView.ssh.busy = true;
  relaySshOutput('[' + a + '] 正在通过 SSH 免密执行，请稍候...');
  try {
    const reply = await apiReply('POST', '/local/relays/ssh/exec', { id, action: a });
    const d = reply.data;
    const ok = reply.ok && d.ok === true;
    const head = ok ? '✅ [' + a + '] ' + relayText(d.target) : '❌ [' + a + '] ' + replyError(d, '执行失败');
    relaySshOutput(head + '\n\n' + (relayText(d.output) || '(无输出)'));
    if (ok && SSH_REPROBE.has(a)) setTimeout(() => probeRelay(id, false), 1500);
  } catch (e) {
    relaySshOutput('执行异常: ' + ((e && e.message) || e));
  } finally {
    relayView.ssh.busy = false;
  }
}

function copyRelaySshOutput() {
  const out = byId('relaySshOutput');
  const text = out ? out.textContent : '';
  if (!text) return;
  copyText(text).then((ok) => { if (ok) toast('已复制 SSH 输出'); });
}

function installRelayListeners() {
  const on = (id, fn) => {
    const el = byId(id);
    if (el) el.addEventListener('click', fn);
  };
  const list = byId('relayList');
  if (list) {
    list.addEventListener('click', (ev) => {
      const btn = ev.target instanceof Element ? ev.target.closest('[data-relay-act]') : null;
      if (!btn || btn.disabled) return;
      const id = btn.getAttribute('data-id') || '';
      switch (btn.getAttribute('data-relay-act')) {
        case 'activate': activateRelay(id); break;
        case 'disconnect': activateRelay(''); break;
        case 'update': updateRelay(id); break;
        case 'ssh': openRelaySshPanel(id); break;
        case 'probe': probeRelay(id, true); break;
        case 'edit': openRelayForm(id); break;
        case 'delete': deleteRelay(id); break;
        default: break;
      }
    });
  }
  on('btnRelayFormTest', testRelayForm);
  on('btnRelayFormSave', saveRelayForm);
  on('btnRelayFormCancel', closeRelayForm);
  on('btnRelaySshClose', closeRelaySshPanel);
  on('btnRelaySshKeygen', generateLocalSshKey);
  on('btnRelaySshSetupToggle', toggleRelaySshSetup);
  on('btnRelaySshSetup', setupRelaySshPasswordless);
  on('btnRelaySshCopy', copyRelaySshOutput);
  const panel = byId('relaySshPanel');
  if (panel) {
    panel.addEventListener('click', (ev) => {
      const btn = ev.target instanceof Element ? ev.target.closest('[data-ssh-action]') : null;
      if (btn) runRelaySshAction(btn.getAttribute('data-ssh-action'));
    });
  }
}

/* end of the section */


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
  for (const id of ['settingsProxyInput', 'ghProxyInput']) {
    const el = byId(id);
    if (el) el.value = stored === null ? DEFAULT_GH_PROXY : stored;
  }
  const releases = byId('updReleasesLink');
  if (releases) releases.href = RELEASE_REPO_URL + '/releases';
  renderApkLink('');
}

(function startShell() {
  installListeners();
  installAgentActionListeners();
  installDeviceListeners();
  installRelayListeners();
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
