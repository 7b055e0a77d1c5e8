// The console's language. The page is written in Chinese; in English this script replaces the
// Chinese texts it knows, whole text node by whole text node, and watches the page for texts
// drawn later. Preformatted blocks (install log, SSH output, code) are never touched.
//
// Published: t(zh, en), applyI18n(), setLanguage(lang), translateText(text), isEn().
// After a language change the window receives the event "quorvane-language" ({ detail: { en } }),
// so that a script can redraw the texts it built with t().
(function () {
  'use strict';

  var LANG_KEY = 'quorvane_lang';

  // Exact Chinese texts (a text node's trimmed text) and their English, one table per view
  // (i18n/rows_*.js); the engine (i18n/engine.js) looks them up as one map.
