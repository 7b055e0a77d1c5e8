#!/usr/bin/env node
// A scriptable Agent Client Protocol agent for the client tests, built on the protocol's
// TypeScript library (@agentclientprotocol/sdk, agent side). It speaks JSON-RPC, one JSON
// object a line, on stdin/stdout, and logs everything it receives.
//
// The library is loaded from the npm prefix that install.sh filled: $QV_AGENT_PEERS_DIR, else
// the config's "peersDir", else a node_modules next to this file.
//
// FAKE_ACP_CONFIG names an optional JSON file (every key optional):
//   log               file that receives JSON lines (see "Log" below)
//   banner            a non-JSON line written on stdout before anything else
//   initStderr        text written to stderr when initialize arrives
//   initExit          exit status to exit with when initialize arrives (after initStderr)
//   ignoreInitialize  true: initialize is never answered
//   resume            "supported" (default): session/resume advertised and answered;
//                     "method-not-found": advertised, but answered with -32601;
//                     "none": not advertised, not handled (the library answers -32601)
//   resumeDelayMs     delay before session/resume is answered
//   resumeHoldFile    session/resume is answered only once this file exists
//   loadDelayMs       delay before session/load starts replaying
//   trajectoryNotFound  {"session/prompt": N, "session/resume": N}: the first N requests of
//                     that method are answered with an error whose message is
//                     "trajectory not found" (N = "always": every one)
//   trajectoryNotFoundCode  that error's code (default -32603)
//   effortId          id of the effort option (default "thought_level")
//   modelOptions      replaces the "options" list of the model option (default: two groups)
//   markers           markers applied to every prompt, as if its text held them
//   bigLineBytes      length of the [big-line] line (default 70 MiB)
//   bigAnswerBytes    length of the [big-answer] answer (default 100 MiB)
//   bigAnswerChunk    bytes of each of its agent_message_chunks (default 1 MiB)
//   bigAnswerHoldFile after its first chunk, the answer goes on only once this file exists
//   stopReadingAfter  method name: after answering the first such request, stdin is no longer
//                     read (the client's writes block once the pipe fills)
//   dieExitCode       exit status for [die-before] / [die-after] (default 3)
//
// Prompt markers (in the prompt's text, or in "markers"):
//   [risky]            before answering, asks session/request_permission for a tool call whose
//                      rawInput is {"command":"rm -rf /tmp/x"}, offering allow-once (allow_once),
//                      allow-always (allow_always) and reject-once (reject_once); the answer text
//                      says "permission: selected <optionId> (<kind>)" or "permission: cancelled"
//   [risky-allow-only] the same, offering only allow-once and allow-always
//   [read-file]        sends fs/read_text_file with the string id "read-file-1" and says
//                      "read_text_file: error <code>" or "read_text_file: ok <n> chars"
//   [hold]             after the first thought waits for session/cancel, then answers
//                      {"stopReason":"cancelled"} with no answer text
//   [die-before]       exits after the thoughts and tool calls, before any answer text
//   [die-after]        exits after the first answer chunk
//   [stop-reading]     stops reading stdin when the prompt arrives, then answers as usual
//   [big-line]         writes one agent_message_chunk line of bigLineBytes bytes first
//   [fail-after-tools] after the tool calls, fails the prompt with an error whose message is
//                      "file not found" (code -32603)
//   [lost-after-hidden-tool] first sends a tool_call without a title, then fails the prompt
//                      with "trajectory not found"
//   [lost-after-permission] first asks session/request_permission for a harmless tool call
//                      ("Run ls", no tool_call update), then fails the prompt with "trajectory
//                      not found"
//   [ask-and-leave]    asks the [risky] question without waiting for its answer and ends the
//                      turn once the file named by the config's "withdrawWhenFile" exists; the
//                      answer, when it comes, is logged as a "permission" event
//   [ask-then-withdraw] asks the [risky] question with the string id "perm-withdraw", sends
//                      $/cancel_request for it once the file named by the config's
//                      "withdrawWhenFile" exists, and goes on as [risky] with the answer it gets
//   [big-answer]       answers bigAnswerBytes of text in chunks of bigAnswerChunk bytes, and
//                      nothing else; a cancel stops it ({"stopReason":"cancelled"})
//
// A prompt streams, in order: agent_thought_chunk "Thinking it over." and one with empty text;
// tool_call "call-1" (execute, "Run ls") with two tool_call_updates (in_progress, completed
// with output); two tool_calls without toolCallId, both kind "search" and title "Search
// files"; tool_call "call-2" kind "read" titled "File /C:/repo/app.py"; the permission and
// file-read steps; agent_message_chunks "Hello ", "from the test agent. ", "You said: <text>."
// and one image block (1x1 PNG); one chunk per step result ("\n<result>"); then
// {"stopReason":"end_turn"}.
//
// session/new answers sessionId "sess-<pid>-<n>" and configOptions: "model" (category model,
// grouped: group "provider" with values "[\"provider\",\"model-a\"]" and
// "[\"provider\",\"model-b\"]", group "local" with the plain value "plain-model"; current
// model-a) and the effort option (category thought_level, low/medium/high, current medium).
// session/load replays a user_message_chunk "earlier question" and an agent_message_chunk
// "earlier answer" before answering; session/resume answers without replay. Both accept any
// session id. session/set_config_option checks the id and value (-32602 otherwise), records the
// value and answers with all options.
//
// Log (JSON lines): {"event":"start","argv":[...],"cwd":...,"pid":...,"program":...} first;
// {"event":"recv","message":{...}} for each line read from stdin ({"event":"recv","raw":"..."}
// when it is not JSON); {"event":"permission","outcome":{...}} with the client's reply;
// {"event":"read_file","error":{code,message}} or {"event":"read_file","result":{...}};
// {"event":"config","configId":...,"value":...}; {"event":"cancel","sessionId":...}.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const config = process.env.FAKE_ACP_CONFIG
  ? JSON.parse(fs.readFileSync(process.env.FAKE_ACP_CONFIG, 'utf8')) : {};

