// One bridge per user session: two real processes of the program on one runtime folder. A
// second start asks the first to show its window and ends with success; after a restart it
// waits for the lock instead. util-linux flock(1) looks at the lock file from outside.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { bridgeBinary, freePort } from '../peers/device/bridge.mjs';

const LOCK_NAME = 'quorvane-desktop.lock';

// A home and runtime folder shared by the processes of one test.
function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-single-'));
  fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
  fs.mkdirSync(path.join(home, 'work'));
  return home;
}

function envFor(home, extra = {}) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    ASAN_OPTIONS: 'detect_leaks=0',
  };
  for (const k of ['QUORVANE_RELAY_SECRET', 'GH_PROXY', 'QUORVANE_TEST_TIMING', 'QUORVANE_RESTARTING']) delete env[k];
  return { ...env, ...extra };
}

// Starts the program without -headless (windowless in this build, holding the lock).
function start(home, port, extraEnv = {}) {
  const proc = spawn(bridgeBinary(), ['-port', String(port), '-name', 'Test PC', '-allow-dir', path.join(home, 'work')],
    { env: envFor(home, extraEnv), stdio: ['pipe', 'pipe', 'pipe'] });
  const p = { proc, stdout: '', stderr: '', waiters: new Set() };
  const wake = () => p.waiters.forEach((w) => w());
  proc.stdout.on('data', (d) => { p.stdout += d; wake(); });
  proc.stderr.on('data', (d) => { p.stderr += d; wake(); });
  p.exited = new Promise((resolve) => proc.on('exit', (code, sig) => { p.code = code ?? sig; wake(); resolve(p.code); }));
  // Resolves once `pred()` holds; rejects when the process ends first or time runs out.
  p.until = (what, pred, ms = END_MS) => new Promise((resolve, reject) => {
    const check = () => {
      if (pred()) { done(); resolve(); } else if (p.code !== undefined) { done(); reject(new Error(`exited (${p.code}) before ${what}; stderr: ${p.stderr}`)); }
    };
    const timer = setTimeout(() => { done(); reject(new Error(`no ${what} within ${ms} ms; stderr: ${p.stderr}`)); }, ms);
    const done = () => { clearTimeout(timer); p.waiters.delete(check); };
    p.waiters.add(check);
    check();
  });
  p.stop = async () => {
    if (p.code === undefined) proc.kill('SIGTERM');
    const t = setTimeout(() => proc.kill('SIGKILL'), 5_000);
    await p.exited;
    clearTimeout(t);
  };
  return p;
}

function connects(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// Waits for the banner, then for the listener to accept.
async function serving(p, port) {
  await p.until('banner', () => p.stdout.includes('Local UI'));
  const end = Date.now() + END_MS;
  while (!(await connects(port))) {
    if (Date.now() > end) throw new Error(`port ${port} accepted nothing within ${END_MS} ms after the banner`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// flock(1) on the lock file without waiting: 75 when another process holds it, 0 when free.
function flockProbe(home) {
  const r = spawnSync('flock', ['--nonblock', '--conflict-exit-code', '75', path.join(home, 'run', LOCK_NAME), 'true'], { encoding: 'utf8' });
  if (r.error) throw r.error;
  return r.status;
}

// How long a start of the program may take to end: generous, since a start of the sanitizer
// build on a busy machine can take several seconds. Never the thing a test measures.
const END_MS = 30_000;

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, rej) => { timer = setTimeout(() => rej(new Error(`${what}: no end within ${ms} ms`)), ms); })])
    .finally(() => clearTimeout(timer));
}

