// The local API of the real program (test build, scripted agent) through the official OpenAI
// client and through curl: the model cards, whole and streamed completions, the errors as the
// client raises them, session keys that run in turn and resume across a restart, a stream that
// the client aborts, the exact framing, the preflight and the key checks. The key never reaches
// the log.
//
// Needs QV_BRIDGE_BINARY (a build with QV_TEST_HOOKS) and QV_OPENAI_PEERS_DIR (the npm prefix of
// tests/peers/openai).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { paddedJSON, rawRequest } from '../console/local.mjs';

const peers = process.env.QV_OPENAI_PEERS_DIR ?? '';
const clientPath = path.join(peers, 'node_modules', 'openai', 'index.mjs');
const hooks = process.env.QV_TEST_HOOKS !== 'OFF';
const skip = (!fs.existsSync(clientPath) && 'the openai client is not installed') || (!hooks && 'not a test build');

let OpenAI;
let home;
let bridge;
let key;
let scratch;

const releaseHold = () => path.join(scratch, 'release-hold');
const releaseHold2 = () => path.join(scratch, 'release-hold2');

function script() {
  return {
    id: 'scripted',
    name: 'Scripted',
    sharedReader: true,
    models: [{ id: 'm1', name: 'Model one' }],
    turns: [
      { match: 'think', answer: 'Hello', sessionId: 'sess-1',
        events: [{ type: 'thought', text: 'hmm' }, { type: 'session', remoteSessionId: 'sess-1' },
          { type: 'delta', text: 'Hel' }, { type: 'tool', text: 'ls', toolName: 'Bash' }, { type: 'delta', text: 'lo' }] },
      { match: 'fail', events: [{ type: 'delta', text: 'partial' }], fail: 'agent crashed' },
      { match: 'refuse', fail: 'agent refused' },
      { match: 'hold2', waitFile: releaseHold2(), answer: 'running={running}',
        events: [{ type: 'delta', text: 'waiting {running}' }] },
      { match: 'hold', waitFile: releaseHold(), sessionId: 'sess-hold', answer: 'released',
        events: [{ type: 'session', remoteSessionId: 'sess-hold' }, { type: 'delta', text: 'waiting {running}' }] },
      { match: 'block', block: true, events: [{ type: 'delta', text: 'first' }] },
      { match: '', sessionId: 'echo-session', answer: '{prompt}|{remoteSessionId}|{running}',
        events: [{ type: 'delta', text: '{prompt}|{remoteSessionId}|{running}' }] },
    ],
  };
}

async function start() {
  bridge = await startBridge({ home, env: { QUORVANE_TEST_SCRIPTED_PROVIDER: path.join(scratch, 'script.json') } });
  await bridge.nextLink();
  key = fs.readFileSync(path.join(bridge.dataDir, 'gateway_key.txt'), 'utf8').trim();
}

function client(opts = {}) {
  return new OpenAI({ apiKey: key, baseURL: `http://127.0.0.1:${bridge.port}/local/v1`, maxRetries: 0, ...opts });
}

before(async () => {
  if (skip) return;
  ({ default: OpenAI } = await import(clientPath));
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-gateway-'));
  home = path.join(scratch, 'home');
  fs.writeFileSync(path.join(scratch, 'script.json'), JSON.stringify(script()));
  await start();
});

