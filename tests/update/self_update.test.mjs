// The real program updates itself from a loopback release host (API reply, manifest with the
// build's SHA-256, the build: the program itself with bytes appended), keeps the old file as
// E.old and re-executes in place: the same process serves again on the same port, now marked
// as restarted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import dns from 'node:dns/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { processesWithEnv } from '../agent_install/support.mjs';
import { fetchToken, rawRequest, TOKEN_HEADER } from '../console/local.mjs';
import { freePort } from '../peers/device/bridge.mjs';

const BINARY = process.env.QV_BRIDGE_BINARY;
const ARCH = process.arch === 'arm64' ? 'arm64' : 'amd64';
const ASSET = `quorvane-bridge-linux-${ARCH}`;


// Serves the release of tag v9.0.0 at /api/... and /owner/bridge/...; records every path.
async function releaseHost(build) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    const base = `http://127.0.0.1:${server.address().port}`;
    const dl = '/owner/bridge/releases/download/v9.0.0/';
    if (req.url === '/api/repos/owner/bridge/releases/latest') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ tag_name: 'v9.0.0', body: 'notes',
        assets: [{ name: 'release-manifest.json', browser_download_url: `${base}${dl}release-manifest.json` }] }));
    } else if (req.url === `${dl}release-manifest.json`) {
      res.end(JSON.stringify({ tag: 'v9.0.0', components: { bridge: { version: '9.0.0' } },
        assets: { [ASSET]: { sha256: createHash('sha256').update(build).digest('hex') } } }));
    } else if (req.url === `${dl}${ASSET}`) {
      res.setHeader('Content-Length', build.length);
      res.end(build);
    } else {
      res.statusCode = 404;
      res.end('not found');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, seen, base: `http://127.0.0.1:${server.address().port}` };
}

async function waitFor(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (err) { last = err; /* not yet */ }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ` (last: ${last.message})` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}


// The bridge copy `exe` started with `env` on top of this process's: its child, what it wrote to
// stderr so far and how it ended (null while it runs). Killed at the test's end if it still runs.
function startExe(t, exe, args, env) {
  const run = { child: spawn(exe, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] }), stderr: '', exited: null };
  run.child.stderr.on('data', (d) => { run.stderr += d; });
  run.child.on('exit', (code, sig) => { run.exited = { code, sig }; });
  t.after(() => { if (!run.exited) run.child.kill('SIGKILL'); });
  return run;
}

// A folder with a copy E of the program, a release host serving `newBuild(old)` as the latest
// build and a home whose sources name that host; all gone at the test's end.
async function updateSetup(t, prefix, newBuild) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const exe = path.join(dir, 'quorvane-bridge');
  const old = fs.readFileSync(BINARY);
  fs.writeFileSync(exe, old, { mode: 0o755 });
  const build = newBuild(old);
  const host = await releaseHost(build);
  t.after(() => host.server.close());
  const home = path.join(dir, 'home');
  fs.mkdirSync(path.join(home, '.quorvane'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(home, '.quorvane', 'sources.json'),
    JSON.stringify({ githubWeb: host.base, githubApi: `${host.base}/api`, releaseRepo: 'owner/bridge' }));
  return { dir, exe, old, build, host, home };
}

test('a bridge update swaps the executable and re-executes in place', async (t) => {
  // The new build: the same program with a marker appended (still runnable).
  const { dir, exe, old, build, host, home } =
    await updateSetup(t, 'qv-update-', (old) => Buffer.concat([old, Buffer.alloc(1 << 20, 0x5a)]));
  const port = await freePort();
  // The relay secret in both forms: the restart runs both again, the flag's shown as blanked.
  const args = ['-headless', '-host', '127.0.0.1', '-port', String(port), '-relay-secret', 'flag-secret-7'];
  const run = startExe(t, exe, args, { HOME: home, XDG_RUNTIME_DIR: dir, QUORVANE_RESTARTING: '', QUORVANE_RELAY_SECRET: 'env-secret-7' });
  const { child } = run;

  const token = await waitFor(() => fetchToken(port), 'the console token');
  const res = await rawRequest({ port, method: 'POST', path: '/local/update/bridge',
    headers: { [TOKEN_HEADER]: token, 'Content-Type': 'application/json' }, body: '{}' });
  assert.equal(res.status, 200, res.text);
  const reply = JSON.parse(res.text);
  assert.equal(reply.version, 'v9.0.0');
  assert.equal(reply.ok, true);

  // The same process comes back on the same port, its image the new file, marked restarted.
  await waitFor(() => fs.readFileSync(`/proc/${child.pid}/environ`, 'latin1')
    .split('\0').includes('QUORVANE_RESTARTING=1'), 'the re-executed image (QUORVANE_RESTARTING=1)');
  const token2 = await waitFor(() => fetchToken(port), 'the new image\'s console token');
  assert.notEqual(token2, token, 'a fresh process image makes a fresh console token');
  assert.equal(run.exited, null, `the process ended: ${run.stderr}`);
  assert.ok(fs.readFileSync(`/proc/${child.pid}/environ`, 'latin1').split('\0').includes('QUORVANE_RELAY_SECRET=env-secret-7'));
  assert.deepEqual(fs.readFileSync(`/proc/${child.pid}/cmdline`, 'latin1').split('\0').slice(1, -1),
    [...args.slice(0, -1), '*'.repeat('flag-secret-7'.length)]);
  assert.ok(fs.readFileSync(exe).equals(build));
  assert.ok(fs.readFileSync(`${exe}.old`).equals(old));
  assert.equal(fs.existsSync(`${exe}.new`), false);
  assert.equal(fs.statSync(exe).mode & 0o777, 0o755);
  assert.deepEqual(host.seen.filter((p) => p.endsWith(ASSET)).length, 1);
});

