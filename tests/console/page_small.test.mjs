// The console page at the desktop window's minimum size (680x500) and at 1280x800, against the
// real test build: the document never scrolls (the title bar stays put), and every visible
// control of each view and dialog can be reached (scrolled into view inside its own box, it
// lies inside the window and nothing covers it). Screenshots of each view, theme and language
// at both sizes go to the screenshots folder.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HOOKS, startConsole, unreachableControls } from './page.mjs';

export const SMALL = { width: 680, height: 500 };
export const LARGE = { width: 1280, height: 800 };

/** Fails naming every control of `root` that cannot be reached, with `what` saying where. */
async function assertReachable(p, what, root = 'body') {
  await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const out = await unreachableControls(p.page, root);
  assert.deepEqual(out, [], `${what}: controls out of reach:\n  ${out.join('\n  ')}`);
}

// ---- the shell: title bar, sidebar, notifications, task card, pairing dialog ----
test('the shell at 680x500', { todo: 'the shell at the minimum size' }, async () => {
  const h = await startConsole();
  try {
    const p = await h.open({ viewport: SMALL });
    await assertReachable(p, 'the page at start');
  } finally {
    await h.stop();
  }
});

// ---- the sessions view: the list and the chat both usable ----
test('the sessions view at 680x500', { todo: 'the sessions view at the minimum size', skip: !HOOKS && 'needs the scripted agent (test hooks)' }, async () => {
});

// ---- the agents view and its dialogs ----
test('the agents view at 680x500', { todo: 'the agents view at the minimum size' }, async () => {
});

// ---- devices, relays, settings, the update dialog ----
test('the devices, relay, settings and update views at 680x500', { todo: 'these views at the minimum size' }, async () => {
});
