pageParts.define('app/api', () => {
  const { localToken, tokenQueryURL } = pageParts.use('app/token');
  const { takeFirstState } = pageParts.use('app/first_state');
  const { replyError } = pageParts.use('app/helpers');
  const { desktopApi } = pageParts.use('app/desktop');

  /* ------------------------------------------------------------------------------------------ */
  /* The console API client: every request of the page to the bridge goes through it.           */

  // Shared (the other scripts use it too): `consoleApi`.
  //   fetch(url, init)          the reply as the browser gives it (for streamed bodies); a request
  //                             that cannot reach the bridge rejects with the Error "无法连接
  //                             Bridge" (`unreachable` set, the browser's error as `cause`)
  //   reply(method, url, body)  { ok, status, data, raw }: raw is the parsed JSON (null when none),
  //                             data the same when it is an object, else {}; body (when given) is
  //                             sent as JSON
  //   json(method, url, body)   the parsed JSON of a 2xx reply; any other reply rejects with an
  //                             Error whose message is the reply's `error` (else "HTTP n"), with
  //                             `status` and `data` set
  //   reachable()               false while the bridge is taken to be gone
  //   tokenRefused()            true while the bridge refuses this page's token even after the
  //                             page reloaded for a fresh one
  //   onConnectionChange(fn)    fn(reachable) after every change of either (also sent to the window as the
  //                             event "quorvane-connection" with detail { reachable })
  //   checkConnection()         asks the bridge now (a stream or image that failed may say so)
  //   holdTokenReload(on)       while held (a flow that restarts the bridge and reloads the page
  //                             itself), a stale token reloads nothing: staleToken() says one was
  //                             seen and the page's remaining failures count as moot
  //   staleToken(reply)         whether a reply is the gate's refusal of a stale token; without a
  //                             reply, whether one was seen while held
  //   freshToken()              the token of the page as the bridge serves it now ('' when none)
  //   events(url)               an EventSource of a console event stream (the token in its query
  //                             where the page has one), or null where the browser has none
  //   readEvents(res, onEvent, { signal, onPiece })
  //                             reads the event-stream body of a fetched reply to its end (see
  //                             readEventStream)
  // The token wrapper of the first block adds the console token on the way out.
  //
  // The connection: a request that cannot reach the bridge (the browser's fetch rejects) marks it
  // gone; from then on the page asks GET /local/state with a growing pause until any reply comes,
  // and any reply of any call marks it back. Calls are never held back meanwhile. A 403 of the
  // console gate for a stale token (the bridge was restarted and has a new one) reloads the page
  // once, which picks up the new token; not in the desktop window, whose host adds the token.

  const STALE_TOKEN_ERROR = 'missing or invalid local session token';
  const TOKEN_RELOAD_KEY = 'quorvane_token_reload_at';
  const TOKEN_RELOAD_GAP_MS = 20000;
  const PROBE_DELAYS_MS = [1000, 2000, 4000, 8000];

  const connection = {
    reachable: true,
    listeners: [],
    probeTimer: null,
    probeStep: 0,
    probing: false,
    reloading: false, // a reload for a fresh token is under way: the page goes away
    tokenRefused: false, // the bridge refuses this page's token and a reload did not help
    reloadHeld: 0, // flows that own the page's reload (see holdTokenReload)
    staleSeen: false, // a stale token was refused while the reload was held
  };

  function setReachable(ok) {
    if (ok) {
      clearTimeout(connection.probeTimer);
      connection.probeTimer = null;
      connection.probeStep = 0;
    } else {
      scheduleProbe();
    }
    if (connection.reachable === ok) return;
    connection.reachable = ok;
    announceConnection();
  }

  function setTokenRefused(on) {
    if (connection.tokenRefused === on) return;
    connection.tokenRefused = on;
    announceConnection();
  }

  function announceConnection() {
    const ok = connection.reachable;
    for (const fn of connection.listeners.slice()) {
      try {
        fn(ok);
      } catch (e) {
        console.warn('[console] connection listener: ' + (e && e.message ? e.message : e));
      }
    }
    try {
      window.dispatchEvent(new CustomEvent('quorvane-connection', { detail: { reachable: ok } }));
    } catch (_) { /* no listeners */ }
  }

  function scheduleProbe() {
    if (connection.probeTimer || connection.probing || connection.reloading) return;
    const delay = PROBE_DELAYS_MS[Math.min(connection.probeStep, PROBE_DELAYS_MS.length - 1)];
    connection.probeStep += 1;
    connection.probeTimer = setTimeout(() => {
      connection.probeTimer = null;
      probeBridge();
    }, delay);
  }

  async function probeBridge() {
    if (connection.probing) return;
    connection.probing = true;
    let res = null;
    try {
      res = await window.fetch('/local/state', { cache: 'no-store' });
    } catch (_) {
      res = null;
    } finally {
      connection.probing = false;
    }
    if (!res) {
      setReachable(false);
      return;
    }
    await noteReply(res);
    if (!connection.reloading) setReachable(true);
  }

  function aborted(err, init) {
    return (init && init.signal && init.signal.aborted) || (err && err.name === 'AbortError');
  }

  // A 403 of the gate for a stale token reloads the page, at most once per TOKEN_RELOAD_GAP_MS
  // (remembered for this tab in session storage), so that a bridge refusing every token does not
  // make the page reload for ever: a page refused again that soon stays, says so in the host box
  // and reloads no more until a call succeeds.
  async function noteReply(res) {
    if (res.ok) setTokenRefused(false);
    if (res.status !== 403 || connection.reloading) return;
    if (!localToken || desktopApi()) return;
    let text = '';
    try {
      text = replyError(await res.clone().json(), '');
    } catch (_) {
      text = '';
    }
    if (text !== STALE_TOKEN_ERROR) return;
    // A flow that restarts the bridge reloads the page once it knows how that ended.
    if (connection.reloadHeld > 0) {
      connection.staleSeen = true;
      return;
    }
    // Refused once more after the page reloaded for it: the page stays and says so (no loop).
    if (connection.tokenRefused) return;
    let last = 0;
    try {
      last = Number(window.sessionStorage.getItem(TOKEN_RELOAD_KEY)) || 0;
    } catch (_) {
      setTokenRefused(true); // no memory across the reload: better no reload than a loop
      return;
    }
    const now = Date.now();
    if (now - last >= 0 && now - last < TOKEN_RELOAD_GAP_MS) {
      setTokenRefused(true); // reloaded a moment ago and still refused: say so, do not loop
      return;
    }
    try {
      window.sessionStorage.setItem(TOKEN_RELOAD_KEY, String(now));
    } catch (_) {
      setTokenRefused(true);
      return;
    }
    connection.reloading = true;
    window.location.reload();
  }

  // An event-stream body read to its end, framed as the format has it: lines end at CR LF, LF or
  // CR; a blank line ends an event, whose data is its "data:" lines (one space after the colon
  // dropped) joined by line feeds; comment lines and other fields are passed over, and an event the
  // stream ends inside of is dropped. Each event whose data is a JSON object goes to onEvent(ev).
  // onPiece(), when given, runs after the events of each piece the network delivered. An abort of
  // `signal` cancels the body; nothing of a piece read after it is handled.
  async function readEventStream(res, onEvent, opts) {
    const { signal, onPiece } = opts || {};
    const reader = res.body.getReader();
    const stop = () => { reader.cancel().catch(() => {}); };
    if (signal) {
      if (signal.aborted) stop();
      else signal.addEventListener('abort', stop, { once: true });
    }
    const decoder = new TextDecoder();
    let buf = '';
    let data = []; // the data lines of the event under way
    const dispatch = () => {
      if (!data.length) return;
      const text = data.join('\n');
      data = [];
      let ev;
      try {
        ev = JSON.parse(text);
      } catch (_) {
        return;
      }
      if (ev && typeof ev === 'object') onEvent(ev);
    };
    const takeLine = (line) => {
      if (line === '') {
        dispatch();
        return;
      }
      const colon = line.indexOf(':');
      if (colon === 0) return;
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'data') data.push(value);
    };
    // The whole lines of buf; a CR at its very end may be the first half of a CR LF and waits.
    const takeLines = () => {
      let pos = 0;
      for (;;) {
        let end = pos;
        while (end < buf.length && buf[end] !== '\n' && buf[end] !== '\r') end++;
        if (end >= buf.length || (buf[end] === '\r' && end + 1 >= buf.length)) break;
        takeLine(buf.slice(pos, end));
        pos = end + (buf[end] === '\r' && buf[end + 1] === '\n' ? 2 : 1);
      }
      buf = buf.slice(pos);
    };
    for (;;) {
      const { value, done } = await reader.read();
      if (signal && signal.aborted) return;
      if (done) break;
      buf += decoder.decode(value, { stream: true });
      takeLines();
      if (onPiece) onPiece();
    }
    buf += decoder.decode();
    takeLines();
    // A CR left at the very end ends its line.
    if (buf.endsWith('\r')) takeLine(buf.slice(0, -1));
  }

  const consoleApi = {
    async fetch(url, init) {
      let res;
      try {
        res = await (takeFirstState(url, init) || window.fetch(url, init));
      } catch (e) {
        if (aborted(e, init)) throw e;
        setReachable(false);
        // The browser's own words ("Failed to fetch") would end up in the views' toasts.
        const err = new Error('无法连接 Bridge');
        err.cause = e;
        err.unreachable = true;
        throw err;
      }
      await noteReply(res);
      if (!connection.reloading) setReachable(true);
      return res;
    },

    async reply(method, url, body) {
      const init = { method, headers: {} };
      if (body !== undefined) {
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
      }
      const res = await consoleApi.fetch(url, init);
      let raw = null;
      try {
        raw = await res.json();
      } catch (_) {
        raw = null;
      }
      return { ok: res.ok, status: res.status, data: raw && typeof raw === 'object' ? raw : {}, raw };
    },

    async json(method, url, body) {
      const reply = await consoleApi.reply(method, url, body);
      if (!reply.ok) {
        const err = new Error(replyError(reply.raw, 'HTTP ' + reply.status));
        err.status = reply.status;
        err.data = reply.raw;
        throw err;
      }
      return reply.raw;
    },

    reachable() {
      return connection.reachable;
    },

    // True while the bridge answers but refuses this page's token (after the one reload).
    tokenRefused() {
      return connection.tokenRefused;
    },

    onConnectionChange(fn) {
      if (typeof fn === 'function') connection.listeners.push(fn);
    },

    checkConnection() {
      if (connection.probeTimer) {
        clearTimeout(connection.probeTimer);
        connection.probeTimer = null;
      }
      return probeBridge();
    },

    // True while the page is reloading for a fresh token, or is about to be reloaded by a flow
    // that holds the reload after the bridge has restarted (its remaining failures are moot).
    reloading() {
      return connection.reloading || (connection.reloadHeld > 0 && connection.staleSeen);
    },

    holdTokenReload(on) {
      connection.reloadHeld = Math.max(0, connection.reloadHeld + (on ? 1 : -1));
      if (connection.reloadHeld === 0) connection.staleSeen = false;
    },

    staleToken(reply) {
      if (reply === undefined) return connection.staleSeen;
      return !!reply && reply.status === 403 && replyError(reply.raw, '') === STALE_TOKEN_ERROR;
    },

    // Read from the page's own document as the bridge serves it now, as a reload would get it.
    async freshToken() {
      try {
        const res = await window.fetch(window.location.pathname, { cache: 'no-store', credentials: 'same-origin' });
        if (!res.ok) return '';
        const doc = new DOMParser().parseFromString(await res.text(), 'text/html');
        const tag = doc.querySelector('meta[name="quorvane-local-token"]');
        return tag ? String(tag.getAttribute('content') || '').trim() : '';
      } catch (_) {
        return '';
      }
    },

    events(url) {
      return typeof EventSource === 'function' ? new EventSource(tokenQueryURL(url)) : null;
    },

    readEvents(res, onEvent, opts) {
      return readEventStream(res, onEvent, opts);
    },
  };

  return { consoleApi };
});
