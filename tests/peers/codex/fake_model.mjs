#!/usr/bin/env node
// Loopback model endpoint for running the real Codex program offline.
//
// Speaks the streaming Responses wire API (POST /v1/responses, server-sent
// events) that Codex uses for a custom model provider. What the model "says"
// is chosen by a marker in the latest user prompt, `[fake:NAME]`, so one
// server can serve every scenario across several Codex processes:
//
//   (none)               one streamed message: "Echo: <prompt>"
//   [fake:multi]         two assistant messages in one turn
//   [fake:reasoning]     a reasoning summary, then a message
//   [fake:shell]         an exec_command call ("echo fake-shell-ok"); once the
//                        program sends the command output back, a message
//                        quoting the output's last line
//   [fake:fail]          the response fails (response.failed, not retryable)
//   [fake:retry]         first attempt answers HTTP 500, the retry succeeds
//   [fake:model_not_found]  HTTP 404 with error code "model_not_found"
//   [fake:stream_retry]  first stream breaks off mid-response, the retry succeeds
//   [fake:hold]          one delta, then the stream stays open until the
//                        client goes away (for interrupt tests)
//
// A JSON script (--script FILE or FAKE_MODEL_SCRIPT) may add or override
// scenarios: {"scenarios": {"NAME": [round, ...]}}. A round is the list of
// steps for one model request (the n-th request after the prompt, counting tool
// outputs): {"text": "..."} (may use $PROMPT, $LAST_OUTPUT_LINE),
// {"reasoning": "..."}, {"call": {"cmd": "..."}, "name": "exec_command"},
// {"failed": {code, message}}, {"http": status, "body": {...}, "times": N},
// {"drop": true, "times": N}, and "hold": true on a text step.
//
// Usage: node fake_model.mjs [--script FILE] [--log FILE]
// Prints the listening port as the first line of stdout. Every request is
// appended to the log (JSON lines) when one is given (--log or FAKE_MODEL_LOG).
// Also importable: startFakeModel({script, log}) -> {port, url, requests, close}.

import http from 'node:http';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

const BUILTIN = {
  default: (prompt) => [[{ text: `Echo: ${prompt}` }]],
  multi: () => [[{ text: 'First message.' }, { text: 'Second message.' }]],
  reasoning: () => [[{ reasoning: 'Thinking about the question.' }, { text: 'Reasoned answer.' }]],
  shell: () => [
    [{ call: { cmd: 'echo fake-shell-ok' } }],
    [{ text: 'Command said: $LAST_OUTPUT_LINE' }],
  ],
  fail: () => [[{ failed: { code: 'invalid_prompt', message: 'The fake model refused this prompt.' } }]],
  retry: () => [[{ http: 500, times: 1, body: { error: { message: 'fake transient failure', type: 'server_error' } } },
    { text: 'Recovered after retry.' }]],
  model_not_found: () => [[{ http: 404, body: { error: { message: 'The model `fake-missing` does not exist or you do not have access to it.', type: 'invalid_request_error', code: 'model_not_found' } } }]],
  stream_retry: () => [[{ drop: true, times: 1 }, { text: 'Stream recovered.' }]],
  hold: () => [[{ text: 'Working on it', hold: true }]],
};

function textOf(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.map((c) => (typeof c?.text === 'string' ? c.text : '')).join('');
}

// The prompt is the last user message that is not harness context; the round
// is the number of tool outputs sent back since that message.
function analyse(body) {
  const input = Array.isArray(body?.input) ? body.input : [];
  let idx = -1;
  for (let i = input.length - 1; i >= 0; i--) {
    const it = input[i];
    if (it?.type === 'message' && it.role === 'user') {
      const t = textOf(it.content);
      if (t.startsWith('<') && /^<(environment_context|user_instructions|turn_aborted)/.test(t)) continue;
      idx = i;
      break;
    }
  }
  const prompt = idx >= 0 ? textOf(input[idx].content) : '';
  let round = 0;
  let lastOutput = '';
  for (let i = idx + 1; i < input.length; i++) {
    if (input[i]?.type === 'function_call_output') {
      round++;
      const o = input[i].output;
      lastOutput = typeof o === 'string' ? o : textOf(o?.content ?? o);
    }
  }
  return { prompt, round, lastOutput };
}

