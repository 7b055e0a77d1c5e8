// The real bridge with the real Claude Code program on its search path, driven through the
// device API by the independent device client: the agent list and banner show the detected
// program, a turn streams the agent's thought, tool use and answer and stores them, and
// cancelling a turn ends the agent with everything it started.
//
// Needs QV_BRIDGE_BINARY and QV_AGENT_PEERS_DIR (the npm prefix of tests/peers/agents).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const peers = path.join(here, '..', 'peers', 'agents');
const realClaude = path.join(process.env.QV_AGENT_PEERS_DIR ?? '', 'node_modules', '.bin', 'claude');
const installed = fs.existsSync(realClaude);
// The version of the installed program, as its package names it.
const claudeVersion = installed ? JSON.parse(fs.readFileSync(path.join(process.env.QV_AGENT_PEERS_DIR,
  'node_modules', '@anthropic-ai', 'claude-code', 'package.json'), 'utf8')).version : '';
const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

let bridge;
let model;
let device;
let bin;

async function startModel(log) {
  const proc = spawn(process.execPath, [path.join(peers, 'fake_model.mjs'), log, 'echo tool-ran > marker.txt'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await readline.createInterface({ input: proc.stdout })[Symbol.asyncIterator]().next()
    .then((r) => [r.value]);
  return { proc, port: Number(line) };
}

function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
}

// Processes whose working folder is `dir`.
function processesIn(dir) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/cwd`) === dir && alive(Number(name))) out.push(Number(name));
    } catch { /* gone or not ours */ }
  }
  return out;
}

async function waitFor(pred, ms = 20_000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const v = pred();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 25));
  }
  return pred();
}

async function newSession(workdir) {
  const res = await device.request('POST', '/api/v1/sessions', { body: { providerId: 'claude', workdir, title: 'agent test' } });
  assert.equal(res.status, 201, res.text);
  return res.json.session.id;
}

before(async () => {
  if (!installed) return;
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-claude-device-'));
  bin = path.join(scratch, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(realClaude, path.join(bin, 'claude'));
  model = await startModel(path.join(scratch, 'model.log'));
  model.log = path.join(scratch, 'model.log');
  // The bridge passes its environment on to the agent: the agent's search path, the loopback
  // model, no other traffic, and the sandbox flag that lets root skip permission prompts.
  Object.assign(process.env, {
    PATH: `${bin}:/usr/local/bin:/usr/bin:/bin`,
    ANTHROPIC_BASE_URL: `http://127.0.0.1:${model.port}`,
    ANTHROPIC_API_KEY: 'sk-test-not-a-real-key',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_AUTOUPDATER: '1',
    IS_SANDBOX: '1',
  });
  bridge = await startBridge();
  device = new DeviceClient({ deviceId: 'phone-agents', deviceName: 'Agent Phone' });
  const paired = await device.pair(await bridge.nextLink());
  assert.equal(paired.status, 200, paired.text);
});

after(async () => {
  await bridge?.stop();
  model?.proc.kill('SIGKILL');
  if (bin) fs.rmSync(path.dirname(bin), { recursive: true, force: true });
});

test('the agent list and the banner show the installed agent with its version', { skip: !installed && 'Claude Code not installed' }, async () => {
  assert.match(bridge.stdout, new RegExp(`\\[OK \\] Claude Code +${escapeRe(claudeVersion)} \\(Claude Code\\)`));
  for (const name of ['Antigravity', 'ChatGPT / Codex', 'OpenCode \\(ACP\\)', 'WorkBuddy \\(CodeBuddy\\)']) {
    assert.match(bridge.stdout, new RegExp(`\\[OFF\\] ${name}`));
  }

  const res = await device.request('GET', '/api/v1/providers');
  assert.equal(res.status, 200, res.text);
  const rows = res.json.providers;
  assert.equal(rows[0].id, 'claude');
  assert.equal(rows[0].available, true);
  assert.equal(rows[0].binaryPath, path.join(bin, 'claude'));
  assert.equal(rows[0].version, `${claudeVersion} (Claude Code)`);
  assert.equal(rows[0].cleanVersion, claudeVersion);
  assert.equal(rows[0].hasCli, true);
  assert.equal(rows[0].packageName, '@anthropic-ai/claude-code');
  assert.deepEqual(rows.slice(1).map((r) => [r.id, r.available]),
    [['antigravity', false], ['codex', false], ['dsh', false], ['opencode', false], ['workbuddy', false]]);
});

test('a turn streams thought, tool and answer and stores them', { skip: !installed && 'Claude Code not installed' }, async () => {
  const id = await newSession(bridge.work);
  const events = [];
  for await (const ev of device.stream('POST', `/api/v1/sessions/${id}/messages`, { body: { prompt: 'please write the marker' } })) {
    events.push(ev);
    if (ev.type === 'done' || ev.type === 'error') break;
  }
  const last = events.at(-1);
  assert.equal(last.type, 'done', JSON.stringify(last));
  const types = new Set(events.map((e) => e.type));
  for (const t of ['user_prompt', 'status', 'session', 'thought', 'tool', 'delta']) assert.ok(types.has(t), `no ${t} event`);
  assert.equal(events.filter((e) => e.type === 'delta').map((e) => e.text).join(''), 'Done: marker written');
  assert.deepEqual(events.find((e) => e.type === 'tool'), { type: 'tool', text: '调用工具 Bash', toolName: 'Bash' });
  assert.equal(fs.readFileSync(path.join(bridge.work, 'marker.txt'), 'utf8'), 'tool-ran\n');

  const got = await device.request('GET', `/api/v1/sessions/${id}`);
  assert.equal(got.status, 200, got.text);
  const messages = got.json.session?.messages ?? got.json.messages;
  const answer = messages.at(-1);
  assert.equal(answer.role, 'assistant');
  assert.equal(answer.content, 'Done: marker written');
  assert.equal(answer.thought, 'Let me write the marker.');
  assert.deepEqual(answer.toolSteps, [{ toolName: 'Bash', summary: '调用工具 Bash' }]);
});

test('cancelling a turn ends the agent and everything it started', { skip: !installed && 'Claude Code not installed' }, async () => {
  const work = path.join(bridge.work, 'cancel');
  fs.mkdirSync(work);
  const id = await newSession(work);
  const events = [];
  const reading = (async () => {
    for await (const ev of device.stream('POST', `/api/v1/sessions/${id}/messages`, { body: { prompt: '[hang] start the sleeper' } })) {
      events.push(ev);
      if (ev.type === 'done' || ev.type === 'error') break;
    }
  })();
  const pidFile = path.join(work, 'sleep.pid');
  const sleeper = await waitFor(() => fs.existsSync(pidFile) && Number(fs.readFileSync(pidFile, 'utf8')));
  assert.ok(sleeper > 0, 'the agent never ran its tool');
  // The agent has handed the tool's result to the model, whose answer never comes.
  const waiting = await waitFor(() => fs.readFileSync(model.log, 'utf8').split('\n')
    .some((l) => l.includes('[hang]') && l.includes('"tool_result"')));
  assert.ok(waiting, 'the agent never sent the tool result to the model');
  const cancelled = await device.request('POST', `/api/v1/sessions/${id}/cancel`);
  assert.equal(cancelled.status, 200, cancelled.text);
  assert.equal(cancelled.json.cancelled, true);
  await reading;
  assert.equal(events.at(-1).type, 'error');
  assert.equal(events.at(-1).text, 'context canceled');
  assert.deepEqual(await waitFor(() => processesIn(work).length === 0 && !alive(sleeper) ? [] : null, 5_000) ?? processesIn(work), []);
});