describe('a second start', () => {
  let home, port, first;
  before(async () => {
    home = makeHome();
    port = await freePort();
    first = start(home, port);
    await serving(first, port);
  });
  after(async () => {
    await first?.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });

  test('the first holds the lock on an owner-only file', async () => {
    assert.equal(flockProbe(home), 75);
    const st = fs.statSync(path.join(home, 'run', LOCK_NAME));
    assert.equal(st.mode & 0o777, 0o600);
  });

  test('asks the first to show its window and exits 0, leaving its log alone', async () => {
    const log = path.join(home, '.quorvane', 'bridge.log');
    const before = fs.readFileSync(log, 'utf8');
    const second = start(home, port);
    assert.equal(await withTimeout(second.exited, END_MS, 'second start'), 0);
    await first.until('show handler', () => first.stderr.includes('show window requested'));
    assert.equal(second.stdout, '');
    assert.match(second.stderr, new RegExp(`another bridge is already running in this session; asked it to show its window \\(0\\.0\\.0\\.0:${port}\\)`));
    // The second never set up logging: the first's file only grew by the first's own lines.
    const afterText = fs.readFileSync(log, 'utf8');
    assert.ok(afterText.startsWith(before));
    assert.equal((afterText.match(/\[bridge\] starting v/g) ?? []).length, 1, afterText);
    assert.ok(!fs.existsSync(`${log}.old`));
    assert.equal(flockProbe(home), 75);
  });

  test('sends exactly one POST /local/window/show to its configured port', async () => {
    // The configured port of the second is a loopback server of the test's: the request's shape.
    const seen = [];
    const srv = http.createServer((req, res) => {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        seen.push({ method: req.method, url: req.url, type: req.headers['content-type'], length: req.headers['content-length'], host: req.headers.host, body });
        res.setHeader('Content-Type', 'application/json');
        res.end('{"ok":true}');
      });
    });
    await new Promise((r) => srv.listen(0, '127.0.0.1', r));
    const other = srv.address().port;
    try {
      const second = start(home, other);
      assert.equal(await withTimeout(second.exited, END_MS, 'second start'), 0);
      assert.deepEqual(seen, [{ method: 'POST', url: '/local/window/show', type: 'application/json', length: '0', host: `127.0.0.1:${other}`, body: '' }]);
    } finally {
      srv.close();
    }
  });

  test('ends within the 2-second limit when the port never answers', async () => {
    // A listener that accepts and never replies.
    const sockets = [];
    const srv = net.createServer((s) => sockets.push(s));
    await new Promise((r) => srv.listen(0, '127.0.0.1', r));
    try {
      const t0 = Date.now();
      const second = start(home, srv.address().port);
      assert.equal(await withTimeout(second.exited, END_MS, 'second start'), 0);
      const took = Date.now() - t0;
      assert.ok(took >= 1_900, `ended after ${took} ms, before the limit`);
      assert.equal(sockets.length, 1);
    } finally {
      sockets.forEach((s) => s.destroy());
      srv.close();
    }
  });

  test('only QUORVANE_RESTARTING=1 waits: other values try once', async () => {
    // One pause is longer than the limit on an end, so a start that waited even once cannot
    // end in time. The starts run side by side.
    const values = ['yes', '2', ' 1', '1 ', ''];
    const seconds = values.map((value) => start(home, port, { QUORVANE_RESTARTING: value, QUORVANE_TEST_TIMING: `singleInstanceRetryPause=${2 * END_MS}` }));
    try {
      const codes = await Promise.all(seconds.map((s, i) => withTimeout(s.exited, END_MS, `QUORVANE_RESTARTING=${JSON.stringify(values[i])}`)));
      assert.deepEqual(codes, values.map(() => 0));
      for (const s of seconds) assert.ok(!s.stderr.includes('waiting for the previous instance'), s.stderr);
    } finally {
      await Promise.all(seconds.map((s) => s.stop()));
    }
  });
});

describe('a restart', () => {
  test('waits for the lock and takes it when the old process ends', async () => {
    const home = makeHome();
    const port = await freePort();
    const old = start(home, port);
    let next;
    try {
      await serving(old, port);
      next = start(home, port, { QUORVANE_RESTARTING: '1', QUORVANE_TEST_TIMING: 'singleInstanceRetryPause=400' });
      await next.until('waiting line', () => next.stderr.includes('waiting for the previous instance'));
      await old.stop();
      await serving(next, port);
      assert.equal(next.code, undefined);
      assert.equal(flockProbe(home), 75);
      await next.stop();
      assert.equal(flockProbe(home), 0);
      // The file outlives its holders: it is never removed.
      assert.ok(fs.existsSync(path.join(home, 'run', LOCK_NAME)));
    } finally {
      await old.stop();
      await next?.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('gives up after its tries, asks the holder to show its window and exits 0', async () => {
    const home = makeHome();
    const port = await freePort();
    const old = start(home, port);
    try {
      await serving(old, port);
      const next = start(home, port, { QUORVANE_RESTARTING: '1', QUORVANE_TEST_TIMING: 'singleInstanceRetryPause=20' });
      assert.equal(await withTimeout(next.exited, END_MS, 'restart'), 0);
      assert.ok(next.stderr.includes('waiting for the previous instance'));
      await old.until('show handler', () => old.stderr.includes('show window requested'));
    } finally {
      await old.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});
