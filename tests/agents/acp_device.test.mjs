// The real bridge with Agent Client Protocol agents on its search path, driven through the device
// API by the independent device client: a custom agent of acp-agents.json (the scriptable test
// agent), the stand-ins for agy and dsh, and the real OpenCode program against a loopback model.
// Turns stream and store their answer, one process serves a session's turns, risky tool calls
// wait for the device's decision, cancel and warm-up reach the agent, idle processes are reaped
// and a stopping bridge ends every agent process with whatever it started.
//
// Needs QV_BRIDGE_BINARY and QV_AGENT_PEERS_DIR (the npm prefix of tests/peers/agents).

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const peers = path.join(here, '..', 'peers', 'agents');
const acpAgent = path.join(peers, 'acp_agent.mjs');
const realOpenCode = path.join(process.env.QV_AGENT_PEERS_DIR ?? '', 'node_modules', '.bin', 'opencode');
const openCodeInstalled = fs.existsSync(realOpenCode);
// The version of the installed program, as its package names it.
const openCodeVersion = openCodeInstalled ? JSON.parse(fs.readFileSync(path.join(process.env.QV_AGENT_PEERS_DIR,
  'node_modules', 'opencode-linux-x64', 'package.json'), 'utf8')).version : '';
const nodeVersion = spawnSync(process.execPath, ['--version'], { encoding: 'utf8' }).stdout.trim();
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-acp-device-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// Long enough for the device to find and answer a question on a loaded machine; the undecided
// question waits it out.
const PERMISSION_LIMIT_MS = 10_000;
const TOOLS = [
  { type: 'tool', text: 'Run ls', toolName: 'execute' },
  { type: 'tool', text: 'Search files', toolName: 'search' },
  { type: 'tool', text: 'File C:/repo/app.py', toolName: 'read' },
];

// ---- processes and waiting ----

