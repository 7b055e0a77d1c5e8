pageParts.define('agents/listeners', () => {
  const { afterFirstFrame, byId, storageSet, tr } = pageParts.use('app/helpers');
  const { pageActions } = pageParts.use('app/actions');
  const { bindModalClosing } = pageParts.use('app/notices');
  const { state } = pageParts.use('app/state');
  const { bindStateApplied } = pageParts.use('app/shell');
  const {
    deleteCustomAcp, openProviderTerminal, startProviderDaemon, stopProviderDaemon,
  } = pageParts.use('app/agent_actions');
  const {
    NPM_MIRROR_KEY, agentById, agentName, agentText, agentsView, openAgentHomepage,
  } = pageParts.use('agents/base');
  const {
    checkSingleAgentUpdate, closeAgentMenu, openAgentMenu, renderProvidersList,
  } = pageParts.use('agents/list');
  const {
    loadAgentEnv, mirrorStoredOn, pickRuntimeDir, renderEnvBar,
  } = pageParts.use('agents/runtimes');
  const {
    agentInstallMayClose, cancelAgentInstall, installAgentTarget, installRedrawTexts,
  } = pageParts.use('agents/install');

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
        openProviderTerminal(id, name);
        break;
      case 'start':
        startProviderDaemon(id, btn);
        break;
      case 'stop':
        stopProviderDaemon(id, btn);
        break;
      case 'delete':
        deleteCustomAcp(id);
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
      list.addEventListener('keydown', (ev) => {
        if (ev.key !== 'Enter') return;
        const link = ev.target instanceof Element ? ev.target.closest('a[data-agent-act="homepage"]') : null;
        if (link) onAgentAction(link);
      });
    }
    // The list's buttons (data-agent-act, with the agent's data-id), the dependency pane's
    // (data-env-act) and the install dialog's hints (data-install-act).
    pageActions.define({
      agentAct: (btn) => onAgentAction(btn),
      envAct: (btn) => {
        if (btn.dataset.envAct === 'pick') pickRuntimeDir();
        else installAgentTarget(btn.dataset.id || '', btn.dataset.title || '', 'install', '');
      },
      installAct: (b) => {
        if (b.dataset.installAct === 'fallback') openAgentHomepage(b.dataset.url || '');
        else if (b.dataset.installAct === 'terminal') {
          const p = agentById(b.dataset.id || '');
          openProviderTerminal(b.dataset.id || '', p ? agentName(p) : '');
        }
      },
      cancelAgentInstall: () => cancelAgentInstall(),
      recheckEnv: () => loadAgentEnv(true),
      switchAgentsSubTab: (el) => switchAgentsSubTab(el.dataset.arg),
    });
    pageActions.onAnyClick((ev, target) => {
      if (target && target.closest('.agent-menu, [data-agent-act="menu"]')) return;
      closeAgentMenu();
    });
    document.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') closeAgentMenu();
    });

    // The dialog: closing ("×", "完成", its mask) is refused while an install runs.
    bindModalClosing('agentInstallModal', agentInstallMayClose);
    // A log that shows its end keeps showing it when the window (and with it the log) changes size.
    const log = byId('installLog');
    if (log) {
      let atEnd = true;
      log.addEventListener('scroll', () => {
        atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
      }, { passive: true });
      window.addEventListener('resize', () => {
        if (atEnd && log.isConnected) log.scrollTop = log.scrollHeight;
      });
    }

    const mirror = byId('npmCnMirror');
    if (mirror) {
      mirror.checked = mirrorStoredOn();
      mirror.addEventListener('change', () => storageSet(NPM_MIRROR_KEY, mirror.checked ? '1' : '0'));
    }
    switchAgentsSubTab('apps');

    // Tooltips are the page's own texts too, and the language walk does not translate them: those
    // of the view's fixed controls are set here, those of the list when it is drawn. After a change
    // of language everything built in the old one is drawn again.
    const redraw = () => {
      const mirrorLabel = byId('npmCnMirrorLabel');
      if (mirrorLabel) {
        mirrorLabel.title = tr('国内网络推荐开启：从国内镜像源下载，速度更快',
          'Recommended in mainland China: download from the domestic mirrors, which is faster');
      }
      if (state.loaded) renderProvidersList();
      if (agentsView.env) renderEnvBar(agentsView.env);
      installRedrawTexts();
    };
    window.addEventListener('quorvane-language', redraw);
    pageParts.afterScripts(redraw);

    if (!agentsView.env) afterFirstFrame(() => { if (!agentsView.env) loadAgentEnv(false); });
  })();

  // A new console state: the list is drawn from it and the host environment loaded again.
  bindStateApplied((st, { forceRefresh }) => {
    renderProvidersList();
    loadAgentEnv(forceRefresh);
  });

  pageParts.expose({ agentsView, installAgentTarget, loadAgentEnv, renderEnvBar, renderProvidersList });
});
