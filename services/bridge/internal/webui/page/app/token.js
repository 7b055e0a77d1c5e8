// app.js, the console page's shell: the token block, the console API client, page actions,
// desktop detection, tabs, the console state, toasts, the task card, notifications, dialogs,
// the pairing dialog, and the devices, relay, settings and update views. It is joined from the
// files of the app/ folder in the order of parts.manifest; each file holds one piece.
//
// Every script of the page is one module in the same form: pageParts.define('<part>', () => {
// ... return { exports }; }), opened in its first file and closed in its last, so that the files
// of one script share the module's scope and nothing else of it is global. A script reaches
// another through pageParts only (see below); the few names the page publishes on window are
// listed where each module ends. This module is 'app': the shared helpers (esc, tr, byId, ...),
// consoleApi (the one client of the console API and its event streams), pageActions (the one
// delegated action registry), the shell's state and the views of this script.
//
// Rules every drawing follows: text from the bridge or the user goes into markup only through
// esc(), or into the page through textContent; ids and names that an action needs travel in
// data attributes read by delegated listeners, never inside handler text; links are http(s)
// only, with rel="noopener noreferrer". The console token lives in this page's memory only.

'use strict';

/* ------------------------------------------------------------------------------------------ */
/* The page's parts: app (this script), agents, sessions and i18n.                            */

// define(name, module)   runs the module function and keeps what it returns as the part's exports
// use(name)              a part's exports, or null while its script has not run (or failed)
// call(name, fn, ...)    a part's exported function called when the part is there (undefined
//                        otherwise); what it throws is logged, not passed on
// publish(names)         puts names on window for the page's tests and the desktop window
const pageParts = (() => {
  const parts = new Map();
  return {
    define(name, module) {
      const exports = module() || {};
      parts.set(name, exports);
      return exports;
    },
    use(name) {
      return parts.get(name) || null;
    },
    call(name, fn, ...args) {
      const part = parts.get(name);
      if (!part || typeof part[fn] !== 'function') return undefined;
      try {
        return part[fn](...args);
      } catch (e) {
        console.warn('[console] ' + name + '.' + fn + ': ' + (e && e.message ? e.message : e));
        return undefined;
      }
    },
    publish(names) {
      for (const [key, value] of Object.entries(names)) window[key] = value;
    },
  };
})();

pageParts.define('app', () => {
  'use strict';

  /* ------------------------------------------------------------------------------------------ */
  /* The console token: read from the page's tag, sent only to this origin's /local/ URLs.       */

  const LOCAL_TOKEN_HEADER = 'X-Quorvane-Local-Token';

  // The page's token, '' in the desktop window (whose host adds the header itself).
  const localToken = (() => {
    const tag = document.querySelector('meta[name="quorvane-local-token"]');
    return tag ? String(tag.getAttribute('content') || '').trim() : '';
  })();

  (function installTokenBlock() {
    if (!localToken || typeof window.fetch !== 'function') return;

    const nativeFetch = window.fetch.bind(window);
    // Only a URL that resolves to this page's own origin under /local/ gets the token; "//host/local/",
    // another loopback port or a look-alike prefix do not.
    const ownLocalURL = (raw) => {
      try {
        const u = new URL(raw, window.location.href);
        return u.origin === window.location.origin && u.pathname.startsWith('/local/');
      } catch (_) {
        return false;
      }
    };
    const requestClass = typeof Request === 'function' ? Request : null;

    window.fetch = function fetchWithLocalToken(input, init) {
      const isRequest = requestClass !== null && input instanceof requestClass;
      const url = isRequest ? input.url : (input && typeof input === 'object' && 'href' in input ? input.href : String(input));
      if (!ownLocalURL(url)) return nativeFetch(input, init);
      const opts = Object.assign({}, init || {});
      // The options' headers win over the request object's, as fetch itself has it.
      const source = opts.headers !== undefined ? opts.headers : (isRequest ? input.headers : undefined);
      let headers;
      try {
        headers = new Headers(source === undefined || source === null ? undefined : source);
      } catch (_) {
        return nativeFetch(input, init); // malformed headers: let fetch report it as it would
      }
      if (!headers.has(LOCAL_TOKEN_HEADER)) headers.set(LOCAL_TOKEN_HEADER, localToken);
      opts.headers = headers;
      return nativeFetch(input, opts);
    };
  })();

  // Shared: the URL of an event stream or image of the console, with the token in its query when
  // the page has one (event sources and images cannot send headers).
  function tokenQueryURL(url) {
    if (!localToken) return url;
    return url + (String(url).includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(localToken);
  }

