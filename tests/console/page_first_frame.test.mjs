// The console page's first frames against the real test build, with the views' scripts held back
// on their way: the shell is painted from its markup and style sheet before those scripts have
// run, in the page's own language from that first frame on (also the texts of the hidden task
// card and update dialog, which a later script shows as they stand); the first console state is
// asked for before any of the views' scripts has run, and the agents view draws it when its
// script comes after the reply.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { pageMadeChinese, startConsole, until } from './page.mjs';

let h;
before(async () => { h = await startConsole(); });
after(async () => { await h?.stop(); });

const VIEW_SCRIPTS = ['app.js', 'agents_ui.js', 'sessions_ui.js'];
const scriptOf = (url) => VIEW_SCRIPTS.find((name) => new URL(url).pathname === `/local/ui/${name}`);

/**
 * Opens /ui in a context whose requests for the scripts named in `held` wait until release(name)
 * lets them through. Gives { p, release, asked }: asked(path) tells whether the page has asked
 * for that path so far, finished(path) whether its reply has been read.
 */
async function openHeld(o, held) {
  // A page of the same origin first, so that the routes are in place before /ui is asked for.
  const p = await h.open({ ...o, path: '/local/ui/favicon.png', wait: false });
  const waiting = new Map();
  const released = new Set();
  await p.context.route((u) => held.includes(scriptOf(u.href)), (route) => {
    const name = scriptOf(route.request().url());
    if (released.has(name)) return route.fallback();
    waiting.set(name, route);
  });
  const finished = new Set();
  p.page.on('requestfinished', (r) => finished.add(new URL(r.url()).pathname));
  await p.page.goto('/ui', { waitUntil: 'commit' });
  return {
    p,
    async release(name) {
      released.add(name);
      await until(() => waiting.has(name), `the page asking for ${name}`);
      await waiting.get(name).fallback();
    },
    asked: (path) => p.requests.some((r) => new URL(r.url).pathname === path),
    finished: (path) => finished.has(path),
  };
}

const painted = (page) => page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0)
  .catch((err) => { throw new Error(`no frame painted while the views' scripts were held: ${err.message}`); });

// What the shell shows before any script of the views has run.
const shell = (page) => page.evaluate(() => ({
  lang: document.documentElement.lang,
  host: document.querySelector('#metaHost .host-name').textContent,
  agents: document.querySelector('#nav-agents .nav-label').textContent,
  task: document.getElementById('taskTitle').textContent,
  update: document.querySelector('#updateModal .modal-title').textContent,
  viewsRun: typeof pageParts.testHooks.state === 'object',
}));

test('the shell is painted before the views\' scripts have run, in the chosen language', async () => {
  const cases = [
    { name: 'en', o: { locale: 'zh-CN', storage: { quorvane_lang: 'en' } },
      want: { lang: 'en', host: 'Loading...', agents: 'Agents', task: 'Task running', update: 'Check for updates' } },
    { name: 'system-en', o: { locale: 'en-US' },
      want: { lang: 'en', host: 'Loading...', agents: 'Agents', task: 'Task running', update: 'Check for updates' } },
    { name: 'zh', o: { locale: 'en-US', storage: { quorvane_lang: 'zh' } },
      want: { lang: 'zh-CN', host: '加载中...', agents: '智能体', task: '任务执行中', update: '检查更新' } },
  ];
  for (const c of cases) {
    const { p, release } = await openHeld(c.o, VIEW_SCRIPTS);
    await painted(p.page);
    assert.deepEqual(await shell(p.page), { ...c.want, viewsRun: false }, c.name);
    if (c.want.lang === 'en') assert.deepEqual(await pageMadeChinese(p.page), [], `${c.name}: Chinese in the first frame`);
    await p.shot(`first-frame-${c.name}`);
    for (const name of VIEW_SCRIPTS) await release(name);
    await h.loaded(p.page);
    assert.equal((await shell(p.page)).host, `Test PC:${h.bridge.port}`, c.name);
    assert.deepEqual(p.errors, [], c.name);
    await p.close();
  }
});

test('the first state is asked for before the views\' scripts have run, and the agents view draws it when its script comes later', async () => {
  const { p, release, asked, finished } = await openHeld({ locale: 'en-US' }, VIEW_SCRIPTS);
  await until(() => finished('/local/state'), 'the first state\'s reply, with the views\' scripts held');
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('#providersList .agent-row').length), 0);
  assert.ok(VIEW_SCRIPTS.every((name) => asked(`/local/ui/${name}`)), 'the held scripts were asked for');
  // The shell's script first, then the views' scripts once the reply has long been in.
  await release('app.js');
  await release('agents_ui.js');
  await release('sessions_ui.js');
  await h.loaded(p.page);
  await until(() => p.page.evaluate(() => document.querySelectorAll('#providersList .agent-row').length > 0),
    'the agents view\'s rows drawn from the first state');
  assert.deepEqual(p.errors, []);
  await p.close();
});
