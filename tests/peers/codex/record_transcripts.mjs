#!/usr/bin/env node
// Drives the real `codex app-server` (and `codex exec --json`) against the
// loopback fake model and writes what was said, both directions, to
// transcripts/*.jsonl. Run again after changing the pinned Codex version:
//
//   node tests/peers/codex/record_transcripts.mjs [--only NAME,...]
//
// Each transcript line is {"dir":"send"|"recv"|"meta", ...}; temporary paths
// are replaced by $ROOT.

import fs from 'node:fs';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { startFakeModel } from './fake_model.mjs';
import { makeCodexHome, findRealCodex, LinePeer } from './codex_env.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../..');
const outDir = path.join(here, 'transcripts');
const BIN = findRealCodex(repo);
if (!BIN) { console.error('no Codex program found (set CODEX_BIN)'); process.exit(2); }
const VERSION = execFileSync(BIN, ['--version'], { encoding: 'utf8' }).trim();
const onlyArg = process.argv.indexOf('--only');
const only = onlyArg > 0 ? process.argv[onlyArg + 1].split(',') : null;

const CLIENT = { clientInfo: { name: 'quorvane', version: '0.10.8' } };
const T = 60000;

async function withHome(fn) {
  const fm = await startFakeModel();
  const h = makeCodexHome(fm.url, { parent: path.join(repo, 'build/h3') });
  try { return await fn(h, fm); } finally {
    await fm.close();
    fs.rmSync(h.root, { recursive: true, force: true });
  }
}

function scrubber(h) {
  return (s) => s.split(h.root).join('$ROOT');
}

async function open(h, name, lines) {
  const p = new LinePeer(BIN, ['app-server'], { env: h.env, cwd: h.work });
  lines.push({ dir: 'meta', note: `process ${name}: ${VERSION} app-server` });
  p.name = name;
  await p.request('initialize', CLIENT);
  p.notify('initialized');
  return p;
}

function collect(p, lines) { lines.push(...p.transcript.map((e) => ({ proc: p.name ?? 'A', ...e }))); p.transcript = []; }

async function startThread(p, h, extra = {}) {
  const r = await p.request('thread/start', { approvalPolicy: 'never', cwd: h.work, sandbox: 'read-only', ...extra });
  return r.result.thread.id;
}

async function turn(p, threadId, text, extra = {}) {
  const m = p.mark();
  const r = await p.request('turn/start', { input: [{ text, type: 'text' }], threadId, ...extra });
  if (r.error) return { reply: r };
  const done = await p.waitFor((x) => x.method === 'turn/completed' && x.params?.threadId === threadId, T, 'turn/completed', m);
  return { reply: r, done };
}

function save(name, h, lines) {
  const scrub = scrubber(h);
  const file = path.join(outDir, `${name}.jsonl`);
  fs.mkdirSync(outDir, { recursive: true });
  fs.writeFileSync(file, lines.map((e) => scrub(JSON.stringify(e))).join('\n') + '\n');
  console.log(`wrote ${path.relative(repo, file)} (${lines.length} lines)`);
}

