// The console's language. The page is written in Chinese; in English this script replaces the
// Chinese texts it knows, whole text node by whole text node, and the tooltips (title) and
// accessibility labels (aria-label) whose text it knows, and watches the page for texts and
// labels drawn later. Preformatted blocks and log boxes (install log, SSH output, code), text
// marked data-bridge-text (as the bridge or an agent sent it) and text marked lang="zh-..."
// are never touched, and changes inside them do not start a walk.
//
// Each file is a module of its own (app/parts.js gives the form). The engine (i18n/engine.js)
// gives the shell's helpers the page's language: t(zh, en), isEn(), translateText(text),
// setLanguage(lang), and bridgeText(text) for the views that show a fixed text of the bridge
// (i18n/rows_bridge.js). After a language change the window receives the event
// "quorvane-language" ({ detail: { en } }), so that a script can redraw the texts it built with
// t().

'use strict';

pageParts.define('i18n/head', () => {
  // Where the chosen language is kept.
  const LANG_KEY = 'quorvane_lang';

  // Exact Chinese texts (a text node's trimmed text) and their English, one table per view
  // (i18n/rows_*.js); the engine (i18n/engine.js) looks them up as one map.

  return { LANG_KEY };
});
