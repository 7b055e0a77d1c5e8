pageParts.define('sessions/chat', () => {
  const { bridgeShown, byId, esc, tr } = pageParts.use('app/helpers');
  const { consoleApi } = pageParts.use('app/api');
  const { agentDisplayName, agentLogoSvg } = pageParts.use('app/agent_logos');
  const {
    FOLDER_ICON, FROM_BRIDGE, QUEUE_ADVANCE_GRACE_MS, QUEUE_ROWS_SHOWN, call, later, sessionPath,
    show, shownProjectName, view,
  } = pageParts.use('sessions/base');
  const { bindOpenSession, renderDesktopSessions } = pageParts.use('sessions/tree');

  // ---- the chat ----

  // The bridge's summary of a step that says no more than which tool was called.
  const CALLING_TOOL = '调用工具 ';

  function toolLines(m) {
    if (Array.isArray(m.tools) && m.tools.length) return m.tools;
    if (!Array.isArray(m.toolSteps)) return [];
    return m.toolSteps.map((s) => toolLine(s && s.toolName, s && s.summary));
  }

  // One step's line: the tool's name and what the bridge says of the call; "调用工具 Bash" names
  // the tool itself, so the line is that text alone (worded by its code, also for a step of a
  // stored turn, which keeps the words alone), not the name twice.
  function toolLine(toolName, summary) {
    const name = toolName ? String(toolName) : 'tool';
    const said = summary ? String(summary) : '';
    if (!said) return name;
    if (toolName && said === CALLING_TOOL + toolName) return bridgeShown(said, { code: 'turn.callingTool', args: { tool: name } });
    return name + ': ' + bridgeShown(said);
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

  // The trace's summary: "思考推理" and/or the count of tool lines, joined by " · ".
  function traceSummary(thought, count) {
    const parts = [];
    if (thought) parts.push(tr('思考推理', 'Reasoning'));
    if (count) parts.push(tr(count + ' 步工具调用', count + (count === 1 ? ' tool call' : ' tool calls')));
    return parts.join(' · ');
  }

  // What a turn that has shown nothing yet looks like: moving dots and a word, not an empty bubble.
  function workingHTML() {
    return '<div class="chat-working" role="status"><span class="working-dots" aria-hidden="true"><i></i><i></i><i></i></span>' +
      '<span>' + esc(tr('智能体正在处理…', 'Working…')) + '</span></div>';
  }

  // How a turn ended without an answer, as the bridge stores it: the answer so far, then the
  // ending in brackets as its last paragraph ("[已中断当前任务]" for a stop, else the reason the
  // run ended with). { head, note }, or null for an ordinary answer.
  const STOPPED_NOTE = '已中断当前任务';
  function endingOf(text) {
    const s = String(text || '');
    if (!s.endsWith(']')) return null;
    const at = s.lastIndexOf('\n\n[');
    const start = at >= 0 ? at + 2 : s.startsWith('[') ? 0 : -1;
    if (start < 0) return null;
    const note = s.slice(start + 1, -1);
    if (!note.trim() || note.includes('\n\n')) return null;
    return { head: at >= 0 ? s.slice(0, at) : '', note };
  }

  const STOP_MARK = () => '<div class="msg msg-stopped"><span class="stop-mark">' +
    esc(tr('已中断当前任务', 'Stopped the running task')) + '</span></div>';

  // An error's bubble: the bridge's text (worded by its code when `coded`, the frame or the
  // stored ending that carried it, has one), or the page's own word when it sent none.
  function errorHTML(text, pageText, coded) {
    return '<div class="msg msg-error"><div class="bubble error"' + (pageText ? '' : FROM_BRIDGE) +
      ' style="white-space:pre-wrap">' + esc(pageText ? tr(pageText.zh, pageText.en) : bridgeShown(text, coded)) + '</div></div>';
  }

  // The code of a stored ending, which the bridge gives beside a stored answer for the ending it
  // made from a catalogue text; only for the very words of the ending.
  function endingCode(m, note) {
    const e = m.ending;
    return e && typeof e === 'object' && e.text === note && e.code ? e : undefined;
  }

  function messageHTML(m, idx) {
    // A turn stopped here carries the stop's mark under its last message until the stored
    // record, which says the same, replaces what was streamed.
    const stopped = m.stopped ? STOP_MARK() : '';
    const role = m.role;
    if (role === 'error') return errorHTML(m.content, m.pageText, m.coded) + stopped;
    if (role === 'user') {
      return '<div class="msg msg-user"><div class="bubble user"' + FROM_BRIDGE +
        ' style="white-space:pre-wrap">' + esc(m.content) + '</div></div>' + stopped;
    }
    const ending = m === view.live ? null : endingOf(m.content);
    const content = ending ? ending.head : m.content;
    const endHTML = !ending ? '' : ending.note === STOPPED_NOTE ? STOP_MARK() : errorHTML(ending.note, null, endingCode(m, ending.note));
    let trace = '';
    const lines = toolLines(m);
    if (m.thought || lines.length) {
      let body = '';
      if (m.thought) body += '<div class="trace-thought"' + FROM_BRIDGE + '>' + esc(m.thought) + '</div>';
      for (const l of lines) body += '<div class="trace-tool">▸ <span' + FROM_BRIDGE + '>' + esc(l) + '</span></div>';
      trace = '<details class="msg-trace" data-idx="' + idx + '"' + (view.traceOpen[idx] ? ' open' : '') + '><summary>' +
        esc(traceSummary(m.thought, lines.length)) + '</summary><div class="trace-body" style="white-space:pre-wrap">' + body + '</div></details>';
    }
    const working = m === view.live && view.streaming && !content;
    // A stored answer with nothing in it (a turn that ended without output) is not drawn.
    if (!working && !trace && !content) return endHTML + stopped;
    return '<div class="msg msg-assistant"><div class="bubble assistant' + (working ? ' working' : '') + '">' + trace +
      (working ? workingHTML() : content ? '<div class="md"' + FROM_BRIDGE + ' style="white-space:pre-wrap">' + renderLiteMarkdown(content) + '</div>' : '') +
      '</div></div>' + endHTML + stopped;
  }

  function renderMessagesNow() {
    view.drawPending = false;
    const box = byId('deskChatMessages');
    if (!box) return;
    for (const d of box.querySelectorAll('details.msg-trace')) {
      view.traceOpen[d.dataset.idx] = d.open;
    }
    if (!view.messages.length) {
      box.innerHTML = '<div class="empty-hint center">' + esc(tr('暂无消息，在下方输入指令即可与手机端同步执行',
        'No messages yet. Type a prompt below; it runs in sync with the phone.')) + '</div>';
    } else {
      box.innerHTML = view.messages.map(messageHTML).join('');
    }
    box.scrollTop = box.scrollHeight;
    view.pinned = true;
  }

  // Redraws are coalesced: however many events arrive, the list is drawn once per frame.
  function renderMessages() {
    if (view.drawPending) return;
    view.drawPending = true;
    if (typeof requestAnimationFrame === 'function' && !document.hidden) requestAnimationFrame(renderMessagesNow);
    else setTimeout(renderMessagesNow, 16);
  }

  // ---- stopped turns ----

  // The stop of the open session's running turn: the mark goes under what the turn has shown
  // (its prompt when it showed nothing) now; the session's record says the same once read.
  function markStopped() {
    const users = view.messages.filter((m) => m.role === 'user');
    const last = users[users.length - 1];
    const live = view.live;
    const shown = live && view.messages.includes(live) && (live.content || live.thought || (live.tools && live.tools.length));
    if (live && !shown) view.messages = view.messages.filter((m) => m !== live);
    const at = shown ? live : last;
    if (at) at.stopped = true;
    renderMessages();
  }

  // Queued prompts start by themselves only after a turn that succeeded: with nothing running
  // (a turn that failed or was stopped, or none at all) they wait for the next send's turn.
  function queueWaits() {
    return !view.streaming && Date.now() - view.doneAt >= QUEUE_ADVANCE_GRACE_MS;
  }

  function renderQueue() {
    const box = byId('deskQueueBox');
    if (!box) return;
    const q = view.queue;
    if (!q.length) {
      box.innerHTML = '';
      show(box, false);
      return;
    }
    let html = '<div class="queue-head"><span>' + esc(tr('待发送队列 (' + q.length + ')', 'Queued prompts (' + q.length + ')')) + '</span>' +
      '<a href="#" class="queue-clear" data-action="clearQueue" data-qclear="1">' + esc(tr('清空', 'Clear')) + '</a></div>';
    if (queueWaits()) {
      html += '<div class="queue-wait" role="status">' + esc(tr('队列暂停：下一条指令执行成功后才会依次发送',
        'On hold: these go out once your next prompt\'s turn succeeds')) + '</div>';
    }
    // The first rows; the rest unfold on demand, so that every queued prompt can be seen and removed.
    const shown = view.queueUnfolded ? q : q.slice(0, QUEUE_ROWS_SHOWN);
    shown.forEach((item, i) => {
      const tag = item.source === 'mobile' ? tr('[手机] ', '[Phone] ') : item.source === 'desktop' ? tr('[桌面] ', '[Desktop] ') : '';
      const prompt = String(item.prompt || '').replace(/\s+/g, ' ');
      html += '<div class="queue-row"><span class="queue-no">' + (i + 1) + '.</span>' +
        '<span class="queue-prompt" style="flex:1;min-width:0;white-space:nowrap;overflow:hidden;text-overflow:ellipsis">' +
        (tag ? '<span class="queue-src">' + esc(tag) + '</span>' : '') + '<span' + FROM_BRIDGE + '>' + esc(prompt) + '</span></span>' +
        '<a href="#" class="queue-x" data-action="removeQueued" data-qid="' + esc(item.id) + '" title="' + esc(tr('移出队列', 'Remove from the queue')) + '">×</a></div>';
    });
    if (q.length > QUEUE_ROWS_SHOWN) {
      const more = q.length - QUEUE_ROWS_SHOWN;
      html += '<a href="#" class="queue-more" data-action="toggleQueueRows">' + esc(view.queueUnfolded
        ? tr('收起', 'Show fewer') : tr('+' + more + ' 条更多', '+' + more + ' more')) + '</a>';
    }
    box.innerHTML = html;
    show(box, true);
  }

  // The status line's parts: `hint` is a list of parts, one part, or nothing.
  function setLiveState(running, hint) {
    view.streaming = !!running;
    view.status = !hint ? [] : Array.isArray(hint) ? hint : [hint];
    drawLiveState();
  }

  function drawLiveState() {
    show(byId('deskLiveBadge'), view.streaming);
    show(byId('deskStopBtn'), view.streaming);
    const send = byId('deskSendBtn');
    if (send) {
      send.textContent = view.streaming ? tr('排队', 'Queue') : tr('发送', 'Send');
      send.disabled = !view.openId;
    }
    const input = byId('deskChatInput');
    if (input) input.disabled = !view.openId;
    renderQueue();
    const status = byId('deskChatStatus');
    if (status) {
      status.innerHTML = view.status.map((p) => (p.bridge !== undefined
        ? '<span' + FROM_BRIDGE + '>' + esc(bridgeShown(p.bridge, p.coded)) + '</span>' : esc(tr(p.zh, p.en)))).join('');
    }
  }

  // A status as the bridge or the agent sent it: a text with a code (the frame `ev`) is worded
  // from its row, a fixed text of the bridge is shown in the page's language through the
  // dictionary of the bridge's texts (i18n/rows_bridge.js); any other is shown as it came.
  function bridgeStatus(text, ev) {
    return text ? [{ bridge: text, coded: ev && ev.code ? ev : undefined }] : [];
  }

  function drawHeader(s) {
    const title = byId('deskChatTitle');
    if (title) {
      title.textContent = s.title || s.id || '';
      title.title = s.title || s.id || '';
      title.setAttribute('data-bridge-text', '');
    }
    const lg = byId('deskChatLogo');
    if (lg) lg.innerHTML = agentLogoSvg(s.providerId || '', 30);
    const pills = byId('deskChatPills');
    if (pills) {
      let html = '';
      if (s.projectName) html += '<span class="pill"' + FROM_BRIDGE + ' title="' + esc(s.workdir || '') + '">' + FOLDER_ICON + '<span>' + esc(shownProjectName(s.projectName)) + '</span></span>';
      if (s.providerId) html += '<span class="pill">' + esc(agentDisplayName(String(s.providerId).toLowerCase())) + '</span>';
      if (s.model) html += '<span class="pill mono"' + FROM_BRIDGE + '>' + esc(s.model) + '</span>';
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
    view.send.stop.abort();
    view.send = null;
  }

  // Each session keeps its own unsent prompt: the compose box shows the draft of the session
  // being opened, and the one it held stays with the session it was typed for.
  function swapDraft(fromId, toId) {
    const input = byId('deskChatInput');
    if (!input) return;
    if (fromId) {
      if (input.value) view.drafts[fromId] = input.value;
      else delete view.drafts[fromId];
    }
    input.value = view.drafts[toId] || '';
    delete view.drafts[toId];
  }

  async function openDesktopSession(id, quiet) {
    if (!id) return;
    if (view.openId !== id) {
      view.traceOpen = {};
      view.queueUnfolded = false;
      swapDraft(view.openId, id);
    }
    view.openId = id;
    if (!quiet) {
      closeRunStream();
      detachSend();
    }
    renderDesktopSessions();
    // The send button and the input come alive with the first open session.
    drawLiveState();
    const seq = ++view.openSeq;
    let data;
    try {
      const res = await call('GET', sessionPath(id, '?limit=30'));
      if (!res.ok) return;
      data = res.raw;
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
    view.live = null;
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
        setLiveState(true, bridgeStatus(text, ev));
        break;
      case 'thought':
        msg.thought = (msg.thought || '') + text;
        setLiveState(true, { zh: '深度思考推理中...', en: 'Thinking...' });
        break;
      case 'tool': {
        // The status names the tool once: a summary that says no more than the call is left out.
        const name = ev.toolName || 'tool';
        const line = text && text !== CALLING_TOOL + ev.toolName ? name + ': ' + bridgeShown(text) : name;
        if (!Array.isArray(msg.tools)) msg.tools = [];
        msg.tools.push(toolLine(ev.toolName, text));
        setLiveState(true, [{ zh: '执行 ', en: 'Running ' }, { bridge: line }]);
        break;
      }
      case 'delta':
        msg.content = (msg.content || '') + text;
        break;
      case 'error':
        msg.role = 'error';
        msg.content = text || '执行失败';
        if (!text) msg.pageText = { zh: '执行失败', en: 'Failed' };
        else if (ev.code) msg.coded = ev;
        setLiveState(false, '');
        break;
      case 'done':
        view.doneAt = Date.now();
        later(QUEUE_ADVANCE_GRACE_MS + 50, renderQueue);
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
    const es = consoleApi.events(sessionPath(id, '/stream'));
    if (!es) return;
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
        // Nothing runs after all: the badge follows the session's own flag again. That flag
        // may be older than this answer (the turn ended before the stream reached the bridge,
        // and its end was not looked at while the stream was open): the session is read again.
        if (!gotEvent) {
          setLiveState(view.openRunning, '');
          if (view.openId === id && !view.send) openDesktopSession(id, true);
        }
        return;
      }
      if (!shown) {
        shown = true;
        view.messages.push(msg);
        view.live = msg;
        setLiveState(true, { zh: '实时同屏连接中...', en: 'Following live...' });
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
      // The status line was this stream's: it goes with it.
      setLiveState(gotEvent ? false : view.streaming, '');
    };
  }

  bindOpenSession(openDesktopSession);

  return {
    applyLiveEvent, attachDesktopStream, closeRunStream, detachSend, drawLiveState, markStopped,
    newAssistant, openDesktopSession, renderMessages, renderQueue, setLiveState,
  };
});
