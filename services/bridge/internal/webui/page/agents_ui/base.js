// agents_ui.js, the agents view: the list of agent providers with their forms, state and
// actions, the "⋯" menu, update checks, the install dialog with its live log, the runtime
// dependency pane, the runtime folder and the mirror option. Start, stop, the terminal and the
// custom agents are in app.js (its agents section).
//
// Each file is a module of its own (app/parts.js gives the form); the last one, listeners.js,
// binds the view to the shell, which tells it when a new console state has come.
//
// Everything from the bridge goes into markup through esc() or into the page as text; ids travel
// in data attributes read by the page's one delegated listener. Texts the bridge
// sent (names, versions, paths, the installers' lines) sit in elements marked data-bridge-text;
// the view's own texts come from the language table (i18n/rows_agents.js) or from tr(), and
// what is built with tr() (tooltips, the dialog's status) is drawn again when the language
// changes.

'use strict';

pageParts.define('agents/base', () => {
  const { isEnglish, translatedText } = pageParts.use('app/helpers');
  const { openExternal } = pageParts.use('app/desktop');
  const { state } = pageParts.use('app/state');
  const { agentDisplayName } = pageParts.use('app/agent_logos');

  const NPM_MIRROR_KEY = 'quorvane_npm_cn_mirror';
  // The log keeps this many lines; older ones leave from the top as new ones come.
  const INSTALL_LOG_MAX_LINES = 3000;
  // Lines per block of the log (see installLogLines).
  const INSTALL_LOG_BLOCK = 200;

  // What the view knows besides the console state: the host environment of the last load
  // (GET /local/providers/env), and agent id to its last update check result (no prototype: an id
  // such as "constructor" finds nothing).
  const agentsView = {
    env: null,
    envLoading: null, // the plain load of the host environment under way, if any
    updates: Object.create(null),
    checking: new Set(), // agent ids whose update check is under way
  };

  const agentInstall = {
    busy: false,
    abort: null,
    cancelled: false,
    timer: null,
    started: 0,
    seconds: null, // the elapsed time shown, in whole seconds (null before the first install)
    lines: 0,
    blocks: [], // the log's blocks, oldest first: { el, node (its text), sizes (of its lines) }
    scrollQueued: false,
  };

  function agentById(id) {
    const list = Array.isArray(state.providers) ? state.providers : [];
    return list.find((p) => p && p.id === id) || null;
  }

  function agentName(p) {
    return p && typeof p.name === 'string' && p.name ? p.name : agentDisplayName(p ? p.id : '');
  }

  function agentText(v) {
    return typeof v === 'string' ? v : '';
  }

  // The English of a fixed text of the view from the language table (for tooltips, which the
  // language walk does not translate), in English; the text itself otherwise.
  function agentRowText(zh) {
    if (!isEnglish()) return zh;
    const en = translatedText(zh);
    return en === null || en === undefined ? zh : en;
  }

  // Shared: opens a vendor's page (http(s) only): in the window in the system browser, in a browser
  // in a new tab without a link back to the console.
  function openAgentHomepage(url) {
    openExternal(null, url);
  }

  function agentManaged(p) {
    return p.protocol === 'acp' || p.protocol === 'app-server';
  }

  function agentCliInstallable(p) {
    return p.installMethod === 'npm' || p.installMethod === 'script';
  }

  function agentUpdate(id) {
    const u = agentsView.updates[id];
    return u && typeof u === 'object' ? u : null;
  }

  // Vendors' desktop installers (the package manager and the feed's setup programs) run only on
  // Windows: the host environment says which system the bridge runs on. Until it has been loaded
  // the action is not offered.
  function agentDesktopInstallHere() {
    return !!(agentsView.env && agentsView.env.os === 'windows');
  }

  function agentHasUpdate(p) {
    const u = agentUpdate(p.id);
    return !!(u && u.hasUpdate === true);
  }

  return {
    INSTALL_LOG_BLOCK, INSTALL_LOG_MAX_LINES, NPM_MIRROR_KEY, agentById, agentCliInstallable,
    agentDesktopInstallHere, agentHasUpdate, agentInstall, agentManaged, agentName, agentRowText,
    agentText, agentUpdate, agentsView, openAgentHomepage,
  };
});
