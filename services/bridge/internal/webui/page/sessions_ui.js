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

  // ---- the tree ----

  function provOf(s) {
    const p = String((s && s.providerId) || '').toLowerCase();
    return p || 'other';
  }
  function projOf(s) {
    return (s && s.projectName) || '默认工作区';
  }
  function providerOrder(list) {
    const seen = [];
    for (const s of list) {
      const p = provOf(s);
      if (!seen.includes(p)) seen.push(p);
    }
    const fixed = FIXED_ORDER.filter((p) => seen.includes(p));
    return fixed.concat(seen.filter((p) => !FIXED_ORDER.includes(p)));
  }

  function ageText(ts) {
    if (!ts) return '';
    const at = Date.parse(ts);
    if (Number.isNaN(at)) return '';
    const secs = (Date.now() - at) / 1000;
    if (secs < 60) return '刚刚';
    if (secs < 3600) return Math.floor(secs / 60) + 'm';
    if (secs < 86400) return Math.floor(secs / 3600) + 'h';
    const d = new Date(at);
    return String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
  }

  function matchesSearch(s, q) {
    const p = provOf(s);
    return String(s.title || '').toLowerCase().includes(q) ||
      String(s.projectName || '').toLowerCase().includes(q) ||
      String(s.providerId || '').toLowerCase().includes(q) ||
      String(displayName(p)).toLowerCase().includes(q);
  }

  function drawDropdown(counts, order, total) {
    const box = $('deskProviderDropdown');
    if (!box) return;
    let trigger;
    if (view.filter === 'all') {
      trigger = GRID_ICON + '<span class="dd-label">全部智能体</span><span class="count">' + total + '</span>';
    } else {
      trigger = logo(view.filter, 16) + '<span class="dd-label">' + esc(displayName(view.filter)) +
        '</span><span class="count">' + (counts[view.filter] || 0) + '</span>';
    }
    let menu = '<button type="button" class="dd-item' + (view.filter === 'all' ? ' active' : '') +
      '" data-filter="all">' + GRID_ICON + '<span>全部智能体</span><span class="count">' + total + '</span></button>';
    for (const p of order) {
      menu += '<button type="button" class="dd-item' + (view.filter === p ? ' active' : '') +
        '" data-filter="' + esc(p) + '">' + logo(p, 16) + '<span>' + esc(displayName(p)) +
        '</span><span class="count">' + counts[p] + '</span></button>';
    }
    box.innerHTML = '<button type="button" class="dd-trigger" data-dd-toggle="1">' + trigger + CHEVRON +
      '</button><div class="dd-menu"' + (view.menuOpen ? '' : ' hidden') + '>' + menu + '</div>';
    box.classList.toggle('open', view.menuOpen);
  }

  function leafHTML(s) {
    const title = s.title || s.id;
    const dot = s.running
      ? '<span class="leaf-dot running" title="运行中"></span>'
      : '<span class="leaf-dot"></span>';
    return '<div class="tree-leaf' + (s.id === view.openId ? ' active' : '') + '" data-sid="' + esc(s.id) + '">' +
      dot + '<span class="leaf-title" title="' + esc(title) + '">' + esc(title) + '</span>' +
      '<span class="leaf-age">' + esc(ageText(s.updatedAt)) + '</span></div>';
  }

  function groupBy(list, keyOf) {
    const order = [];
    const groups = {};
    for (const s of list) {
      const k = keyOf(s);
      if (!groups[k]) {
        groups[k] = [];
        order.push(k);
      }
      groups[k].push(s);
    }
    return { order, groups };
  }

  function holdsOpenOrRunning(list) {
    return list.some((s) => s.id === view.openId || s.running);
  }

  function renderDesktopSessions() {
    const tree = $('deskSessTree');
    if (!tree) return;
    const all = view.sessions;
    const counts = {};
    for (const s of all) counts[provOf(s)] = (counts[provOf(s)] || 0) + 1;
    const order = providerOrder(all);
    if (view.filter !== 'all' && !counts[view.filter]) view.filter = 'all';
    drawDropdown(counts, order, all.length);

    const search = $('deskSessSearch');
    const q = search ? search.value.trim().toLowerCase() : '';
    let list = all;
    if (view.filter !== 'all') list = list.filter((s) => provOf(s) === view.filter);
    if (q) list = list.filter((s) => matchesSearch(s, q));

    view.drawnProv = [];
    view.drawnProj = [];
    if (!list.length) {
      tree.innerHTML = '<div class="empty-hint center">暂无匹配会话</div>';
      updateFoldButton();
      return;
    }

    const projectsHTML = (prov, sessions, firstProvider) => {
      const { order: projOrder, groups } = groupBy(sessions, projOf);
      let out = '';
      projOrder.forEach((name, i) => {
        const key = prov + '::' + name;
        const items = groups[name];
        let expanded;
        if (q) expanded = true;
        else if (key in view.projOverrides) expanded = view.projOverrides[key];
        else expanded = holdsOpenOrRunning(items) || (firstProvider && i === 0);
        view.drawnProj.push({ key, expanded });
        out += '<div class="tree-proj' + (expanded ? ' expanded' : ' collapsed') + '">' +
          '<button type="button" class="tree-head proj-head" data-proj="' + esc(key) + '">' + CHEVRON + FOLDER_ICON +
          '<span class="head-name" title="' + esc(name) + '">' + esc(name) + '</span>' +
          '<span class="count">' + items.length + '</span></button>';
        if (expanded) out += '<div class="tree-leaves">' + items.map(leafHTML).join('') + '</div>';
        out += '</div>';
      });
      return out;
    };

    let html = '';
    if (view.filter !== 'all') {
      html = projectsHTML(view.filter, list, true);
    } else {
      const { groups } = groupBy(list, provOf);
      const present = order.filter((p) => groups[p]);
      present.forEach((p, i) => {
        const items = groups[p];
        let expanded;
        if (q) expanded = true;
        else if (p in view.provOverrides) expanded = view.provOverrides[p];
        else expanded = holdsOpenOrRunning(items) || i === 0;
        view.drawnProv.push({ key: p, expanded });
        html += '<div class="tree-prov' + (expanded ? ' expanded' : ' collapsed') + '">' +
          '<button type="button" class="tree-head prov-head" data-prov="' + esc(p) + '">' + CHEVRON + logo(p, 16) +
          '<span class="head-name">' + esc(displayName(p)) + '</span>' +
          '<span class="count">' + items.length + '</span></button>';
        if (expanded) html += '<div class="tree-projects">' + projectsHTML(p, items, i === 0) + '</div>';
        html += '</div>';
      });
    }
    tree.innerHTML = html;
    updateFoldButton();
  }

  function updateFoldButton() {
    const btn = $('deskFoldBtn');
    if (!btn) return;
    let anyExpanded;
    if (view.filter !== 'all') anyExpanded = view.drawnProj.some((h) => h.expanded);
    else anyExpanded = view.drawnProv.some((h) => h.expanded);
    btn.innerHTML = '<span>' + (anyExpanded ? '全部折叠' : '全部展开') + '</span>';
  }

  function toggleFoldAll() {
    const anyExpanded = view.drawnProj.length
      ? view.drawnProj.some((h) => h.expanded)
      : view.drawnProv.some((h) => h.expanded);
    const next = !anyExpanded;
    for (const h of view.drawnProv) view.provOverrides[h.key] = next;
    for (const h of view.drawnProj) view.projOverrides[h.key] = next;
    renderDesktopSessions();
  }

  async function loadDesktopSessions(notify) {
    try {
      if (notify) {
        try {
          await fetch('/local/cache/flush', { method: 'POST' });
        } catch (e) {
          // the list below is still worth loading
        }
      }
      try {
        const sync = await fetch('/local/sync');
        if (sync.ok) view.syncDoc = await readJSON(sync);
      } catch (e) {
        // the sync document only accompanies the list
      }
      // Loads overlap (polls, hub events, the button): only the newest one's reply is drawn.
      const seq = ++view.listSeq;
      const res = await fetch('/local/sessions');
      if (!res.ok) return;
      const data = await readJSON(res);
      if (!data) return;
      if (seq === view.listSeq) {
        view.sessions = Array.isArray(data.sessions) ? data.sessions : [];
        renderDesktopSessions();
      }
      if (notify) say('会话已刷盘并刷新');
    } catch (e) {
      // a failed load keeps what is shown
    }
  }

  // ---- the chat ----

  function toolLines(m) {
    if (Array.isArray(m.tools) && m.tools.length) return m.tools;
    if (!Array.isArray(m.toolSteps)) return [];
    return m.toolSteps.map((s) => (s && s.toolName ? s.toolName : 'tool') + (s && s.summary ? ': ' + s.summary : ''));
  }

  // Light markup of agent text. Everything is escaped first; fenced code is set aside still
  // escaped, so no later rule touches it. No links, images or raw HTML are ever made.
  function renderLiteMarkdown(text) {
    let s = esc(String(text || '').replace(/\u0000/g, ''));
    const blocks = [];
    s = s.replace(/```[^\n]*(?:\n|$)([\s\S]*?)```/g, (m, code) => {
      blocks.push('<pre class="md-code"><code>' + code.replace(/\n$/, '') + '</code></pre>');
      return '\u0000' + (blocks.length - 1) + '\u0000';
    });
    s = s.replace(/`([^`\n]+)`/g, '<code class="md-inline">$1</code>');
    s = s.replace(/\*\*([^*\n]+)\*\*/g, '<strong>$1</strong>');
    s = s.replace(/^###[ \t]+(.*)$/gm, '<h3 class="md-h">$1</h3>');
    s = s.replace(/^##[ \t]+(.*)$/gm, '<h2 class="md-h">$1</h2>');
    s = s.replace(/^#[ \t]+(.*)$/gm, '<h1 class="md-h">$1</h1>');
    // Block elements bring their own break: the line break after one is dropped.
    s = s.replace(/(<\/h[123]>)\n/g, '$1');
    return s.replace(/\u0000(\d+)\u0000\n?/g, (m, i) => blocks[Number(i)]);
  }

  function messageHTML(m, idx) {
    const role = m.role;
    if (role === 'user') {
      return '<div class="msg msg-user"><div class="bubble user" style="white-space:pre-wrap">' + esc(m.content) + '</div></div>';
    }
    if (role === 'error') {
      return '<div class="msg msg-error"><div class="bubble error" style="white-space:pre-wrap">' + esc(m.content) + '</div></div>';
    }
    let trace = '';
    const lines = toolLines(m);
    if (m.thought || lines.length) {
      const parts = [];
      if (m.thought) parts.push('思考推理');
      if (lines.length) parts.push(lines.length + ' 步工具调用');
      let body = '';
      if (m.thought) body += '<div class="trace-thought">' + esc(m.thought) + '</div>';
      for (const l of lines) body += '<div class="trace-tool">▸ ' + esc(l) + '</div>';
      trace = '<details class="msg-trace" data-idx="' + idx + '"' + (view.traceOpen[idx] ? ' open' : '') + '><summary>' +
        esc(parts.join(' · ')) + '</summary><div class="trace-body" style="white-space:pre-wrap">' + body + '</div></details>';
    }
    return '<div class="msg msg-assistant"><div class="bubble assistant">' + trace +
      '<div class="md" style="white-space:pre-wrap">' + renderLiteMarkdown(m.content) + '</div></div></div>';
  }

  function renderMessagesNow() {
    view.drawPending = false;
    const box = $('deskChatMessages');
    if (!box) return;
    for (const d of box.querySelectorAll('details.msg-trace')) {
      view.traceOpen[d.dataset.idx] = d.open;
    }
    if (!view.messages.length) {
      box.innerHTML = '<div class="empty-hint center">暂无消息，在下方输入指令即可与手机端同步执行</div>';
    } else {
      box.innerHTML = view.messages.map(messageHTML).join('');
    }
    box.scrollTop = box.scrollHeight;
  }

  // Redraws are coalesced: however many events arrive, the list is drawn once per frame.
  function renderMessages() {
    if (view.drawPending) return;
    view.drawPending = true;
    if (typeof requestAnimationFrame === 'function' && !document.hidden) requestAnimationFrame(renderMessagesNow);
    else setTimeout(renderMessagesNow, 16);
  }

  function renderQueue() {
    const box = $('deskQueueBox');
    if (!box) return;
    const q = view.queue;
    if (!q.length) {
      box.innerHTML = '';
      show(box, false);
      return;
    }
    let html = '<div class="queue-head"><span>待发送队列 (' + q.length + ')</span>' +
      '<a href="#" class="queue-clear" data-qclear="1">清空</a></div>';
    q.slice(0, 4).forEach((item, i) => {
      const tag = item.source === 'mobile' ? '[手机] ' : item.source === 'desktop' ? '[桌面] ' : '';
      html += '<div class="queue-row"><span class="queue-no">' + (i + 1) + '.</span>' +
        '<span class="queue-prompt" style="flex:1;min-width:0;white-space:nowrap;overflow:hidden;text-overflow:ellipsis">' +
        esc(tag + String(item.prompt || '').replace(/\s+/g, ' ')) + '</span>' +
        '<a href="#" class="queue-x" data-qid="' + esc(item.id) + '">×</a></div>';
    });
    box.innerHTML = html;
    show(box, true);
  }

  function setLiveState(running, hint) {
    view.streaming = !!running;
    show($('deskLiveBadge'), view.streaming);
    show($('deskStopBtn'), view.streaming);
    const send = $('deskSendBtn');
    if (send) send.textContent = view.streaming ? tr('排队', 'Queue') : tr('发送', 'Send');
    const status = $('deskChatStatus');
    if (status) status.textContent = hint || '';
  }

  function drawHeader(s) {
    const title = $('deskChatTitle');
    if (title) {
      title.textContent = s.title || s.id || '';
      title.title = s.title || s.id || '';
    }
    const lg = $('deskChatLogo');
    if (lg) lg.innerHTML = logo(s.providerId || '', 30);
    const pills = $('deskChatPills');
    if (pills) {
      let html = '';
      if (s.projectName) html += '<span class="pill" title="' + esc(s.workdir || '') + '">' + FOLDER_ICON + '<span>' + esc(s.projectName) + '</span></span>';
      if (s.providerId) html += '<span class="pill">' + esc(displayName(String(s.providerId).toLowerCase())) + '</span>';
      if (s.model) html += '<span class="pill mono">' + esc(s.model) + '</span>';
      pills.innerHTML = html;
    }
  }

  function closeRunStream() {
    if (view.runStream) {
      try {
        view.runStream.es.close();
      } catch (e) {
        // already closed
      }
      view.runStream = null;
    }
  }

  // Lets go of a send's reply stream (another session is being opened); the turn itself goes on.
  function detachSend() {
    if (!view.send) return;
    view.send.detached = true;
    try {
      if (view.send.reader) view.send.reader.cancel();
    } catch (e) {
      // nothing more to read
    }
    view.send = null;
  }

  async function openDesktopSession(id, quiet) {
    if (!id) return;
    if (view.openId !== id) view.traceOpen = {};
    view.openId = id;
    if (!quiet) {
      closeRunStream();
      detachSend();
    }
    renderDesktopSessions();
    const seq = ++view.openSeq;
    let data;
    try {
      const res = await fetch(sessionPath(id, '?limit=30'));
      if (!res.ok) return;
      data = await readJSON(res);
    } catch (e) {
      return;
    }
    if (!data || !data.session || seq !== view.openSeq || view.openId !== id) return;
    const s = data.session;
    drawHeader(s);
    view.queue = Array.isArray(data.queue) ? data.queue : [];
    renderQueue();
    // A stream that started meanwhile owns the message list and the live state.
    if (view.runStream || view.send) return;
    view.messages = Array.isArray(s.messages) ? s.messages.slice() : [];
    renderMessages();
    view.openRunning = !!s.running;
    setLiveState(!!s.running || !!data.hasLiveRun, '');
    if (data.hasLiveRun && !view.runStream) attachDesktopStream(id);
  }

  function applyLiveEvent(msg, ev) {
    const type = ev && ev.type;
    if (type === 'idle') return;
    const text = typeof ev.text === 'string' ? ev.text : '';
    switch (type) {
      case 'user_prompt': {
        if (!text) break;
        const at = view.messages.indexOf(msg);
        const pos = at < 0 ? view.messages.length : at;
        const prev = view.messages[pos - 1];
        if (!(prev && prev.role === 'user' && String(prev.content || '').trim() === text.trim())) {
          view.messages.splice(pos, 0, { role: 'user', content: text });
        }
        break;
      }
      case 'status':
        setLiveState(true, text);
        break;
      case 'thought':
        msg.thought = (msg.thought || '') + text;
        setLiveState(true, '深度思考推理中...');
        break;
      case 'tool': {
        const line = (ev.toolName || 'tool') + (text ? ': ' + text : '');
        if (!Array.isArray(msg.tools)) msg.tools = [];
        msg.tools.push(line);
        setLiveState(true, '执行 ' + line);
        break;
      }
      case 'delta':
        msg.content = (msg.content || '') + text;
        break;
      case 'error':
        msg.role = 'error';
        msg.content = text || '执行失败';
        setLiveState(false, '');
        break;
      case 'done':
        setLiveState(false, '');
        break;
      default:
        break;
    }
    renderMessages();
  }

  function newAssistant() {
    return { role: 'assistant', content: '', thought: '', tools: [] };
  }

  function attachDesktopStream(id) {
    closeRunStream();
    const msg = newAssistant();
    let shown = false;
    let gotEvent = false;
    const es = new EventSource(sessionPath(id, '/stream') + tokenQuery('?'));
    const mine = { es, id };
    view.runStream = mine;
    es.onmessage = (e) => {
      if (view.runStream !== mine) return;
      let ev;
      try {
        ev = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      if (!ev || typeof ev !== 'object') return;
      if (ev.type === 'idle') {
        closeRunStream();
        // Nothing runs after all: the badge follows the session's own flag again.
        if (!gotEvent) setLiveState(view.openRunning, '');
        return;
      }
      if (!shown) {
        shown = true;
        view.messages.push(msg);
        setLiveState(true, '实时同屏连接中...');
      }
      gotEvent = true;
      applyLiveEvent(msg, ev);
      if (ev.type === 'done' || ev.type === 'error') {
        closeRunStream();
        later(350, () => {
          if (view.openId === id && !view.runStream && !view.send) openDesktopSession(id, true);
        });
      }
    };
    es.onerror = () => {
      if (view.runStream !== mine) return;
      closeRunStream();
      if (gotEvent) setLiveState(false, '');
    };
  }

  // The text of a refusal: the reply's `error`, else its status.
  async function refusalText(res) {
    const data = await readJSON(res);
    if (data && typeof data.error === 'string' && data.error) return data.error;
    return 'HTTP ' + res.status;
  }

  // Puts a prompt that did not go out back into the input, unless something new was typed.
  function restorePrompt(prompt) {
    const input = $('deskChatInput');
    if (input && !input.value.trim()) input.value = prompt;
  }

  async function sendDesktopChat() {
    const input = $('deskChatInput');
    if (!input) return;
    const prompt = input.value.trim();
    const id = view.openId;
    if (!id || !prompt) return;
    input.value = '';

    if (view.streaming) {
      let res;
      try {
        res = await postJSON(sessionPath(id, '/messages'), { prompt });
      } catch (e) {
        restorePrompt(prompt);
        say(String((e && e.message) || e));
        return;
      }
      if (res.status === 202) {
        const data = await readJSON(res);
        if (view.openId === id) {
          view.queue = data && Array.isArray(data.queue) ? data.queue : [];
          renderQueue();
        }
        say('已加入发送队列');
        return;
      }
      if (!res.ok) {
        const text = await refusalText(res);
        restorePrompt(prompt);
        say(text);
        return;
      }
      // The session had just become idle and the bridge started the turn: it shows up through
      // the hub events and the poll; this reply's stream is not read.
      try {
        if (res.body) await res.body.cancel();
      } catch (e) {
        // already closed
      }
      return;
    }

    closeRunStream();
    const userMsg = { role: 'user', content: prompt };
    const msg = newAssistant();
    view.messages.push(userMsg, msg);
    renderMessages();
    setLiveState(true, '正在执行...');
    const mine = { id, reader: null, detached: false };
    view.send = mine;
    let refused = false;
    try {
      const res = await postJSON(sessionPath(id, '/messages'), { prompt });
      if (mine.detached) return;
      if (res.status === 202) {
        const data = await readJSON(res);
        view.queue = data && Array.isArray(data.queue) ? data.queue : [];
        renderQueue();
        view.send = null;
        attachDesktopStream(id);
      } else if (!res.ok) {
        // Refused: the prompt goes back into the input and the reply's reason is shown.
        refused = true;
        const text = await refusalText(res);
        if (mine.detached) return;
        view.messages = view.messages.filter((m) => m !== userMsg && m !== msg);
        renderMessages();
        restorePrompt(prompt);
        say(text);
        view.send = null;
        setLiveState(false, text);
      } else if (res.body) {
        const reader = res.body.getReader();
        mine.reader = reader;
        const decoder = new TextDecoder();
        let buf = '';
        const line = (raw) => {
          const l = raw.trim();
          if (!l.startsWith('data:')) return;
          let ev;
          try {
            ev = JSON.parse(l.slice(5));
          } catch (e) {
            return;
          }
          if (ev && typeof ev === 'object') applyLiveEvent(msg, ev);
        };
        for (;;) {
          const { value, done } = await reader.read();
          if (mine.detached) return;
          if (done) break;
          buf += decoder.decode(value, { stream: true });
          let nl;
          while ((nl = buf.indexOf('\n')) >= 0) {
            line(buf.slice(0, nl));
            buf = buf.slice(nl + 1);
          }
        }
        buf += decoder.decode();
        if (buf) line(buf);
      }
    } catch (e) {
      if (mine.detached) return;
      msg.role = 'error';
      msg.content = String((e && e.message) || e);
      renderMessages();
    }
    if (mine.detached) return;
    if (view.send === mine) view.send = null;
    if (refused) {
      loadDesktopSessions();
      return;
    }
    if (view.openId === id && !view.runStream && !view.send) setLiveState(false, '');
    later(300, () => {
      if (view.openId === id && !view.runStream && !view.send) openDesktopSession(id, true);
    });
    loadDesktopSessions();
  }

  async function cancelDesktopChat() {
    const id = view.openId;
    if (!id) return;
    let cancelled = false;
    try {
      const res = await fetch(sessionPath(id, '/cancel'), { method: 'POST' });
      const data = res.ok ? await readJSON(res) : null;
      cancelled = !!(data && data.cancelled === true);
    } catch (e) {
      cancelled = false;
    }
    if (view.openId !== id) return;
    if (cancelled) {
      closeRunStream();
      setLiveState(false, '');
      say('已中断当前任务');
    } else if (!view.send) {
      // Nothing was running any more: show what the session holds now.
      closeRunStream();
      openDesktopSession(id, true);
    }
  }

  async function removeQueued(qid) {
    const id = view.openId;
    if (!id) return;
    try {
      const url = sessionPath(id, '/queue') + (qid ? '?qid=' + encodeURIComponent(qid) : '');
      const res = await fetch(url, { method: 'DELETE' });
      if (!res.ok) return;
      const data = await readJSON(res);
      if (view.openId !== id) return;
      view.queue = data && Array.isArray(data.queue) ? data.queue : [];
      renderQueue();
    } catch (e) {
      // the queue box keeps what it shows
    }
  }

  // ---- approvals ----

  async function loadDesktopApprovals() {
    const box = $('deskApprovals');
    if (!box) return;
    // Loads overlap (a decision, hub events): only the newest one's reply is drawn, so a reply
    // from before a decision cannot bring its card back.
    const seq = ++view.approvalsSeq;
    let items;
    try {
      const res = await fetch('/local/approvals');
      if (!res.ok || seq !== view.approvalsSeq) return;
      const data = await readJSON(res);
      if (!data || seq !== view.approvalsSeq) return;
      items = Array.isArray(data.items) ? data.items : [];
    } catch (e) {
      return;
    }
    if (!items.length) {
      box.innerHTML = '';
      show(box, false);
      return;
    }
    box.innerHTML = items.map((a) => {
      const tag = a.riskLevel === 'critical' ? '极危操作' : '高风险';
      const reason = a.reason || a.title || '高风险操作审批';
      return '<div class="approval-card" data-approval-card="' + esc(a.id) + '">' +
        '<div class="approval-main"><span class="tag danger">' + tag + '</span>' +
        '<span class="approval-reason">' + esc(reason) + '</span></div>' +
        (a.command ? '<div class="approval-cmd mono">' + esc(a.command) + '</div>' : '') +
        '<div class="approval-actions">' +
        '<button type="button" class="btn sm" data-approval="' + esc(a.id) + '" data-decision="reject">拒绝</button>' +
        '<button type="button" class="btn sm primary" data-approval="' + esc(a.id) + '" data-decision="approve">允许执行</button>' +
        '</div></div>';
    }).join('');
    show(box, true);
  }

  async function decideApproval(id, decision) {
    try {
      const res = await postJSON('/local/approvals/' + encodeURIComponent(id) + '/decide', { decision });
      if (res.ok) say(decision === 'approve' ? '已批准高风险操作' : '已拒绝高风险操作');
    } catch (e) {
      // silent; the list below shows what is still pending
    }
    loadDesktopApprovals();
  }

  // ---- the new-session dialog ----

  function openNewSessionDialog() {
    const modal = $('newSessModal');
    if (!modal) return;
    const providers = Array.isArray(window.__lastProviders) ? window.__lastProviders : [];
    const available = providers.filter((p) => p && p.available);
    const shown = available.length ? available : providers;
    const sel = $('newSessProvider');
    if (sel) {
      sel.innerHTML = shown.map((p) => '<option value="' + esc(p.id) + '">' +
        esc((p.name || displayName(p.id)) + (p.available ? '' : ' (未安装)')) + '</option>').join('');
    }
    const dirs = Array.isArray(window.__lastAllowedDirs) ? window.__lastAllowedDirs : [];
    const wd = $('newSessWorkdir');
    if (wd) {
      wd.innerHTML = dirs.length
        ? dirs.map((d) => '<option value="' + esc(d) + '">' + esc(d) + '</option>').join('')
        : '<option value="">默认授权目录</option>';
    }
    const title = $('newSessTitle');
    if (title) title.value = '';
    modal.classList.add('show');
  }

  function closeNewSessionDialog() {
    const modal = $('newSessModal');
    if (modal) modal.classList.remove('show');
  }

  async function createDesktopSession() {
    const sel = $('newSessProvider');
    const providerId = sel ? String(sel.value || '').trim() : '';
    if (!providerId) {
      say('请先安装并选择一个智能体');
      return;
    }
    const btn = $('newSessCreate');
    if (btn) btn.disabled = true;
    try {
      const workdir = $('newSessWorkdir') ? $('newSessWorkdir').value : '';
      const title = $('newSessTitle') ? $('newSessTitle').value.trim() : '';
      const res = await postJSON('/local/sessions', { providerId, workdir, title });
      const data = await readJSON(res);
      const sid = data && data.session && data.session.id;
      if (!res.ok || !sid) {
        say((data && data.error) || '创建失败 HTTP ' + res.status);
        return;
      }
      closeNewSessionDialog();
      await loadDesktopSessions();
      openDesktopSession(sid);
      const input = $('deskChatInput');
      if (input) input.focus();
      say('已创建会话，手机端已实时同步');
    } catch (e) {
      say('创建失败：' + String((e && e.message) || e));
    } finally {
      if (btn) btn.disabled = false;
    }
  }

  // ---- hub events ----

  function sessionsPanelShown() {
    const p = $('panel-sessions');
    return !!p && p.classList.contains('active');
  }

  function onHubEvent(ev) {
    view.hubConnected = true;
    switch (ev.type) {
      case 'device_paired': {
        if (typeof window.loadState === 'function') window.loadState(false);
        const pair = $('pairModal');
        if (pair && pair.classList.contains('show')) {
          if (typeof window.closePairModal === 'function') window.closePairModal();
          else pair.classList.remove('show');
        }
        say('已绑定新设备' + (ev.title ? '：' + ev.title : ''));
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
    if (view.hub || typeof EventSource !== 'function') return;
    const es = new EventSource('/local/events' + tokenQuery('?'));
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
    // The event source retries by itself; the next message marks it connected again.
    es.onerror = () => {
      view.hubConnected = false;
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

  // ---- wiring: one delegated listener per area ----

  function wire() {
    const tree = $('deskSessTree');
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
    const dd = $('deskProviderDropdown');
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
      document.addEventListener('click', (e) => {
        if (view.menuOpen && !e.composedPath().includes(dd)) {
          view.menuOpen = false;
          renderDesktopSessions();
        }
      });
    }
    const search = $('deskSessSearch');
    if (search) search.addEventListener('input', renderDesktopSessions);
    const fold = $('deskFoldBtn');
    if (fold) fold.addEventListener('click', toggleFoldAll);
    const refresh = $('deskRefreshBtn');
    if (refresh) refresh.addEventListener('click', () => loadDesktopSessions(true));
    const newBtn = $('deskNewSessBtn');
    if (newBtn) newBtn.addEventListener('click', openNewSessionDialog);
    const create = $('newSessCreate');
    if (create) create.addEventListener('click', createDesktopSession);
    const modal = $('newSessModal');
    if (modal) {
      modal.addEventListener('click', (e) => {
        if (e.target === modal || e.target.closest('[data-close-modal]')) closeNewSessionDialog();
      });
    }
    const send = $('deskSendBtn');
    if (send) send.addEventListener('click', sendDesktopChat);
    const stop = $('deskStopBtn');
    if (stop) stop.addEventListener('click', cancelDesktopChat);
    const input = $('deskChatInput');
    if (input) {
      input.addEventListener('keydown', (e) => {
        // Enter confirming an input method's candidate is not a send.
        if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
          e.preventDefault();
          sendDesktopChat();
        }
      });
    }
    const queue = $('deskQueueBox');
    if (queue) {
      queue.addEventListener('click', (e) => {
        const x = e.target.closest('[data-qid]');
        const all = e.target.closest('[data-qclear]');
        if (!x && !all) return;
        e.preventDefault();
        removeQueued(x ? x.dataset.qid : '');
      });
    }
    const approvals = $('deskApprovals');
    if (approvals) {
      approvals.addEventListener('click', (e) => {
        const b = e.target.closest('[data-approval]');
        if (b) decideApproval(b.dataset.approval, b.dataset.decision === 'approve' ? 'approve' : 'reject');
      });
    }
  }

  window.onDesktopSessionsTabActive = onDesktopSessionsTabActive;
  window.loadDesktopSessions = loadDesktopSessions;
  window.loadDesktopApprovals = loadDesktopApprovals;
  window.ensureHubEvents = ensureHubEvents;
  window.renderLiteMarkdown = renderLiteMarkdown;

  wire();
  setLiveState(false, '');
  setTimeout(ensureHubEvents, 300);
})();
