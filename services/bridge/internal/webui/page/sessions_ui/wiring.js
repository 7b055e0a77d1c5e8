pageParts.define('sessions/wiring', () => {
  const { byId, tabMemorySet, tr } = pageParts.use('app/helpers');
  const { pageActions } = pageParts.use('app/actions');
  const { bindStateApplied, bindTabShown } = pageParts.use('app/shell');
  const { VIEW_MEMORY_KEY, remembered, view } = pageParts.use('sessions/base');
  const {
    loadDesktopSessions, renderDesktopSessions, toggleFoldAll, updateFoldButton,
  } = pageParts.use('sessions/tree');
  const {
    drawLiveState, openDesktopSession, renderMessages, renderQueue, setLiveState,
  } = pageParts.use('sessions/chat');
  const { cancelDesktopChat, removeQueued, sendDesktopChat } = pageParts.use('sessions/send');
  const {
    createDesktopSession, decideApproval, drawApprovals, labelDialog,
    openNewSessionDialog,
  } = pageParts.use('sessions/dialogs');
  const { ensureHubEvents, onDesktopSessionsTabActive } = pageParts.use('sessions/hub');

  // ---- wiring: the view's actions, run by the page's one delegated listener ----

  // A group head of the tree folds or unfolds its group.
  function toggleGroup(drawn, overrides, key) {
    const h = drawn.find((x) => x.key === key);
    overrides[key] = !(h && h.expanded);
    renderDesktopSessions();
  }

  pageActions.define({
    openSession: (el) => openDesktopSession(el.dataset.sid),
    toggleProvider: (el) => toggleGroup(view.drawnProv, view.provOverrides, el.dataset.prov),
    toggleProject: (el) => toggleGroup(view.drawnProj, view.projOverrides, el.dataset.proj),
    filterSessions: (el) => {
      view.filter = el.dataset.filter;
      view.menuOpen = false;
      renderDesktopSessions();
    },
    toggleFilterMenu: () => {
      view.menuOpen = !view.menuOpen;
      renderDesktopSessions();
    },
    toggleSessionFold: () => toggleFoldAll(),
    refreshSessions: () => loadDesktopSessions(true),
    openNewSession: () => openNewSessionDialog(),
    createSession: () => createDesktopSession(),
    sendChat: () => sendDesktopChat(),
    stopChat: () => cancelDesktopChat(),
    removeQueued: (el, ev) => {
      ev.preventDefault();
      removeQueued(el.dataset.qid || '');
    },
    clearQueue: (el, ev) => {
      ev.preventDefault();
      removeQueued('');
    },
    toggleQueueRows: (el, ev) => {
      ev.preventDefault();
      view.queueUnfolded = !view.queueUnfolded;
      renderQueue();
    },
    decideApproval: (el) => decideApproval(el.dataset.approval, el.dataset.decision === 'approve' ? 'approve' : 'reject'),
    toggleSessionList: () => {
      view.listFolded = !view.listFolded;
      drawListFold();
    },
  });

  function wire() {
    const dd = byId('deskProviderDropdown');
    if (dd) {
      // The path is taken at dispatch: a click inside has redrawn (detached) its own target.
      pageActions.onAnyClick((e) => {
        if (view.menuOpen && !e.composedPath().includes(dd)) {
          view.menuOpen = false;
          renderDesktopSessions();
        }
      });
    }
    const search = byId('deskSessSearch');
    if (search) search.addEventListener('input', renderDesktopSessions);
    const input = byId('deskChatInput');
    if (input) {
      input.addEventListener('keydown', (e) => {
        // Enter confirming an input method's candidate is not a send.
        if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
          e.preventDefault();
          sendDesktopChat();
        }
      });
    }
    // The message list stays at its end while boxes around it (approvals, queue) come and go,
    // unless the user has scrolled up.
    const msgs = byId('deskChatMessages');
    if (msgs) {
      msgs.addEventListener('scroll', () => {
        view.pinned = msgs.scrollTop + msgs.clientHeight >= msgs.scrollHeight - 8;
      });
      if (typeof ResizeObserver === 'function') {
        new ResizeObserver(() => {
          if (view.pinned) msgs.scrollTop = msgs.scrollHeight;
        }).observe(msgs);
      }
    }
    // The page going away (its own reload for a fresh token, or the user's): the open session
    // and an unsent prompt are kept for the page that follows.
    window.addEventListener('pagehide', () => {
      const box = byId('deskChatInput');
      const open = view.openId || remembered.open || '';
      const draft = box && view.openId ? box.value : remembered.draft || '';
      const drafts = view.drafts;
      tabMemorySet(VIEW_MEMORY_KEY, open || Object.keys(drafts).length ? { open, draft, drafts } : null);
    });
    // Texts drawn with tr() follow a change of language.
    window.addEventListener('quorvane-language', relabel);
  }

  // Narrow windows: the list column folds away so that the chat has the whole width.
  function drawListFold() {
    const layout = document.querySelector('#panel-sessions .sess-layout');
    if (layout) layout.classList.toggle('list-folded', view.listFolded);
    const toggle = byId('deskListToggle');
    if (toggle) {
      const label = view.listFolded ? tr('显示会话列表', 'Show the session list') : tr('收起会话列表', 'Hide the session list');
      toggle.title = label;
      toggle.setAttribute('aria-label', label);
      toggle.setAttribute('aria-expanded', view.listFolded ? 'false' : 'true');
    }
  }

  // Draws again every text of the view that a script made, in the language now in force.
  function relabel() {
    if (view.listLoaded) renderDesktopSessions();
    else updateFoldButton();
    if (view.openId) renderMessages();
    renderQueue();
    drawApprovals();
    drawLiveState();
    drawListFold();
    labelDialog();
  }

  wire();
  setLiveState(false, '');
  pageParts.afterScripts(relabel);
  setTimeout(ensureHubEvents, 300);

  bindTabShown('sessions', onDesktopSessionsTabActive);
  // The agents' names come with the console state: the tree names a custom agent once it is known.
  bindStateApplied(() => {
    if (view.listLoaded) renderDesktopSessions();
  });
});