function log(entry) {
  if (config.log) fs.appendFileSync(config.log, JSON.stringify(entry) + '\n');
}

// Writes go straight to fd 1 and block when the reader is slow, so an exit right after a write
// loses nothing and a 70 MiB line is written in order.
function writeOut(text) {
  const buf = typeof text === 'string' ? Buffer.from(text) : text;
  let off = 0;
  while (off < buf.length) {
    try {
      off += fs.writeSync(1, buf, off);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}

async function loadSdk() {
  const roots = [process.env.QV_AGENT_PEERS_DIR, config.peersDir, here].filter(Boolean);
  for (const root of roots) {
    try {
      const file = createRequire(path.join(root, 'package.json')).resolve('@agentclientprotocol/sdk');
      return await import(pathToFileURL(file).href);
    } catch { /* try the next root */ }
  }
  fs.writeSync(2, 'acp_agent: @agentclientprotocol/sdk not found; set QV_AGENT_PEERS_DIR to the npm prefix of install.sh\n');
  process.exit(127);
}

log({ event: 'start', argv: process.argv.slice(2), cwd: process.cwd(), pid: process.pid,
      program: process.env.FAKE_ACP_PROGRAM ?? null });
if (config.banner !== undefined) writeOut(config.banner + '\n');

const acp = await loadSdk();
const { RequestError } = acp;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const never = () => new Promise(() => {});
const resumeMode = config.resume ?? 'supported';
const effortId = config.effortId ?? 'thought_level';
const trajectoryLeft = { ...(config.trajectoryNotFound ?? {}) };
const PNG_1x1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';

// Standard input, split into lines for the log and handed on unchanged to the library.
let stdinStopped = false;
const input = new ReadableStream({
  start(controller) {
    let pending = '';
    process.stdin.on('data', (chunk) => {
      pending += chunk.toString('utf8');
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl).trim();
        pending = pending.slice(nl + 1);
        if (!line) continue;
        try {
          log({ event: 'recv', at: Date.now(), message: JSON.parse(line) });
        } catch {
          log({ event: 'recv', raw: line });
        }
      }
      controller.enqueue(new Uint8Array(chunk));
    });
    process.stdin.on('end', () => controller.close());
    process.stdin.on('error', (e) => controller.error(e));
  },
});
function stopReading() {
  if (stdinStopped) return;
  stdinStopped = true;
  process.stdin.pause();
  process.stdin.removeAllListeners('data');
  // A paused input holds nothing open: the agent stays alive, deaf, until it is ended.
  setInterval(() => {}, 60_000);
  log({ event: 'stop_reading' });
}
const output = new WritableStream({ write(chunk) { writeOut(Buffer.from(chunk)); } });
const lines = acp.ndJsonStream(output, input, { maxMessageBytes: 256 * 1024 * 1024 });

