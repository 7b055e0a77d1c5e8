#!/usr/bin/env node
// A model endpoint on loopback that speaks the streaming messages API well enough for a real
// agent program to run a turn against it. It prints its port on the first line of standard
// output and appends every request it receives to a log file (one JSON line each).
//
// Usage: fake_model.mjs <request log> [tool command]
// Per agent session, the first streamed request is answered with a thought and a call of the
// Bash tool with <tool command>, every later one with "Done: marker written". A prompt holding
// "[hang]" gets the tool command
//   tail -f /dev/null > /dev/null 2>&1 & echo $! > sleep.pid
// instead, and its later requests are never answered.
import fs from 'node:fs';
import http from 'node:http';

const [logPath, toolCommand = 'true'] = process.argv.slice(2);
const HANG_COMMAND = 'tail -f /dev/null > /dev/null 2>&1 & echo $! > sleep.pid';
const seen = new Map();  // agent session -> streamed requests answered
const held = [];         // responses that are never finished

function userTexts(body) {
  const texts = [];
  for (const m of body.messages ?? []) {
    if (m.role !== 'user') continue;
    if (typeof m.content === 'string') texts.push(m.content);
    else for (const b of m.content ?? []) if (b.type === 'text') texts.push(b.text);
  }
  return texts.join('\n');
}

function stream(res, model, blocks, stopReason) {
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  const ev = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  ev('message_start', { message: { id: `msg_${Date.now()}`, type: 'message', role: 'assistant', model,
    content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 5, output_tokens: 1 } } });
  blocks.forEach((block, index) => {
    if (block.type === 'thinking') {
      ev('content_block_start', { index, content_block: { type: 'thinking', thinking: '', signature: '' } });
      ev('content_block_delta', { index, delta: { type: 'thinking_delta', thinking: block.thinking } });
      ev('content_block_delta', { index, delta: { type: 'signature_delta', signature: 'sig' } });
    } else if (block.type === 'tool_use') {
      ev('content_block_start', { index, content_block: { type: 'tool_use', id: block.id, name: block.name, input: {} } });
      ev('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } });
    } else {
      ev('content_block_start', { index, content_block: { type: 'text', text: '' } });
      for (const piece of block.pieces) ev('content_block_delta', { index, delta: { type: 'text_delta', text: piece } });
    }
    ev('content_block_stop', { index });
  });
  ev('message_delta', { delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: 2 } });
  ev('message_stop', {});
  res.end();
}

let toolIds = 0;
const server = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (c) => { raw += c; });
  req.on('end', () => {
    let body = {};
    try { body = JSON.parse(raw); } catch { /* not JSON */ }
    fs.appendFileSync(logPath, JSON.stringify({ method: req.method, url: req.url, body }) + '\n');
    if (req.method !== 'POST' || !req.url.startsWith('/v1/messages')) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{}');
      return;
    }
    if (!body.stream) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ id: 'msg_plain', type: 'message', role: 'assistant', model: body.model,
        content: [{ type: 'text', text: 'ok' }], stop_reason: 'end_turn', stop_sequence: null,
        usage: { input_tokens: 1, output_tokens: 1 } }));
      return;
    }
    const session = req.headers['x-claude-code-session-id'] ?? 'default';
    const count = seen.get(session) ?? 0;
    seen.set(session, count + 1);
    const hang = userTexts(body).includes('[hang]');
    if (count === 0) {
      stream(res, body.model, [
        { type: 'thinking', thinking: 'Let me write the marker.' },
        { type: 'tool_use', id: `toolu_${++toolIds}`, name: 'Bash',
          input: { command: hang ? HANG_COMMAND : toolCommand, description: 'write marker' } },
      ], 'tool_use');
    } else if (hang) {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      held.push(res);
    } else {
      stream(res, body.model, [{ type: 'text', pieces: ['Done: ', 'marker written'] }], 'end_turn');
    }
  });
});
server.listen(0, '127.0.0.1', () => { console.log(server.address().port); });
