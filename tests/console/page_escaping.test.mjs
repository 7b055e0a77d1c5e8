// Outside text in the sessions tab, in Chromium against the real test build: markup that would
// run a handler or close the script, and markup inside a code fence, put into every place the
// tab shows bridge or agent text. Nothing runs, no element of the payload's making appears, and
// each text shows literally.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { PAYLOADS } from './payloads.mjs';
import { HOOKS, startConsole, until } from './page.mjs';

const gates = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-esc-'));
const GATE = path.join(gates, 'slow');

// The default turn echoes the prompt as thought, tool summary and answer.
const script = {
  id: 'scripted',
  name: 'Scripted Agent',
  turns: [
    { match: 'hold-the-turn', events: [{ type: 'delta', text: 'holding' }], waitFile: GATE, answer: 'held' },
    { match: 'make-it-fail', events: [{ type: 'delta', text: 'partial' }], fail: 'failed: {prompt}' },
    { match: 'rm -rf', events: [{ type: 'delta', text: 'removed' }], answer: 'cleaned' },
    {
      match: '',
      events: [
        { type: 'thought', text: '{prompt}' },
        { type: 'tool', toolName: 'shell', text: '{prompt}' },
        { type: 'delta', text: '{prompt}' },
      ],
      answer: '{prompt}',
    },
  ],
};

let h;
let p;
let session = 0;

async function newSession({ title = `escaping ${++session}`, dir = 'esc' } = {}) {
  const workdir = path.join(h.bridge.work, dir);
  fs.mkdirSync(workdir, { recursive: true });
  const r = await h.local('POST', '/local/sessions', { providerId: 'scripted', workdir, title });
  assert.equal(r.status, 201, r.text);
  await p.page.click('#deskRefreshBtn');
  // The list may be redrawn (the refresh, the hub's event) between finding the row and the
  // click, which then lands on the row drawn in its place: click again until it opens.
  const leaf = p.page.locator(`#deskSessTree .tree-leaf[data-sid="${r.json.session.id}"]`);
  await until(async () => {
    await leaf.click();
    return p.page.waitForFunction((t) => document.getElementById('deskChatTitle').textContent === t, title, { timeout: 5_000 })
      .then(() => true, () => false);
  }, `the chat of session "${title}"`, 30_000);
  return r.json.session.id;
}

const text = (sel) => p.page.$$eval(sel, (els) => els.map((e) => e.textContent));
const badgeOff = () => until(async () => p.page.$eval('#deskLiveBadge', (e) => e.hidden), 'the end of the turn', 30_000);

async function send(prompt) {
  await p.page.fill('#deskChatInput', prompt);
  await p.page.press('#deskChatInput', 'Enter');
}

