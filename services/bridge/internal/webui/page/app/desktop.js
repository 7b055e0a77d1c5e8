pageParts.define('app/desktop', () => {
  const { esc } = pageParts.use('app/helpers');

  /* ------------------------------------------------------------------------------------------ */
  /* Desktop window.                                                                            */

  // Shared: the desktop window's bound object, or null in a browser.
  function desktopApi() {
    const api = window.DesktopApp;
    return api && (typeof api === 'object' || typeof api === 'function') ? api : null;
  }

  // Shared: one call into the window; resolves undefined outside it (or when the method is missing).
  function desktopCall(name, ...args) {
    const api = desktopApi();
    if (!api || typeof api[name] !== 'function') return Promise.resolve(undefined);
    try {
      return Promise.resolve(api[name](...args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function detectDesktopEnv() {
    if (!desktopApi() || document.body.classList.contains('is-desktop')) return;
    document.body.classList.add('is-desktop');
    desktopCall('GetPlatform').then((platform) => {
      if (String(platform || '').toLowerCase() !== 'windows') document.body.classList.add('native-titlebar');
    }).catch(() => {});
  }

  function winMinimize() {
    desktopCall('Minimize').catch(() => {});
  }

  function winToggleMaximise() {
    desktopCall('ToggleMaximise').catch(() => {});
  }

  function winHideToTray() {
    desktopCall('HideToTray').catch(() => {});
  }

  function quitApp() {
    desktopCall('QuitApp').catch(() => {});
  }

  // An absolute http(s) URL as text, or '' for anything else (javascript:, data:, relative, ...).
  function safeExternalURL(url) {
    const text = String(url === null || url === undefined ? '' : url).trim();
    if (!/^https?:\/\//i.test(text)) return '';
    try {
      const u = new URL(text);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
    } catch (_) {
      return '';
    }
  }

  // Shared: a link to an outside page as markup; a URL that is not http(s) gives the label as text.
  function externalLinkHtml(url, label, cls) {
    const href = safeExternalURL(url);
    const text = esc(label === undefined ? url : label);
    if (!href) return '<span' + (cls ? ' class="' + esc(cls) + '"' : '') + '>' + text + '</span>';
    return '<a' + (cls ? ' class="' + esc(cls) + '"' : '') + ' href="' + esc(href) +
      '" target="_blank" rel="noopener noreferrer" data-external>' + text + '</a>';
  }

  // Shared: follows an outside link. In the window the system browser opens it; in a browser the
  // link is followed as usual. A URL that is not http(s) is never followed.
  function openExternal(event, url) {
    const href = safeExternalURL(url);
    if (!href) {
      if (event && event.preventDefault) event.preventDefault();
      return;
    }
    if (desktopApi()) {
      if (event && event.preventDefault) event.preventDefault();
      desktopCall('OpenExternalURL', href).catch(() => {});
      return;
    }
    if (!event) window.open(href, '_blank', 'noopener,noreferrer');
  }

  return {
    desktopApi, desktopCall, detectDesktopEnv, externalLinkHtml, openExternal, quitApp,
    safeExternalURL, winHideToTray, winMinimize, winToggleMaximise,
  };
});
