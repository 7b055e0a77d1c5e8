#!/usr/bin/env node
// A minimal agent for the client benchmarks: answers initialize and session/new, and answers
// each session/prompt after writing <count> answer chunks for the session in one go (the lines
// are built before the prompt arrives, so the agent's own speed stays out of the figure).
import fs from 'node:fs';
import readline from 'node:readline';

const count = Number(process.argv[2] ?? 200000);
let sessions = 0;
const chunks = new Map();

function flood(sessionId) {
  if (!chunks.has(sessionId)) {
    const parts = [];
    for (let i = 0; i < count; i++) {
      parts.push(JSON.stringify({ jsonrpc: '2.0', method: 'session/update', params: { sessionId,
        update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: `chunk ${i} ` } } } }));
    }
    chunks.set(sessionId, Buffer.from(parts.join('\n') + '\n'));
  }
  return chunks.get(sessionId);
}

function write(buf) {
  let off = 0;
  while (off < buf.length) {
    try { off += fs.writeSync(1, buf, off); } catch (e) { if (e.code !== 'EAGAIN') throw e; }
  }
}
const reply = (id, result) => write(Buffer.from(JSON.stringify({ jsonrpc: '2.0', id, result }) + '\n'));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let msg;
  try { msg = JSON.parse(line); } catch { return; }
  if (msg.id === undefined) return;
  switch (msg.method) {
    case 'initialize': reply(msg.id, { protocolVersion: 1, agentCapabilities: {} }); break;
    case 'session/new': {
      // One id for every session, so the lines are built once, before the first prompt.
      const sessionId = process.argv[3] ?? `s${++sessions}`;
      flood(sessionId);
      reply(msg.id, { sessionId });
      break;
    }
    case 'session/prompt':
      write(flood(msg.params.sessionId));
      reply(msg.id, { stopReason: 'end_turn' });
      break;
    default:
      write(Buffer.from(JSON.stringify({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'no' } }) + '\n'));
  }
});
