//# allFunctionsCalledOnLoad
// (The line above asks the script engine to compile all of this script's functions as it loads the
// file, off the page's main thread: nearly all of them run before the first frame.)
//
// The console page's scripts: i18n.js (this file, the token, the first console state and the
// page's language), run before the body is parsed; then, once the shell's first frame is drawn, app.js (the shell and
// the views of the devices, relays, settings and updates), agents_ui.js (the agents view) and
// sessions_ui.js (the sessions tab), in that order. Each is joined from the files of its folder
// (this one comes first in i18n.js) in the order of parts.manifest, and every file is a module
// of its own:
//
//   pageParts.define('<folder>/<file>', () => {
//     const { esc, byId } = pageParts.use('app/helpers');
//     ...
//     return { what other modules take from this one };
//   });
//
// A module runs once, where its file stands, and takes from modules that ran before it through
// use(). What a module must reach later, in a module that runs after it (a view that redraws
// when the console state comes, a tab's view when the tab is shown), it is handed as a handler:
// the later module binds it (bindStateApplied(handler), bindTabShown(tab, handler), ...). So no
// module calls another by name, and nothing of a module is global: the one name the scripts
// share is pageParts, a declaration of the page's scripts rather than a property of window.
//
// Rules every drawing follows: text from the bridge or the user goes into markup only through
// esc(), or into the page through textContent; ids and names that an action needs travel in
// data attributes read by the one delegated listener (app/actions.js), never inside handler
// text; links are http(s) only, with rel="noopener noreferrer". The console token lives in this
// page's memory only.

'use strict';

// define(name, module)  runs module() and keeps what it returns as the module's exports
// use(name)             a module's exports; a module that has not run is a fault of the page's
//                       order, and use() throws, naming it
// expose(names)         adds names to testHooks
// testHooks             the one object through which the page's tests reach into the page
// afterScripts(fn)      runs fn() once every script of the page has run (at once when they have)
//
// The views' scripts (app.js, agents_ui.js and sessions_ui.js, the scripts that the head
// preloads, in its order) run after the shell's first frame, which the markup, the style sheet
// and i18n.js make on their own: they are fetched meanwhile and added to the page once that
// frame is drawn, to run one after the other.
const pageParts = (() => {
  const modules = new Map();
  const testHooks = {};
  const scripts = { run: false, waiting: [] };

  function scriptsRun() {
    scripts.run = true;
    for (const fn of scripts.waiting.splice(0)) fn();
  }

  function addViewScripts() {
    const urls = [...document.querySelectorAll('link[rel="preload"][as="script"]')].map((l) => l.href);
    let left = urls.length;
    // A script that did not load is left out; the ones after it still run.
    const done = () => { if (--left === 0) scriptsRun(); };
    for (const src of urls) {
      const el = document.createElement('script');
      el.src = src;
      el.async = false;
      el.addEventListener('load', done);
      el.addEventListener('error', done);
      document.body.appendChild(el);
    }
    if (urls.length === 0) scriptsRun();
  }

  // After the first frame: a page that is hidden draws none and goes on at once, and one hidden
  // before its frame came goes on after a moment.
  const FRAME_WAIT_MS = 250;
  const afterFirstFrame = () => {
    let added = false;
    const add = () => {
      if (added) return;
      added = true;
      addViewScripts();
    };
    if (document.visibilityState === 'hidden') {
      setTimeout(add, 0);
      return;
    }
    requestAnimationFrame(() => setTimeout(add, 0));
    setTimeout(add, FRAME_WAIT_MS);
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', afterFirstFrame, { once: true });
  else afterFirstFrame();

  return Object.freeze({
    define(name, module) {
      if (modules.has(name)) throw new Error('[console] module ' + name + ' is defined twice');
      const exports = Object.freeze(module() || {});
      modules.set(name, exports);
      return exports;
    },
    use(name) {
      const exports = modules.get(name);
      if (!exports) throw new Error('[console] module ' + name + ' is used before it has run');
      return exports;
    },
    expose(names) {
      Object.assign(testHooks, names);
    },
    afterScripts(fn) {
      if (scripts.run) fn();
      else scripts.waiting.push(fn);
    },
    testHooks,
  });
})();
