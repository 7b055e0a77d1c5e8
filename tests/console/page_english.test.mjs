// The console page in English, view by view and dialog by dialog, against the real test build:
// no text that the page itself made may be Chinese (visible text, tooltips, placeholders and
// labels; what the bridge or an agent sent is marked data-bridge-text and left out). The data
// the tests create is English, so that only the page's own texts can fail the check.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HOOKS, pageMadeChinese, startConsole } from './page.mjs';

/** Opens the page in English (the browser's language and the stored choice agree). */
export function openEnglish(h, o = {}) {
  return h.open({ locale: 'en-US', ...o, storage: { quorvane_lang: 'en', ...(o.storage ?? {}) } });
}

/** Fails naming every page-made Chinese text now shown, with `what` saying where the walk is. */
async function assertEnglish(p, what) {
  await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const found = await pageMadeChinese(p.page);
  assert.deepEqual(found, [], `${what}: Chinese text made by the page:\n` +
    found.map((f) => `  "${f.text}" at ${f.where}`).join('\n'));
}

// ---- the shell: title bar, sidebar, notifications, task card, toasts, pairing dialog ----
test('the shell in English', { todo: 'the shell walk' }, async () => {
  const h = await startConsole();
  try {
    const p = await openEnglish(h);
    await assertEnglish(p, 'the page at start');
  } finally {
    await h.stop();
  }
});

// ---- the sessions view: tree, chat, trace, queue, approval card, new-session dialog ----
test('the sessions view in English', { todo: 'the sessions walk', skip: !HOOKS && 'needs the scripted agent (test hooks)' }, async () => {
});

// ---- the agents view: list, menu, install dialog, runtimes ----
test('the agents view in English', { todo: 'the agents walk' }, async () => {
});

// ---- devices, relays, settings, the update dialog ----
test('the devices, relay, settings and update views in English', { todo: 'the walk of these views' }, async () => {
});