after(async () => {
  await bridge?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

const user = (content) => [{ role: 'user', content }];

test('models are the available agents and their models, one time stamp per reply', { skip }, async () => {
  assert.match(key, /^qv-local-[0-9a-f]{32}$/);
  const cards = [];
  for await (const m of client().models.list()) cards.push(m);
  const ours = cards.filter((c) => c.owned_by === 'scripted');
  assert.deepEqual(ours.map((c) => c.id), ['scripted', 'scripted/m1']);
  assert.ok(cards.every((c) => c.object === 'model' && c.created === cards[0].created));
});

test('a whole reply carries reasoning after thoughts and the agent session', { skip }, async () => {
  const done = await client().chat.completions.create({ model: 'scripted/m1', messages: user('think'), session_key: 'whole' });
  assert.match(done.id, /^chatcmpl-[0-9a-f]{8}-[0-9a-f]{3}$/);
  assert.equal(done.object, 'chat.completion');
  assert.equal(done.model, 'scripted/m1');
  assert.equal(done.quorvane_session_id, 'sess-1');
  assert.deepEqual(done.choices, [{ index: 0, message: { role: 'assistant', content: 'Hello', reasoning_content: 'hmm' }, finish_reason: 'stop' }]);

  const plain = await client().chat.completions.create({ model: 'scripted', messages: [{ role: 'system', content: '' }, ...user('hi')] });
  assert.equal(plain.choices[0].message.content, 'hi||1');  // the blank system message does not count
  assert.equal('reasoning_content' in plain.choices[0].message, false);
  assert.equal(plain.quorvane_session_id, 'echo-session');
});

test('the stream iterator sees the role, deltas, reasoning and a last "stop" chunk', { skip }, async () => {
  const stream = await client().chat.completions.create({ model: 'scripted', messages: user('think'), stream: true });
  const deltas = [];
  const finish = [];
  for await (const chunk of stream) {
    assert.equal(chunk.object, 'chat.completion.chunk');
    deltas.push(chunk.choices[0].delta);
    finish.push(chunk.choices[0].finish_reason);
  }
  assert.deepEqual(deltas, [{ role: 'assistant' }, { reasoning_content: 'hmm' }, { content: 'Hel' }, { content: 'lo' }, {}]);
  assert.deepEqual(finish, [null, null, null, null, 'stop']);

  // An agent error after the start: status 200 and the text at the end of the answer.
  const failing = await client().chat.completions.create({ model: 'scripted', messages: user('fail'), stream: true });
  let text = '';
  for await (const chunk of failing) text += chunk.choices[0].delta.content ?? '';
  assert.equal(text, 'partial\n[error] agent crashed');
});

test('errors reach the client as its error classes', { skip }, async () => {
  await assert.rejects(new OpenAI({ apiKey: 'qv-local-wrong', baseURL: `http://127.0.0.1:${bridge.port}/local/v1`, maxRetries: 0 }).models.list(),
    (e) => e instanceof OpenAI.AuthenticationError && e.status === 401 && e.type === 'authentication_error');
  await assert.rejects(client().chat.completions.create({ model: 'nobody/x', messages: user('hi') }),
    (e) => e instanceof OpenAI.BadRequestError &&
      e.message === `400 unknown model route "nobody/x" (expected '<provider>' or '<provider>/<model>')`);
  await assert.rejects(client().chat.completions.create({ model: 'scripted', messages: user('hi'), permission_mode: 'ful' }),
    (e) => e instanceof OpenAI.BadRequestError && /unknown permission_mode "ful"/.test(e.message));
  await assert.rejects(client().chat.completions.create({ model: 'scripted', messages: user('hi'), workdir: '/' }),
    (e) => e instanceof OpenAI.PermissionDeniedError && e.message === '403 workdir is outside allowed whitelist');
  await assert.rejects(client().chat.completions.create({ model: 'scripted', messages: user('fail once') }),
    (e) => e instanceof OpenAI.InternalServerError && e.status === 502 && e.message === '502 agent crashed');
});

test('a streamed turn that fails before its first chunk fails as the whole request does', { skip }, async () => {
  // "dsh" is registered but not on this machine: the turn fails in the agent's start.
  const cards = [];
  for await (const m of client().models.list()) cards.push(m.id);
  assert.ok(!cards.some((id) => id === 'dsh' || id.startsWith('dsh/')), `dsh is not available here: ${cards}`);
  for (const model of ['dsh/deepseek-v4-pro', 'scripted']) {
    const messages = user(model === 'scripted' ? 'refuse' : 'Hello');
    const whole = await client().chat.completions.create({ model, messages }).then(
      () => assert.fail(`${model}: the whole request succeeded`), (e) => e);
    assert.ok(whole instanceof OpenAI.InternalServerError && whole.status === 502, `${model}: ${whole}`);
    await assert.rejects(client().chat.completions.create({ model, messages, stream: true }),
      (e) => e instanceof OpenAI.InternalServerError && e.status === 502 && e.message === whole.message &&
        !/\[error\]/.test(e.message), `${model}: the stream is refused as the whole request is`);
  }
});

test('the client retries a 502 when it is allowed to', { skip }, async () => {
  const seen = [];
  const fetchSpy = (url, init) => {
    seen.push(String(url));
    return fetch(url, init);
  };
  await assert.rejects(client({ maxRetries: 1, fetch: fetchSpy }).chat.completions.create({ model: 'scripted', messages: user('fail twice') }),
    (e) => e instanceof OpenAI.InternalServerError && e.status === 502);
  assert.equal(seen.length, 2);
});

test('one key runs in turn, two keys side by side', { skip }, async () => {
  // Two keys, both held: they can only both show content when they run at once.
  const a = await client().chat.completions.create({ model: 'scripted', messages: user('hold2 a'), stream: true, session_key: 'par-a' });
  const ia = a[Symbol.asyncIterator]();
  await ia.next();
  assert.equal((await ia.next()).value.choices[0].delta.content, 'waiting 1');
  const b = await client().chat.completions.create({ model: 'scripted', messages: user('hold2 b'), stream: true },
    { headers: { 'X-Quorvane-Session-Key': 'par-b' } });
  const ib = b[Symbol.asyncIterator]();
  await ib.next();
  assert.equal((await ib.next()).value.choices[0].delta.content, 'waiting 2');
  fs.writeFileSync(releaseHold2(), '');
  for (const it of [ia, ib]) while (!(await it.next()).done) { /* drain */ }

  // One key: the second request waits for the first to end, then resumes what it saved.
  const first = await client().chat.completions.create({ model: 'scripted', messages: user('hold'), stream: true, session_key: 'turns' });
  const i1 = first[Symbol.asyncIterator]();
  await i1.next();
  assert.equal((await i1.next()).value.choices[0].delta.content, 'waiting 1');
  const second = client().chat.completions.create({ model: 'scripted', messages: [...user('hold'), { role: 'assistant', content: 'x' }, ...user('again')] },
    { headers: { 'X-Quorvane-Session-Key': 'turns' } });
  await new Promise((r) => setTimeout(r, 300));  // lets the second request reach its key
  fs.writeFileSync(releaseHold(), '');
  while (!(await i1.next()).done) { /* drain */ }
  const reply = await second;
  assert.equal(reply.choices[0].message.content, 'again|sess-hold|1');
  fs.rmSync(releaseHold());
});

test('an aborted stream frees its key at once', { skip }, async () => {
  const stream = await client().chat.completions.create({ model: 'scripted', messages: user('block'), stream: true, session_key: 'abort' });
  for await (const chunk of stream) {
    if (chunk.choices[0].delta.content === 'first') break;  // leaving the loop aborts the request
  }
  const next = await client({ timeout: 5_000 }).chat.completions.create({ model: 'scripted', messages: user('after') }, { headers: { 'X-Quorvane-Session-Key': 'abort' } });
  // The blocked turn may still be ending, so it may count as running beside this one.
  assert.match(next.choices[0].message.content, /^after\|\|[12]$/);
});

function curl(args) {
  return new Promise((resolve, reject) => {
    const p = spawn('curl', ['-sS', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    let err = '';
    p.stdout.on('data', (d) => out.push(d));
    p.stderr.on('data', (d) => { err += d; });
    p.on('error', reject);
    p.on('close', (code) => resolve({ code, out: Buffer.concat(out).toString('utf8'), err }));
  });
}

function splitHead(text) {
  const at = text.indexOf('\r\n\r\n');
  const head = text.slice(0, at).split('\r\n');
  const headers = {};
  for (const line of head.slice(1)) {
    const i = line.indexOf(':');
    headers[line.slice(0, i).toLowerCase()] = line.slice(i + 1).trim();
  }
  return { status: Number(head[0].split(' ')[1]), headers, body: text.slice(at + 4) };
}

test('curl -N sees the exact frames and headers of a stream', { skip }, async () => {
  const url = `http://127.0.0.1:${bridge.port}/local/v1/chat/completions`;
  const res = splitHead((await curl(['-N', '-i', url, '-H', `Authorization: Bearer ${key}`, '-H', 'Content-Type: application/json',
    '-d', JSON.stringify({ model: 'scripted', messages: user('think'), stream: true })])).out);
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'text/event-stream; charset=utf-8');
  assert.equal(res.headers['cache-control'], 'no-cache');
  assert.equal(res.headers.connection, 'keep-alive');
  assert.equal(res.headers['x-accel-buffering'], 'no');
  const frames = res.body.split(/(?<=\n\n)/);
  assert.equal(frames.at(-1), 'data: [DONE]\n\n');
  for (const f of frames.slice(0, -1)) assert.match(f, /^data: \{[^\n]*\}\n\n$/);
  const chunks = frames.slice(0, -1).map((f) => JSON.parse(f.slice(6)));
  assert.deepEqual(Object.keys(chunks[0]), ['id', 'object', 'created', 'model', 'choices']);
  assert.equal(frames[0], `data: ${JSON.stringify({ id: chunks[0].id, object: 'chat.completion.chunk', created: chunks[0].created, model: 'scripted', choices: [{ index: 0, delta: { role: 'assistant' }, finish_reason: null }] })}\n\n`);
  assert.equal(frames.at(-2), `data: ${JSON.stringify({ id: chunks[0].id, object: 'chat.completion.chunk', created: chunks[0].created, model: 'scripted', choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`);
});

test('the preflight, a foreign page and a wrong X-API-Key beside a right bearer key', { skip }, async () => {
  const base = { port: bridge.port, path: '/local/v1/chat/completions' };
  const pre = await rawRequest({ ...base, method: 'OPTIONS', headers: { Origin: 'http://localhost:5173', 'Access-Control-Request-Method': 'POST' } });
  assert.equal(pre.status, 204);
  assert.equal(pre.headers['access-control-allow-origin'], 'http://localhost:5173');
  assert.equal(pre.headers.vary, 'Origin');
  assert.equal(pre.headers['access-control-allow-methods'], 'GET, POST, OPTIONS');
  assert.equal(pre.headers['access-control-allow-headers'], 'Content-Type, Authorization, X-API-Key, X-Quorvane-Session-Key, X-Quorvane-Mode, X-Quorvane-Workdir');
  assert.equal(pre.headers['access-control-allow-credentials'], undefined);

  const foreign = await rawRequest({ ...base, method: 'POST', headers: { Origin: 'http://evil.example', Authorization: `Bearer ${key}` }, body: '{}' });
  assert.equal(foreign.status, 403);
  assert.deepEqual(foreign.json, { error: 'local loopback only' });

  const wrong = await rawRequest({ ...base, method: 'POST', headers: { 'X-API-Key': 'qv-local-nope', Authorization: `Bearer ${key}`, Origin: 'http://localhost:5173' },
    body: JSON.stringify({ model: 'scripted', messages: user('hi') }) });
  assert.equal(wrong.status, 401);
  assert.equal(wrong.json.error.type, 'authentication_error');
  assert.equal(wrong.headers['access-control-allow-origin'], 'http://localhost:5173');
  // Bodies up to 4 MiB pass the gate; one byte more does not decode. (The bridge may answer
  // before it has read all of an oversized body; the reply counts.)
  const auth = { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' };
  const three = await rawRequest({ ...base, method: 'POST', headers: auth, body: paddedJSON({ model: 'scripted', messages: user('hi') }, 3 << 20) });
  assert.equal(three.status, 200, three.text);
  const over = await rawRequest({ ...base, method: 'POST', headers: auth, body: paddedJSON({ model: 'scripted', messages: user('hi') }, (4 << 20) + 1) });
  if (over.status !== 0) {
    assert.equal(over.status, 400);
    assert.deepEqual(over.json, { error: { message: 'invalid json' } });
  }
  // The device API's wildcard never reaches the gateway.
  const models = await rawRequest({ port: bridge.port, path: '/local/v1/models', headers: { Authorization: `Bearer ${key}` } });
  assert.equal(models.status, 200);
  assert.equal(models.headers['access-control-allow-origin'], undefined);
});

test('the key and a session key survive a restart; the key never reaches the log', { skip }, async () => {
  const saved = JSON.parse(fs.readFileSync(path.join(bridge.dataDir, 'gateway_sessions.json'), 'utf8'));
  assert.equal(saved.whole.RemoteSessionID, 'sess-1');
  assert.equal(saved.whole.ProviderID, 'scripted');
  assert.equal(fs.statSync(path.join(bridge.dataDir, 'gateway_sessions.json')).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.join(bridge.dataDir, 'gateway_key.txt')).mode & 0o777, 0o600);
  const oldKey = key;
  await bridge.stop();
  await start();
  assert.equal(key, oldKey);
  const resumed = await client().chat.completions.create({ model: 'scripted', messages: [...user('think'), { role: 'assistant', content: 'Hello' }, ...user('next')], session_key: 'whole' });
  assert.equal(resumed.choices[0].message.content, 'next|sess-1|1');

  const log = fs.readFileSync(path.join(bridge.dataDir, 'bridge.log'), 'utf8');
  assert.ok(log.length > 0);
  for (const secret of [key, key.slice('qv-local-'.length), 'qv-local-wrong', 'qv-local-nope']) {
    assert.equal(log.includes(secret), false, `the log holds ${secret}`);
  }
});
