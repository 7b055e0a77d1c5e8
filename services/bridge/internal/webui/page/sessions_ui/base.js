// The sessions tab: the session tree by agent and project, one session as a chat, sending or
// queueing prompts, following a running turn live (a phone's too), stopping it, the queue, new
// sessions and approvals; and the page's hub-event stream, which drives the live updates of
// every view.
//
// Plain script sharing page globals with app.js (esc, t, toast/showToast, agentLogoSvg,
// agentDisplayName, loadState, closePairModal) and i18n.js (t). Published: onDesktopSessionsTabActive,
// loadDesktopSessions, loadDesktopApprovals, ensureHubEvents, renderLiteMarkdown. Markup is built as strings with
// every outside value through esc; ids travel in data attributes and one delegated listener
// per area reads them, so no handler text is ever made from a value.
(function () {
  'use strict';

  // ---- shared helpers (the other scripts' when present) ----

  function esc(v) {
    if (typeof window.esc === 'function') return window.esc(v);
    if (v === null || v === undefined) return '';
    return String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }
  function tr(zh, en) {
    return typeof window.t === 'function' ? window.t(zh, en) : zh;
  }
  function say(msg) {
    if (typeof window.showToast === 'function') window.showToast(msg);
    else if (typeof window.toast === 'function') window.toast(msg);
  }
  function displayName(id) {
    if (typeof window.agentDisplayName === 'function') return window.agentDisplayName(id);
    return id ? String(id) : 'ACP';
  }
  function logo(id, size) {
    if (typeof window.agentLogoSvg === 'function') return window.agentLogoSvg(id, size);
    return '';
  }
  function $(id) {
    return document.getElementById(id);
  }
  function show(el, on) {
    if (el) el.hidden = !on;
  }
  function tokenQuery(sep) {
    const tok = window.__quorvaneLocalToken || '';
    return tok ? sep + 'token=' + encodeURIComponent(tok) : '';
  }
  function sessionPath(id, rest) {
    return '/local/sessions/' + encodeURIComponent(id) + (rest || '');
  }
  async function readJSON(res) {
    try {
      return await res.json();
    } catch (e) {
      return null;
    }
  }
  function postJSON(url, body) {
    return fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  }
  function later(ms, fn) {
    return setTimeout(fn, ms);
  }

  const FOLDER_ICON = '<svg class="ico-folder" width="13" height="13" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>';
  const GRID_ICON = '<svg class="ico-grid" width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true"><rect x="3" y="3" width="7" height="7" rx="1.5"/><rect x="14" y="3" width="7" height="7" rx="1.5"/><rect x="3" y="14" width="7" height="7" rx="1.5"/><rect x="14" y="14" width="7" height="7" rx="1.5"/></svg>';
  const CHEVRON = '<svg class="chev" width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.4" aria-hidden="true"><path d="M9 6l6 6-6 6"/></svg>';
  const FIXED_ORDER = ['antigravity', 'codex', 'dsh', 'workbuddy', 'claude'];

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
    send: null, // {id, reader, detached}: a send whose reply stream is being read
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
  };

