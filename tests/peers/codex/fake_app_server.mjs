#!/usr/bin/env node
// Stand-in for the Codex program, for client tests that need behaviour the
// real one will not show on demand. Its replies and notifications follow the
// recorded transcripts of the real `codex app-server` (transcripts/*.jsonl).
//
// Subcommands: `--version`, `app-server`, `exec ...` (JSON lines like
// `codex exec --json`), `queue --thread T --message M`.
//
// Environment:
//   FAKE_CODEX_CONFIG  JSON file with switches (all optional):
//     version               text printed by --version ("codex-cli 0.169.1")
//     noAppServer           true: `app-server` fails like a build without it
//     initialize            {"stderr": "...", "exit": 1}: write stderr, die
//                           without replying; {"error": {code, message}}:
//                           answer with an error; {"delayMs": N}
//     delays                {"method": ms}: reply to that method late
//     writerLock            true or [threadId...]: thread/resume fails with
//                           "thread <id> already has an active writer"
//     turnStartNotFound     N: the first N turn/start calls answer
//                           "thread not found: <id>" and unload the thread
//     modelNotFound         [model...]: turns on those models fail as the
//                           real one does for an unknown model
//     modelNotFoundMessage  message text for those failures
//     serverRequestId       id of the approval/unknown server requests
//                           (default "srv-req-1"; a number is allowed)
//     dieDuringTurn         true: exit(3) after the first delta of a turn
//     exec                  {"lines": [...], "exitCode": N, "stderr": "..."}
//     queue                 {"exitCode": N, "output": "..."}
//   FAKE_CODEX_LOG     file that gets one JSON line per event: argv, every
//                      line received on stdin, exec and queue arguments.
//   CODEX_HOME / HOME  where rollout files go (sessions/YYYY/MM/DD/...).
//
// Turn scripts are chosen by a marker in the prompt, as with the fake model:
//   (none) echo | [fake:multi] | [fake:reasoning] | [fake:shell] |
//   [fake:file_change] | [fake:mcp] | [fake:completed_only] | [fake:fail] |
//   [fake:failed_no_message] | [fake:retry] | [fake:model_not_found] |
//   [fake:hold] (until turn/interrupt) | [fake:approval] (command approval
//   server request) | [fake:file_approval] | [fake:unknown_request]

import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import crypto from 'node:crypto';

const cfg = process.env.FAKE_CODEX_CONFIG ? JSON.parse(fs.readFileSync(process.env.FAKE_CODEX_CONFIG, 'utf8')) : {};
const logFile = process.env.FAKE_CODEX_LOG;
const log = (o) => { if (logFile) fs.appendFileSync(logFile, JSON.stringify({ pid: process.pid, ...o }) + '\n'); };
const VERSION = cfg.version ?? 'codex-cli 0.169.1';
const argv = process.argv.slice(2);
log({ t: 'argv', argv });

const codexHome = process.env.CODEX_HOME || path.join(process.env.HOME || '.', '.codex');
const sessionsDir = path.join(codexHome, 'sessions');

