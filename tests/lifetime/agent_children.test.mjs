// What an agent starts ends with its owner while the bridge runs on. A print-mode agent's turn
// ends when the agent exits, with its answer, though a child of the agent still holds its
// output; the agent's group child, a grandchild that made a session of its own and a daemon
// that also cleared its environment end with the turn, after a normal turn and after a device's
// cancel. A long-lived protocol agent's child (which holds its output) and such a grandchild and
// daemon end when the agent is stopped from the console and when the agent exits.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { fetchToken, rawRequest } from '../console/local.mjs';
import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-agent-children-'));
const bin = path.join(scratch, 'bin');
const kids = path.join(scratch, 'kids');  // "<name>.pids": "<agent> <child> <grandchild> <daemon>"

// A stand-in "claude": answers the version probe; a turn starts a child in its process group
// (holding the agent's output), a grandchild in a session of its own (its parent gone) and a
// daemon that also clears its environment (no trace of the bridge on it), writes its answer and
// the four pids, and exits, or with a prompt "running..." waits on.
const CLAUDE = `#!/bin/sh
case "$1" in --version) echo "2.1.0 (Claude Code)"; exit 0 ;; esac
for a; do prompt=$a; done
sleep 300 &
kid=$!
gc=$(setsid sleep 301 </dev/null >/dev/null 2>&1 & echo $!)
dm=$( (setsid env -i /bin/sh -c 'echo $$; exec sleep 303 </dev/null >/dev/null 2>&1' &) )
echo '{"type":"result","result":"the answer"}'
echo "$$ $kid $gc $dm" >"$KIDS_DIR/$prompt.tmp" && mv "$KIDS_DIR/$prompt.tmp" "$KIDS_DIR/$prompt.pids"
case "$prompt" in running*) sleep 302 ;; esac
exit 0
`;

// A long-lived protocol agent: its wrapper starts the same three processes and then becomes the
// agent, which answers the handshake, a new session and a prompt.
const WRAPPER = `#!/bin/bash
sleep 600 &
kid=$!
gc=$(setsid sleep 601 </dev/null >/dev/null 2>&1 & echo $!)
dm=$( (setsid env -i /bin/sh -c 'echo $$; exec sleep 603 </dev/null >/dev/null 2>&1' &) )
echo "$$ $kid $gc $dm" >"$KIDS_DIR/$2.tmp" && mv "$KIDS_DIR/$2.tmp" "$KIDS_DIR/$2.pids"
exec "$3" "$1"
`;
const AGENT = `import readline from 'node:readline';
const send = (m) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...m }) + '\\n');
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const m = JSON.parse(line);
  if (m.id === undefined || !m.method) return;
  if (m.method === 'initialize') return send({ id: m.id, result: { protocolVersion: 1, agentCapabilities: {} } });
  if (m.method === 'session/new') return send({ id: m.id, result: { sessionId: 'kids-session' } });
  if (m.method === 'session/prompt') {
    send({ method: 'session/update', params: { sessionId: m.params.sessionId,
      update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'agent answer' } } } });
    return send({ id: m.id, result: { stopReason: 'end_turn' } });
  }
  send({ id: m.id, error: { code: -32601, message: 'method not found' } });
});
`;

const ACP_AGENTS = ['kids-stop', 'kids-exit'];

let bridge;
let device;
let token;
const started = [];  // every pid a stand-in reported, ended at the end whatever happened

before(async () => {
  fs.mkdirSync(bin);
  fs.mkdirSync(kids);
  fs.writeFileSync(path.join(bin, 'claude'), CLAUDE, { mode: 0o755 });
  fs.writeFileSync(path.join(scratch, 'wrapper.sh'), WRAPPER, { mode: 0o755 });
  fs.writeFileSync(path.join(scratch, 'agent.mjs'), AGENT);
  const home = path.join(scratch, 'home');
  fs.mkdirSync(path.join(home, '.quorvane'), { recursive: true });
  fs.writeFileSync(path.join(home, '.quorvane', 'acp-agents.json'), JSON.stringify(ACP_AGENTS.map((id) => ({
    id, name: id, command: '/bin/bash', args: [path.join(scratch, 'wrapper.sh'), path.join(scratch, 'agent.mjs'), id, process.execPath],
  }))));
  bridge = await startBridge({ home, env: { PATH: `${bin}:${process.env.PATH}`, KIDS_DIR: kids } });
  device = new DeviceClient({ baseURL: `http://127.0.0.1:${bridge.port}`, timeoutMs: 30_000 });
  assert.equal((await device.pair(await bridge.nextLink())).status, 200);
  token = await fetchToken(bridge.port);
});

