/* ------------------------------------------------------------------------------------------ */
/* The console API client: every request of the page to the bridge goes through it.           */

// Shared (the other scripts use it too): `consoleApi`.
//   fetch(url, init)          the reply as the browser gives it (for streamed bodies); a request
//                             that cannot reach the bridge rejects
//   reply(method, url, body)  { ok, status, data, raw }: raw is the parsed JSON (null when none),
//                             data the same when it is an object, else {}; body (when given) is
//                             sent as JSON
//   json(method, url, body)   the parsed JSON of a 2xx reply; any other reply rejects with an
//                             Error whose message is the reply's `error` (else "HTTP n"), with
//                             `status` and `data` set
// The token wrapper of the first block adds the console token on the way out.
const consoleApi = {
  fetch(url, init) {
    return window.fetch(url, init);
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
};
