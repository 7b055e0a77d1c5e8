// app.js, the console page's shell: the token block, the console API client, page actions,
// desktop detection, tabs, the console state, toasts, the task card, notifications, dialogs,
// the pairing dialog, and the devices, relay, settings and update views. It is joined from the
// files of the app/ folder in the order of parts.manifest; each file holds one piece.
//
// The four scripts share page globals (plain functions and values, no modules). This script
// defines, for the others: esc, toast (also window.showToast), agentLogoSvg, agentDisplayName,
// loadState, closePairModal, openPairModal, desktopApi, desktopCall, openExternal,
// externalLinkHtml, tokenQueryURL, activeTab, showTask, pushNotif, state, consoleApi (the one
// client of the console API) and pageActions (the data-action handlers).
// Entry points of the other scripts (their top-level function declarations, so properties of
// window) are called only after checking that they exist (callIf); within this script calls are
// direct.
//
// Rules every drawing follows: text from the bridge or the user goes into markup only through
// esc(), or into the page through textContent; ids and names that an action needs travel in
// data attributes read by delegated listeners, never inside handler text; links are http(s)
// only, with rel="noopener noreferrer". The console token lives in this page's memory only.

'use strict';

/* ------------------------------------------------------------------------------------------ */
/* The console token: read from the page's tag, sent only to this origin's /local/ URLs.       */

const LOCAL_TOKEN_HEADER = 'X-Quorvane-Local-Token';

(function installTokenBlock() {
  const tag = document.querySelector('meta[name="quorvane-local-token"]');
  const token = tag ? String(tag.getAttribute('content') || '').trim() : '';
  window.__quorvaneLocalToken = token;
  if (!token || typeof window.fetch !== 'function') return;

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
    if (!headers.has(LOCAL_TOKEN_HEADER)) headers.set(LOCAL_TOKEN_HEADER, window.__quorvaneLocalToken);
    opts.headers = headers;
    return nativeFetch(input, opts);
  };
})();

// Shared: the URL of an event stream or image of the console, with the token in its query when
// the page has one (event sources and images cannot send headers). In the desktop window the
// token is empty and the window adds the header itself.
function tokenQueryURL(url) {
  const token = window.__quorvaneLocalToken || '';
  if (!token) return url;
  return url + (String(url).includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token);
}

