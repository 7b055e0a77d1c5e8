pageParts.define('app/helpers', () => {
  /* ------------------------------------------------------------------------------------------ */
  /* Small shared helpers.                                                                      */

  // Shared: text made safe for markup (element content and quoted attribute values).
  function esc(value) {
    if (value === null || value === undefined) return '';
    return String(value).replace(/[&<>"']/g, (c) => (
      { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
  }

  // The page's language: i18n.js runs first, before the body is parsed, and its engine says which language
  // is in force ({ t, bridgeText, isEn, translateText, setLanguage }).
  const language = pageParts.use('i18n/engine');

  // The English text when English is in force.
  function tr(zh, en) {
    return language.t(zh, en);
  }

  // A text the bridge sent as the page shows it: worded by its code when `coded` (the reply or
  // frame that carried it) has one, else in English a fixed text of the bridge translated
  // (bridgeText of i18n.js), anything else as it came.
  function bridgeShown(text, coded) {
    return language.bridgeText(text, coded);
  }

  function isEnglish() {
    return language.isEn();
  }

  // The English of a fixed Chinese text of the page from the language table (null when it has
  // none).
  function translatedText(zh) {
    return language.translateText(zh);
  }

  function setLanguage(lang) {
    language.setLanguage(lang);
  }

  function byId(id) {
    return document.getElementById(id);
  }

  function storageGet(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (_) {
      return null;
    }
  }

  function storageSet(key, value) {
    try {
      window.localStorage.setItem(key, String(value));
    } catch (_) { /* storage full or disabled: the preference lasts for this page only */ }
  }

  // This tab's memory across the page's own reloads (session storage): a JSON value, or null.
  function tabMemoryGet(key) {
    try {
      const raw = window.sessionStorage.getItem(key);
      return raw ? JSON.parse(raw) : null;
    } catch (_) {
      return null;
    }
  }

  function tabMemorySet(key, value) {
    try {
      if (value === null || value === undefined) window.sessionStorage.removeItem(key);
      else window.sessionStorage.setItem(key, JSON.stringify(value));
    } catch (_) { /* no session storage: the page starts afresh after a reload */ }
  }

  function storageRemove(key) {
    try {
      window.localStorage.removeItem(key);
    } catch (_) { /* as above */ }
  }

  // Shared: the reply's `error` text, else `fallback`.
  function replyError(data, fallback) {
    return data && typeof data.error === 'string' && data.error ? data.error : fallback;
  }

  // Shared: runs fn once the page's next frame has been drawn (right away when the page is hidden
  // and draws no frames).
  function afterFirstFrame(fn) {
    if (document.visibilityState === 'hidden') {
      setTimeout(fn, 0);
      return;
    }
    requestAnimationFrame(() => setTimeout(fn, 0));
  }

  return {
    afterFirstFrame, bridgeShown, byId, esc, isEnglish, replyError, setLanguage,
    storageGet, storageRemove, storageSet, tabMemoryGet, tabMemorySet, tr, translatedText,
  };
});