function uuid7() {
  const b = crypto.randomBytes(16);
  const ms = BigInt(Date.now());
  for (let i = 0; i < 6; i++) b[i] = Number((ms >> BigInt(8 * (5 - i))) & 0xffn);
  b[6] = (b[6] & 0x0f) | 0x70;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = b.toString('hex');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function usageError(text) {
  process.stderr.write(`${text}\n\nUsage: codex [OPTIONS] [PROMPT]\n       codex [OPTIONS] <COMMAND> [ARGS]\n\nFor more information, try '--help'.\n`);
  process.exit(2);
}

const sub = argv[0];
if (sub === '--version' || sub === '-V') {
  process.stdout.write(`${VERSION}\n`);
  process.exit(0);
} else if (sub === 'app-server') {
  if (cfg.noAppServer) usageError("error: unrecognized subcommand 'app-server'");
  appServer();
} else if (sub === 'exec' || sub === 'e') {
  execMode(argv.slice(1));
} else if (sub === 'queue') {
  queueMode(argv.slice(1));
} else {
  usageError(`error: unrecognized subcommand '${sub ?? ''}'`);
}

function execMode(args) {
  log({ t: 'exec', args });
  const c = cfg.exec ?? {};
  const resume = args[0] === 'resume';
  const positional = [];
  for (let i = resume ? 1 : 0; i < args.length; i++) {
    const a = args[i];
    if (['-m', '--model', '-c', '--config', '-C', '--cd', '-s', '--sandbox'].includes(a)) { i++; continue; }
    if (a.startsWith('-')) continue;
    positional.push(a);
  }
  if (resume && args.includes('--sandbox')) {
    process.stderr.write("error: unexpected argument '--sandbox' found\n");
    process.exit(2);
  }
  const prompt = positional.at(-1) ?? '';
  const threadId = resume ? positional[0] : uuid7();
  const lines = c.lines ?? [
    { type: 'thread.started', thread_id: threadId },
    { type: 'turn.started' },
    { type: 'item.completed', item: { id: 'item_0', type: 'agent_message', text: `Echo: ${prompt}` } },
    { type: 'turn.completed', usage: { input_tokens: 10, cached_input_tokens: 0, output_tokens: 5, reasoning_output_tokens: 0 } },
  ];
  for (const l of lines) process.stdout.write((typeof l === 'string' ? l : JSON.stringify(l)) + '\n');
  if (c.stderr) process.stderr.write(c.stderr);
  process.exit(c.exitCode ?? 0);
}

function queueMode(args) {
  log({ t: 'queue', args });
  const c = cfg.queue ?? {};
  if (c.output) process.stdout.write(c.output);
  process.exit(c.exitCode ?? 0);
}

function appServer() {
  const threads = new Map(); // id -> {id, path, model, cwd, subscribed, loaded}
  const pendingServer = new Map(); // server request id -> resolve
  const held = new Map(); // turnId -> finish(status)
  let initialized = false;
  let notFoundLeft = cfg.turnStartNotFound ?? 0;
  let serverReqSeq = 0;

  const send = (o) => process.stdout.write(JSON.stringify(o) + '\n');
  const notify = (method, params) => send({ method, params, emittedAtMs: Date.now() });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const reply = async (id, method, result, error) => {
    const d = cfg.delays?.[method];
    if (d) await sleep(d);
    send(error ? { error, id } : { id, result });
  };
  const invalid = (message) => ({ code: -32600, message });

  function rolloutPath(id) {
    const now = new Date();
    const ymd = [String(now.getUTCFullYear()), String(now.getUTCMonth() + 1).padStart(2, '0'), String(now.getUTCDate()).padStart(2, '0')];
    const stamp = now.toISOString().slice(0, 19).replace(/:/g, '-');
    return path.join(sessionsDir, ...ymd, `rollout-${stamp}-${id}.jsonl`);
  }

  function findRollout(id, dir = sessionsDir, depth = 0) {
    if (depth > 4) return null;
    let entries;
    try { entries = fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name)); } catch { return null; }
    for (const e of entries) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) { const f = findRollout(id, p, depth + 1); if (f) return f; } else if (e.name.endsWith('.jsonl') && e.name.includes(id)) return p;
    }
    return null;
  }

  function appendRollout(t, record) {
    fs.mkdirSync(path.dirname(t.path), { recursive: true });
    fs.appendFileSync(t.path, JSON.stringify({ timestamp: new Date().toISOString(), ...record }) + '\n');
  }

  function threadObj(t) {
    const now = Math.floor(Date.now() / 1000);
    return {
      id: t.id, sessionId: t.id, forkedFromId: null, parentThreadId: null, preview: t.preview ?? '', ephemeral: false,
      historyMode: 'paginated', modelProvider: 'fake', model: t.model, reasoningEffort: null, createdAt: now, updatedAt: now,
      status: { type: 'idle' }, path: t.path, cwd: t.cwd, cliVersion: VERSION.replace(/^codex-cli /, ''), originator: 'quorvane',
      source: 'vscode', agentNickname: null, agentRole: null, gitInfo: null, name: null, turns: [],
    };
  }

  function threadResult(t, p) {
    return {
      thread: threadObj(t), model: t.model, modelProvider: 'fake', serviceTier: null, cwd: t.cwd,
      approvalPolicy: p.approvalPolicy ?? 'never', approvalsReviewer: 'user',
      sandbox: p.sandbox === 'workspace-write' ? { type: 'workspaceWrite', writableRoots: [], networkAccess: false } : { type: 'readOnly', networkAccess: false },
      reasoningEffort: null,
    };
  }

  function serverRequest(method, params) {
    const id = cfg.serverRequestId !== undefined ? (typeof cfg.serverRequestId === 'number' ? cfg.serverRequestId + serverReqSeq : `${cfg.serverRequestId}${serverReqSeq ? `-${serverReqSeq}` : ''}`) : `srv-req-${serverReqSeq + 1}`;
    serverReqSeq++;
    return new Promise((resolve) => {
      pendingServer.set(JSON.stringify(id), resolve);
      send({ method, id, params });
    });
  }

  async function runTurn(t, turnId, prompt, model) {
    const base = { threadId: t.id, turnId };
    const emit = (method, params) => { if (t.subscribed) notify(method, { ...params, ...base }); };
    const turn = (status, error = null, items = []) => ({ id: turnId, rootTurnId: turnId, items, itemsView: 'summary', status, error, startedAt: Math.floor(Date.now() / 1000), completedAt: Math.floor(Date.now() / 1000), durationMs: 5 });
    const complete = (status, error, items) => {
      if (t.subscribed) notify('turn/completed', { threadId: t.id, turn: turn(status, error, items) });
      appendRollout(t, { type: 'event_msg', payload: { type: 'task_complete', turn_id: turnId } });
    };
    let itemSeq = 0;
    const message = async (text, { deltas = true } = {}) => {
      const id = `msg_${turnId.slice(-4)}_${itemSeq++}`;
      const item = { type: 'agentMessage', id, text: '', phase: null };
      emit('item/started', { item });
      if (deltas) {
        const a = Math.ceil(text.length / 2);
        for (const d of [text.slice(0, a), text.slice(a)].filter(Boolean)) {
          emit('item/agentMessage/delta', { itemId: id, delta: d });
          if (cfg.dieDuringTurn) process.exit(3);
        }
      }
      emit('item/completed', { item: { ...item, text } });
      return { ...item, text };
    };
    const errorInfo = (message, info = 'other', willRetry = false) =>
      emit('error', { error: { message, codexErrorInfo: info, additionalDetails: null }, willRetry });

    notify('thread/status/changed', { threadId: t.id, status: { type: 'active', activeFlags: [] } });
    notify('turn/started', { threadId: t.id, turn: { ...turn('inProgress'), completedAt: null, durationMs: null } });
    emit('item/started', { item: { type: 'userMessage', id: uuid7(), content: [{ type: 'text', text: prompt, text_elements: [] }] } });
    appendRollout(t, { type: 'response_item', payload: { type: 'message', role: 'user', content: [{ type: 'input_text', text: prompt }] } });

    if ((cfg.modelNotFound ?? []).includes(model ?? t.model)) {
      const msg = cfg.modelNotFoundMessage ?? `The model \`${model ?? t.model}\` does not exist or you do not have access to it.`;
      const err = { message: msg, codexErrorInfo: 'modelNotFound', additionalDetails: null };
      errorInfo(msg, 'modelNotFound');
      return complete('failed', err);
    }

    const name = /\[fake:([A-Za-z0-9_-]+)\]/.exec(prompt)?.[1] ?? 'default';
    const items = [];
    const command = (cmd, output) => {
      const item = { type: 'commandExecution', id: `call_${itemSeq++}`, command: `/bin/bash -lc '${cmd}'`, cwd: t.cwd, processId: null, source: 'agent', status: 'inProgress', commandActions: [{ type: 'unknown', command: cmd }], aggregatedOutput: null, exitCode: null, durationMs: null };
      emit('item/started', { item });
      return { item, done: () => emit('item/completed', { item: { ...item, status: 'completed', aggregatedOutput: output, exitCode: 0, durationMs: 1 } }) };
    };
    switch (name) {
      case 'multi':
        items.push(await message('First message.'), await message('Second message.'));
        break;
      case 'reasoning': {
        const id = `rs_${itemSeq++}`;
        emit('item/started', { item: { type: 'reasoning', id, summary: [], content: [] } });
        emit('item/reasoning/summaryPartAdded', { itemId: id, summaryIndex: 0 });
        emit('item/reasoning/summaryTextDelta', { itemId: id, delta: 'Thinking about ', summaryIndex: 0 });
        emit('item/reasoning/summaryTextDelta', { itemId: id, delta: 'the question.', summaryIndex: 0 });
        emit('item/reasoning/textDelta', { itemId: id, delta: '', contentIndex: 0 });
        emit('item/completed', { item: { type: 'reasoning', id, summary: ['Thinking about the question.'], content: [] } });
        items.push(await message('Reasoned answer.'));
        break;
      }
      case 'shell': {
        const c = command('echo fake-shell-ok', 'fake-shell-ok\n');
        c.done();
        items.push(await message('Command said: fake-shell-ok'));
        break;
      }
      case 'file_change': {
        const id = `call_${itemSeq++}`;
        const item = { type: 'fileChange', id, changes: [{ path: path.join(t.cwd, 'notes.txt'), kind: { type: 'add' }, diff: 'hello\n' }], status: 'inProgress' };
        emit('item/started', { item });
        emit('item/completed', { item: { ...item, status: 'completed' } });
        items.push(await message('File written.'));
        break;
      }
      case 'mcp': {
        const item = { type: 'mcpToolCall', id: `call_${itemSeq++}`, server: 'docs', tool: 'search', status: 'inProgress', arguments: {} };
        emit('item/started', { item });
        emit('item/completed', { item: { ...item, status: 'completed' } });
        items.push(await message('Tool used.'));
        break;
      }
      case 'completed_only':
        items.push(await message('Whole message without deltas.', { deltas: false }));
        break;
      case 'fail': {
        const err = { message: 'The fake model refused this prompt.', codexErrorInfo: 'other', additionalDetails: null };
        errorInfo(err.message);
        return complete('failed', err);
      }
      case 'failed_no_message':
        errorInfo('stream error before failure');
        return complete('failed', null);
      case 'retry':
        errorInfo('Reconnecting... 1/2', { responseStreamDisconnected: { httpStatusCode: null } }, true);
        items.push(await message('Stream recovered.'));
        break;
      case 'model_not_found': {
        const msg = cfg.modelNotFoundMessage ?? 'The model `fake-missing` does not exist or you do not have access to it.';
        errorInfo(msg, 'modelNotFound');
        return complete('failed', { message: msg, codexErrorInfo: 'modelNotFound', additionalDetails: null });
      }
      case 'hold': {
        const id = `msg_${itemSeq++}`;
        emit('item/started', { item: { type: 'agentMessage', id, text: '' } });
        emit('item/agentMessage/delta', { itemId: id, delta: 'Working on it' });
        if (cfg.dieDuringTurn) process.exit(3);
        await new Promise((resolve) => held.set(turnId, resolve));
        return complete('interrupted', null);
      }
      case 'approval':
      case 'file_approval':
      case 'unknown_request': {
        const c = name === 'approval' ? command('touch approved.txt', '') : null;
        const method = { approval: 'item/commandExecution/requestApproval', file_approval: 'item/fileChange/requestApproval', unknown_request: 'item/tool/requestUserInput' }[name];
        const params = name === 'approval'
          ? { kind: 'command', ...base, itemId: c.item.id, startedAtMs: Date.now(), environmentId: 'local', command: c.item.command, cwd: t.cwd, availableDecisions: ['accept', 'cancel'] }
          : name === 'file_approval'
            ? { ...base, itemId: 'call_patch', startedAtMs: Date.now(), reason: null, grantRoot: null }
            : { ...base, itemId: 'call_ask', questions: [{ id: 'q1', header: 'Pick', question: 'Which one?', options: null }] };
        const answer = await serverRequest(method, params);
        notify('serverRequest/resolved', { threadId: t.id, requestId: answer.id });
        const decision = answer.result?.decision ?? (answer.error ? `error ${answer.error.code}` : 'none');
        c?.done();
        items.push(await message(`Server request answered: ${decision}`));
        break;
      }
      default:
        items.push(await message(`Echo: ${prompt}`));
    }
    notify('thread/tokenUsage/updated', { ...base, tokenUsage: { total: { totalTokens: 15 }, last: { totalTokens: 15 } } });
    notify('account/rateLimits/updated', { rateLimits: { limitId: 'codex', primary: null, secondary: null } });
    notify('thread/status/changed', { threadId: t.id, status: { type: 'idle' } });
    appendRollout(t, { type: 'response_item', payload: { type: 'message', role: 'assistant', content: items.map((i) => ({ type: 'output_text', text: i.text })) } });
    complete('completed', null, items.slice(-1));
  }

  async function handle(msg) {
    const { id, method } = msg;
    const p = msg.params ?? {};
    if (method === undefined) {
      // A reply to one of our server requests.
      const r = pendingServer.get(JSON.stringify(id));
      if (r) { pendingServer.delete(JSON.stringify(id)); r(msg); }
      return;
    }
    if (id === undefined) return; // notification (initialized)
    if (method === 'initialize') {
      const c = cfg.initialize ?? {};
      if (c.stderr !== undefined || c.exit !== undefined) {
        process.stderr.write(c.stderr ?? '');
        setTimeout(() => process.exit(c.exit ?? 1), 20);
        return;
      }
      if (c.delayMs) await sleep(c.delayMs);
      if (c.error) return reply(id, method, null, c.error);
      if (initialized) return reply(id, method, null, invalid('Already initialized'));
      initialized = true;
      return reply(id, method, { userAgent: `quorvane/${VERSION.replace(/^codex-cli /, '')}`, codexHome, platformFamily: 'unix', platformOs: 'linux' });
    }
    if (!initialized) return reply(id, method, null, invalid('Not initialized'));
    switch (method) {
      case 'thread/start': {
        if (p.sandbox !== undefined && !['read-only', 'workspace-write', 'danger-full-access'].includes(p.sandbox)) {
          return reply(id, method, null, invalid(`Invalid request: unknown variant \`${p.sandbox}\`, expected one of \`read-only\`, \`workspace-write\`, \`danger-full-access\``));
        }
        const tid = uuid7();
        const t = { id: tid, path: rolloutPath(tid), model: p.model ?? 'gpt-6-sol', cwd: p.cwd ?? process.cwd(), subscribed: true, loaded: true };
        threads.set(tid, t);
        appendRollout(t, { type: 'session_meta', payload: { id: tid, cwd: t.cwd, cli_version: VERSION } });
        await reply(id, method, threadResult(t, p));
        notify('thread/started', { thread: threadObj(t) });
        return;
      }
      case 'thread/resume': {
        const tid = p.threadId;
        const lock = cfg.writerLock;
        if (lock === true || (Array.isArray(lock) && lock.includes(tid))) {
          return reply(id, method, null, invalid(`thread ${tid} already has an active writer`));
        }
        let t = threads.get(tid);
        if (!t) {
          const f = findRollout(tid);
          if (!f) return reply(id, method, null, invalid(`no rollout found for thread id ${tid}`));
          t = { id: tid, path: f, cwd: p.cwd ?? process.cwd() };
          threads.set(tid, t);
        }
        Object.assign(t, { subscribed: true, loaded: true });
        if (p.model) t.model = p.model;
        t.model ??= 'gpt-6-sol';
        return reply(id, method, threadResult(t, p));
      }
      case 'thread/unsubscribe': {
        const t = threads.get(p.threadId);
        if (!t || !t.loaded) return reply(id, method, { status: 'notLoaded' });
        if (!t.subscribed) return reply(id, method, { status: 'notSubscribed' });
        t.subscribed = false;
        return reply(id, method, { status: 'unsubscribed' });
      }
      case 'turn/start': {
        const t = threads.get(p.threadId);
        if (t && notFoundLeft > 0) { notFoundLeft--; t.loaded = false; }
        if (!t || !t.loaded) return reply(id, method, null, invalid(`thread not found: ${p.threadId}`));
        const prompt = (p.input ?? []).map((i) => i.text ?? '').join('');
        const turnId = uuid7();
        await reply(id, method, { turn: { id: turnId, rootTurnId: turnId, items: [], itemsView: 'notLoaded', status: 'inProgress', error: null, startedAt: null, completedAt: null, durationMs: null } });
        runTurn(t, turnId, prompt, p.model);
        return;
      }
      case 'turn/interrupt': {
        const t = threads.get(p.threadId);
        if (!t || !t.loaded) return reply(id, method, null, invalid(`thread not found: ${p.threadId}`));
        await reply(id, method, {});
        const finish = held.get(p.turnId);
        if (finish) { held.delete(p.turnId); finish(); }
        return;
      }
      default:
        return reply(id, method, null, invalid(`Invalid request: unknown variant \`${method}\``));
    }
  }

  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    log({ t: 'recv', line });
    if (!line.trim()) return;
    let msg;
    try { msg = JSON.parse(line); } catch {
      // The real server only logs undecodable lines.
      process.stderr.write(`ERROR codex_app_server_transport::transport: Failed to deserialize JSONRPCMessage\n`);
      return;
    }
    handle(msg).catch((e) => process.stderr.write(`fake app-server: ${e.stack}\n`));
  });
  rl.on('close', () => setTimeout(() => process.exit(0), 200));
}