const scenarios = {
  // Handshake, a new thread, a plain turn and a turn with two messages and an
  // explicit model and effort.
  async basic(h, fm) {
    const lines = [];
    const p = await open(h, 'A', lines);
    const tid = await startThread(p, h);
    await turn(p, tid, 'hello there');
    await turn(p, tid, '[fake:multi] two answers please', { model: 'gpt-6-sol', effort: 'high' });
    collect(p, lines);
    await p.close();
    const last = fm.requests.filter((r) => r.body?.input).at(-1).body;
    lines.push({ dir: 'meta', note: 'model request of the second turn', model: last.model, reasoning: last.reasoning });
    return lines;
  },

  async reasoning(h) {
    const lines = [];
    const p = await open(h, 'A', lines);
    await turn(p, await startThread(p, h), '[fake:reasoning] think first');
    collect(p, lines);
    await p.close();
    return lines;
  },

  // The model calls exec_command; the program runs it (read-only sandbox) and
  // sends the output back; the model answers with it.
  async shell(h) {
    const lines = [];
    const p = await open(h, 'A', lines);
    await turn(p, await startThread(p, h), '[fake:shell] run something');
    collect(p, lines);
    await p.close();
    return lines;
  },

  // With approvalPolicy "untrusted" the program asks the client before running
  // the command: a server request that the client answers with a decision.
  async approval(h) {
    const lines = [];
    const p = await open(h, 'A', lines);
    const tid = await startThread(p, h, { approvalPolicy: 'untrusted' });
    const m = p.mark();
    await p.request('turn/start', { input: [{ text: '[fake:shell] needs approval', type: 'text' }], threadId: tid });
    const req = await p.waitFor((x) => x.id !== undefined && x.method, T, 'approval request', m);
    p.send({ id: req.id, jsonrpc: '2.0', result: { decision: 'accept' } });
    await p.waitFor((x) => x.method === 'turn/completed', T, 'turn/completed', m);
    collect(p, lines);
    await p.close();
    return lines;
  },

  async fail(h) {
    const lines = [];
    const p = await open(h, 'A', lines);
    await turn(p, await startThread(p, h), '[fake:fail] this turn fails');
    collect(p, lines);
    await p.close();
    return lines;
  },

  // HTTP 500 once, then success; and a stream that breaks once, then success.
  async retry(h) {
    const lines = [];
    const p = await open(h, 'A', lines);
    const tid = await startThread(p, h);
    await turn(p, tid, '[fake:retry] flaky once');
    await turn(p, tid, '[fake:stream_retry] stream breaks once');
    collect(p, lines);
    await p.close();
    return lines;
  },

  async model_not_found(h) {
    const lines = [];
    const p = await open(h, 'A', lines);
    await turn(p, await startThread(p, h, { model: 'fake-missing' }), '[fake:model_not_found] any');
    collect(p, lines);
    await p.close();
    return lines;
  },

  // A held turn: the client interrupts it after the first delta.
  async interrupt(h) {
    const lines = [];
    const p = await open(h, 'A', lines);
    const tid = await startThread(p, h);
    const m = p.mark();
    const r = await p.request('turn/start', { input: [{ text: '[fake:hold] take your time', type: 'text' }], threadId: tid });
    await p.waitFor((x) => x.method === 'item/agentMessage/delta', T, 'first delta', m);
    await p.request('turn/interrupt', { threadId: tid, turnId: r.result.turn.id });
    await p.waitFor((x) => x.method === 'turn/completed', T, 'turn/completed', m);
    // The thread is usable again afterwards.
    await turn(p, tid, 'after the interrupt');
    collect(p, lines);
    await p.close();
    return lines;
  },

  // A thread made by one process, resumed by a second one from its rollout
  // file; then unsubscribed, and what a turn on it does afterwards.
  async resume(h, fm) {
    const lines = [];
    const a = await open(h, 'A', lines);
    const tid = await startThread(a, h);
    await turn(a, tid, 'remember the word kestrel');
    collect(a, lines);
    await a.close();
    const sessions = path.join(h.codexHome, 'sessions');
    const files = execFileSync('find', [sessions, '-name', '*.jsonl'], { encoding: 'utf8' }).trim().split('\n');
    lines.push({ dir: 'meta', note: 'rollout files after process A', files: files.map((f) => path.relative(h.codexHome, f)) });

    const b = await open(h, 'B', lines);
    await b.request('thread/resume', { approvalPolicy: 'never', cwd: h.work, excludeTurns: true, sandbox: 'read-only', threadId: tid });
    await turn(b, tid, 'what was the word?');
    const hist = fm.requests.filter((r) => r.body?.input).at(-1).body.input
      .filter((i) => i.type === 'message' && i.role !== 'developer')
      .map((i) => `${i.role}: ${i.content.map((c) => c.text ?? '').join('').split(h.root).join('$ROOT').slice(0, 60)}`);
    lines.push({ dir: 'meta', note: 'history the model got after resume', hist });
    // Resuming a thread that this process already has loaded.
    await b.request('thread/resume', { approvalPolicy: 'never', cwd: h.work, excludeTurns: true, threadId: tid });
    await b.request('thread/unsubscribe', { threadId: tid });
    await b.request('thread/unsubscribe', { threadId: tid });
    // After unsubscribing, the thread is no longer loaded here.
    await b.request('turn/start', { input: [{ text: 'turn after unsubscribe', type: 'text' }], threadId: tid });
    await new Promise((r) => setTimeout(r, 2000));
    collect(b, lines);
    await b.close();
    return lines;
  },

  // Two processes on one thread: the second one's resume while the first one
  // still has the thread loaded.
  async writer_lock(h) {
    const lines = [];
    const a = await open(h, 'A', lines);
    const tid = await startThread(a, h);
    await turn(a, tid, 'first process owns this');
    const b = await open(h, 'B', lines);
    await b.request('thread/resume', { approvalPolicy: 'never', cwd: h.work, excludeTurns: true, threadId: tid });
    await turn(b, tid, 'second process writes');
    collect(a, lines);
    collect(b, lines);
    await b.close();
    await a.close();
    return lines;
  },

  // Requests that fail: unknown thread ids, an unknown method, bad params.
  async errors(h) {
    const lines = [];
    const p = await open(h, 'A', lines);
    const ghost = '01a00000-0000-7000-8000-000000000000';
    await p.request('turn/start', { input: [{ text: 'x', type: 'text' }], threadId: ghost });
    await p.request('thread/resume', { approvalPolicy: 'never', excludeTurns: true, threadId: ghost });
    await p.request('thread/unsubscribe', { threadId: ghost });
    await p.request('turn/interrupt', { threadId: ghost, turnId: ghost });
    await p.request('no/such/method', {});
    await p.request('thread/start', { approvalPolicy: 'never', sandbox: 'sideways' });
    collect(p, lines);
    // A request before initialize, on a fresh process.
    const q = new LinePeer(BIN, ['app-server'], { env: h.env, cwd: h.work });
    q.name = 'B';
    lines.push({ dir: 'meta', note: 'process B: thread/start before initialize' });
    await q.request('thread/start', { approvalPolicy: 'never', cwd: h.work });
    await q.request('initialize', CLIENT);
    await q.request('initialize', CLIENT);
    collect(q, lines);
    await q.close();
    await p.close();
    return lines;
  },

  // codex exec --json, new session and resume with a read-only override.
  async exec(h) {
    const lines = [];
    // Asynchronous: the fake model answers from this same process.
    const run = async (args) => {
      const r = await new Promise((resolve) => {
        const c = spawn(BIN, args, { env: h.env, cwd: h.work, stdio: ['ignore', 'pipe', 'pipe'] });
        let stdout = '';
        let stderr = '';
        c.stdout.on('data', (d) => { stdout += d; });
        c.stderr.on('data', (d) => { stderr += d; });
        const t = setTimeout(() => c.kill('SIGKILL'), T);
        c.on('close', (status) => { clearTimeout(t); resolve({ status, stdout, stderr }); });
      });
      lines.push({ dir: 'meta', note: 'exec', args, status: r.status });
      for (const l of r.stdout.split('\n').filter(Boolean)) {
        try { lines.push({ dir: 'recv', msg: JSON.parse(l) }); } catch { lines.push({ dir: 'recv-raw', line: l }); }
      }
      const err = r.stderr.trim();
      if (err) lines.push({ dir: 'stderr', text: err.slice(-600) });
      return r;
    };
    await run(['exec', '--json', '--skip-git-repo-check', '--sandbox', 'read-only', '-C', h.work, '[fake:shell] exec mode']);
    const sid = lines.find((e) => e.msg?.type === 'thread.started').msg.thread_id;
    await run(['exec', 'resume', '--json', '--skip-git-repo-check', '-c', 'sandbox_mode="read-only"', '-c', 'model_reasoning_effort="low"', sid, '[fake:multi] resumed']);
    await run(['exec', 'resume', '--json', '--skip-git-repo-check', '--sandbox', 'read-only', sid, 'rejected flag']);
    await run(['exec', '--json', '--skip-git-repo-check', '[fake:fail] exec failure']);
    return lines;
  },
};

for (const [name, fn] of Object.entries(scenarios)) {
  if (only && !only.includes(name)) continue;
  await withHome(async (h, fm) => {
    try {
      const lines = await fn(h, fm);
      lines.unshift({ dir: 'meta', scenario: name, version: VERSION });
      save(name, h, lines);
    } catch (e) {
      console.error(`${name}: ${e.stack}`);
      process.exitCode = 1;
    }
  });
}
