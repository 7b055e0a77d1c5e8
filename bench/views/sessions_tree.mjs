// Part of bench/console_views.mjs: the session tree with 5,000 of the bridge's own sessions in
// sessions.json (5 agents, 20 projects each), in English (the language script follows every
// change of the page), every group opened: the tree drawn again, a search keystroke that every
// session matches and the next one, and a scroll to the middle, each from the action to the next
// frame. The reference is the whole tree's markup, as a tree drawn whole is, set into the tree.
import fs from 'node:fs';

import { startBridge } from '../../tests/peers/device/bridge.mjs';
import { homeWith, median, ms, until } from '../lib/browser.mjs';
import { TIMED, openPage } from './devices_search.mjs';

export const title = 'console session tree';
const SESSIONS = 5000;
const PROVIDERS = ['codex', 'claude', 'opencode', 'dsh', 'antigravity'];
const PROJECTS = 20;
const GOAL_MS = 300;

function sessions() {
  const now = Date.now();
  return Array.from({ length: SESSIONS }, (_, i) => {
    const prov = PROVIDERS[i % PROVIDERS.length];
    const proj = `project-${Math.floor(i / PROVIDERS.length) % PROJECTS}`;
    const at = new Date(now - i * 60_000).toISOString();
    return { id: `s_1700000000${String(i).padStart(9, '0')}`, providerId: prov, projectName: proj, title: `bench session ${i}`,
      workdir: `/work/${proj}`, createdAt: at, updatedAt: at, messages: [] };
  });
}

// The tree as drawn whole: every agent, project and session, in the page's markup.
function wholeMarkup(list) {
  const esc = (s) => String(s).replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);
  let html = '';
  for (const prov of PROVIDERS) {
    const mine = list.filter((s) => s.providerId === prov);
    html += `<div class="tree-prov expanded"><button type="button" class="tree-head prov-head" data-prov="${prov}">` +
      `<span class="head-name">${prov}</span><span class="count">${mine.length}</span></button><div class="tree-projects">`;
    for (let p = 0; p < PROJECTS; p++) {
      const items = mine.filter((s) => s.projectName === `project-${p}`);
      html += `<div class="tree-proj expanded"><button type="button" class="tree-head proj-head" data-proj="${prov}::project-${p}">` +
        `<span class="head-name">project-${p}</span><span class="count">${items.length}</span></button><div class="tree-leaves">` +
        items.map((s) => `<div class="tree-leaf" data-sid="${esc(s.id)}"><span class="leaf-dot"></span><span class="leaf-title" ` +
          `data-bridge-text title="${esc(s.title)}">${esc(s.title)}</span><span class="leaf-age">1m</span></div>`).join('') +
        '</div></div>';
    }
    html += '</div></div>';
  }
  return html;
}

export async function run({ browser, rounds }) {
  const list = sessions();
  const home = homeWith({ 'sessions.json': list });
  const bridge = await startBridge({ home });
  let context;
  try {
    let page;
    ({ context, page } = await openPage(browser, bridge, 'sessions', { locale: 'en-US' }));
    await until(() => page.evaluate((n) => [...document.querySelectorAll('#deskSessTree .prov-head .count')]
      .reduce((a, e) => a + Number(e.textContent), 0) === n, SESSIONS), 'the tree of every session');
    await page.evaluate((markup) => { window.__benchWhole = markup; }, wholeMarkup(list));

    const type = (text) => page.evaluate(`(${TIMED})(() => {
      const input = document.getElementById('deskSessSearch');
      input.value = ${JSON.stringify(text)};
      input.dispatchEvent(new Event('input', { bubbles: true }));
    })`);
    const click = (sel) => page.evaluate(`(${TIMED})(() => document.querySelector(${JSON.stringify(sel)}).click())`);
    // Every group opened by the fold button (as a user would: it opens what is drawn).
    const allOpen = () => page.evaluate((n) => document.querySelectorAll('#deskSessTree .proj-head').length === n &&
      !document.querySelector('#deskSessTree .collapsed'), PROVIDERS.length * PROJECTS);
    for (let i = 0; i < 8 && !(await allOpen()); i++) await click('#deskFoldBtn');
    if (!(await allOpen())) throw new Error('the fold button did not open every group');
    const figures = { open: [], first: [], next: [], scroll: [], whole: [] };
    let shown = 0;
    for (let i = 0; i < rounds + 1; i++) {
      // The tree drawn again with every group open (the provider menu's button redraws it, as
      // a new list does), then closed again.
      const open = await click('#deskProviderDropdown .dd-trigger');
      await click('#deskProviderDropdown .dd-trigger');
      const first = await type('b');
      const next = await type('be');
      shown = await page.evaluate(() => document.querySelectorAll('#deskSessTree .tree-leaf').length);
      const scroll = await page.evaluate(`(${TIMED})(() => {
        const tree = document.getElementById('deskSessTree');
        tree.scrollTop = tree.scrollHeight / 2;
      })`);
      await page.evaluate(() => { document.getElementById('deskSessTree').scrollTop = 0; });
      const whole = await page.evaluate(`(${TIMED})(() => { document.getElementById('deskSessTree').innerHTML = window.__benchWhole; })`);
      await type('');
      if (i > 0) { // the first round warms up
        figures.open.push(open);
        figures.first.push(first);
        figures.next.push(next);
        figures.scroll.push(scroll);
        figures.whole.push(whole);
      }
    }
    await type('');
    const goal = (x) => `${ms(x)} (goal <= ${GOAL_MS} ms: ${x <= GOAL_MS ? 'met' : 'missed'})`;
    const ref = median(figures.whole);
    console.log(`${title}: ${SESSIONS} sessions, ${shown} leaves in the page after the search; ` +
      `reference: the whole tree's markup set ${ms(ref)}; median of ${figures.whole.length}`);
    console.log(`${title}: tree drawn with every group open ${goal(median(figures.open))}, ` +
      `search keystroke ${goal(median(figures.first))}, next keystroke ${goal(median(figures.next))}, ` +
      `scroll to the middle ${ms(median(figures.scroll))}`);
  } finally {
    await context?.close().catch(() => {});
    await bridge.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}