export async function startFakeModel({ script, log } = {}) {
  let custom = {};
  if (script) custom = JSON.parse(fs.readFileSync(script, 'utf8')).scenarios ?? {};
  const logStream = log ? fs.createWriteStream(log, { flags: 'a' }) : null;
  const requests = [];
  const attempts = new Map();
  const open = new Set();
  let seq = 0;

  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { raw += c; });
    req.on('end', () => {
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch { body = null; }
      const entry = { method: req.method, url: req.url, headers: req.headers, body };
      requests.push(entry);
      logStream?.write(JSON.stringify(entry) + '\n');
      if (req.method === 'POST' && /\/responses$/.test(req.url.split('?')[0])) {
        respond(body, res);
      } else if (req.method === 'GET' && /\/models$/.test(req.url.split('?')[0])) {
        json(res, 200, { object: 'list', data: [{ id: 'fake-model', object: 'model' }], models: [] });
      } else {
        json(res, 404, { error: { message: `fake model: no route ${req.method} ${req.url}` } });
      }
    });
  });
  server.on('connection', (s) => { open.add(s); s.on('close', () => open.delete(s)); });

  function json(res, status, obj) {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(obj));
  }

  function respond(body, res) {
    const { prompt, round, lastOutput } = analyse(body);
    const m = /\[fake:([A-Za-z0-9_-]+)\]/.exec(prompt);
    const name = m ? m[1] : 'default';
    const rounds = custom[name] ?? (BUILTIN[name] ?? BUILTIN.default)(prompt);
    const steps = rounds[Math.min(round, rounds.length - 1)] ?? [];
    const key = `${name}\u0000${prompt}\u0000${round}`;
    const attempt = (attempts.get(key) ?? 0) + 1;
    attempts.set(key, attempt);

    // Leading HTTP failures apply to the first `times` attempts (all when absent).
    const httpStep = steps.find((s) => s.http);
    if (httpStep && (httpStep.times === undefined || attempt <= httpStep.times)) {
      json(res, httpStep.http, httpStep.body ?? { error: { message: 'fake failure' } });
      return;
    }

    const rid = `resp_${++seq}`;
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const ev = (o) => res.write(`event: ${o.type}\ndata: ${JSON.stringify(o)}\n\n`);
    ev({ type: 'response.created', response: { id: rid } });
    // A dropped stream: the connection dies before the response completes.
    const dropStep = steps.find((s) => s.drop);
    if (dropStep && (dropStep.times === undefined || attempt <= dropStep.times)) {
      setTimeout(() => res.destroy(), 50);
      return;
    }
    const output = [];
    let oi = 0;
    for (const s of steps) {
      if (s.http || s.drop) continue;
      if (s.reasoning !== undefined) {
        const id = `rs_${seq}_${oi}`;
        ev({ type: 'response.output_item.added', output_index: oi, item: { type: 'reasoning', id, summary: [] } });
        ev({ type: 'response.reasoning_summary_part.added', item_id: id, output_index: oi, summary_index: 0, part: { type: 'summary_text', text: '' } });
        for (const d of chunks(s.reasoning)) {
          ev({ type: 'response.reasoning_summary_text.delta', item_id: id, output_index: oi, summary_index: 0, delta: d });
        }
        ev({ type: 'response.reasoning_summary_text.done', item_id: id, output_index: oi, summary_index: 0, text: s.reasoning });
        const item = { type: 'reasoning', id, summary: [{ type: 'summary_text', text: s.reasoning }] };
        ev({ type: 'response.output_item.done', output_index: oi, item });
        output.push(item);
        oi++;
      } else if (s.text !== undefined) {
        const id = `msg_${seq}_${oi}`;
        const text = s.text
          .replace('$LAST_OUTPUT_LINE', lastOutput.trim().split('\n').pop() ?? '')
          .replace('$PROMPT', prompt);
        ev({ type: 'response.output_item.added', output_index: oi, item: { type: 'message', id, role: 'assistant', status: 'in_progress', content: [] } });
        ev({ type: 'response.content_part.added', item_id: id, output_index: oi, content_index: 0, part: { type: 'output_text', text: '', annotations: [] } });
        for (const d of chunks(text)) {
          ev({ type: 'response.output_text.delta', item_id: id, output_index: oi, content_index: 0, delta: d });
        }
        if (s.hold) return; // never completes; the socket closes when the client goes away
        ev({ type: 'response.output_text.done', item_id: id, output_index: oi, content_index: 0, text });
        const item = { type: 'message', id, role: 'assistant', status: 'completed', content: [{ type: 'output_text', text, annotations: [] }] };
        ev({ type: 'response.output_item.done', output_index: oi, item });
        output.push(item);
        oi++;
      } else if (s.call) {
        const id = `fc_${seq}_${oi}`;
        const callId = `call_${seq}_${oi}`;
        const args = JSON.stringify(s.call);
        const name = s.name ?? 'exec_command';
        ev({ type: 'response.output_item.added', output_index: oi, item: { type: 'function_call', id, call_id: callId, name, arguments: '', status: 'in_progress' } });
        ev({ type: 'response.function_call_arguments.delta', item_id: id, output_index: oi, delta: args });
        ev({ type: 'response.function_call_arguments.done', item_id: id, output_index: oi, arguments: args });
        const item = { type: 'function_call', id, call_id: callId, name, arguments: args, status: 'completed' };
        ev({ type: 'response.output_item.done', output_index: oi, item });
        output.push(item);
        oi++;
      } else if (s.failed) {
        ev({ type: 'response.failed', response: { id: rid, status: 'failed', error: s.failed } });
        res.end();
        return;
      }
    }
    ev({ type: 'response.completed', response: { id: rid, status: 'completed', output, usage: { input_tokens: 10, input_tokens_details: { cached_tokens: 0 }, output_tokens: 5, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 15 } } });
    res.end();
  }

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    url: `http://127.0.0.1:${port}/v1`,
    requests,
    close: () => new Promise((resolve) => {
      for (const s of open) s.destroy();
      server.close(() => { logStream?.end(); resolve(); });
    }),
  };
}

function chunks(text) {
  // Two or three pieces so that clients see real deltas.
  if (text.length < 4) return [text];
  const a = Math.ceil(text.length / 3);
  return [text.slice(0, a), text.slice(a, 2 * a), text.slice(2 * a)].filter((s) => s.length);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === fs.realpathSync(process.argv[1])) {
  const args = process.argv.slice(2);
  const opt = (n) => { const i = args.indexOf(n); return i >= 0 ? args[i + 1] : undefined; };
  const fm = await startFakeModel({
    script: opt('--script') ?? process.env.FAKE_MODEL_SCRIPT,
    log: opt('--log') ?? process.env.FAKE_MODEL_LOG,
  });
  process.stdout.write(`${fm.port}\n`);
  const stop = () => fm.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