// An installed build that does not run here is found out by its trial run before anything ends:
// the previous executable is put back and the same process serves on, its turn untouched.
test('a bridge update whose build does not run keeps the running bridge and its executable', async (t) => {
  // Checksummed and large enough, but it fails as a build for another machine would.
  const { dir, exe, old, home } = await updateSetup(t, 'qv-update-bad-',
    () => Buffer.from(`#!/bin/sh\necho 'cannot execute binary file' >&2\nexit 126\n#${'x'.repeat(1 << 20)}\n`));
  const port = await freePort();
  const run = startExe(t, exe, ['-headless', '-host', '127.0.0.1', '-port', String(port)],
    { HOME: home, XDG_RUNTIME_DIR: dir, QUORVANE_RESTARTING: '' });

  const token = await waitFor(() => fetchToken(port), 'the console token');
  const res = await rawRequest({ port, method: 'POST', path: '/local/update/bridge',
    headers: { [TOKEN_HEADER]: token, 'Content-Type': 'application/json' }, body: '{}' });
  assert.equal(res.status, 200, res.text);
  const logFile = path.join(home, '.quorvane', 'bridge.log');
  const log = await waitFor(() => {
    const text = fs.readFileSync(logFile, 'utf8');
    return text.includes('[update] restart refused') && text;
  }, 'the refused restart in the log');
  assert.match(log, new RegExp(`\\[update\\] restart refused: ${exe} does not run: exit status 126 \\(cannot execute binary file\\); the previous executable is back in place\n`), log);
  assert.doesNotMatch(log, /shutting down/);
  assert.ok(fs.readFileSync(exe).equals(old), 'the previous executable is back');
  assert.equal(fs.existsSync(`${exe}.old`), false);
  // The same image serves on: its token, no restart mark, and a new update may begin.
  assert.equal(await fetchToken(port), token);
  assert.equal(run.exited, null, `the process ended: ${run.stderr}`);
  assert.ok(!fs.readFileSync(`/proc/${run.child.pid}/environ`, 'latin1').split('\0').includes('QUORVANE_RESTARTING=1'));
  const again = await rawRequest({ port, method: 'POST', path: '/local/update/bridge',
    headers: { [TOKEN_HEADER]: token, 'Content-Type': 'application/json' }, body: '{}' });
  assert.equal(again.status, 200, again.text);
});

