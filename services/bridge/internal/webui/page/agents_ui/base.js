// The agents view: the list of agent providers with their forms, state and actions, the "⋯"
// menu, update checks, the install dialog with its live log, the runtime dependency pane, the
// runtime folder and the mirror option. Start, stop, the terminal and the custom agents are in
// app.js (its agents section).
//
// Published: renderProvidersList (also rerenderProvidersList), loadAgentEnv, installAgentTarget,
// openAgentHomepage, checkSingleAgentUpdate, renderEnvBar, pickRuntimeDir.
//
// Everything from the bridge goes into markup through esc() or into the page as text; ids travel
// in data attributes read by the delegated listeners at the end of this file.

'use strict';

const NPM_MIRROR_KEY = 'quorvane_npm_cn_mirror';
// The log keeps this many lines; older ones leave from the top as new ones come.
const INSTALL_LOG_MAX_LINES = 3000;

// Agent id to its last update check result. No prototype: an id such as "constructor" finds nothing.
window.__agentUpdates = Object.create(null);
window.__agentEnv = window.__agentEnv || null;

const agentInstall = {
  busy: false,
  abort: null,
  cancelled: false,
  timer: null,
  started: 0,
  lines: 0,
  scrollQueued: false,
};

function agentById(id) {
  const list = Array.isArray(window.__lastProviders) ? window.__lastProviders : [];
  return list.find((p) => p && p.id === id) || null;
}

function agentName(p) {
  return p && typeof p.name === 'string' && p.name ? p.name : agentDisplayName(p ? p.id : '');
}

function agentText(v) {
  return typeof v === 'string' ? v : '';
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
  const u = window.__agentUpdates[id];
  return u && typeof u === 'object' ? u : null;
}

function agentHasUpdate(p) {
  const u = agentUpdate(p.id);
  return !!(u && u.hasUpdate === true);
}

