pageParts.define('app/token', () => {
  /* ------------------------------------------------------------------------------------------ */
  /* The console token: read from the page's tag, sent only to this origin's /local/ URLs.       */

  const LOCAL_TOKEN_HEADER = 'X-Quorvane-Local-Token';

  // The page's token, '' in the desktop window (whose host adds the header itself). This script
  // runs from the head, before the parser has reached the token tag at the head's end: the tag is
  // looked for when the token is first needed, and its answer kept once the head is parsed.
  let known = null;
  function readToken() {
    if (known !== null) return known;
    const tag = document.querySelector('meta[name="quorvane-local-token"]');
    const token = tag ? String(tag.getAttribute('content') || '').trim() : '';
    if (tag || headParsed()) known = token;
    return token;
  }
  const headParsed = () => document.body !== null || document.readyState !== 'loading';

  // Calls `fn` once the token is known: at once when the head is parsed, else as soon as the
  // parser has added the tag or the body.
  function whenTokenKnown(fn) {
    if (known !== null || headParsed() || document.querySelector('meta[name="quorvane-local-token"]')) {
      readToken();
      fn();
      return;
    }
    const watch = new MutationObserver(() => {
      if (!headParsed() && !document.querySelector('meta[name="quorvane-local-token"]')) return;
      watch.disconnect();
      readToken();
      fn();
    });
    // The tag comes into the head, the body (a page without the tag) into the document element.
    watch.observe(document.documentElement, { childList: true });
    if (document.head) watch.observe(document.head, { childList: true });
  }

  (function installTokenBlock() {
    if (typeof window.fetch !== 'function') return;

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
      const localToken = readToken();
      if (!localToken) return nativeFetch(input, init);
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
    const localToken = readToken();
    if (!localToken) return url;
    return url + (String(url).includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(localToken);
  }

  // localToken is read by the views' scripts, which run once the page is parsed.
  return {
    get localToken() { return readToken(); },
    tokenQueryURL,
    whenTokenKnown,
  };
});