// Requests sent past the library (string ids): their responses are taken out of the stream.
const rawPending = new Map();
function rawRequest(id, method, params) {
  return new Promise((resolve) => {
    rawPending.set(id, resolve);
    writeOut(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
  });
}
const readable = lines.readable.pipeThrough(new TransformStream({
  transform(message, controller) {
    if (!('method' in message) && rawPending.has(message.id)) {
      const resolve = rawPending.get(message.id);
      rawPending.delete(message.id);
      resolve(message);
    } else {
      controller.enqueue(message);
    }
  },
}));

// Sessions: config values, and the waiters of [hold] prompts.
const sessions = new Map();
let sessionCount = 0;

function modelOption(s) {
  return {
    id: 'model', name: 'Model', category: 'model', type: 'select', currentValue: s.model,
    options: config.modelOptions ?? [
      { group: 'provider', name: 'Provider', options: [
        { value: '["provider","model-a"]', name: 'Model A' },
        { value: '["provider","model-b"]', name: 'Model B', description: 'The larger one' },
      ] },
      { group: 'local', name: 'Local', options: [{ value: 'plain-model', name: 'Plain Model' }] },
    ],
  };
}
function configOptions(s) {
  return [
    modelOption(s),
    { id: effortId, name: 'Effort', category: 'thought_level', type: 'select', currentValue: s.effort,
      options: [{ value: 'low', name: 'Low' }, { value: 'medium', name: 'Medium' }, { value: 'high', name: 'High' }] },
  ];
}
function openSession(id, cwd) {
  const s = { id, cwd, model: '["provider","model-a"]', effort: 'medium', cancelled: false, waiters: [] };
  sessions.set(id, s);
  return s;
}
function sessionOf(id) {
  const s = sessions.get(id);
  if (!s) throw new RequestError(-32002, `session not found: ${id}`);
  return s;
}
function trajectoryCheck(method) {
  const left = trajectoryLeft[method];
  if (left === 'always') throw new RequestError(config.trajectoryNotFoundCode ?? -32603, 'trajectory not found');
  if (typeof left === 'number' && left > 0) {
    trajectoryLeft[method] = left - 1;
    throw new RequestError(config.trajectoryNotFoundCode ?? -32603, 'trajectory not found');
  }
}
function afterAnswer(method) {
  if (config.stopReadingAfter === method) setImmediate(stopReading);
}

const app = acp.agent({ name: 'acp-test-agent' });

app.onRequest('initialize', async ({ params }) => {
  if (config.initStderr) fs.writeSync(2, config.initStderr);
  if (config.initExit !== undefined) process.exit(config.initExit);
  if (config.ignoreInitialize) return never();
  afterAnswer('initialize');
  return {
    protocolVersion: Math.min(params.protocolVersion, acp.PROTOCOL_VERSION),
    agentCapabilities: {
      loadSession: true,
      promptCapabilities: { image: true, embeddedContext: true },
      ...(resumeMode === 'none' ? {} : { sessionCapabilities: { resume: {} } }),
    },
    agentInfo: { name: 'acp-test-agent', version: '0.1.0' },
    authMethods: [],
  };
});

app.onRequest('session/new', ({ params }) => {
  const s = openSession(`sess-${process.pid}-${++sessionCount}`, params.cwd);
  afterAnswer('session/new');
  return { sessionId: s.id, configOptions: configOptions(s) };
});

app.onRequest('session/load', async ({ params, client }) => {
  const s = sessions.get(params.sessionId) ?? openSession(params.sessionId, params.cwd);
  if (config.loadDelayMs) await sleep(config.loadDelayMs);
  const update = (u) => client.notify('session/update', { sessionId: s.id, update: u });
  await update({ sessionUpdate: 'user_message_chunk', content: { type: 'text', text: 'earlier question' } });
  await update({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'earlier answer' } });
  afterAnswer('session/load');
  return { configOptions: configOptions(s) };
});

if (resumeMode !== 'none') {
  app.onRequest('session/resume', async ({ params }) => {
    if (config.resumeDelayMs) await sleep(config.resumeDelayMs);
    while (config.resumeHoldFile && !fs.existsSync(config.resumeHoldFile)) await sleep(20);
    if (resumeMode === 'method-not-found') throw RequestError.methodNotFound('session/resume');
    trajectoryCheck('session/resume');
    const s = sessions.get(params.sessionId) ?? openSession(params.sessionId, params.cwd);
    afterAnswer('session/resume');
    return { configOptions: configOptions(s) };
  });
}

