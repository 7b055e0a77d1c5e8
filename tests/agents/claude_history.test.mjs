// Claude Code's own session history through the real bridge: the real `claude -p` writes a
// session in a temporary home (offline, against the loopback model), the bridge started on that
// home lists it as "cld_<id>" and opens it with the prompt and the answer, and a device turn on
// that id resumes it through the real program: the list shows it running meanwhile, the file
// grows and the session then holds both turns.
//
// Needs QV_BRIDGE_BINARY and QV_AGENT_PEERS_DIR (the npm prefix of tests/peers/agents).

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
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
const skip = !installed && 'Claude Code not installed';

let scratch;
let home;
let work;
let model;
let bridge;
let device;
let sessionId;
let sessionFile;

async function startModel(log) {
  const proc = spawn(process.execPath, [path.join(peers, 'fake_model.mjs'), log, 'echo tool-ran > marker.txt'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await readline.createInterface({ input: proc.stdout })[Symbol.asyncIterator]().next()
    .then((r) => [r.value]);
  return { proc, port: Number(line) };
}

// Every session file below the home's projects folder.
function sessionFiles() {
  const root = path.join(home, '.claude', 'projects');
  if (!fs.existsSync(root)) return [];
  return fs.readdirSync(root, { recursive: true })
    .filter((f) => f.endsWith('.jsonl'))
    .map((f) => path.join(root, f));
}

async function listRow(id) {
  const res = await device.request('GET', '/api/v1/sessions');
  assert.equal(res.status, 200, res.text);
  return res.json.sessions.find((s) => s.id === id);
}

async function messagesOf(id) {
  const res = await device.request('GET', `/api/v1/sessions/${id}`);
  assert.equal(res.status, 200, res.text);
  return (res.json.session ?? res.json).messages;
}

before(async () => {
  if (!installed) return;
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-claude-history-'));
  home = path.join(scratch, 'home');
  work = path.join(home, 'work');
  fs.mkdirSync(work, { recursive: true });
  const bin = path.join(scratch, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(realClaude, path.join(bin, 'claude'));
  model = await startModel(path.join(scratch, 'model.log'));
  // The agent's environment, passed on by the bridge too: its search path, the loopback model,
  // no other traffic, and the sandbox flag that lets root skip permission prompts.
  Object.assign(process.env, {
    PATH: `${bin}:/usr/local/bin:/usr/bin:/bin`,
    ANTHROPIC_BASE_URL: `http://127.0.0.1:${model.port}`,
    ANTHROPIC_API_KEY: 'sk-test-not-a-real-key',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_AUTOUPDATER: '1',
    IS_SANDBOX: '1',
  });

  const run = spawnSync('claude', ['-p', 'please write the marker', '--output-format', 'stream-json', '--verbose',
    '--dangerously-skip-permissions'], { cwd: work, env: { ...process.env, HOME: home }, encoding: 'utf8', timeout: 60_000 });
  assert.equal(run.status, 0, run.stderr);
  const files = sessionFiles();
  assert.equal(files.length, 1, `session files: ${files}`);
  sessionFile = files[0];
  sessionId = path.basename(sessionFile, '.jsonl');
  // Quiet for an hour: only a turn of the bridge may mark it running now.
  const hourAgo = new Date(Date.now() - 3600_000);
  fs.utimesSync(sessionFile, hourAgo, hourAgo);

  bridge = await startBridge({ home });
  device = new DeviceClient({ deviceId: 'phone-history', deviceName: 'History Phone' });
  const paired = await device.pair(await bridge.nextLink());
  assert.equal(paired.status, 200, paired.text);
});

after(async () => {
  await bridge?.stop();
  model?.proc.kill('SIGKILL');
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test('the session written by the real program is listed and opens with its prompt and answer', { skip }, async () => {
  const row = await listRow(`cld_${sessionId}`);
  assert.ok(row, 'no row for the session');
  assert.equal(row.providerId, 'claude');
  assert.equal(row.source, 'local');
  assert.equal(row.remoteSessionId, sessionId);
  assert.equal(row.title, 'please write the marker');
  assert.equal(row.workdir, work);
  assert.equal(row.projectName, 'work');
  assert.equal(row.running, undefined);
  assert.ok(Math.abs(Date.parse(row.updatedAt) - fs.statSync(sessionFile).mtimeMs) < 1, row.updatedAt);

  const messages = await messagesOf(`cld_${sessionId}`);
  assert.deepEqual(messages.map((m) => [m.id, m.role, m.content]), [
    ['cl_1', 'user', 'please write the marker'],
    ['cl_2', 'assistant', 'Done: marker written'],
  ]);
  // The thought and the tool call came before the tool's result, which the program writes as a
  // user line of its own: they stay the answer's trace.
  assert.equal(messages[1].thought, 'Let me write the marker.');
  assert.deepEqual(messages[1].toolSteps?.map((s) => s.toolName), ['Bash'], JSON.stringify(messages[1]));
  assert.equal(messages[0].thought, undefined);
});

test('a device turn resumes the session through the real program', { skip }, async () => {
  const id = `cld_${sessionId}`;
  const sizeBefore = fs.statSync(sessionFile).size;
  const events = [];
  let runningSeen = false;
  for await (const ev of device.stream('POST', `/api/v1/sessions/${id}/messages`, { body: { prompt: 'second prompt' } })) {
    events.push(ev);
    if (events.length === 1) runningSeen = (await listRow(id))?.running === true;
    if (ev.type === 'done' || ev.type === 'error') break;
  }
  assert.equal(events.at(-1).type, 'done', JSON.stringify(events.at(-1)));
  assert.ok(runningSeen, 'the list did not show the session running during the turn');

  // The real program wrote the turn into the same file; the bridge stored nothing of its own.
  assert.deepEqual(sessionFiles(), [sessionFile]);
  assert.ok(fs.statSync(sessionFile).size > sizeBefore, 'the session file did not grow');
  const messages = await messagesOf(id);
  assert.deepEqual(messages.map((m) => [m.id, m.role, m.content]), [
    ['cl_1', 'user', 'please write the marker'],
    ['cl_2', 'assistant', 'Done: marker written'],
    ['cl_3', 'user', 'second prompt'],
    ['cl_4', 'assistant', 'Done: marker written'],
  ]);
  const res = await device.request('GET', '/api/v1/sessions');
  assert.equal(res.json.sessions.filter((s) => s.remoteSessionId === sessionId).length, 1, res.text);
});