function alive(pid) {
  try {
    process.kill(pid, 0);
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

async function waitFor(pred, ms = 20_000, what = 'condition') {
  const until = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

function readJsonLines(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// ---- one bridge with its agents ----

// A bridge in its own home, with the agent programs on its search path, the test agent's config
// and logs, and the given custom agents written to acp-agents.json before it starts.
async function startAgentBridge(name, { customAgents = [], programs = {}, timing, env = {} } = {}) {
  const dir = path.join(scratch, name);
  const home = path.join(dir, 'home');
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(path.join(home, '.quorvane'), { recursive: true });
  fs.mkdirSync(bin);
  for (const [program, target] of Object.entries(programs)) fs.symlinkSync(target, path.join(bin, program));
  const log = path.join(dir, 'agent.log');
  const argvLog = path.join(dir, 'argv.log');
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ log }));
  fs.writeFileSync(path.join(home, '.quorvane', 'acp-agents.json'), JSON.stringify(customAgents));
  const bridge = await startBridge({ home, timing, env: {
    PATH: `${bin}:${path.dirname(process.execPath)}:/usr/local/bin:/usr/bin:/bin`,
    FAKE_ACP_CONFIG: path.join(dir, 'config.json'),
    FAKE_ACP_ARGV_LOG: argvLog,
    ...env,
  } });
  const device = new DeviceClient({ deviceId: `phone-${name}`, deviceName: 'ACP Phone' });
  const paired = await device.pair(await bridge.nextLink());
  assert.equal(paired.status, 200, paired.text);

  const agent = {
    bridge, device, bin, home, dir,
    // The test agent's log: every process's entries, in the order they were written.
    log: () => readJsonLines(log),
    argv: () => readJsonLines(argvLog),
    mark: () => readJsonLines(log).length,
    received: (method, since = 0) => readJsonLines(log).slice(since).filter((e) => e.message?.method === method),
    // Starts of the custom test agent: the stand-ins log theirs under their program's name, the
    // agent with a helper has an argument.
    starts: (since = 0) => readJsonLines(log).slice(since)
      .filter((e) => e.event === 'start' && e.program === null && e.argv.length === 0),

    async providers() {
      const res = await device.request('GET', '/api/v1/providers');
      assert.equal(res.status, 200, res.text);
      return res.json.providers;
    },
    async provider(id) {
      return (await agent.providers()).find((p) => p.id === id);
    },
    async newSession(providerId, sub = providerId) {
      const workdir = path.join(bridge.work, sub);
      fs.mkdirSync(workdir, { recursive: true });
      const res = await device.request('POST', '/api/v1/sessions', { body: { providerId, workdir, title: 'acp test' } });
      assert.equal(res.status, 201, res.text);
      return { id: res.json.session.id, workdir };
    },
    // Sends a prompt and collects the stream to its end; `onEvent` sees every event as it comes.
    async turn(sessionId, body, onEvent) {
      const events = [];
      const payload = typeof body === 'string' ? { prompt: body } : body;
      for await (const ev of device.stream('POST', `/api/v1/sessions/${sessionId}/messages`, { body: payload })) {
        events.push(ev);
        await onEvent?.(ev, events);
        if (ev.type === 'done' || ev.type === 'error') break;
      }
      return events;
    },
    async messages(sessionId) {
      const res = await device.request('GET', `/api/v1/sessions/${sessionId}`);
      assert.equal(res.status, 200, res.text);
      return res.json.session.messages;
    },
    async approvals() {
      const res = await device.request('GET', '/api/v1/approvals');
      assert.equal(res.status, 200, res.text);
      return res.json.items;
    },
  };
  return agent;
}

const answerOf = (events) => events.filter((e) => e.type === 'delta').map((e) => e.text).join('');
const lastOf = (events) => events.at(-1);

function customAgent(id, name, command, args) {
  return { id, name, command, args };
}

// ---- the main bridge: custom agents, stand-ins and the real OpenCode ----

describe('a bridge with ACP agents', () => {
  let a;
  let model;
  let treePids;

  before(async () => {
    treePids = path.join(scratch, 'tree.pids');
    const home = path.join(scratch, 'main', 'home');
    // The real OpenCode reads its config from the bridge's environment: a home and XDG folders
    // of its own, the loopback model as an OpenAI-compatible provider, no other traffic.
    const env = {
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local', 'share'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
      XDG_STATE_HOME: path.join(home, '.local', 'state'),
      OPENCODE_DISABLE_MODELS_FETCH: '1',
      OPENCODE_DISABLE_AUTOUPDATE: '1',
      OPENCODE_DISABLE_SHARE: '1',
      OPENCODE_DISABLE_LSP_DOWNLOAD: '1',
      OPENCODE_DISABLE_DEFAULT_PLUGINS: '1',
      ACP_TREE_PIDS: treePids,
    };
    if (openCodeInstalled) {
      model = spawn(process.execPath, [path.join(peers, 'fake_openai_model.mjs'), path.join(scratch, 'oc-model.log')],
        { stdio: ['ignore', 'pipe', 'inherit'] });
      const port = await new Promise((r) => readline.createInterface({ input: model.stdout }).once('line', (l) => r(Number(l))));
      fs.mkdirSync(path.join(env.XDG_CONFIG_HOME, 'opencode'), { recursive: true });
      fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, 'opencode', 'opencode.json'), JSON.stringify({
        autoupdate: false, share: 'disabled', model: 'fake/fake-model', small_model: 'fake/fake-model',
        provider: { fake: { npm: '@ai-sdk/openai-compatible', name: 'Fake',
          options: { baseURL: `http://127.0.0.1:${port}/v1`, apiKey: 'dummy' },
          models: { 'fake-model': { name: 'Fake Model' } } } },
      }));
    }
    a = await startAgentBridge('main', {
      // The version probes run at start beside everything else the machine does, and the real
      // OpenCode starts slowly on a loaded one: these limits are not what is tested here.
      timing: `acpPermissionTimeout=${PERMISSION_LIMIT_MS},versionProbeTimeout=60000,acpInitializeTimeout=120000`,
      env,
      programs: {
        agy: path.join(peers, 'bin', 'agy'),
        dsh: path.join(peers, 'bin', 'dsh'),
        ...(openCodeInstalled ? { opencode: realOpenCode } : {}),
      },
      customAgents: [
        customAgent('acp-test', 'ACP Test', process.execPath, [acpAgent]),
        // An agent that starts a helper process of its own before it speaks the protocol.
        customAgent('acp-tree', 'ACP Tree', '/bin/bash',
          ['-c', 'sleep 600 </dev/null >/dev/null 2>&1 & echo "$$ $!" >>"$ACP_TREE_PIDS"; exec node "$0" tree', acpAgent]),
      ],
    });
  });

  after(async () => {
    await a?.bridge.stop();
    model?.kill('SIGKILL');
  });

  test('the agent list shows the custom agents and OpenCode with their versions', async () => {
    const rows = await a.providers();
    const custom = rows.find((r) => r.id === 'acp-test');
    assert.ok(custom, JSON.stringify(rows.map((r) => r.id)));
    assert.equal(custom.available, true);
    assert.equal(custom.protocol, 'acp');
    assert.equal(custom.custom, true);
    assert.equal(custom.binaryPath, process.execPath);
    assert.equal(custom.version, nodeVersion);
    assert.equal(custom.running, undefined);
    assert.deepEqual(custom.models, [{ id: 'default', name: 'ACP Test Default' }]);

    const byId = Object.fromEntries(rows.map((r) => [r.id, r]));
    assert.deepEqual([byId.antigravity.available, byId.antigravity.version], [true, 'agy 1.2.3']);
    assert.deepEqual([byId.dsh.available, byId.dsh.version], [true, 'dsh 0.9.4']);
    if (openCodeInstalled) {
      assert.equal(byId.opencode.available, true);
      assert.equal(byId.opencode.protocol, 'acp');
      assert.equal(byId.opencode.cleanVersion, openCodeVersion);
      assert.equal(byId.opencode.binaryPath, path.join(a.bin, 'opencode'));
    }
  });

  test('a turn streams and stores the answer; the next turn reuses process and session', async () => {
    const since = a.mark();
    const s = await a.newSession('acp-test', 'turns');
    const events = await a.turn(s.id, 'hello');
    assert.equal(lastOf(events).type, 'done', JSON.stringify(lastOf(events)));
    const types = new Set(events.map((e) => e.type));
    for (const t of ['status', 'session', 'thought', 'delta', 'tool']) assert.ok(types.has(t), `no ${t} event`);
    assert.deepEqual(events.filter((e) => e.type === 'thought').map((e) => e.text), ['Thinking it over.']);
    // One event per tool call: the updates of call-1 and the second id-less call add none.
    assert.deepEqual(events.filter((e) => e.type === 'tool'), TOOLS);
    assert.equal(answerOf(events), 'Hello from the test agent. You said: hello.');
    const remote = events.find((e) => e.type === 'session').remoteSessionId;
    assert.match(remote, /^sess-\d+-1$/);
    assert.equal(lastOf(events).remoteSessionId, remote);

    const answer = (await a.messages(s.id)).at(-1);
    assert.equal(answer.role, 'assistant');
    assert.equal(answer.content, 'Hello from the test agent. You said: hello.');
    assert.equal(answer.thought, 'Thinking it over.');
    assert.deepEqual(answer.toolSteps, TOOLS.map((t) => ({ toolName: t.toolName, summary: t.text })));

    const again = await a.turn(s.id, 'once more');
    assert.equal(lastOf(again).type, 'done', JSON.stringify(lastOf(again)));
    assert.equal(answerOf(again), 'Hello from the test agent. You said: once more.');
    assert.equal(again.some((e) => e.type === 'session' && e.remoteSessionId !== remote), false);
    const [start, ...moreStarts] = a.starts(since);
    assert.deepEqual(moreStarts, []);
    assert.equal(a.received('initialize', since).length, 1);
    assert.equal(a.received('session/new', since).length, 1);
    assert.equal(a.received('session/resume', since).length, 0);
    assert.deepEqual(a.received('session/prompt', since).map((e) => e.message.params.sessionId), [remote, remote]);
    assert.equal(a.received('session/new', since)[0].message.params.cwd, s.workdir);

    const row = await a.provider('acp-test');
    assert.deepEqual([row.running, row.pid], [true, start.pid]);
  });

  test('risky tool calls wait for the device: approved, denied, undecided', async () => {
    const s = await a.newSession('acp-test', 'risky');
    const cases = [
      { decision: 'approve', result: 'permission: selected allow-once (allow_once)' },
      { decision: 'deny', result: 'permission: selected reject-once (reject_once)' },
      { decision: null, result: 'permission: selected reject-once (reject_once)' },
    ];
    for (const c of cases) {
      let asked;
      const started = Date.now();
      const events = await a.turn(s.id, 'tidy up [risky]', async (ev) => {
        if (ev.type !== 'tool' || ev.text !== 'Run rm -rf /tmp/x') return;
        asked = await waitFor(async () => (await a.approvals()).find((i) => i.sessionId === s.id), 30_000, 'the approval');
        if (c.decision) {
          const res = await a.device.request('POST', `/api/v1/approvals/${asked.id}/decide`, { body: { decision: c.decision } });
          assert.equal(res.status, 200, res.text);
          assert.equal(res.json.approved, c.decision === 'approve');
        }
      });
      const label = `decision ${c.decision}`;
      assert.equal(lastOf(events).type, 'done', `${label}: ${JSON.stringify(lastOf(events))}`);
      assert.ok(asked, `${label}: no approval was asked`);
      assert.equal(asked.providerId, 'acp-test', label);
      assert.match(asked.command, /rm -rf \/tmp\/x/, label);
      assert.ok(answerOf(events).endsWith(`\n${c.result}`), `${label}: ${answerOf(events)}`);
      if (!c.decision) {
        assert.ok(Date.now() - started >= PERMISSION_LIMIT_MS, `${label}: answered before the limit`);
        assert.deepEqual((await a.approvals()).filter((i) => i.id === asked.id), [], label);
        const late = await a.device.request('POST', `/api/v1/approvals/${asked.id}/decide`, { body: { decision: 'approve' } });
        assert.equal(late.status, 404, late.text);
      }
    }
  });

  test('a device cancel ends a held turn at once and reaches the agent once', async () => {
    const s = await a.newSession('acp-test', 'cancel');
    const since = a.mark();
    let cancelledAt;
    const events = await a.turn(s.id, 'wait [hold]', async (ev) => {
      if (ev.type !== 'thought') return;
      const res = await a.device.request('POST', `/api/v1/sessions/${s.id}/cancel`);
      assert.equal(res.status, 200, res.text);
      assert.equal(res.json.cancelled, true);
      cancelledAt = Date.now();
    });
    assert.ok(cancelledAt, 'the agent never started the turn');
    assert.ok(Date.now() - cancelledAt < 3000, `the turn went on for ${Date.now() - cancelledAt} ms after the cancel`);
    assert.equal(lastOf(events).type, 'error', JSON.stringify(lastOf(events)));
    assert.equal(lastOf(events).text, 'context canceled');
    const remote = events.find((e) => e.type === 'session').remoteSessionId;

    // The agent reads its input in order: after the next turn's prompt, every cancel of the held
    // turn has arrived.
    const next = await a.turn(s.id, 'after the cancel');
    assert.equal(lastOf(next).type, 'done', JSON.stringify(lastOf(next)));
    assert.deepEqual(a.received('session/cancel', since).map((e) => e.message.params), [{ sessionId: remote }]);
    assert.equal(answerOf(next), 'Hello from the test agent. You said: after the cancel.');
  });

  test('opening a session the agent knows warms it in a fresh process', async () => {
    const s = await a.newSession('acp-test', 'warm');
    const first = await a.turn(s.id, 'first');
    assert.equal(lastOf(first).type, 'done', JSON.stringify(lastOf(first)));
    const remote = lastOf(first).remoteSessionId;
    // The agent process goes away; the bridge forgets the sessions it had opened on it.
    const { pid } = await a.provider('acp-test');
    process.kill(pid, 'SIGKILL');
    await waitFor(async () => !(await a.provider('acp-test')).running, 30_000, 'the bridge to see the agent gone');

    const since = a.mark();
    const res = await a.device.request('GET', `/api/v1/sessions/${s.id}`);
    assert.equal(res.status, 200, res.text);
    assert.equal(res.json.session.remoteSessionId, remote);
    const [resume] = await waitFor(() => {
      const r = a.received('session/resume', since);
      return r.length ? r : null;
    }, 30_000, 'the warm-up');
    assert.deepEqual(resume.message.params, { cwd: s.workdir, mcpServers: [], sessionId: remote });

    const events = await a.turn(s.id, 'second');
    assert.equal(lastOf(events).type, 'done', JSON.stringify(lastOf(events)));
    assert.equal(lastOf(events).remoteSessionId, remote);
    // The turn ran on the warmed process and session: nothing was started or resumed again.
    assert.equal(a.starts(since).length, 1);
    assert.equal(a.received('initialize', since).length, 1);
    assert.equal(a.received('session/resume', since).length, 1);
    assert.equal(a.received('session/new', since).length, 0);
    assert.deepEqual(a.received('session/prompt', since).map((e) => e.message.params.sessionId), [remote]);
  });

  test('the real OpenCode answers a device turn from the loopback model', { skip: !openCodeInstalled && 'opencode not installed' }, async () => {
    const s = await a.newSession('opencode');
    const events = await a.turn(s.id, 'say hi');
    assert.equal(lastOf(events).type, 'done', `${JSON.stringify(events)}\n${a.bridge.stderr}`);
    assert.equal(answerOf(events), 'Hi from the fake model.');
    const remote = events.find((e) => e.type === 'session')?.remoteSessionId;
    assert.match(remote ?? '', /^ses_/);
    const answer = (await a.messages(s.id)).at(-1);
    assert.deepEqual([answer.role, answer.content], ['assistant', 'Hi from the fake model.']);
    const row = await a.provider('opencode');
    assert.equal(row.running, true);
    assert.ok(alive(row.pid));
    const ocLog = path.join(a.home, '.local', 'share', 'opencode', 'log', 'opencode.log');
    assert.doesNotMatch(fs.readFileSync(ocLog, 'utf8'), /level=ERROR/);
  });

  test('the stand-ins are started with the arguments of their agents', async (t) => {
    // Version probes and model listings run the same programs; only protocol runs count here.
    const runs = (program) => a.argv().filter((r) => r.program === program && !['--version', 'models'].includes(r.argv[0]))
      .map((r) => r.argv);
    const cases = [
      { name: 'antigravity', provider: 'antigravity', program: 'agy', body: { prompt: 'hi' },
        argv: ['acp', '--app-data-dir', 'antigravity', '--dangerously-skip-permissions', '--stdio'] },
      // Device turns are never read-only (the read-only client is covered by the client's own
      // tests).
      { name: 'dsh', provider: 'dsh', program: 'dsh', body: { prompt: 'hi' }, argv: ['--profile', 'acp'] },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const before = runs(c.program).length;
        const s = await a.newSession(c.provider, c.name.replace(/ /g, '-'));
        const events = await a.turn(s.id, c.body);
        assert.equal(lastOf(events).type, 'done', JSON.stringify(lastOf(events)));
        assert.equal(answerOf(events), 'Hello from the test agent. You said: hi.');
        assert.deepEqual(runs(c.program).slice(before), [c.argv]);
      });
    }
  });

  // Last: stops this bridge.
  test('SIGTERM to the bridge ends every agent process and what it started', async () => {
    const s = await a.newSession('acp-tree', 'tree');
    const held = a.turn(s.id, 'wait [hold]');
    const [agentPid, childPid] = await waitFor(() => {
      const line = fs.existsSync(treePids) && fs.readFileSync(treePids, 'utf8').trim();
      return line ? line.split(' ').map(Number) : null;
    }, 30_000, 'the agent with a helper');
    await waitFor(async () => (await a.provider('acp-tree')).running, 30_000, 'the agent to run');
    const running = (await a.providers()).filter((r) => r.running).map((r) => r.pid);
    const pids = [...new Set([...running, agentPid, childPid])];
    assert.ok(running.includes(agentPid), JSON.stringify(running));
    for (const pid of pids) assert.ok(alive(pid), `process ${pid} is not running before the stop`);

    a.bridge.proc.kill('SIGTERM');
    await new Promise((r) => (a.bridge.proc.exitCode !== null ? r() : a.bridge.proc.once('exit', r)));
    await held.catch(() => {});
    const left = await waitFor(() => pids.every((pid) => !alive(pid)), 30_000).then(() => [], () => pids.filter(alive));
    for (const pid of left) process.kill(pid, 'SIGKILL');
    assert.deepEqual(left, [], 'agent processes outlived the bridge');
  });
});

