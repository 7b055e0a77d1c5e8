#!/usr/bin/env node
// A minimal app-server for the Codex client bench: answers initialize, thread/start and
// thread/resume, and answers each turn/start with N answer deltas (argv[2], default 1) and the
// turn's completion, written in large chunks so the pipe, not this process, is the limit.
import readline from 'node:readline';

const n = Number(process.argv[2] ?? '1');
const send = (o) => process.stdout.write(JSON.stringify(o) + '\n');
let threadSeq = 0;
let turnSeq = 0;

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const msg = JSON.parse(line);
  const { id, method } = msg;
  const p = msg.params ?? {};
  if (id === undefined) return;
  switch (method) {
    case 'initialize':
      return send({ id, result: { userAgent: 'flood/1.0' } });
    case 'thread/start':
      return send({ id, result: { thread: { id: `0000-${++threadSeq}` } } });
    case 'thread/resume':
    case 'thread/unsubscribe':
      return send({ id, result: { thread: { id: p.threadId } } });
    case 'turn/start': {
      const threadId = p.threadId;
      const turnId = `turn-${++turnSeq}`;
      send({ id, result: { turn: { id: turnId, status: 'inProgress' } } });
      // Built by concatenation: JSON.stringify per line would make this process the limit.
      const head = `{"method":"item/agentMessage/delta","params":{"threadId":${JSON.stringify(threadId)},"turnId":"${turnId}","itemId":"msg_0","delta":"chunk `;
      let batch = '';
      for (let i = 0; i < n; i++) {
        batch += head + i + ' "}}\n';
        if (batch.length > 1 << 20) { process.stdout.write(batch); batch = ''; }
      }
      batch += JSON.stringify({ method: 'turn/completed',
        params: { threadId, turn: { id: turnId, status: 'completed', error: null } } }) + '\n';
      process.stdout.write(batch);
      return;
    }
    default:
      return send({ id, error: { code: -32600, message: `unknown ${method}` } });
  }
});
