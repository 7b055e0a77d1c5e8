// node --test tests/peers/codex/smoke.test.mjs (CTest runs it as codex_smoke_test)
// Checks the fake Codex peers behave like the real program's transcripts, and
// (when the real program is installed) that it runs offline on the fake model.
// Codex sets up its sandbox helper only for a home outside the system's temporary
// folder: homes go under $TEST_TMPDIR when it is set (the build tree, under CTest).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFile, spawnSync } from 'node:child_process';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { startFakeModel } from './fake_model.mjs';
import { makeCodexHome, findRealCodex, LinePeer } from './codex_env.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../..');
const FAKE = path.join(here, 'bin/codex');
const run = promisify(execFile);
const CLIENT = { clientInfo: { name: 'quorvane', version: '0.10.8' } };
const scratch = process.env.TEST_TMPDIR || os.tmpdir();
fs.mkdirSync(scratch, { recursive: true });

function fakeHome(t, config = {}) {
  const h = makeCodexHome('http://127.0.0.1:9/v1', { parent: fs.mkdtempSync(path.join(scratch, 'codex-smoke-')) });
  const cfgFile = path.join(h.root, 'fake.json');
  fs.writeFileSync(cfgFile, JSON.stringify(config));
  h.log = path.join(h.root, 'fake.log');
  h.env = { ...h.env, FAKE_CODEX_CONFIG: cfgFile, FAKE_CODEX_LOG: h.log };
  h.logLines = () => fs.readFileSync(h.log, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  removeAfter(t, h, path.dirname(h.root));
  return h;
}

// Removes a home's folder once every program started on it has exited: a program still
// running would write into the folder while it goes.
function removeAfter(t, h, dir) {
  h.peers = [];
  t.after(async () => {
    await Promise.all(h.peers.map((p) => p.close()));
    fs.rmSync(dir, { recursive: true, force: true });
  });
}

async function ready(t, bin, h) {
  const p = new LinePeer(bin, ['app-server'], { env: h.env, cwd: h.work });
  h.peers?.push(p);
  t.after(() => p.close());
  const init = await p.request('initialize', CLIENT);
  assert.ok(init.result, JSON.stringify(init));
  p.notify('initialized');
  return p;
}

async function newThread(p, h, extra = {}) {
  const r = await p.request('thread/start', { approvalPolicy: 'never', cwd: h.work, sandbox: 'read-only', ...extra });
  assert.ok(r.result?.thread?.id, JSON.stringify(r));
  return r.result.thread.id;
}

// Runs one turn; gives the turn/start reply, the completion and the answer text from deltas.
async function turn(p, threadId, text, onServerRequest) {
  const m = p.mark();
  const reply = await p.request('turn/start', { input: [{ text, type: 'text' }], threadId });
  if (reply.error) return { reply };
  if (onServerRequest) {
    const req = await p.waitFor((x) => x.id !== undefined && x.method, 20000, 'server request', m);
    p.send(onServerRequest(req));
  }
  const done = await p.waitFor((x) => x.method === 'turn/completed' && x.params.threadId === threadId, 60000, 'turn/completed', m);
  const after = p.messages.slice(m);
  const answer = after.filter((x) => x.method === 'item/agentMessage/delta').map((x) => x.params.delta).join('');
  return { reply, done, after, answer, status: done.params.turn.status };
}

test('fake app-server: threads, turns and rollout files', async (t) => {
  const h = fakeHome(t);
  const a = await ready(t, FAKE, h);
  const tid = await newThread(a, h);

  const one = await turn(a, tid, 'hello');
  assert.equal(one.status, 'completed');
  assert.equal(one.answer, 'Echo: hello');

  const two = await turn(a, tid, '[fake:multi] go');
  const ids = new Set(two.after.filter((x) => x.method === 'item/agentMessage/delta').map((x) => x.params.itemId));
  assert.equal(ids.size, 2, 'two messages have two item ids');

  const failed = await turn(a, tid, '[fake:fail] go');
  assert.equal(failed.status, 'failed');
  assert.equal(failed.after.find((x) => x.method === 'error').params.error.message, failed.done.params.turn.error.message);

  const retried = await turn(a, tid, '[fake:retry] go');
  assert.equal(retried.status, 'completed');
  assert.equal(retried.after.find((x) => x.method === 'error').params.willRetry, true);

  // A second process resumes the thread from its rollout file.
  await a.close();
  const file = (await run('find', [path.join(h.codexHome, 'sessions'), '-name', `*${tid}.jsonl`])).stdout.trim();
  assert.ok(file, 'rollout file written');
  const b = await ready(t, FAKE, h);
  const res = await b.request('thread/resume', { approvalPolicy: 'never', cwd: h.work, excludeTurns: true, threadId: tid });
  assert.equal(res.result.thread.id, tid);
  assert.equal((await turn(b, tid, 'again')).answer, 'Echo: again');
  assert.equal((await b.request('thread/unsubscribe', { threadId: tid })).result.status, 'unsubscribed');
  const ghost = await b.request('thread/resume', { threadId: '01a00000-0000-7000-8000-000000000000' });
  assert.match(ghost.error.message, /no rollout found/);
});

test('fake app-server: server requests keep their text ids', async (t) => {
  const h = fakeHome(t, { serverRequestId: 'req-abc' });
  const p = await ready(t, FAKE, h);
  const tid = await newThread(p, h);
  let seen;
  const ok = await turn(p, tid, '[fake:approval] go', (req) => {
    seen = req;
    return { id: req.id, jsonrpc: '2.0', result: { decision: 'accept' } };
  });
  assert.equal(seen.method, 'item/commandExecution/requestApproval');
  assert.equal(seen.id, 'req-abc');
  assert.equal(ok.answer, 'Server request answered: accept');

  const refused = await turn(p, tid, '[fake:unknown_request] go', (req) =>
    ({ error: { code: -32601, message: 'unsupported server request' }, id: req.id, jsonrpc: '2.0' }));
  assert.equal(refused.answer, 'Server request answered: error -32601');
  assert.ok(h.logLines().some((e) => e.line?.includes('"unsupported server request"')), 'replies are logged');
});

test('fake app-server: failure switches', async (t) => {
  await t.test('dies in initialize after writing stderr', async (t) => {
    const h = fakeHome(t, { initialize: { stderr: 'fatal: config broken\n', exit: 1 } });
    const p = new LinePeer(FAKE, ['app-server'], { env: h.env });
    h.peers.push(p);
    p.send({ id: 1, jsonrpc: '2.0', method: 'initialize', params: CLIENT });
    const { code } = await p.exited;
    assert.equal(code, 1);
    assert.equal(p.stderr, 'fatal: config broken\n');
    assert.equal(p.messages.length, 0);
  });

  await t.test('writer lock, not found, model not found, late reply', async (t) => {
    const h = fakeHome(t, { writerLock: true, turnStartNotFound: 1, modelNotFound: ['gpt-missing'], delays: { 'thread/unsubscribe': 300 } });
    const p = await ready(t, FAKE, h);
    const tid = await newThread(p, h, { model: 'gpt-missing' });
    const nf = await p.request('turn/start', { input: [{ text: 'x', type: 'text' }], threadId: tid });
    assert.equal(nf.error.message, `thread not found: ${tid}`);
    const lock = await p.request('thread/resume', { threadId: tid });
    assert.match(lock.error.message, /already has an active writer/);
    const started = Date.now();
    await p.request('thread/unsubscribe', { threadId: tid });
    assert.ok(Date.now() - started >= 250, 'reply was late');
  });

  await t.test('model not found fails the turn', async (t) => {
    const h = fakeHome(t, { modelNotFound: ['gpt-missing'] });
    const p = await ready(t, FAKE, h);
    const r = await turn(p, await newThread(p, h, { model: 'gpt-missing' }), 'x');
    assert.equal(r.status, 'failed');
    assert.equal(r.done.params.turn.error.codexErrorInfo, 'modelNotFound');
  });

  await t.test('held turn ends on interrupt; death mid-turn closes stdout', async (t) => {
    const h = fakeHome(t);
    const p = await ready(t, FAKE, h);
    const tid = await newThread(p, h);
    const m = p.mark();
    const r = await p.request('turn/start', { input: [{ text: '[fake:hold]', type: 'text' }], threadId: tid });
    await p.waitFor((x) => x.method === 'item/agentMessage/delta', 5000, 'delta', m);
    await p.request('turn/interrupt', { threadId: tid, turnId: r.result.turn.id });
    const done = await p.waitFor((x) => x.method === 'turn/completed', 5000, 'completed', m);
    assert.equal(done.params.turn.status, 'interrupted');

    const h2 = fakeHome(t, { dieDuringTurn: true });
    const q = await ready(t, FAKE, h2);
    q.request('turn/start', { input: [{ text: 'x', type: 'text' }], threadId: await newThread(q, h2) });
    assert.equal((await q.exited).code, 3);
  });

  await t.test('no app-server subcommand, --version, exec and queue', async (t) => {
    const h = fakeHome(t, { noAppServer: true, version: 'codex-cli 0.99.0-alpha.2' });
    await assert.rejects(run(FAKE, ['app-server'], { env: h.env }), (e) => e.code === 2 && /unrecognized subcommand 'app-server'/.test(e.stderr));
    assert.equal((await run(FAKE, ['--version'], { env: h.env })).stdout, 'codex-cli 0.99.0-alpha.2\n');
    const out = (await run(FAKE, ['exec', '--json', '--skip-git-repo-check', '--sandbox', 'read-only', 'hi there'], { env: h.env })).stdout;
    const lines = out.trim().split('\n').map((l) => JSON.parse(l));
    assert.equal(lines[0].type, 'thread.started');
    assert.equal(lines.find((l) => l.type === 'item.completed').item.text, 'Echo: hi there');
    await run(FAKE, ['queue', '--thread', 'T1', '--message', 'later'], { env: h.env });
    assert.deepEqual(h.logLines().find((e) => e.t === 'queue').args, ['--thread', 'T1', '--message', 'later']);
  });
});

// Why the real program cannot run here, or '' when it can: its app-server sets up its socket and
// command sandbox in a user and mount namespace, which a container or chroot may refuse. The same
// check as the C++ Codex tests'.
function codexSandboxUnavailable() {
  const r = spawnSync('unshare', ['--user', '--map-root-user', '--mount', 'true'], { stdio: 'ignore' });
  if (r.status === 0) return '';
  return 'this machine refuses a user and mount namespace (`unshare -Urm true` fails), which the ' +
    'Codex program\'s command sandbox needs';
}

const REAL = findRealCodex(repo);
const realSkip = !REAL ? 'Codex program not installed' : codexSandboxUnavailable() || false;
test('real app-server on the fake model', { skip: realSkip, timeout: 180000 }, async (t) => {
  const fm = await startFakeModel();
  t.after(() => fm.close());
  const h = makeCodexHome(fm.url, { parent: scratch });
  removeAfter(t, h, h.root);
  const p = await ready(t, REAL, h);
  const tid = await newThread(p, h);

  assert.equal((await turn(p, tid, 'hello real')).answer, 'Echo: hello real');
  const shell = await turn(p, tid, '[fake:shell] go');
  const cmd = shell.after.find((x) => x.method === 'item/completed' && x.params.item.type === 'commandExecution');
  assert.equal(cmd.params.item.aggregatedOutput, 'fake-shell-ok\n');
  assert.equal(shell.answer, 'Command said: fake-shell-ok');

  const m = p.mark();
  const r = await p.request('turn/start', { input: [{ text: '[fake:hold]', type: 'text' }], threadId: tid });
  await p.waitFor((x) => x.method === 'item/agentMessage/delta', 30000, 'delta', m);
  await p.request('turn/interrupt', { threadId: tid, turnId: r.result.turn.id });
  assert.equal((await p.waitFor((x) => x.method === 'turn/completed', 30000, 'completed', m)).params.turn.status, 'interrupted');
  await p.close();

  const q = await ready(t, REAL, h);
  const res = await q.request('thread/resume', { approvalPolicy: 'never', cwd: h.work, excludeTurns: true, threadId: tid });
  assert.equal(res.result.thread.id, tid);
  assert.equal((await turn(q, tid, 'after resume')).answer, 'Echo: after resume');
});
