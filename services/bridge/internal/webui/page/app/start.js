pageParts.define('app/start', () => {
  const { localToken } = pageParts.use('app/token');
  const { afterFirstFrame, byId, storageGet } = pageParts.use('app/helpers');
  const { pageActions } = pageParts.use('app/actions');
  const {
    detectDesktopEnv, externalLinkHtml, openExternal, quitApp, winHideToTray, winMinimize,
    winToggleMaximise,
  } = pageParts.use('app/desktop');
  const { consoleApi } = pageParts.use('app/api');
  const { state } = pageParts.use('app/state');
  const {
    clearNotifs, closeModal, closeNotifPanel, closeTask, openModal, pushNotif, readStoredNotifs,
    renderNotifs, scheduleTaskClose, scheduleTaskCompact, setTaskCompact, showTask, taskCard, toast,
    toggleNotifPanel,
  } = pageParts.use('app/notices');
  const {
    applySidebarCollapsed, drawRememberedShell, exitSettings, loadState, onConnectionChange,
    openSettingsFromTitlebar, switchSettingsSubTab, switchTab, tellUnheardTabShown, toggleSidebar,
  } = pageParts.use('app/shell');
  const {
    closePairModal, copyPairLink, openPairModal, pairTimerTick, refreshPair, setPairMode,
    tickPairCountdown,
  } = pageParts.use('app/pairing');
  const {
    applyAllAppearance, setAccent, setMotion, setSkin, setTheme, setUiFont, setUiScale,
  } = pageParts.use('app/appearance');
  const {
    DEFAULT_GH_PROXY, GH_PROXY_KEY, RELEASE_REPO_URL, onAutoDismissChange, onAutoStartChange,
    onDesktopNotifChange, syncProxyInputs,
  } = pageParts.use('app/settings');
  const {
    checkUpdate, openUpdateModal, renderApkLink, startupUpdateCheck, updateBridge,
  } = pageParts.use('app/updates');
  const { startProviderDaemon } = pageParts.use('app/agent_actions');
  const {
    gatewayCurlExample, installDeviceListeners, renderBoundDevices,
  } = pageParts.use('app/devices');
  const { activateRelay, loadRelays, probeRelay } = pageParts.use('app/relays');

  /* ------------------------------------------------------------------------------------------ */
  /* Listeners and start-up.                                                                    */

  // The shell's controls (title bar, sidebar, notification list, pairing dialog, task card).
  pageActions.define({
    toggleSidebar: () => toggleSidebar(),
    toggleNotifPanel: (el, ev) => toggleNotifPanel(ev),
    clearNotifs: () => clearNotifs(),
    openUpdateModal: () => openUpdateModal(),
    openSettingsFromTitlebar: () => openSettingsFromTitlebar(),
    winMinimize: () => winMinimize(),
    winToggleMaximise: () => winToggleMaximise(),
    winHideToTray: () => winHideToTray(),
    switchTab: (el) => switchTab(el.dataset.arg),
    exitSettings: () => exitSettings(),
    switchSettingsSubTab: (el) => switchSettingsSubTab(el.dataset.arg),
    openPairModal: () => openPairModal(),
    setPairMode: (el) => setPairMode(el.dataset.arg),
    refreshPair: () => refreshPair(),
    copyPairLink: () => copyPairLink(),
    closeTask: () => closeTask(),
    closeModal: (el) => closeModal(el.dataset.closeModal),
    recheckUpdate: () => checkUpdate(true),
    updateBridge: () => updateBridge(),
    quitApp: () => quitApp(),
  });

  function installListeners() {
    const card = byId('taskCard');
    if (card) {
      card.addEventListener('pointerenter', () => {
        if (card.classList.contains('compact')) return;
        taskCard.hovering = true;
        clearTimeout(taskCard.closeTimer);
        taskCard.closeTimer = null;
        clearTimeout(taskCard.compactTimer);
        taskCard.compactTimer = null;
      });
      card.addEventListener('pointerleave', () => {
        if (card.classList.contains('compact')) return;
        taskCard.hovering = false;
        scheduleTaskClose();
        scheduleTaskCompact();
      });
    }

    consoleApi.onConnectionChange(onConnectionChange);
    const qr = byId('pairQr');
    // A QR image that does not load may mean the bridge has gone.
    if (qr) qr.addEventListener('error', () => { if (qr.getAttribute('src')) consoleApi.checkConnection(); });
    window.addEventListener('online', () => { if (!consoleApi.reachable()) consoleApi.checkConnection(); });

    pageActions.onAnyClick((ev, target) => {
      if (!target) return;
      // The notification panel closes on any click outside it and the bell.
      const panel = byId('notifPanel');
      if (panel && !panel.hidden && !target.closest('#notifPanel') && !target.closest('#notifBell')) panel.hidden = true;

      // The one-line task card opens again on a click beside its "×" (an action of its own).
      const card = target.closest('#taskCard');
      if (card && card.classList.contains('compact') && !target.closest('[data-action]')) {
        setTaskCompact(false);
        scheduleTaskCompact();
        return;
      }

      // A dialog closes on a click on the mask outside it.
      if (target.classList.contains('modal-mask')) {
        closeModal(target.id);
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
    on('autoDismissSwitch', 'change', onAutoDismissChange);
    on('desktopNotifSwitch', 'change', onDesktopNotifChange);
    on('autoStartSwitch', 'change', onAutoStartChange);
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
    // The first state is asked for before anything else of the start: its reply is what the
    // first view draws, and the bridge may take a while to answer it on a fresh start.
    loadState();
    installListeners();
    installDeviceListeners();
    detectDesktopEnv();
    setTimeout(detectDesktopEnv, 250);
    restoreProxyInputs();
    applySidebarCollapsed(storageGet('quorvane_side_collapsed') === '1');
    applyAllAppearance();
    readStoredNotifs();
    renderNotifs();
    drawRememberedShell();
    switchSettingsSubTab(state.settingsSubTab);
    const stored = storageGet('quorvane_ui_tab');
    switchTab(stored === null ? 'agents' : stored);
    // The update check waits for the first frame: the work it starts on the bridge would
    // otherwise compete with that frame.
    afterFirstFrame(startupUpdateCheck);
    setInterval(pairTimerTick, 1000);
    tickPairCountdown();
    // A tab restored at start whose view a later script draws (the sessions) is told once the
    // page's scripts have all run.
    pageParts.afterScripts(tellUnheardTabShown);
  })();

  pageParts.expose({
    activateRelay, checkUpdate, closeModal, consoleApi, externalLinkHtml, gatewayCurlExample,
    loadRelays, loadState, openExternal, openModal, openPairModal, probeRelay, pushNotif, quitApp,
    renderApkLink, renderBoundDevices, setAccent, setMotion, setSkin, setTaskCompact, setTheme,
    setUiFont, setUiScale, showTask, startProviderDaemon, state, switchSettingsSubTab, switchTab,
    tickPairCountdown, toast, updateBridge, winHideToTray, winMinimize, winToggleMaximise,
    localToken,
    actionNames: () => [...pageActions.handlers.keys()],
  });
});
