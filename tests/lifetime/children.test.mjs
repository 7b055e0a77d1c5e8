// What the real bridge starts ends with it, however it ends: the agent of a device turn and of
// a local API turn, each with a tool process of its own, and a terminal command with a child of
// its own, all running when the bridge gets kill -9 or SIGTERM. Every process the bridge starts
// inherits a mark from the bridge's environment; after the bridge has ended, no marked process
// may be left, nor one that a command started with an empty environment (it carries no mark),
// nor a daemon of each agent that also left its parent and made a session of its own.
// A bridge killed together with its keeper leaves them to the next start on its data folder.
// After SIGTERM the terminal's stream ends with the events of a cancelled command, and the
// device's turn ends as a cancelled turn does: its stream's last event says so, sessions.json
// keeps its prompt, and the bridge ends only after the turn (and every other task) was joined.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';

const MARK = 'QV_LIFETIME_TEST';
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-lifetime-'));
const bin = path.join(scratch, 'bin');

// A stand-in "claude": answers the version probe, and a turn starts a tool process and a daemon
// (its length from the run) and then waits far longer than any test (the sleeps' lengths tell
// the processes apart).
before(() => {
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'claude'),
    '#!/bin/sh\ncase "$1" in --version) echo "2.1.0 (Claude Code)"; exit 0 ;; esac\nsleep 301 &\n' +
    '(setsid env -i /bin/sleep "$QV_DAEMON_SLEEP" </dev/null >/dev/null 2>&1 &)\nsleep 302\n',
    { mode: 0o755 });
});
after(() => {
  killMarked();
  fs.rmSync(scratch, { recursive: true, force: true });
});

let runMark;  // the mark's value of the running test
const usedMarks = [];

/** The processes (pid and command line) that carry the mark's current value. */
function marked(value = runMark) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2)[0] === 'Z') continue;
      const env = fs.readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      if (!env.includes(`${MARK}=${value}`)) continue;
      const cmd = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean).join(' ');
      out.push({ pid: Number(name), cmd });
    } catch { /* gone, or not ours */ }
  }
  return out;
}

/** The pids of the processes whose command line is `cmd`, marked or not. */
function running(cmd) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2)[0] === 'Z') continue;
      if (fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean).join(' ') === cmd) out.push(Number(name));
    } catch { /* gone */ }
  }
  return out;
}

const unmarkedSleeps = [];  // the command lines of the unmarked sleepers of every run
const daemons = [];  // the command lines of the agents' daemons of every run

function killMarked() {
  for (const p of [...unmarkedSleeps, ...daemons].flatMap((c) => running(c))) {
    try { process.kill(p, 'SIGKILL'); } catch { /* gone */ }
  }
  for (const p of usedMarks.flatMap((m) => marked(m))) {
    try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ }
  }
}

async function waitFor(what, pred, ms = 60_000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = pred();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}; marked: ${JSON.stringify(marked())}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** A streamed local API turn on the agent; the request stays open until the bridge goes. */
function gatewayTurn(bridge, key) {
  const body = JSON.stringify({ model: 'claude', stream: true, messages: [{ role: 'user', content: 'hello' }] });
  const req = http.request({
    host: '127.0.0.1', port: bridge.port, method: 'POST', path: '/local/v1/chat/completions',
    headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
  });
  req.on('response', (res) => res.resume().on('error', () => {}));
  req.on('error', () => {});
  req.end(body);
  return { req };
}

/** Reads a stream in the background until it ends, or fails (`error`: it was cut off). */
function follow(iter) {
  const out = { frames: [], error: null };
  out.done = (async () => {
    try {
      for await (const f of iter) out.frames.push(f);
    } catch (err) {
      out.error = err;
    }
  })();
  return out;
}

// Starts the bridge with a device turn, a local API turn and a terminal command running, each
// with a child of its own, and gives what the test needs to end it.
async function busyBridge() {
  runMark = crypto.randomBytes(8).toString('hex');
  usedMarks.push(runMark);
  const daemonLength = `306.${parseInt(runMark.slice(0, 8), 16) % 1_000_000}`;
  const daemon = `/bin/sleep ${daemonLength}`;
  daemons.push(daemon);
  const bridge = await startBridge({ env: { PATH: `${bin}:${process.env.PATH}`, [MARK]: runMark, QV_DAEMON_SLEEP: daemonLength } });
  const device = new DeviceClient({ baseURL: `http://127.0.0.1:${bridge.port}`, timeoutMs: 30_000 });
  assert.equal((await device.pair(await bridge.nextLink())).status, 200);
  const created = await device.request('POST', '/api/v1/sessions', { body: { providerId: 'claude', title: 't', workdir: bridge.work } });
  assert.equal(created.status, 201, created.text);
  const id = created.json.session.id;
  const turn = follow(device.stream('POST', `/api/v1/sessions/${id}/messages`, { body: { prompt: 'hello' } }));
  const key = fs.readFileSync(path.join(bridge.dataDir, 'gateway_key.txt'), 'utf8').trim();
  const api = gatewayTurn(bridge, key);
  // The run's own length tells its unmarked sleeper apart from those of other runs.
  const unmarked = `/bin/sleep 305.${parseInt(runMark.slice(0, 8), 16) % 1_000_000}`;
  unmarkedSleeps.push(unmarked);
  const terminal = follow(device.stream('POST', '/api/v1/terminal/exec', { body: { runId: 'long', command: `sleep 303 & env -i ${unmarked} & sleep 304; :`, cwd: '' } }));
  const count = (arg) => marked().filter((p) => p.cmd === `sleep ${arg}`).length;
  await waitFor('both agents with their tools and the terminal command with its children', () =>
    count(301) === 2 && count(302) === 2 && count(303) === 1 && count(304) === 1 && running(unmarked).length === 1 &&
    running(daemon).length === 2);
  return { bridge, turn, api, terminal, sessionId: id };
}

