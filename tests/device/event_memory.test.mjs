// Hub-event streams that are opened and never read, against the real program's memory: while
// 300 such streams (from a device and from the console) hang on, 70 sessions with the longest
// title allowed add only a few copies of their events, longer titles are refused on both
// session routes, and once the streams close the program gives the memory back.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { after, before, test } from 'node:test';

import { fetchToken, rawRequest } from '../console/local.mjs';
import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';

const DEVICE_STREAMS = 240;
const CONSOLE_STREAMS = 60;
const SESSIONS = 70;
const TITLE_LIMIT = 1024; // code points
const TOO_LONG = { error: `title is too long (at most ${TITLE_LIMIT} characters)` };
const MiB = 1024 * 1024;

// Four bytes in UTF-8 each: the largest title in bytes that the limit lets through.
const titleOf = (codePoints, tag) => `${tag} ${'\u{1D11E}'.repeat(codePoints - tag.length - 1)}`;
const codePoints = (text) => [...text].length;

let bridge;
let device;
let token;

function procStatus(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
  return { rss: field('VmRSS') * 1024, threads: field('Threads') };
}

// The sanitizer runtime is a library of its own in a g++ build and part of the executable in a
// clang build: either way the process holds it.
function sanitized(pid) {
  if (/lib[at]san/.test(fs.readFileSync(`/proc/${pid}/maps`, 'utf8'))) return true;
  const exe = fs.readFileSync(`/proc/${pid}/exe`);
  return exe.includes('__asan_init') || exe.includes('__tsan_init');
}

// Polls `check` every 100 ms until it holds; fails naming `what` after `timeoutMs`.
async function until(check, what, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A stream that reads its head and first frame and then nothing more: the socket is paused, so
// the kernel's buffers fill and the bridge's writer has to hold on to what comes.
function unreadStream(port, requestPath, headers, localAddress) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: '127.0.0.1', port, localAddress });
    let head = '';
    let done = false;
    // A stream that never sends its first frame fails, saying so, instead of holding the file.
    const limit = setTimeout(() => {
      if (done) return;
      done = true;
      sock.destroy();
      reject(new Error(`no first frame of ${requestPath.split('?')[0]} from ${localAddress} within 60 s; got: ${head.slice(0, 200)}`));
    }, 60_000);
    sock.on('close', () => clearTimeout(limit));
    sock.on('error', (err) => {
      if (!done) reject(err);
    });
    sock.on('connect', () => {
      const lines = Object.entries({ Host: `127.0.0.1:${port}`, ...headers }).map(([k, v]) => `${k}: ${v}\r\n`);
      sock.write(`GET ${requestPath} HTTP/1.1\r\n${lines.join('')}\r\n`);
    });
    sock.on('data', (d) => {
      if (done) return;
      head += d;
      if (!head.startsWith('HTTP/1.1 200')) {
        if (head.includes('\r\n\r\n')) {
          done = true;
          sock.destroy();
          reject(new Error(`not an event stream: ${head}`));
        }
        return;
      }
      if (/\ndata: /.test(head)) {
        done = true;
        clearTimeout(limit);
        sock.pause();
        resolve(sock);
      }
    });
  });
}

async function createDeviceSession(title) {
  const res = await device.request('POST', '/api/v1/sessions', { body: { providerId: 'codex', title, workdir: '', model: '' } });
  return { status: res.status, json: res.json };
}

async function createConsoleSession(title) {
  return rawRequest({
    port: bridge.port,
    method: 'POST',
    path: '/local/sessions',
    headers: { 'X-Quorvane-Local-Token': token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ providerId: 'codex', title, workdir: '', model: '' }),
  });
}

before(async () => {
  bridge = await startBridge();
  device = new DeviceClient({ deviceId: 'phone-mem', deviceName: 'Pixel 8' });
  assert.equal((await device.pair(await bridge.nextLink())).status, 200);
  token = await fetchToken(bridge.port);
});

