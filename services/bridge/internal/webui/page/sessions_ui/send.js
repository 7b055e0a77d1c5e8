pageParts.define('sessions/send', () => {
  const { byId, replyError, tr } = pageParts.use('app/helpers');
  const { consoleApi } = pageParts.use('app/api');
  const { toast } = pageParts.use('app/notices');
  const { call, errText, later, sessionPath, view } = pageParts.use('sessions/base');
  const { loadDesktopSessions } = pageParts.use('sessions/tree');
  const {
    applyLiveEvent, attachDesktopStream, closeRunStream, detachSend, markStopped, newAssistant,
    openDesktopSession, renderMessages, renderQueue, setLiveState,
  } = pageParts.use('sessions/chat');

  // The text of a refusal (a consoleApi reply): the reply's `error`, else its status.
  function refusalText(res) {
    return replyError(res.raw, 'HTTP ' + res.status);
  }

  // The first part of a streamed reply (a send answers with the run's event stream) read as a
  // consoleApi reply: { ok, status, raw } with raw the parsed JSON of a non-stream answer.
  async function replyOf(res) {
    let raw = null;
    try {
      raw = await res.json();
    } catch (e) {
      raw = null;
    }
    return { ok: res.ok, status: res.status, raw, data: raw && typeof raw === 'object' ? raw : {} };
  }

  function postPrompt(id, prompt) {
    return consoleApi.fetch(sessionPath(id, '/messages'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ prompt }),
    });
  }

  // Puts a prompt that did not go out back into the input, unless something new was typed.
  function restorePrompt(prompt) {
    const input = byId('deskChatInput');
    if (input && !input.value.trim()) input.value = prompt;
  }

  async function sendDesktopChat() {
    const input = byId('deskChatInput');
    if (!input) return;
    const prompt = input.value.trim();
    const id = view.openId;
    if (!id || !prompt) return;
    input.value = '';

    if (view.streaming) {
      let res;
      try {
        res = await postPrompt(id, prompt);
      } catch (e) {
        restorePrompt(prompt);
        toast(errText(e));
        return;
      }
      if (res.status === 202) {
        const reply = await replyOf(res);
        if (view.openId === id) {
          view.queue = Array.isArray(reply.data.queue) ? reply.data.queue : [];
          renderQueue();
        }
        toast(tr('已加入发送队列', 'Added to the queue'));
        return;
      }
      if (!res.ok) {
        const text = refusalText(await replyOf(res));
        restorePrompt(prompt);
        toast(text);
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
    view.live = msg;
    setLiveState(true, { zh: '正在执行...', en: 'Running...' });
    renderMessages();
    const mine = { id, stop: new AbortController(), detached: false };
    view.send = mine;
    let refused = false;
    try {
      const res = await postPrompt(id, prompt);
      if (mine.detached) return;
      if (res.status === 202) {
        const reply = await replyOf(res);
        view.queue = Array.isArray(reply.data.queue) ? reply.data.queue : [];
        renderQueue();
        view.send = null;
        attachDesktopStream(id);
      } else if (!res.ok) {
        // Refused: the prompt goes back into the input and the reply's reason is shown.
        refused = true;
        const text = refusalText(await replyOf(res));
        if (mine.detached) return;
        view.messages = view.messages.filter((m) => m !== userMsg && m !== msg);
        renderMessages();
        restorePrompt(prompt);
        toast(text);
        view.send = null;
        setLiveState(false, { bridge: text });
      } else if (res.body) {
        await consoleApi.readEvents(res, (ev) => applyLiveEvent(msg, ev), { signal: mine.stop.signal });
        if (mine.detached) return;
      }
    } catch (e) {
      if (mine.detached) return;
      if (e && e.unreachable) {
        // The prompt never reached the bridge: it goes back into the input, as a refused one does.
        view.messages = view.messages.filter((m) => m !== userMsg && m !== msg);
        renderMessages();
        restorePrompt(prompt);
        toast(errText(e));
        if (view.send === mine) view.send = null;
        setLiveState(false, '');
        return;
      }
      msg.role = 'error';
      msg.content = errText(e);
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
      const res = await call('POST', sessionPath(id, '/cancel'));
      cancelled = res.ok && res.data.cancelled === true;
    } catch (e) {
      cancelled = false;
    }
    if (view.openId !== id) return;
    if (cancelled) {
      closeRunStream();
      // The send's own reply stream would go on with the turn's last events: let it go.
      detachSend();
      // The mark under the turn says so; no toast repeats it.
      markStopped();
      setLiveState(false, '');
      later(350, () => {
        if (view.openId === id && !view.runStream && !view.send) openDesktopSession(id, true);
      });
      loadDesktopSessions();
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
      const res = await call('DELETE', url);
      if (!res.ok) return;
      if (view.openId !== id) return;
      view.queue = Array.isArray(res.data.queue) ? res.data.queue : [];
      renderQueue();
    } catch (e) {
      // the queue box keeps what it shows
    }
  }

  return { cancelDesktopChat, removeQueued, sendDesktopChat };
});
