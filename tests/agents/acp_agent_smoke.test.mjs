// The Agent Client Protocol peers that the client tests drive: the scriptable test agent
// (tests/peers/agents/acp_agent.mjs, through its wrappers) and the real OpenCode program against
// the loopback model, each spoken to with raw JSON lines.
//
// Needs QV_AGENT_PEERS_DIR (the npm prefix of tests/peers/agents).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const peers = path.join(here, '..', 'peers', 'agents');
const prefix = process.env.QV_AGENT_PEERS_DIR ?? '';
const opencode = path.join(prefix, 'node_modules', '.bin', 'opencode');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'acp-smoke-'));
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// A JSON-lines peer on a child's stdio: requests by id, updates collected, agent requests
// answered by `onRequest`.
class Peer {
  constructor(cmd, args, { env = {}, cwd = tmp, onRequest } = {}) {
    this.proc = spawn(cmd, args, { cwd, env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    this.lines = [];
    this.updates = [];
    this.agentRequests = [];
    this.stderr = '';
    this.pending = new Map();
    this.nextId = 1;
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.proc.stdin.on('error', () => {});
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      this.lines.push(line);
      let m;
      try { m = JSON.parse(line); } catch { return; }
      if (m.method === 'session/update') this.updates.push(m.params.update);
      else if (m.method) {
        this.agentRequests.push(m);
        const reply = onRequest?.(m);
        if (reply) this.send({ jsonrpc: '2.0', id: m.id, ...reply });
      } else if (this.pending.has(m.id)) {
        this.pending.get(m.id)(m);
        this.pending.delete(m.id);
      }
    });
  }
  send(message) { this.proc.stdin.write(JSON.stringify(message) + '\n'); }
  request(method, params) {
    const id = this.nextId++;
    this.send({ jsonrpc: '2.0', id, method, params });
    return new Promise((resolve) => this.pending.set(id, resolve));
  }
  notify(method, params) { this.send({ jsonrpc: '2.0', method, params }); }
  async open(cwd = tmp) {
    const init = await this.request('initialize', { protocolVersion: 1,
      clientCapabilities: { fs: { readTextFile: true, writeTextFile: false } }, clientInfo: { name: 'smoke', version: '1' } });
    assert.equal(init.result?.protocolVersion, 1, JSON.stringify(init));
    const created = await this.request('session/new', { cwd, mcpServers: [] });
    assert.ok(created.result?.sessionId, JSON.stringify(created));
    return created.result;
  }
  prompt(sessionId, text) {
    return this.request('session/prompt', { sessionId, prompt: [{ type: 'text', text }] });
  }
  text() {
    return this.updates.filter((u) => u.sessionUpdate === 'agent_message_chunk' && u.content.type === 'text')
      .map((u) => u.content.text).join('');
  }
  async close() {
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 10_000);
    await this.exited;
    clearTimeout(timer);
  }
}

let runs = 0;
// The test agent through one of its wrappers, with a fresh config and log.
function startAgent(config = {}, { program = 'agy', onRequest } = {}) {
  const dir = path.join(tmp, `run-${++runs}`);
  fs.mkdirSync(dir);
  const log = path.join(dir, 'agent.log');
  const argvLog = path.join(dir, 'argv.log');
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ log, ...config }));
  const peer = new Peer(path.join(peers, 'bin', program), ['--acp'], { cwd: dir, onRequest,
    env: { FAKE_ACP_CONFIG: path.join(dir, 'config.json'), FAKE_ACP_ARGV_LOG: argvLog } });
  peer.dir = dir;
  peer.log = () => fs.readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  peer.received = (method) => peer.log().filter((e) => e.message?.method === method);
  return peer;
}

