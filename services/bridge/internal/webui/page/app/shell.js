pageParts.define('app/shell', () => {
  const { byId, esc, storageSet, tabMemoryGet, tabMemorySet } = pageParts.use('app/helpers');
  const { pageActions } = pageParts.use('app/actions');
  const { consoleApi } = pageParts.use('app/api');
  const { state } = pageParts.use('app/state');
  const { closeNotifPanel, toast } = pageParts.use('app/notices');

  // What the host box and the version showed before the page reloaded itself (a restarted bridge
  // with a new token): drawn again at once instead of "localhost" and no version until the
  // first state arrives.
  const SHELL_MEMORY_KEY = 'quorvane_shell_seen';

  function drawRememberedShell() {
    const seen = tabMemoryGet(SHELL_MEMORY_KEY);
    if (!seen || typeof seen !== 'object') return;
    if (typeof seen.name === 'string' && seen.name && typeof seen.label === 'string' && seen.label) {
      state.host = { name: seen.name, label: seen.label, known: true };
      renderHostBox();
    }
    const ver = byId('metaVer');
    if (ver && typeof seen.version === 'string' && !ver.textContent) ver.textContent = seen.version;
  }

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
    tellTabShown(next);
  }

  // Shared: bindTabShown(tab, handler) has handler() run each time the tab is switched to (the
  // view of the tab loads or redraws what it shows). A tab switched to before any handler of it
  // was bound (a tab restored at start whose view is drawn by a later script) is told once the
  // page's scripts have all run (tellUnheardTabShown).
  const tabShown = { handlers: new Map(), unheard: '' };

  function bindTabShown(tab, handler) {
    if (!tabShown.handlers.has(tab)) tabShown.handlers.set(tab, []);
    tabShown.handlers.get(tab).push(handler);
  }

  function tellTabShown(tab) {
    const handlers = tabShown.handlers.get(tab);
    tabShown.unheard = handlers ? '' : tab;
    for (const handler of handlers || []) pageActions.guarded('tab ' + tab, handler);
  }

  function tellUnheardTabShown() {
    if (tabShown.unheard && tabShown.unheard === state.tab) tellTabShown(state.tab);
  }

  function exitSettings() {
    switchTab(state.returnTab === 'settings' ? 'agents' : state.returnTab);
  }

  function switchSettingsSubTab(tab) {
    let sub = Object.prototype.hasOwnProperty.call(SUBTAB_ALIASES, tab) ? SUBTAB_ALIASES[tab] : tab;
    if (!SETTINGS_SUBTABS.includes(sub)) sub = 'general';
    const changed = state.settingsSubTab !== sub;
    state.settingsSubTab = sub;
    for (const id of SETTINGS_SUBTABS) {
      const nav = byId('setSubTab-' + id);
      const pane = byId('setPane-' + id);
      if (nav) nav.classList.toggle('active', id === sub);
      if (pane) pane.hidden = id !== sub;
    }
    // Another sub-tab opens at its top, not where the one before was scrolled to.
    const shown = byId('setPane-' + sub);
    if (changed && shown) {
      for (let el = shown.parentElement; el; el = el.parentElement) {
        if (el.scrollTop) el.scrollTop = 0;
      }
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

  const STATE_RECHECK_MS = 400;
  const stateRecheck = { timer: null };

  // The views take their handlers (bindStateApplied) as their scripts run: a state that comes
  // before the page's scripts have all run is taken in once they have.
  const scriptsRun = new Promise((resolve) => pageParts.afterScripts(resolve));

  async function loadState(notify = false, forceRefresh = false) {
    let st;
    try {
      // Any reply but a 2xx fails with its status (the reply's own error text is not shown).
      const reply = await consoleApi.reply('GET', '/local/state' + (forceRefresh ? '?refresh=1' : ''));
      if (!reply.ok) throw new Error('HTTP ' + reply.status);
      st = reply.raw;
      if (!st || typeof st !== 'object' || Array.isArray(st)) throw new Error('');
    } catch (e) {
      if (notify) toast('刷新失败：' + ((e && e.message) || '连接断开'));
      return null;
    }
    await scriptsRun;
    applyState(st, forceRefresh);
    if (notify) toast('已刷新');
    return st;
  }

  // Shared: bindStateApplied(handler) has handler(st, { first, forceRefresh }) run after each
  // console state the shell has taken in (`first` for the first one of the page); the views that
  // draw from the state redraw there, in the order they were bound.
  const stateApplied = [];

  function bindStateApplied(handler) {
    stateApplied.push(handler);
  }

  function applyState(st, forceRefresh) {
    const port = Number(st.listenPort);
    const hasPort = Number.isInteger(port) && port > 0;
    state.listenPort = hasPort ? port : 7890;
    state.gatewayKey = typeof st.gatewayKey === 'string' ? st.gatewayKey : '';
    state.providers = Array.isArray(st.providers) ? st.providers : [];
    state.allowedDirs = Array.isArray(st.allowedDirs) ? st.allowedDirs : [];
    if (st.sessionCounts && typeof st.sessionCounts === 'object') {
      state.sessionCounts = st.sessionCounts;
    } else {
      state.sessionCounts = {
        antigravity: Number(st.agySessionCount) || 0,
        codex: Number(st.codexSessionCount) || 0,
      };
    }
    state.devices = Array.isArray(st.devices) ? st.devices : [];
    const relayUrl = typeof st.relayUrl === 'string' ? st.relayUrl : '';
    state.pair.link = typeof st.pairUri === 'string' ? st.pairUri : '';
    state.pair.mode = st.pairMode === 'lan' || st.pairMode === 'relay' ? st.pairMode : (relayUrl ? 'relay' : 'lan');
    state.pair.expiresAt = Number(st.expiresUnixMs) > 0 ? Number(st.expiresUnixMs) : Date.now() + 120000;
    state.pair.relayConfigured = relayUrl !== '';
    state.data = st;

    const ver = byId('metaVer');
    if (ver) {
      const v = typeof st.version === 'string' ? st.version.split('-')[0] : '';
      ver.textContent = v ? 'v' + v : '';
    }

    const name = typeof st.deviceName === 'string' && st.deviceName ? st.deviceName : 'localhost';
    state.host = { name, label: name + (hasPort ? ':' + port : ''), known: true };
    renderHostBox();
    tabMemorySet(SHELL_MEMORY_KEY, { name: state.host.name, label: state.host.label, version: ver ? ver.textContent : '' });

    const portInput = byId('bridgePortInput');
    if (portInput && document.activeElement !== portInput) portInput.value = String(state.listenPort);

    const notice = byId('portNotice');
    if (notice) {
      const text = typeof st.portNotice === 'string' ? st.portNotice.trim() : '';
      // The bridge's own words (kept as they came) and the page's hint, each in its own element.
      notice.textContent = '';
      if (text) {
        const said = document.createElement('span');
        said.setAttribute('data-bridge-text', '');
        said.textContent = '⚠️ ' + text;
        const hint = document.createElement('span');
        hint.textContent = '（可在右上角「设置」中固定自定义端口）';
        notice.append(said, hint);
      }
      notice.hidden = !text;
    }

    const devCount = byId('devCount');
    if (devCount) devCount.textContent = String(state.devices.length);
    renderGatewayAddress();
    const first = !state.loaded;
    for (const handler of stateApplied.slice()) {
      pageActions.guarded('state', () => handler(st, { first, forceRefresh: !!forceRefresh }));
    }
    state.loaded = true;
    // Agents whose versions the bridge is still probing: the state is asked again until it has them.
    clearTimeout(stateRecheck.timer);
    stateRecheck.timer = st.detecting === true ? setTimeout(() => loadState(false), STATE_RECHECK_MS) : null;
  }

  // The host box: the bridge's device name and port under a green dot while the bridge answers;
  // a red dot and "无法连接 Bridge" while it does not; an amber one while it refuses the page's
  // token after the page reloaded for a fresh one. The device name stays on the box for the
  // relay form.
  function renderHostBox() {
    const host = byId('metaHost');
    if (!host) return;
    const up = consoleApi.reachable();
    const refused = up && consoleApi.tokenRefused();
    let dot = 'ok';
    let text = state.host.label;
    let tip = state.host.label;
    if (!up) {
      dot = 'err';
      text = '无法连接 Bridge';
      tip = '无法连接 Bridge，正在重试…';
    } else if (refused) {
      dot = 'warn';
      text = 'Bridge 拒绝了本页的令牌，请刷新页面';
      tip = text;
    } else if (!state.host.known) {
      // Before the first state: neither the bridge's name nor its port is known yet.
      dot = 'pulse';
      text = '加载中...';
      tip = text;
    }
    host.classList.toggle('down', dot === 'err' || dot === 'warn');
    // Name and port (text and tooltip) are the bridge's; the texts of the other states the page's.
    host.toggleAttribute('data-bridge-text', dot === 'ok');
    host.innerHTML = '<span class="dot' + (dot ? ' ' + dot : '') + '"></span><span class="host-name">' + esc(text) + '</span>';
    host.title = tip;
    host.dataset.deviceName = state.host.name;
  }

  // The bridge gone or back (consoleApi's connection state): the host box and the pairing dialog
  // say so; once it answers again the state is loaded afresh.
  function onConnectionChange(up) {
    renderHostBox();
    if (up && !consoleApi.tokenRefused()) loadState(false);
  }

  function gatewayBaseURL() {
    return 'http://127.0.0.1:' + state.listenPort + '/local/v1';
  }

  function renderGatewayAddress() {
    const el = byId('gatewayBaseUrl');
    if (el) el.textContent = gatewayBaseURL();
  }

  return {
    applySidebarCollapsed, bindStateApplied, bindTabShown, drawRememberedShell, exitSettings,
    gatewayBaseURL, loadState, onConnectionChange, openSettingsFromTitlebar, switchSettingsSubTab,
    switchTab, tellUnheardTabShown, toggleSidebar,
  };
});