// The restart is one of the bridge's ends: before the re-exec the running turn is cancelled and
// joined (its stream ends as a cancelled turn does, its prompt stays in sessions.json) and its
// agent with the agent's own child ends.
test('a bridge update restarts only after the running turn was cancelled and joined', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-update-turn-'));
  const mark = `QV_UPDATE_TURN_TEST=${process.pid}-${Date.now()}`;
  t.after(() => {
    for (const pid of processesWithEnv(mark)) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const exe = path.join(dir, 'quorvane-bridge');
  fs.copyFileSync(BINARY, exe);
  fs.chmodSync(exe, 0o755);
  const host = await releaseHost(fs.readFileSync(BINARY));
  t.after(() => host.server.close());
  // A stand-in "claude" whose turn starts a tool and then waits far longer than the test.
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'claude'),
    '#!/bin/sh\ncase "$1" in --version) echo "2.1.0 (Claude Code)"; exit 0 ;; esac\nsleep 311 &\nsleep 312\n', { mode: 0o755 });
  const home = path.join(dir, 'home');
  const work = path.join(dir, 'work');
  fs.mkdirSync(work);
  fs.mkdirSync(path.join(home, '.quorvane'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(home, '.quorvane', 'sources.json'),
    JSON.stringify({ githubWeb: host.base, githubApi: `${host.base}/api`, releaseRepo: 'owner/bridge' }));
  const port = await freePort();
  const [markName, markValue] = mark.split('=');
  const run = startExe(t, exe, ['-headless', '-host', '127.0.0.1', '-port', String(port), '-allow-dir', work],
    { HOME: home, XDG_RUNTIME_DIR: dir, QUORVANE_RESTARTING: '', PATH: `${bin}:${process.env.PATH}`, [markName]: markValue });
  const { child } = run;

  const token = await waitFor(() => fetchToken(port), 'the console token');
  const headers = { [TOKEN_HEADER]: token, 'Content-Type': 'application/json' };
  const created = await rawRequest({ port, method: 'POST', path: '/local/sessions', headers,
    body: JSON.stringify({ providerId: 'claude', title: 't', workdir: work }) });
  assert.equal(created.status, 201, created.text);
  const sid = JSON.parse(created.text).session.id;
  const res = await fetch(`http://127.0.0.1:${port}/local/sessions/${sid}/messages`,
    { method: 'POST', headers, body: JSON.stringify({ prompt: 'hello' }) });
  assert.equal(res.status, 200);
  let raw = '';
  let cut = null;  // the error of a stream cut off before its end
  const streamed = (async () => {
    try {
      for await (const chunk of res.body) raw += Buffer.from(chunk).toString('utf8');
    } catch (err) {
      cut = err;
    }
    return [...raw.matchAll(/^data: (.*)$/gm)].map((m) => JSON.parse(m[1]));
  })();
  const cmdOf = (pid) => { try { return fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0').filter(Boolean).join(' '); } catch { return ''; } };
  await waitFor(() => processesWithEnv(mark).map(cmdOf).filter((c) => /^sleep 31[12]$/.test(c)).length === 2, 'the agent and its tool');

  const update = await rawRequest({ port, method: 'POST', path: '/local/update/bridge', headers, body: '{}' });
  assert.equal(update.status, 200, update.text);
  const frames = await streamed;
  assert.equal(cut, null, `the turn's stream was cut off before its end: ${raw}`);
  assert.deepEqual(frames.at(-1), { type: 'error', text: 'context canceled' }, raw);
  await waitFor(() => fs.readFileSync(`/proc/${child.pid}/environ`, 'latin1')
    .split('\0').includes('QUORVANE_RESTARTING=1'), 'the re-executed image (QUORVANE_RESTARTING=1)');
  await waitFor(() => fetchToken(port), 'the new image\'s console token');
  assert.equal(run.exited, null, `the process ended: ${run.stderr}`);
  await waitFor(() => !processesWithEnv(mark).map(cmdOf).some((c) => /^sleep 31[12]$/.test(c)), 'the agent and its tool to end');
  const sessions = JSON.parse(fs.readFileSync(path.join(home, '.quorvane', 'sessions.json'), 'utf8'));
  // The record says that the bridge's stop for its restart ended the turn.
  assert.deepEqual(sessions.find((s) => s.id === sid).messages.map((m) => [m.role, m.content]),
    [['user', 'hello'], ['assistant', '[Bridge 已退出，任务随之结束]']]);
  const log = fs.readFileSync(path.join(home, '.quorvane', 'bridge.log'), 'utf8');
  assert.match(log, /\[bridge\] shut down: turns and tasks ended\n(.*\n)*.*\[bridge\] starting v/, log);
});

test('-update installs the latest build and exits without starting the bridge', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-update-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const exe = path.join(dir, 'quorvane-bridge');
  const old = fs.readFileSync(BINARY);
  fs.writeFileSync(exe, old, { mode: 0o755 });
  const build = Buffer.concat([old, Buffer.alloc((1 << 20) + 7, 0x33)]);
  const host = await releaseHost(build);
  t.after(() => host.server.close());
  const home = path.join(dir, 'home');
  const data = path.join(home, '.quorvane');
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(data, 'sources.json'),
    JSON.stringify({ githubWeb: host.base, githubApi: `${host.base}/api`, releaseRepo: 'owner/bridge' }));

  const run = (args) => new Promise((resolve) => {
    const c = spawn(exe, args, { env: { ...process.env, HOME: home, GH_PROXY: '' }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    c.stdout.on('data', (d) => { out += d; });
    c.stderr.on('data', (d) => { err += d; });
    c.on('exit', (code) => resolve({ code, out, err }));
  });
  const r = await run(['-update']);
  assert.equal(r.code, 0, r.err);
  assert.equal(r.out, '更新完成 (v9.0.0)！请重新启动程序。\n');
  assert.ok(fs.readFileSync(exe).equals(build));
  assert.ok(fs.readFileSync(`${exe}.old`).equals(old));
  assert.deepEqual(fs.readdirSync(data), ['sources.json'], 'nothing else in the data directory');

  // A mirror prefix that names this machine is refused before anything is fetched.
  const before = host.seen.length;
  const bad = await run(['-update', '-gh-proxy', 'https://127.1/']);
  assert.equal(bad.code, 1);
  assert.match(bad.err, /update failed: 加速代理地址不允许指向本机或内网 IP/);
  assert.equal(host.seen.length, before);
});

// Names that lead to this machine: its own host name and the hosts file's names for loopback
// addresses ("localhost" and the like are refused by their name alone).
async function namesOfThisMachine() {
  const candidates = new Set([os.hostname()]);
  for (const line of fs.readFileSync('/etc/hosts', 'utf8').split('\n')) {
    const [addr, ...names] = line.replace(/#.*/, '').trim().split(/\s+/);
    if (addr && (addr.startsWith('127.') || addr === '::1')) names.forEach((n) => candidates.add(n));
  }
  const out = [];
  for (const name of candidates) {
    if (!name || /^localhost$|\.local$|\.internal$/i.test(name)) continue;
    const addrs = await dns.lookup(name, { all: true }).catch(() => []);
    if (addrs.length > 0 && addrs.every((a) => /^(127\.|::1$|::ffff:127\.)/.test(a.address))) out.push(name);
  }
  return out;
}

test('a mirror prefix whose name resolves to this machine is never connected to', async (t) => {
  const names = await namesOfThisMachine();
  if (names.length === 0) {
    t.skip('no name of this machine resolves to a loopback address');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-update-mirror-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const exe = path.join(dir, 'quorvane-bridge');
  const old = fs.readFileSync(BINARY);
  fs.writeFileSync(exe, old, { mode: 0o755 });
  const host = await releaseHost(Buffer.concat([old, Buffer.alloc(1 << 20, 0x44)]));
  t.after(() => host.server.close());
  // The trap stands where the mirror's name leads: any connection to it is the fault.
  let connections = 0;
  const trap = net.createServer((s) => { connections += 1; s.destroy(); });
  await new Promise((r) => trap.listen({ port: 0 }, r));
  t.after(() => trap.close());
  const trapPort = trap.address().port;

  const home = path.join(dir, 'home');
  const data = path.join(home, '.quorvane');
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(data, 'sources.json'),
    JSON.stringify({ githubWeb: host.base, githubApi: `${host.base}/api`, releaseRepo: 'owner/bridge' }));
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: dir, GH_PROXY: '', QUORVANE_RESTARTING: '' };
  const run = (args) => new Promise((resolve) => {
    const c = spawn(exe, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    c.stderr.on('data', (d) => { err += d; });
    c.on('exit', (code) => resolve({ code, err }));
  });

  // -update: the release comes from the origin, the binary would come through the mirror.
  for (const name of names) {
    const r = await run(['-update', '-gh-proxy', `https://${name}:${trapPort}/`]);
    assert.equal(r.code, 1, `${name}: ${r.err}`);
    assert.match(r.err, /update failed: 加速代理地址不允许指向本机或内网 IP/, name);
    assert.equal(connections, 0, `${name}: the mirror was connected to`);
  }
  assert.ok(fs.readFileSync(exe).equals(old), 'the executable is unchanged');

  // The console's check: the manifest would come through the mirror first.
  const port = await freePort();
  const child = spawn(exe, ['-headless', '-host', '127.0.0.1', '-port', String(port)],
    { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let exited = false;
  child.on('exit', () => { exited = true; });
  t.after(() => { if (!exited) child.kill('SIGKILL'); });
  const token = await waitFor(() => fetchToken(port));
  for (const name of names) {
    const res = await rawRequest({ port, path: `/local/update/check?ghProxy=${encodeURIComponent(`https://${name}:${trapPort}/`)}`,
      headers: { [TOKEN_HEADER]: token } });
    assert.equal(res.status, 502, `${name}: ${res.text}`);
    assert.match(res.text, /加速代理地址不允许指向本机或内网 IP/, name);
    assert.equal(connections, 0, `${name}: the mirror was connected to`);
  }
  // Without a mirror the loopback release host of the settings still answers.
  const direct = await rawRequest({ port, path: '/local/update/check', headers: { [TOKEN_HEADER]: token } });
  assert.equal(direct.status, 200, direct.text);
  assert.equal(direct.json.latest, 'v9.0.0');
});