// Every place: how to put a payload there, and what the tab then shows for it.
const PLACES = [
  {
    place: 'session titles (tree leaf, chat title)',
    async show(x) {
      await newSession({ title: x.text });
      return [
        ...(await text(`#deskSessTree .leaf-title`)).filter((t) => t === x.text),
        await p.page.textContent('#deskChatTitle'),
      ];
    },
    literal: (x) => [x.text, x.text],
  },
  {
    place: 'workdirs (project header, folder pill and its tooltip)',
    only: (x) => x.fileName,
    async show(x) {
      await newSession({ dir: x.text });
      return [
        ...(await text('#deskSessTree .proj-head .head-name')).filter((t) => t === x.text),
        await p.page.textContent('#deskChatPills .pill'),
        (await p.page.getAttribute('#deskChatPills .pill', 'title')).split('/').at(-1),
      ];
    },
    literal: (x) => [x.text, x.text, x.text],
  },
  {
    place: 'messages, thoughts and tool summaries (stored after the turn)',
    async show(x) {
      const id = await newSession();
      await send(x.text);
      await badgeOff();
      // A quiet reopen after the turn (right after it, on its end event or on the next poll)
      // shows the stored messages: its answer read, then the frame that draws it.
      const reopen = p.page.waitForResponse((r) => r.request().method() === 'GET' &&
        new URL(r.url()).pathname === `/local/sessions/${encodeURIComponent(id)}`, { timeout: 30_000 });
      reopen.catch(() => {}); // awaited below, unless the wait before it fails
      await p.page.waitForFunction(() => document.querySelector('#deskChatMessages .msg-trace'));
      await (await reopen).finished();
      await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
      if (x.name === 'fence') {
        await p.page.click('#deskChatMessages .msg-trace summary');
        await p.shot('sessions-escaping-zh-light');
      }
      return [
        (await text('#deskChatMessages .msg-user .bubble')).join(''),
        (await text('#deskChatMessages .msg-assistant .md')).join(''),
        (await text('#deskChatMessages .trace-thought')).join(''),
        (await text('#deskChatMessages .trace-tool')).join(''),
      ];
    },
    contains: (x) => [x.text, x.core, x.core, x.core],
  },
  {
    place: 'errors of a failing turn',
    async show(x) {
      const id = await newSession();
      // The bridge keeps no error message; the reopens after the turn are held back meanwhile.
      const match = (u) => u.pathname === `/local/sessions/${encodeURIComponent(id)}` && u.search === '?limit=30';
      const hold = (route) => setTimeout(() => route.continue().catch(() => {}), 1_500);
      await p.page.route(match, hold);
      await send(`make-it-fail ${x.text}`);
      await p.page.waitForFunction(() => document.querySelector('#deskChatMessages .msg-error'));
      const shown = [(await text('#deskChatMessages .msg-error .bubble')).join('')];
      await p.page.unroute(match, hold);
      await badgeOff();
      return shown;
    },
    contains: (x) => [x.core],
  },
  {
    place: 'queued prompts',
    only: (x) => x.oneLine,
    async show(x) {
      await newSession();
      await send('hold-the-turn');
      await p.page.waitForFunction(() => document.getElementById('deskChatMessages').textContent.includes('holding'));
      await send(x.text);
      await p.page.waitForSelector('#deskQueueBox .queue-row');
      const rows = await text('#deskQueueBox .queue-prompt');
      await p.page.click('#deskQueueBox .queue-clear');
      fs.writeFileSync(GATE, '');
      await badgeOff();
      fs.rmSync(GATE);
      return rows;
    },
    literal: (x) => [`[桌面] ${x.text}`],
  },
  {
    place: 'approval commands',
    async show(x) {
      await newSession();
      await send(`rm -rf ${x.text}`);
      const card = p.page.locator('#deskApprovals .approval-card');
      await card.waitFor();
      const cmd = await card.locator('.approval-cmd').textContent();
      await card.locator('button', { hasText: '拒绝' }).click();
      await p.page.waitForFunction(() => document.getElementById('deskApprovals').hidden);
      await badgeOff();
      return [cmd];
    },
    literal: (x) => [`rm -rf ${x.text}`],
  },
  {
    place: 'device names (the pairing toast)',
    only: (x) => x.oneLine,
    async show(x) {
      await h.pairPhone({ deviceName: x.text });
      await p.page.waitForFunction((n) => document.getElementById('toast').textContent.includes(n), x.text);
      return [await p.page.textContent('#toast')];
    },
    literal: (x) => [`已绑定新设备：${x.text}`],
  },
];

before(async () => {
  if (!HOOKS) return;
  h = await startConsole({ script });
  p = await h.open({
    storage: { quorvane_ui_tab: 'sessions' },
    initScript: () => {
      window.__pwned = [];
    },
  });
  p.page.on('dialog', (d) => {
    p.errors.push(`dialog: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  await p.page.waitForSelector('#deskSessTree');
});

after(async () => {
  await h?.stop();
  fs.rmSync(gates, { recursive: true, force: true });
});

describe('outside text in the sessions tab', { skip: !HOOKS && 'the scripted agent exists only in the test build' }, () => {
  for (const row of PLACES) {
    for (const x of PAYLOADS.filter((y) => !row.only || row.only(y))) {
      test(`${row.place}: ${x.name}`, async () => {
        await p.page.evaluate(() => { window.__pwned = []; });
        const shown = await row.show(x);
        if (row.literal) assert.deepEqual(shown, row.literal(x));
        else row.contains(x).forEach((want, i) => assert.ok(shown[i]?.includes(want), `${i}: ${JSON.stringify(shown[i])} lacks ${JSON.stringify(want)}`));
        // Nothing ran, and nothing the payload would make is in the page.
        const made = await p.page.evaluate(() => ({
          pwned: window.__pwned,
          nodes: document.querySelectorAll('img[src="x"], svg[onload], #fenced, #panel-sessions script, #toast *').length,
          handlers: [...document.querySelectorAll('#panel-sessions *, #toast')]
            .flatMap((e) => [...e.attributes].map((a) => a.name))
            .filter((n) => n.startsWith('on')),
        }));
        assert.deepEqual(made, { pwned: [], nodes: 0, handlers: [] });
        assert.deepEqual(p.errors, []);
      });
    }
  }

});
