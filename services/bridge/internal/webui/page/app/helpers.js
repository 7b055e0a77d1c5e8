/* ------------------------------------------------------------------------------------------ */
/* Small shared helpers.                                                                      */

// Shared: text made safe for markup (element content and quoted attribute values).
function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => (
    { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

// Calls another script's entry point when that script has defined it.
function callIf(name, ...args) {
  const fn = window[name];
  if (typeof fn !== 'function') return undefined;
  try {
    return fn(...args);
  } catch (e) {
    console.warn('[console] ' + name + ': ' + (e && e.message ? e.message : e));
    return undefined;
  }
}

// The English text when i18n.js is there and English is in force.
function tr(zh, en) {
  return typeof t === 'function' ? t(zh, en) : zh;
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

function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (_) { /* as above */ }
}

// Shared: a JSON request to the console whose caller reads the status itself: { ok, status,
// data } (data is {} when the reply is no JSON object); a request that fails throws.
async function apiReply(method, url, body) {
  const opts = { method, headers: {} };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(url, opts);
  let data = null;
  try {
    data = await res.json();
  } catch (_) {
    data = null;
  }
  return { ok: res.ok, status: res.status, data: data && typeof data === 'object' ? data : {}, raw: data };
}

// Shared: the reply's `error` text, else `fallback`.
function replyError(data, fallback) {
  return data && typeof data.error === 'string' && data.error ? data.error : fallback;
}

// A JSON request to the console; a reply that is not 2xx fails with its `error` (else "HTTP n").
async function apiJSON(method, url, body) {
  const reply = await apiReply(method, url, body);
  if (!reply.ok) {
    const err = new Error(replyError(reply.raw, 'HTTP ' + reply.status));
    err.status = reply.status;
    err.data = reply.raw;
    throw err;
  }
  return reply.raw;
}