test('a prompt turn streams every update kind and the config options follow set_config_option', async () => {
  const agent = startAgent();
  const session = await agent.open(agent.dir);
  const [model, effort] = session.configOptions;
  assert.deepEqual(model.options.map((g) => [g.group, g.options.map((o) => o.value)]),
    [['provider', ['["provider","model-a"]', '["provider","model-b"]']], ['local', ['plain-model']]]);
  assert.deepEqual([effort.id, effort.currentValue], ['thought_level', 'medium']);

  const set = await agent.request('session/set_config_option',
    { sessionId: session.sessionId, configId: 'model', value: 'plain-model' });
  assert.equal(set.result.configOptions[0].currentValue, 'plain-model');
  const bad = await agent.request('session/set_config_option',
    { sessionId: session.sessionId, configId: 'thought_level', value: 'extreme' });
  assert.equal(bad.error?.code, -32602);

  const answer = await agent.prompt(session.sessionId, 'hello');
  assert.deepEqual(answer.result, { stopReason: 'end_turn' });
  const thoughts = agent.updates.filter((u) => u.sessionUpdate === 'agent_thought_chunk').map((u) => u.content.text);
  assert.deepEqual(thoughts, ['Thinking it over.', '']);
  const tools = agent.updates.filter((u) => u.sessionUpdate.startsWith('tool_call'))
    .map((u) => [u.sessionUpdate, u.toolCallId ?? null, u.kind ?? null, u.title ?? null]);
  assert.deepEqual(tools, [
    ['tool_call', 'call-1', 'execute', 'Run ls'],
    ['tool_call_update', 'call-1', null, null],
    ['tool_call_update', 'call-1', null, null],
    ['tool_call', null, 'search', 'Search files'],
    ['tool_call', null, 'search', 'Search files'],
    ['tool_call', 'call-2', 'read', 'File /C:/repo/app.py'],
  ]);
  assert.equal(agent.text(), 'Hello from the test agent. You said: hello.');
  assert.ok(agent.updates.some((u) => u.content?.type === 'image' && u.content.mimeType === 'image/png'));
  await agent.close();
  assert.equal(agent.received('initialize').length, 1);
});

test('permission requests, a file read with a string id and a cancelled turn', async () => {
  const agent = startAgent({}, {
    program: 'dsh',
    onRequest: (m) => (m.method === 'session/request_permission'
      ? { result: { outcome: { outcome: 'selected', optionId: m.params.options[0].optionId } } }
      : { error: { code: -32601, message: 'not offered' } }),
  });
  const session = await agent.open(agent.dir);

  const risky = await agent.prompt(session.sessionId, 'clean up [risky] [read-file]');
  assert.equal(risky.result.stopReason, 'end_turn');
  const [permission, read] = agent.agentRequests;
  assert.equal(permission.method, 'session/request_permission');
  assert.match(JSON.stringify(permission.params.toolCall.rawInput), /rm -rf \/tmp\/x/);
  assert.deepEqual(permission.params.options.map((o) => o.kind), ['allow_once', 'allow_always', 'reject_once']);
  assert.deepEqual([read.method, read.id], ['fs/read_text_file', 'read-file-1']);
  assert.match(agent.text(), /permission: selected allow-once \(allow_once\)\nread_text_file: error -32601$/);

  const thoughts = () => agent.updates.filter((u) => u.sessionUpdate === 'agent_thought_chunk').length;
  const before = thoughts();
  const held = agent.prompt(session.sessionId, 'wait [hold]');
  // The held turn's first thought comes just before it waits for the cancel.
  for (const end = Date.now() + 20_000; thoughts() === before;) {
    if (Date.now() > end) throw new Error('timed out waiting for the held turn\'s first thought');
    await new Promise((r) => setTimeout(r, 20));
  }
  agent.notify('session/cancel', { sessionId: session.sessionId });
  assert.deepEqual((await held).result, { stopReason: 'cancelled' });
  await agent.close();

  assert.deepEqual(agent.log().filter((e) => e.event === 'permission').map((e) => e.outcome),
    [{ outcome: 'selected', optionId: 'allow-once' }]);
  assert.equal(agent.received('session/cancel').length, 1);
  const [start] = agent.log();
  assert.deepEqual([start.event, start.program, start.argv], ['start', 'dsh', ['--acp']]);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(agent.dir, 'argv.log'), 'utf8')).argv, ['--acp']);
});