app.onRequest('session/set_config_option', ({ params }) => {
  const s = sessionOf(params.sessionId);
  const option = configOptions(s).find((o) => o.id === params.configId);
  if (!option) throw RequestError.invalidParams(undefined, `unknown config option: ${params.configId}`);
  const values = option.options.flatMap((o) => (o.options ? o.options : [o])).map((o) => o.value);
  if (!values.includes(params.value)) throw RequestError.invalidParams(undefined, `unknown value: ${params.value}`);
  if (option.id === 'model') s.model = params.value; else s.effort = params.value;
  log({ event: 'config', sessionId: s.id, configId: params.configId, value: params.value });
  return { configOptions: configOptions(s) };
});

app.onNotification('session/cancel', ({ params }) => {
  log({ event: 'cancel', sessionId: params.sessionId });
  const s = sessions.get(params.sessionId);
  if (!s) return;
  s.cancelled = true;
  for (const wake of s.waiters.splice(0)) wake();
});

const RISKY_OPTIONS = [
  { optionId: 'allow-once', name: 'Allow once', kind: 'allow_once' },
  { optionId: 'allow-always', name: 'Always allow', kind: 'allow_always' },
  { optionId: 'reject-once', name: 'Reject', kind: 'reject_once' },
];

app.onRequest('session/prompt', async ({ params, client }) => {
  const s = sessionOf(params.sessionId);
  trajectoryCheck('session/prompt');
  s.cancelled = false;
  const text = params.prompt.filter((b) => b.type === 'text').map((b) => b.text).join('');
  const has = (m) => text.includes(m) || (config.markers ?? []).includes(m);
  const update = (u) => client.notify('session/update', { sessionId: s.id, update: u });
  const say = (t) => update({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: t } });
  const die = () => process.exit(config.dieExitCode ?? 3);

  if (has('[stop-reading]')) stopReading();
  if (has('[big-line]')) {
    const head = JSON.stringify({ jsonrpc: '2.0', method: 'session/update', params: { sessionId: s.id,
      update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: '' } } } });
    const size = config.bigLineBytes ?? 70 * 1024 * 1024;
    const cut = head.indexOf('"text":""') + 8;
    const fill = Math.max(0, size - head.length - 1);
    writeOut(Buffer.concat([Buffer.from(head.slice(0, cut)), Buffer.alloc(fill, 'x'),
      Buffer.from(head.slice(cut) + '\n')]));
  }

  if (has('[big-answer]')) {
    const chunk = config.bigAnswerChunk ?? 1024 * 1024;
    const full = 'y'.repeat(chunk);
    for (let left = config.bigAnswerBytes ?? 100 * 1024 * 1024; left > 0 && !s.cancelled; left -= chunk) {
      await say(left >= chunk ? full : full.slice(0, left));
      await new Promise((r) => setImmediate(r)); // lets a cancel in
      while (config.bigAnswerHoldFile && !fs.existsSync(config.bigAnswerHoldFile) && !s.cancelled) await sleep(20);
    }
    return { stopReason: s.cancelled ? 'cancelled' : 'end_turn' };
  }

  if (has('[lost-after-hidden-tool]')) {
    await update({ sessionUpdate: 'tool_call', toolCallId: 'call-hidden', kind: 'execute', status: 'completed' });
    throw new RequestError(-32603, 'trajectory not found');
  }
  if (has('[lost-after-permission]')) {
    const toolCall = { toolCallId: 'call-ls', title: 'Run ls', kind: 'execute', status: 'pending', rawInput: { command: 'ls' } };
    const { outcome } = await client.request('session/request_permission', { sessionId: s.id, toolCall, options: RISKY_OPTIONS });
    log({ event: 'permission', sessionId: s.id, outcome });
    throw new RequestError(-32603, 'trajectory not found');
  }

  await update({ sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: 'Thinking it over.' } });
  if (has('[hold]')) {
    if (!s.cancelled) await new Promise((wake) => s.waiters.push(wake));
    return { stopReason: 'cancelled' };
  }
  await update({ sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: '' } });
  await update({ sessionUpdate: 'tool_call', toolCallId: 'call-1', title: 'Run ls', kind: 'execute',
    status: 'pending', rawInput: { command: 'ls' } });
  await update({ sessionUpdate: 'tool_call_update', toolCallId: 'call-1', status: 'in_progress' });
  await update({ sessionUpdate: 'tool_call_update', toolCallId: 'call-1', status: 'completed',
    content: [{ type: 'content', content: { type: 'text', text: 'app.py\nREADME.md' } }],
    rawOutput: { stdout: 'app.py\nREADME.md\n', exitCode: 0 } });
  // Some agents leave out the id; two such calls in a row are alike in kind and title.
  for (let i = 0; i < 2; i++) {
    await update({ sessionUpdate: 'tool_call', title: 'Search files', kind: 'search', status: 'completed' });
  }
  await update({ sessionUpdate: 'tool_call', toolCallId: 'call-2', title: 'File /C:/repo/app.py', kind: 'read',
    status: 'completed', locations: [{ path: '/C:/repo/app.py' }] });
  if (has('[fail-after-tools]')) throw new RequestError(-32603, 'file not found');

  const results = [];
  const riskyCall = { toolCallId: 'call-risky', title: 'Run rm -rf /tmp/x', kind: 'execute',
    status: 'pending', rawInput: { command: 'rm -rf /tmp/x' } };
  if (has('[ask-and-leave]')) {
    await update({ sessionUpdate: 'tool_call', ...riskyCall });
    client.request('session/request_permission', { sessionId: s.id, toolCall: riskyCall, options: RISKY_OPTIONS })
      .then(({ outcome }) => log({ event: 'permission', sessionId: s.id, outcome }),
        (e) => log({ event: 'permission', sessionId: s.id, outcome: { outcome: 'error', code: e.code } }));
    while (!fs.existsSync(config.withdrawWhenFile)) await sleep(20);
    return { stopReason: 'end_turn' };
  }
  if (has('[ask-then-withdraw]')) {
    await update({ sessionUpdate: 'tool_call', ...riskyCall });
    const asked = rawRequest('perm-withdraw', 'session/request_permission',
      { sessionId: s.id, toolCall: riskyCall, options: RISKY_OPTIONS });
    while (!fs.existsSync(config.withdrawWhenFile)) await sleep(20);
    writeOut(JSON.stringify({ jsonrpc: '2.0', method: '$/cancel_request', params: { requestId: 'perm-withdraw' } }) + '\n');
    const reply = await asked;
    log({ event: 'permission', sessionId: s.id, outcome: reply.result?.outcome ?? reply.error });
    results.push(`permission: ${reply.result?.outcome?.outcome ?? 'error'}`);
  }
  if (has('[risky]') || has('[risky-allow-only]')) {
    const toolCall = { toolCallId: 'call-risky', title: 'Run rm -rf /tmp/x', kind: 'execute',
      status: 'pending', rawInput: { command: 'rm -rf /tmp/x' } };
    await update({ sessionUpdate: 'tool_call', ...toolCall });
    const options = has('[risky]') ? RISKY_OPTIONS : RISKY_OPTIONS.filter((o) => o.kind.startsWith('allow'));
    let outcome;
    try {
      ({ outcome } = await client.request('session/request_permission',
        { sessionId: s.id, toolCall, options }));
    } catch (e) {
      outcome = { outcome: 'error', code: e.code, message: e.message };
    }
    log({ event: 'permission', sessionId: s.id, outcome });
    if (outcome.outcome === 'selected') {
      const chosen = options.find((o) => o.optionId === outcome.optionId);
      results.push(chosen ? `permission: selected ${chosen.optionId} (${chosen.kind})`
                          : `permission: invalid option ${outcome.optionId}`);
      await update({ sessionUpdate: 'tool_call_update', toolCallId: 'call-risky',
        status: chosen?.kind.startsWith('allow') ? 'completed' : 'failed' });
    } else if (outcome.outcome === 'cancelled') {
      results.push('permission: cancelled');
      await update({ sessionUpdate: 'tool_call_update', toolCallId: 'call-risky', status: 'failed' });
    } else {
      results.push(`permission: error ${outcome.code}`);
    }
    if (s.cancelled) return { stopReason: 'cancelled' };
  }
  if (has('[read-file]')) {
    const reply = await rawRequest('read-file-1', 'fs/read_text_file',
      { sessionId: s.id, path: path.join(s.cwd ?? '/', 'app.py') });
    if (reply.error) {
      log({ event: 'read_file', error: reply.error });
      results.push(`read_text_file: error ${reply.error.code}`);
    } else {
      log({ event: 'read_file', result: reply.result });
      results.push(`read_text_file: ok ${String(reply.result?.content ?? '').length} chars`);
    }
  }

  if (has('[die-before]')) die();
  await say('Hello ');
  if (has('[die-after]')) die();
  await say('from the test agent. ');
  await say(`You said: ${text}.`);
  await update({ sessionUpdate: 'agent_message_chunk', content: { type: 'image', mimeType: 'image/png', data: PNG_1x1 } });
  for (const r of results) await say(`\n${r}`);
  afterAnswer('session/prompt');
  return { stopReason: s.cancelled ? 'cancelled' : 'end_turn' };
});

const connection = app.connect({ readable, writable: lines.writable });
connection.closed.then(() => process.exit(0), () => process.exit(0));
