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
    closeNewSessionDialog, createDesktopSession, decideApproval, drawApprovals, labelDialog,
    openNewSessionDialog,
  } = pageParts.use('sessions/dialogs');
  const { ensureHubEvents, onDesktopSessionsTabActive } = pageParts.use('sessions/hub');

  // ---- wiring: one delegated listener per area ----

  function wire() {
    const tree = byId('deskSessTree');
    if (tree) {
      tree.addEventListener('click', (e) => {
        const leaf = e.target.closest('[data-sid]');
        if (leaf) {
          openDesktopSession(leaf.dataset.sid);
          return;
        }
        const prov = e.target.closest('[data-prov]');
        if (prov) {
          const h = view.drawnProv.find((x) => x.key === prov.dataset.prov);
          view.provOverrides[prov.dataset.prov] = !(h && h.expanded);
          renderDesktopSessions();
          return;
        }
        const proj = e.target.closest('[data-proj]');
        if (proj) {
          const h = view.drawnProj.find((x) => x.key === proj.dataset.proj);
          view.projOverrides[proj.dataset.proj] = !(h && h.expanded);
          renderDesktopSessions();
        }
      });
    }
    const dd = byId('deskProviderDropdown');
    if (dd) {
      dd.addEventListener('click', (e) => {
        const pick = e.target.closest('[data-filter]');
        if (pick) {
          view.filter = pick.dataset.filter;
          view.menuOpen = false;
          renderDesktopSessions();
          return;
        }
        if (e.target.closest('[data-dd-toggle]')) {
          view.menuOpen = !view.menuOpen;
          renderDesktopSessions();
        }
      });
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
    const fold = byId('deskFoldBtn');
    if (fold) fold.addEventListener('click', toggleFoldAll);
    const refresh = byId('deskRefreshBtn');
    if (refresh) refresh.addEventListener('click', () => loadDesktopSessions(true));
    const newBtn = byId('deskNewSessBtn');
    if (newBtn) newBtn.addEventListener('click', openNewSessionDialog);
    const create = byId('newSessCreate');
    if (create) create.addEventListener('click', createDesktopSession);
    const modal = byId('newSessModal');
    if (modal) {
      modal.addEventListener('click', (e) => {
        if (e.target === modal || e.target.closest('[data-close-modal]')) closeNewSessionDialog();
      });
    }
    const send = byId('deskSendBtn');
    if (send) send.addEventListener('click', sendDesktopChat);
    const stop = byId('deskStopBtn');
    if (stop) stop.addEventListener('click', cancelDesktopChat);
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
    const queue = byId('deskQueueBox');
    if (queue) {
      queue.addEventListener('click', (e) => {
        const x = e.target.closest('[data-qid]');
        const all = e.target.closest('[data-qclear]');
        if (!x && !all) return;
        e.preventDefault();
        removeQueued(x ? x.dataset.qid : '');
      });
    }
    const approvals = byId('deskApprovals');
    if (approvals) {
      approvals.addEventListener('click', (e) => {
        const b = e.target.closest('[data-approval]');
        if (b) decideApproval(b.dataset.approval, b.dataset.decision === 'approve' ? 'approve' : 'reject');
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
    const toggle = byId('deskListToggle');
    if (toggle) {
      toggle.addEventListener('click', () => {
        view.listFolded = !view.listFolded;
        drawListFold();
      });
    }
    // The page going away (its own reload for a fresh token, or the user's): the open session
    // and an unsent prompt are kept for the page that follows.
    window.addEventListener('pagehide', () => {
      const box = byId('deskChatInput');
      const open = view.openId || remembered.open || '';
      const draft = box && view.openId ? box.value : remembered.draft || '';
      tabMemorySet(VIEW_MEMORY_KEY, open ? { open, draft } : null);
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
  // i18n.js loads after this script: the texts drawn so far are drawn again once it has.
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', relabel);
  else relabel();
  setTimeout(ensureHubEvents, 300);

  bindTabShown('sessions', onDesktopSessionsTabActive);
  // The agents' names come with the console state: the tree names a custom agent once it is known.
  bindStateApplied(() => {
    if (view.listLoaded) renderDesktopSessions();
  });
});