test('switches', async (t) => {
  const cases = [
    { name: 'banner before the first answer', config: { banner: 'Starting up...' },
      async check(agent) {
        await agent.open();
        assert.equal(agent.lines[0], 'Starting up...');
      } },
    { name: 'stderr and exit during initialize', config: { initStderr: 'no credentials\n', initExit: 7 },
      async check(agent) {
        agent.request('initialize', { protocolVersion: 1 });
        assert.equal(await agent.exited, 7);
        assert.equal(agent.stderr, 'no credentials\n');
      } },
    { name: 'resume answered -32601, load replays history', config: { resume: 'method-not-found' },
      async check(agent) {
        await agent.open();
        const resumed = await agent.request('session/resume', { sessionId: 'old-1', cwd: tmp });
        assert.equal(resumed.error?.code, -32601);
        const loaded = await agent.request('session/load', { sessionId: 'old-1', cwd: tmp, mcpServers: [] });
        assert.ok(loaded.result.configOptions);
        assert.deepEqual(agent.updates.map((u) => [u.sessionUpdate, u.content.text]),
          [['user_message_chunk', 'earlier question'], ['agent_message_chunk', 'earlier answer']]);
      } },
    { name: 'trajectory not found once', config: { trajectoryNotFound: { 'session/prompt': 1 } },
      async check(agent) {
        const { sessionId } = await agent.open();
        assert.equal((await agent.prompt(sessionId, 'a')).error?.message, 'trajectory not found');
        assert.equal((await agent.prompt(sessionId, 'b')).result?.stopReason, 'end_turn');
      } },
    { name: 'dies after some answer text', config: { markers: ['[die-after]'] },
      async check(agent) {
        const { sessionId } = await agent.open();
        agent.prompt(sessionId, 'go');
        assert.equal(await agent.exited, 3);
        assert.equal(agent.text(), 'Hello ');
      } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const agent = startAgent(c.config, { program: 'codebuddy' });
      try {
        await c.check(agent);
      } finally {
        await agent.close();
      }
    });
  }
});

test('wrappers answer --version without starting the agent', async () => {
  for (const [program, version] of [['agy', 'agy 1.2.3'], ['dsh', 'dsh 0.9.4'], ['codebuddy', 'codebuddy 2.6.1']]) {
    const peer = new Peer(path.join(peers, 'bin', program), ['--version'], { env: { FAKE_ACP_CONFIG: '/nonexistent' } });
    assert.equal(await peer.exited, 0);
    assert.deepEqual(peer.lines, [version]);
  }
});

// The real OpenCode program, offline: its config names the loopback model as an
// OpenAI-compatible provider, and the catalogue fetch, updates and sharing are off.
test('real OpenCode answers a prompt from the loopback model', { skip: !fs.existsSync(opencode) && 'opencode not installed' }, async () => {
  const home = path.join(tmp, 'oc-home');
  const work = path.join(tmp, 'oc-work');
  fs.mkdirSync(work, { recursive: true });
  const modelLog = path.join(tmp, 'oc-model.log');
  const model = spawn(process.execPath, [path.join(peers, 'fake_openai_model.mjs'), modelLog],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const port = await new Promise((r) => readline.createInterface({ input: model.stdout }).once('line', (l) => r(Number(l))));
    fs.mkdirSync(path.join(home, '.config', 'opencode'), { recursive: true });
    fs.writeFileSync(path.join(home, '.config', 'opencode', 'opencode.json'), JSON.stringify({
      autoupdate: false, share: 'disabled', model: 'fake/fake-model', small_model: 'fake/fake-model',
      provider: { fake: { npm: '@ai-sdk/openai-compatible', name: 'Fake',
        options: { baseURL: `http://127.0.0.1:${port}/v1`, apiKey: 'dummy' },
        models: { 'fake-model': { name: 'Fake Model' } } } },
    }));
    const env = { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local', 'share'),
      XDG_CACHE_HOME: path.join(home, '.cache'), XDG_STATE_HOME: path.join(home, '.local', 'state'),
      OPENCODE_DISABLE_MODELS_FETCH: '1', OPENCODE_DISABLE_AUTOUPDATE: '1', OPENCODE_DISABLE_SHARE: '1',
      OPENCODE_DISABLE_LSP_DOWNLOAD: '1', OPENCODE_DISABLE_DEFAULT_PLUGINS: '1' };
    const oc = new Peer(opencode, ['acp', '--pure'], { cwd: work, env,
      onRequest: () => ({ result: { outcome: { outcome: 'cancelled' } } }) });
    try {
      const session = await oc.open(work);
      assert.equal(session.configOptions.find((o) => o.id === 'model').currentValue, 'fake/fake-model');
      const answer = await oc.prompt(session.sessionId, 'say hi');
      assert.equal(answer.result?.stopReason, 'end_turn', JSON.stringify(answer));
      assert.equal(oc.text(), 'Hi from the fake model.');
    } finally {
      await oc.close();
    }
    const log = fs.readFileSync(path.join(home, '.local', 'share', 'opencode', 'log', 'opencode.log'), 'utf8');
    assert.doesNotMatch(log, /level=ERROR/);
  } finally {
    model.kill();
  }
});
