// sessions_ui.js, the sessions tab: the session tree by agent and project, one session as a
// chat, sending or queueing prompts, following a running turn live (a phone's too), stopping it,
// the queue, new sessions and approvals; and the page's hub-event stream, which drives the live
// updates of every view.
//
// Each file is a module of its own (app/parts.js gives the form); the last one, wiring.js, binds
// the view to the shell: it is told when the sessions tab is shown and when a console state has
// come (the agents' names). Markup is built as strings with every outside value through esc; ids
// travel in data attributes read by the page's one delegated listener, so no handler text is
// ever made from a value. Texts the page
// makes go through tr (redrawn when the language changes); texts the bridge or an agent sent are
// shown as they came, their element marked data-bridge-text.

'use strict';

pageParts.define('sessions/base', () => {
  const { bridgeShown, tabMemoryGet } = pageParts.use('app/helpers');
  const { consoleApi } = pageParts.use('app/api');

  function show(el, on) {
    if (el) el.hidden = !on;
  }
  function sessionPath(id, rest) {
    return '/local/sessions/' + encodeURIComponent(id) + (rest || '');
  }
  // One console call: { ok, status, data, raw } (consoleApi.reply); a request that cannot reach
  // the bridge rejects.
  function call(method, url, body) {
    return consoleApi.reply(method, url, body);
  }
  function later(ms, fn) {
    return setTimeout(fn, ms);
  }
  // The text of an error, for the chat or a toast.
  function errText(e) {
    return String((e && e.message) || e);
  }
  // An element's markup attribute that marks text the bridge or an agent sent (shown as it came).
  const FROM_BRIDGE = ' data-bridge-text';
  // The bridge's own project name for sessions without a project folder, shown in the page's
  // language; any other project name as it came.
  const BRIDGE_UNGROUPED = '未分组';
  function shownProjectName(name) {
    return name === BRIDGE_UNGROUPED ? bridgeShown(name) : name;
  }

  const FOLDER_ICON = '<svg class="ico-folder" width="13" height="13" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>';
  const GRID_ICON = '<svg class="ico-grid" width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true"><rect x="3" y="3" width="7" height="7" rx="1.5"/><rect x="14" y="3" width="7" height="7" rx="1.5"/><rect x="3" y="14" width="7" height="7" rx="1.5"/><rect x="14" y="14" width="7" height="7" rx="1.5"/></svg>';
  const CHEVRON = '<svg class="chev" width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.4" aria-hidden="true"><path d="M9 6l6 6-6 6"/></svg>';
  const FIXED_ORDER = ['antigravity', 'codex', 'dsh', 'workbuddy', 'claude'];

  // What the view keeps across the page's own reloads (this tab's session storage): the open
  // session with the compose box's text, and the unsent drafts of the other sessions.
  const VIEW_MEMORY_KEY = 'quorvane_sessions_seen';
  const QUEUE_ROWS_SHOWN = 4; // queued prompts listed before the rest unfold
  const QUEUE_ADVANCE_GRACE_MS = 2000; // after a turn that succeeded the bridge starts the queue
  const remembered = (() => {
    const m = tabMemoryGet(VIEW_MEMORY_KEY);
    return m && typeof m === 'object' ? m : {};
  })();

  // ---- view state ----

  const view = {
    sessions: [],
    openId: '',
    openSeq: 0, // counts opens, so that only the newest reply is drawn
    openRunning: false, // `running` of the open session's last reply
    listSeq: 0, // counts list loads and approval loads: only the newest reply is drawn
    approvalsSeq: 0,
    filter: 'all',
    menuOpen: false,
    provOverrides: {},
    projOverrides: {},
    messages: [],
    queue: [],
    runStream: null, // {es, id}: the attached run stream
    send: null, // {id, stop, detached}: a send whose reply stream is being read (stop aborts it)
    streaming: false,
    pollTimer: null,
    pollTicks: 0,
    hub: null,
    hubConnected: false,
    syncDoc: null, // the last workspace sync document (read, not applied to the tree)
    drawnProv: [], // headers of the last drawn tree: [{key, expanded}]
    drawnProj: [],
    traceOpen: {}, // message index -> the trace was unfolded by the user
    drawPending: false,
    listLoaded: false, // the first list has arrived
    live: null, // the assistant message being streamed (shown working while it is empty)
    status: [], // the status line: parts {zh, en} (the page's) or {bridge} (as sent)
    approvals: [], // the pending approvals last drawn
    pinned: true, // the message list is scrolled to its end
    listFolded: false, // narrow windows: the list column folded away, the chat full width
    queueUnfolded: false, // the open session's queue lists every row
    drafts: remembered.drafts && typeof remembered.drafts === 'object' ? { ...remembered.drafts } : {}, // session id -> unsent text, for the sessions not open
    doneAt: 0, // when the last turn followed here ended well (the queue moves on by itself)
  };

  return {
    CHEVRON, FIXED_ORDER, FOLDER_ICON, FROM_BRIDGE, GRID_ICON, QUEUE_ADVANCE_GRACE_MS,
    QUEUE_ROWS_SHOWN, VIEW_MEMORY_KEY, call, errText, later, remembered, sessionPath, show,
    shownProjectName, view,
  };
});
