pageParts.define('sessions/hub', () => {
  const { byId, tr } = pageParts.use('app/helpers');
  const { consoleApi } = pageParts.use('app/api');
  const { toast } = pageParts.use('app/notices');
  const { loadState } = pageParts.use('app/shell');
  const { closePairModal } = pageParts.use('app/pairing');
  const { view } = pageParts.use('sessions/base');
  const { loadDesktopSessions } = pageParts.use('sessions/tree');
  const { openDesktopSession } = pageParts.use('sessions/chat');
  const { loadDesktopApprovals } = pageParts.use('sessions/dialogs');

  // ---- hub events ----

  function sessionsPanelShown() {
    const p = byId('panel-sessions');
    return !!p && p.classList.contains('active');
  }

  function onHubEvent(ev) {
    view.hubConnected = true;
    switch (ev.type) {
      case 'device_paired': {
        loadState(false);
        const pair = byId('pairModal');
        if (pair && pair.classList.contains('show')) closePairModal();
        toast(tr('已绑定新设备', 'New device paired') + (ev.title ? tr('：', ': ') + ev.title : ''));
        break;
      }
      case 'approval_requested':
      case 'approval_resolved':
        loadDesktopApprovals();
        break;
      case 'session_started':
      case 'session_finished':
      case 'session_created':
      case 'session_deleted':
      case 'queue_changed':
        if (!sessionsPanelShown()) break;
        loadDesktopSessions();
        if (ev.sessionId && ev.sessionId === view.openId && !view.runStream && !view.send && !view.streaming) {
          openDesktopSession(view.openId, true);
        }
        break;
      default:
        break;
    }
  }

  function ensureHubEvents() {
    if (view.hub) return;
    const es = consoleApi.events('/local/events');
    if (!es) return;
    view.hub = es;
    es.onmessage = (e) => {
      let ev;
      try {
        ev = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      if (ev && typeof ev === 'object') onHubEvent(ev);
    };
    // The event source retries by itself; the next message marks it connected again. A stream
    // that was up and drops asks the console client to look at the bridge at once, so that an
    // idle page shows a bridge that went away (or came back with a new token) without waiting
    // for its next call.
    es.onerror = () => {
      const wasConnected = view.hubConnected;
      view.hubConnected = false;
      if (wasConnected) consoleApi.checkConnection();
    };
  }

  // ---- the tab ----

  function pollTick() {
    view.pollTicks++;
    if (!sessionsPanelShown()) return;
    if (view.hubConnected && view.pollTicks % 5 !== 0) return;
    loadDesktopSessions().then(() => {
      if (view.openId && !view.runStream && !view.send && !view.streaming) openDesktopSession(view.openId, true);
    });
  }

  function onDesktopSessionsTabActive() {
    ensureHubEvents();
    loadDesktopSessions();
    loadDesktopApprovals();
    if (!view.pollTimer) view.pollTimer = setInterval(pollTick, 3000);
  }

  return { ensureHubEvents, onDesktopSessionsTabActive };
});