after(async () => {
  await bridge?.stop();
});

test('titles past the limit are refused by the device and the console routes alike', async () => {
  const longest = titleOf(TITLE_LIMIT, 'edge');
  assert.equal(codePoints(longest), TITLE_LIMIT);
  const made = await createDeviceSession(`  ${longest}\n`); // surrounding white space is trimmed first
  assert.equal(made.status, 201, JSON.stringify(made.json));
  assert.equal(made.json.session.title, longest);
  assert.equal((await createConsoleSession(longest)).status, 201);

  for (const title of [titleOf(TITLE_LIMIT + 1, 'over'), 'x'.repeat(20_000), 'y'.repeat(700_000)]) {
    const dev = await createDeviceSession(title);
    assert.equal(dev.status, 400, `device route, ${title.length} UTF-16 units`);
    assert.deepEqual(dev.json, TOO_LONG);
    const con = await createConsoleSession(title);
    assert.equal(con.status, 400, `console route, ${title.length} UTF-16 units`);
    assert.deepEqual(con.json, TOO_LONG);
  }
  // Nothing of the refused ones was stored.
  const list = await device.request('GET', '/api/v1/sessions');
  const titles = list.json.sessions.map((s) => s.title);
  assert.equal(titles.filter((t) => t.startsWith('over') || t.startsWith('xx') || t.startsWith('yy')).length, 0);
});

test('unread streams hold one copy of each event, and the memory comes back after they close', async (t) => {
  const pid = bridge.proc.pid;
  // Each source address may hold 128 connections: spread the streams over a few.
  const source = (i) => `127.0.0.${10 + Math.floor(i / 100)}`;
  const open = async (count, offset, make) => {
    const out = [];
    for (let i = 0; i < count; i++) out.push(make(source(offset + i)));
    return Promise.all(out);
  };

  const start = procStatus(pid);
  const streams = [
    ...(await open(DEVICE_STREAMS, 0, (addr) => {
      const p = '/api/v1/events';
      return unreadStream(bridge.port, p, device.sign('GET', p).headers, addr);
    })),
    ...(await open(CONSOLE_STREAMS, DEVICE_STREAMS, (addr) =>
      unreadStream(bridge.port, `/local/events?token=${token}`, {}, addr))),
  ];
  const created = [];
  for (let i = 0; i < SESSIONS; i++) created.push((await createDeviceSession(titleOf(TITLE_LIMIT, `s${i}`))).status);
  // The refused ones must not cost anything either.
  const refused = [];
  for (let i = 0; i < SESSIONS; i++) refused.push((await createDeviceSession('z'.repeat(20_000))).status);
  const held = procStatus(pid);

  for (const s of streams) s.destroy();
  // Every request thread beyond the few spare ones the server keeps has ended.
  await until(() => procStatus(pid).threads <= start.threads + 4, 'the streams\' request threads to end');
  const closed = procStatus(pid);

  const asan = sanitized(pid);
  t.diagnostic(`RSS: ${(start.rss / MiB).toFixed(1)} MiB at start, ${(held.rss / MiB).toFixed(1)} MiB with ` +
    `${streams.length} unread streams and ${SESSIONS} sessions, ${(closed.rss / MiB).toFixed(1)} MiB after they closed` +
    `${asan ? ' (sanitizer build: the bounds are not checked)' : ''}; threads ${start.threads} -> ${held.threads} -> ${closed.threads}`);
  assert.deepEqual(new Set(created), new Set([201]));
  assert.deepEqual(new Set(refused), new Set([400]));
  if (asan) return; // the sanitizer's own allocator keeps freed memory back on purpose
  assert.ok(held.rss - start.rss <= 64 * MiB, `the streams added ${((held.rss - start.rss) / MiB).toFixed(1)} MiB`);
  assert.ok(closed.rss - start.rss <= 16 * MiB, `${((closed.rss - start.rss) / MiB).toFixed(1)} MiB stayed after the streams closed`);
});
