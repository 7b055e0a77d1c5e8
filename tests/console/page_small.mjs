// What the console page tests at the desktop window's minimum size share: the two window sizes
// and the check that every visible control can be reached.

import assert from 'node:assert/strict';

import { unreachableControls } from './page.mjs';

export const SMALL = { width: 680, height: 500 };
export const LARGE = { width: 1280, height: 800 };

/** Fails naming every control of `root` that cannot be reached, with `what` saying where. */
export async function assertReachable(p, what, root = 'body') {
  await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const out = await unreachableControls(p.page, root);
  assert.deepEqual(out, [], `${what}: controls out of reach:\n  ${out.join('\n  ')}`);
}