async function nothingLeft() {
  const unmarked = unmarkedSleeps.at(-1);
  const daemon = daemons.at(-1);
  try {
    await waitFor('every process the bridge started to end', () => marked().length === 0 && running(unmarked).length === 0 &&
      running(daemon).length === 0);
  } catch {
    assert.deepEqual(marked(), [], 'processes of the bridge left behind');
    assert.deepEqual(running(unmarked), [], `${unmarked}, started with an empty environment, left behind`);
    assert.deepEqual(running(daemon), [], `the agents' daemons (${daemon}) left behind`);
  }
}

test('kill -9 of the bridge ends every agent, tool and terminal command it started', async () => {
  const { bridge, api } = await busyBridge();
  bridge.proc.kill('SIGKILL');
  await nothingLeft();
  api.req.destroy();
  await bridge.stop();
});

// The keeper gone as well (killed first), nothing ends them at once: the next start of a bridge
// on the same data folder ends what the record of the killed one lists, and their trees.
test('kill -9 of the bridge and its keeper: the next start ends what they left', async () => {
  const { bridge, api } = await busyBridge();
  const roots = marked().filter((p) => /\/claude -p |^bash .*sleep 303/.test(p.cmd)).map((p) => p.pid);
  assert.equal(roots.length, 3, JSON.stringify(marked()));
  const record = path.join(bridge.dataDir, 'children.json');
  const recorded = () => {
    try {
      return JSON.parse(fs.readFileSync(record, 'utf8')).processes.map((p) => p.pid);
    } catch {
      return [];
    }
  };
  await waitFor('the agents and the terminal command in the record', () => roots.every((pid) => recorded().includes(pid)));
  const owner = `QUORVANE_BRIDGE_OWNER=${bridge.proc.pid}-`;
  const keepers = fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).filter((n) => {
    try {
      return fs.readFileSync(`/proc/${n}/cmdline`, 'utf8').split('\0').some((a) => a.startsWith(owner));
    } catch {
      return false;
    }
  });
  assert.equal(keepers.length, 1, 'the bridge\'s keeper');
  process.kill(Number(keepers[0]), 'SIGKILL');
  bridge.proc.kill('SIGKILL');
  await waitFor('the bridge to exit', () => bridge.proc.exitCode !== null || bridge.proc.signalCode !== null);
  api.req.destroy();
  assert.equal(running(daemons.at(-1)).length, 2, 'the agents\' daemons outlive a bridge without its keeper');
  const next = await startBridge({ home: bridge.home, env: { PATH: `${bin}:${process.env.PATH}` } });
  await nothingLeft();
  assert.match(next.readData('bridge.log'), /\[bridge\] ended 3 process tree\(s\) that an earlier bridge left running\n/);
  await next.stop();
  await bridge.stop();
});

test('SIGTERM ends them too, the terminal stream and the turn end as cancelled ones do, and the turn\'s record says why it ended', async () => {
  const { bridge, api, terminal, turn, sessionId } = await busyBridge();
  bridge.proc.kill('SIGTERM');
  await terminal.done;
  assert.equal(terminal.error, null, 'the terminal stream was cut off before its end');
  assert.deepEqual(terminal.frames.slice(-2), [
    { type: 'status', text: '^C 已中断' },
    { type: 'exit', cwd: bridge.work, code: 130 },
  ]);
  await turn.done;
  assert.equal(turn.error, null, 'the turn\'s stream was cut off before its end');
  assert.deepEqual(turn.frames.at(-1), { type: 'error', text: 'context canceled' });
  await nothingLeft();
  api.req.destroy();
  await waitFor('the bridge to exit', () => bridge.proc.exitCode !== null || bridge.proc.signalCode !== null, 30_000);
  assert.equal(bridge.proc.exitCode, 0);
  const session = JSON.parse(bridge.readData('sessions.json')).find((s) => s.id === sessionId);
  assert.deepEqual(session.messages.map((m) => [m.role, m.content]), [['user', 'hello'], ['assistant', '[Bridge 已退出，任务随之结束]']]);
  // The one shutdown ran to its end before the exit.
  const log = bridge.readData('bridge.log');
  assert.match(log, /\[bridge\] shutting down\n(.*\n)*.*\[bridge\] shut down: turns and tasks ended\n/, log);
  await bridge.stop();
});
