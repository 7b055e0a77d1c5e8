// The device client itself: its key agreement on the RFC 7748 key pairs, and its reading of
// encrypted event streams (frames split across packets, keep-alive comments, early close),
// against a small stream server that seals frames the way the bridge's streams do.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { DeviceClient, deriveSharedKey, open, proof, requestAAD, seal } from '../peers/device/client.mjs';

// RFC 7748 section 6.1: Alice's private key and Bob's public key; the derived key is the one the
// bridge's own unit tests expect for the code below.
const ALICE_PRIV = '77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a';
const BOB_PUB = 'de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f';
const CODE = '0123456789abcdef0123456789abcdef';

test('key agreement matches the bridge on the RFC 7748 key pairs', () => {
  const priv = crypto.createPrivateKey({
    key: Buffer.concat([Buffer.from('302e020100300506032b656e04220420', 'hex'), Buffer.from(ALICE_PRIV, 'hex')]),
    format: 'der',
    type: 'pkcs8',
  });
  const key = deriveSharedKey(priv, Buffer.from(BOB_PUB, 'hex').toString('base64url'), CODE);
  assert.equal(key.toString('hex'), 'd98d8c34c1c2e5cdabb348a0dffffbd2b006f8a8a9b4568060376f87739c6a89');
  assert.match(proof(key, 'pair:d:c'), /^[A-Za-z0-9_-]{43}$/);
  assert.throws(() => deriveSharedKey(priv, `${Buffer.from(BOB_PUB, 'hex').toString('base64url')}=`, CODE));
});

describe('event streams', () => {
  const key = crypto.randomBytes(32);
  let server;
  let base;
  let closed;
  before(async () => {
    server = http.createServer(async (req, res) => {
      const parts = [];
      for await (const c of req) parts.push(c);
      const aad = requestAAD(req.headers['x-quorvane-device'], req.headers['x-quorvane-ts'], req.method, req.url.split('?')[0]);
      if (req.url.startsWith('/plain')) {
        res.writeHead(401, { 'Content-Type': 'application/json' });
        res.end('{"error":"device not paired or revoked"}\n');
        return;
      }
      const body = JSON.parse(open(key, JSON.parse(Buffer.concat(parts).toString()), aad).toString());
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const frame = (ev) => `data: ${JSON.stringify(seal(key, JSON.stringify(ev), aad))}\n\n`;
      const text = frame({ type: 'echo', prompt: body.prompt }) + ': keep-alive\n\n' + frame({ type: 'delta', text: 'é' }).replace(/\n\n$/, '\r\n\r\n');
      // Split mid-frame, and mid-character, on purpose.
      for (let i = 0; i < text.length; i += 7) {
        res.write(Buffer.from(text).subarray(i, i + 7));
        await new Promise((r) => setImmediate(r));
      }
      if (req.url.startsWith('/forever')) {
        res.on('close', () => closed?.());
        res.write(frame({ type: 'more' }));
        return; // never ends: the reader must close
      }
      res.end(frame({ type: 'done' }));
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    base = `http://127.0.0.1:${server.address().port}`;
  });
  after(() => server.close());

  function client() {
    const c = new DeviceClient({ deviceId: 'dev-s', baseURL: base });
    c.sharedKey = key;
    return c;
  }

  test('yields each opened frame in order', async () => {
    const events = [];
    for await (const ev of client().stream('POST', '/s', { body: { prompt: 'hi' } })) events.push(ev);
    assert.deepEqual(events, [{ type: 'echo', prompt: 'hi' }, { type: 'delta', text: 'é' }, { type: 'done' }]);
  });

  test('leaving the loop closes the connection', async () => {
    const gone = new Promise((r) => (closed = r));
    const events = [];
    for await (const ev of client().stream('POST', '/forever', { body: {} })) {
      events.push(ev.type);
      if (ev.type === 'more') break;
    }
    await gone;
    assert.deepEqual(events, ['echo', 'delta', 'more']);
  });

  test('a reply that is not a stream throws with its status', async () => {
    await assert.rejects(
      async () => {
        for await (const _ of client().stream('GET', '/plain')) assert.fail('no events expected');
      },
      (err) => err.status === 401 && err.reply.includes('device not paired'),
    );
  });
});
