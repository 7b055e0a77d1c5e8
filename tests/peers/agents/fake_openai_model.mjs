#!/usr/bin/env node
// An OpenAI-compatible chat model on loopback for agent programs that take a custom provider.
// Listens on 127.0.0.1 (port 0), prints the port on the first line of stdout, and serves
//   GET  /v1/models            one model, "fake-model"
//   POST /v1/chat/completions  the answer "Hi from the fake model." (streamed as SSE chunks when
//                              the request asks for stream:true, else one JSON completion)
// Requests that ask for a title or summary (a system prompt mentioning "title") get the text
// "Fake title" instead, so an agent's side requests stay short.
//
// Usage: fake_openai_model.mjs [request log]; the log receives one JSON line per request
// ({method, url, body}).
import fs from 'node:fs';
import http from 'node:http';

const logFile = process.argv[2];
const MODEL = 'fake-model';

function answerFor(body) {
  const system = (body.messages ?? []).filter((m) => m.role === 'system')
    .map((m) => (typeof m.content === 'string' ? m.content : JSON.stringify(m.content))).join('\n');
  return /\btitle\b/i.test(system) && !body.tools?.length ? 'Fake title' : 'Hi from the fake model.';
}

function chunk(id, delta, finish = null) {
  return `data: ${JSON.stringify({ id, object: 'chat.completion.chunk', created: Math.floor(Date.now() / 1000),
    model: MODEL, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
}

const server = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (d) => { raw += d; });
  req.on('end', () => {
    let body = {};
    try { body = raw ? JSON.parse(raw) : {}; } catch { /* logged as text */ }
    if (logFile) fs.appendFileSync(logFile, JSON.stringify({ method: req.method, url: req.url, body: raw && body }) + '\n');
    const url = req.url.replace(/\?.*$/, '');
    if (req.method === 'GET' && url.endsWith('/models')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ object: 'list', data: [{ id: MODEL, object: 'model', owned_by: 'test' }] }));
      return;
    }
    if (req.method !== 'POST' || !url.endsWith('/chat/completions')) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: `no route ${req.method} ${url}` } }));
      return;
    }
    const text = answerFor(body);
    const id = `chatcmpl-${Date.now()}`;
    const usage = { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 };
    if (!body.stream) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ id, object: 'chat.completion', created: Math.floor(Date.now() / 1000), model: MODEL,
        choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }], usage }));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' });
    res.write(chunk(id, { role: 'assistant', content: '' }));
    for (const piece of text.match(/\S+\s*/g)) res.write(chunk(id, { content: piece }));
    res.write(chunk(id, {}, 'stop'));
    res.write(`data: ${JSON.stringify({ id, object: 'chat.completion.chunk', model: MODEL, choices: [], usage })}\n\n`);
    res.end('data: [DONE]\n\n');
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