// ---- idle reaping, on a bridge whose supervisor ticks fast ----

describe('a bridge that reaps idle agents', () => {
  // Long enough that the device, which sees the turn end later than the bridge does on a loaded
  // machine, can tell an early reap from a due one.
  const IDLE_MS = 5000;
  let a;

  before(async () => {
    a = await startAgentBridge('reap', {
      timing: `supervisorTick=100,acpIdleReap=${IDLE_MS}`,
      customAgents: [customAgent('acp-test', 'ACP Test', process.execPath, [acpAgent])],
    });
  });
  after(() => a?.bridge.stop());

  test('an idle agent process ends once it has been idle long enough, warmed or not', async () => {
    const s = await a.newSession('acp-test', 'reap');
    const events = await a.turn(s.id, 'hello');
    assert.equal(lastOf(events).type, 'done', JSON.stringify(lastOf(events)));
    // The idle time runs from the turn's end in the bridge, which comes after the agent got the
    // prompt (and on a loaded machine well before the device reads the end of the stream).
    const prompted = lastOf(a.received('session/prompt')).at;
    const [first] = a.starts();
    await waitFor(() => !alive(first.pid), 30_000, 'the idle process to end');
    assert.ok(Date.now() - prompted >= IDLE_MS - 200, `reaped ${Date.now() - prompted} ms after the prompt`);
    assert.equal((await a.provider('acp-test')).running, undefined);

    // A warm-up starts a new process; it too stays until it has been idle for the whole time.
    const since = a.mark();
    const warmedAt = Date.now();
    assert.equal((await a.device.request('GET', `/api/v1/sessions/${s.id}`)).status, 200);
    const [second] = await waitFor(() => (a.starts(since).length ? a.starts(since) : null), 30_000, 'the warm-up');
    await waitFor(() => !alive(second.pid), 30_000, 'the warmed process to end');
    const acpLog = a.bridge.stderr.split('\n').filter((l) => l.includes('[acp]')).join('\n');
    assert.deepEqual(a.received('session/resume', since).map((e) => e.message.params.sessionId),
      [lastOf(events).remoteSessionId], `the warm-up resumed nothing\n${acpLog}`);
    assert.ok(Date.now() - warmedAt >= IDLE_MS - 200,
      `the warmed process ended ${Date.now() - warmedAt} ms after the warm-up\n${acpLog}`);
  });
});