after(async () => {
  for (const pid of started) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
  await bridge?.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

async function waitFor(what, pred, ms = 30_000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/** The pids a stand-in wrote as "<name>.pids": agent, child, grandchild, daemon. */
async function pidsOf(name) {
  const file = path.join(kids, `${name}.pids`);
  const pids = await waitFor(`the stand-in's pids in ${file}`, () => fs.existsSync(file) && fs.readFileSync(file, 'utf8').trim().split(' ').map(Number));
  started.push(...pids);
  return { agent: pids[0], child: pids[1], grandchild: pids[2], daemon: pids[3] };
}

async function nothingLeft(pids, what) {
  const left = () => Object.entries(pids).filter(([, pid]) => alive(pid)).map(([name, pid]) => `${name} ${pid}`);
  await waitFor(`the processes of the ${what} to end`, () => left().length === 0, 20_000)
    .catch(() => assert.deepEqual(left(), [], `left running after the ${what}`));
}

async function newSession(providerId, name) {
  const workdir = path.join(bridge.work, name);
  fs.mkdirSync(workdir, { recursive: true });
  const res = await device.request('POST', '/api/v1/sessions', { body: { providerId, workdir, title: name } });
  assert.equal(res.status, 201, res.text);
  return res.json.session.id;
}

/** Streams a turn in the background: its events, and a promise of its end within `ms`. */
function turn(id, prompt, ms = 60_000) {
  const events = [];
  const ended = (async () => {
    for await (const ev of device.stream('POST', `/api/v1/sessions/${id}/messages`, { body: { prompt } })) {
      events.push(ev);
      if (ev.type === 'done' || ev.type === 'error') return;
    }
  })();
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the turn "${prompt}" did not end within ${ms} ms: ${JSON.stringify(events)}`)), ms);
  });
  return { events, ended: Promise.race([ended, limit]).finally(() => clearTimeout(timer)) };
}

const answerOf = (events) => events.filter((e) => e.type === 'delta').map((e) => e.text).join('');

describe('a print-mode agent', () => {
  test('its turn ends at its exit with its answer, and what it started ends with the turn', async () => {
    const t0 = Date.now();
    const t = turn(await newSession('claude', 'normal'), 'normal', 30_000);
    await t.ended;
    const took = Date.now() - t0;
    assert.equal(t.events.at(-1).type, 'done', JSON.stringify(t.events.at(-1)));
    assert.equal(answerOf(t.events), 'the answer');
    // The child holds the agent's output for 300 s: the turn ends within the wait delay of the exit.
    assert.ok(took < 15_000, `the turn took ${took} ms`);
    await nothingLeft(await pidsOf('normal'), 'turn');
  });

  test('a device\'s cancel leaves nothing of the turn running', async (t) => {
    const cases = [
      { name: 'the agent has exited, its child holding its output', prompt: 'exited' },
      { name: 'the agent still runs', prompt: 'running' },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const id = await newSession('claude', c.prompt);
        const held = turn(id, c.prompt);
        const pids = await pidsOf(c.prompt);
        if (c.prompt === 'exited') await waitFor('the agent to exit', () => !alive(pids.agent));
        const res = await device.request('POST', `/api/v1/sessions/${id}/cancel`);
        assert.equal(res.status, 200, res.text);
        await held.ended;
        await nothingLeft(pids, 'cancel');
      });
    }
  });
});

describe('a long-lived protocol agent', () => {
  test('its child and its grandchild end with it', async (t) => {
    const cases = [
      {
        name: 'stopped from the console', id: 'kids-stop',
        async end() {
          const res = await rawRequest({
            port: bridge.port, method: 'POST', path: '/local/providers/stop',
            headers: { 'X-Quorvane-Local-Token': token, 'Content-Type': 'application/json' },
            body: JSON.stringify({ id: 'kids-stop' }),
          });
          assert.deepEqual([res.status, res.json], [200, { stopped: true }], res.text);
        },
      },
      { name: 'exits', id: 'kids-exit', async end(pids) { process.kill(pids.agent, 'SIGKILL'); } },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const done = turn(await newSession(c.id, c.id), 'hello');
        await done.ended;
        assert.equal(done.events.at(-1).type, 'done', JSON.stringify(done.events.at(-1)));
        assert.equal(answerOf(done.events), 'agent answer');
        const pids = await pidsOf(c.id);
        for (const [name, pid] of Object.entries(pids)) assert.ok(alive(pid), `the ${name} ${pid} runs after the turn`);
        await c.end(pids);
        await nothingLeft(pids, c.name === 'exits' ? 'agent\'s exit' : 'stop');
      });
    }
  });
});
