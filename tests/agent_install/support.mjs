// What the install tests share: a Verdaccio registry on loopback (no uplinks, storage in a
// temporary folder) with packages published into it, the bridge in a home of its own with a
// sources.json and an .npmrc, the install route's event stream, and small loopback file servers.

import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { fetchToken, rawRequest, until } from '../console/local.mjs';
import { freePort, startBridge } from '../peers/device/bridge.mjs';

export { fetchToken, rawRequest, until };

const here = path.dirname(new URL(import.meta.url).pathname);
export const repoTests = path.resolve(here, '..');

function registryPeers() {
  const dir = process.env.QV_NPM_REGISTRY_PEERS_DIR;
  if (!dir) throw new Error('QV_NPM_REGISTRY_PEERS_DIR is not set');
  return dir;
}

/** A fresh private folder (0700). */
export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(dir, 0o700);
  return dir;
}

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...opts });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.status}\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

/**
 * Starts Verdaccio on a free loopback port. `seed(storage, url)` may lay packages into its
 * storage before it starts. Resolves with { url, publish(tgz), stop() }.
 */
export async function startRegistry({ seed } = {}) {
  const dir = tempDir('qv-npm-registry-');
  const storage = path.join(dir, 'storage');
  fs.mkdirSync(storage);
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  if (seed) seed(storage, url);
  fs.writeFileSync(path.join(dir, 'config.yaml'), [
    `storage: ${storage}`,
    'auth:',
    '  htpasswd:',
    `    file: ${path.join(dir, 'htpasswd')}`,
    '    max_users: 10',
    'uplinks: {}',
    'packages:',
    "  '**':",
    '    access: $all',
    '    publish: $authenticated',
    '    unpublish: $authenticated',
    'log: { type: stdout, format: pretty, level: warn }',
    'max_body_size: 64mb',
    '',
  ].join('\n'));
  const bin = path.join(registryPeers(), 'node_modules', '.bin', 'verdaccio');
  const proc = spawn(bin, ['--config', path.join(dir, 'config.yaml'), '--listen', `127.0.0.1:${port}`], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  proc.stdout.on('data', (d) => (log += d));
  proc.stderr.on('data', (d) => (log += d));
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  await until(async () => {
    if (proc.exitCode !== null) throw new Error(`verdaccio exited: ${log}`);
    const res = await rawRequest({ port, path: '/-/ping', timeoutMs: 1_000 }).catch(() => null);
    return res && res.status === 200;
  }, 'verdaccio to listen', 30_000);

  // A throw-away user whose token publishes.
  const user = await rawRequest({
    port,
    method: 'PUT',
    path: '/-/user/org.couchdb.user:qv-test',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'qv-test', password: crypto.randomBytes(12).toString('hex') }),
  });
  if (!user.json?.token) throw new Error(`no registry user: ${user.status} ${user.text}`);
  const npmrc = path.join(dir, 'publish.npmrc');
  fs.writeFileSync(npmrc, `//127.0.0.1:${port}/:_authToken=${user.json.token}\n`);

  return {
    url,
    port,
    dir,
    publish(tgz) {
      return new Promise((resolve, reject) => {
        const p = spawn('npm', ['publish', tgz, '--registry', `${url}/`, '--userconfig', npmrc,
          '--cache', path.join(dir, 'publish-cache'), '--no-audit', '--no-fund'], { stdio: ['ignore', 'pipe', 'pipe'] });
        let out = '';
        p.stdout.on('data', (d) => (out += d));
        p.stderr.on('data', (d) => (out += d));
        p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`npm publish ${tgz}: ${code}\n${out}`))));
      });
    },
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** The tarball of a package version in npm's cache, by the integrity a lock file records. */
export function cachedTarball(lockFile, name) {
  const lock = JSON.parse(fs.readFileSync(lockFile, 'utf8'));
  const entry = lock.packages[`node_modules/${name}`];
  if (!entry) throw new Error(`${name} is not in ${lockFile}`);
  const cache = run('npm', ['config', 'get', 'cache']).trim();
  const [algo, b64] = entry.integrity.split('-');
  const hex = Buffer.from(b64, 'base64').toString('hex');
  const file = path.join(cache, '_cacache', 'content-v2', algo, hex.slice(0, 2), hex.slice(2, 4), hex.slice(4));
  return { file: fs.existsSync(file) ? file : null, version: entry.version, integrity: entry.integrity };
}

/**
 * Lays a package tarball into Verdaccio's storage the way its own publish does (the packument
 * with the version, dist-tag and attachment, and the tarball beside it).
 */
export function seedPackage(storage, url, tgz, integrity) {
  const manifest = JSON.parse(run('tar', ['-xzOf', tgz, 'package/package.json']));
  const { name, version } = manifest;
  const base = name.split('/').pop();
  const dir = path.join(storage, ...name.split('/'));
  fs.mkdirSync(dir, { recursive: true });
  const fileName = `${base}-${version}.tgz`;
  try {
    fs.linkSync(tgz, path.join(dir, fileName));
  } catch {
    fs.copyFileSync(tgz, path.join(dir, fileName));
  }
  const shasum = crypto.createHash('sha1').update(fs.readFileSync(tgz)).digest('hex');
  const now = new Date().toISOString();
  const doc = {
    name,
    versions: {
      [version]: {
        ...manifest,
        _id: `${name}@${version}`,
        dist: { integrity, shasum, tarball: `${url}/${name}/-/${fileName}` },
      },
    },
    time: { modified: now, created: now, [version]: now },
    users: {},
    'dist-tags': { latest: version },
    _uplinks: {},
    _distfiles: {},
    _attachments: { [fileName]: { shasum, version } },
    _rev: '1-0000000000000001',
    _id: name,
    readme: '',
  };
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(doc, null, 2));
}

/** npm packs a folder holding package.json and its files; gives the tarball's path. */
export function packFolder(folder, dest) {
  const out = run('npm', ['pack', '--pack-destination', dest, '--json', '--ignore-scripts'], { cwd: folder });
  return path.join(dest, JSON.parse(out)[0].filename);
}

/** Writes a fixture package (package.json plus files) and packs it. */
export function fixturePackage(root, manifest, files) {
  const dir = path.join(root, manifest.name.replace('/', '__'));
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(manifest, null, 2));
  for (const [name, text] of Object.entries(files)) {
    fs.writeFileSync(path.join(dir, name), text, { mode: 0o755 });
  }
  return packFolder(dir, root);
}

/**
 * The bridge in a home of its own: sources.json in its data folder, an .npmrc with the registry
 * and foreground scripts (so that install scripts' output reaches the stream), and the managed
 * runtime in its home (set through the runtime-dir route). Resolves with the bridge, its token and the runtime folder.
 */
export async function startInstallBridge({ sources, npmrc = {}, env = {}, timing } = {}) {
  const home = tempDir('qv-install-');
  const dataDir = path.join(home, '.quorvane');
  fs.mkdirSync(dataDir, { mode: 0o700 });
  fs.writeFileSync(path.join(dataDir, 'sources.json'), JSON.stringify(sources ?? {}, null, 2));
  const rc = { 'foreground-scripts': 'true', 'update-notifier': 'false', fund: 'false', audit: 'false', ...npmrc };
  fs.writeFileSync(path.join(home, '.npmrc'), Object.entries(rc).map(([k, v]) => `${k}=${v}\n`).join(''));
  const bridge = await startBridge({ home, timing, env: { npm_config_cache: path.join(home, '.npm'), ...env } });
  let token;
  try {
    await bridge.nextLink();  // printed once it listens
    token = await fetchToken(bridge.port);
  } catch (err) {
    await bridge.stop();
    throw err;
  }
  const api = (method, p, body) =>
    rawRequest({
      port: bridge.port,
      method,
      path: p,
      headers: { 'X-Quorvane-Local-Token': token, ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
      timeoutMs: 60_000,
    });
  // A runtime folder of this test's own (a build's default lies beside the binary).
  const moved = await api('POST', '/local/providers/runtime-dir', { runtimeDir: path.join(home, 'runtime') });
  if (moved.status !== 200) {
    await bridge.stop();
    throw new Error(`runtime-dir: ${moved.status} ${moved.text}`);
  }
  const runtime = moved.json.runtimeDir;
  return {
    bridge,
    token,
    runtime,
    home,
    api,
    install: (body) => installStream(bridge.port, token, body),
    async stop() {
      await bridge.stop();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

/**
 * POST /local/providers/install as the console does; the events arrive in `events` as they
 * come. `finished` resolves with { status, headers, events, json } when the reply ends;
 * `waitFor(pred)` waits for an event; `abort()` closes the request.
 */
export function installStream(port, token, body) {
  const events = [];
  const waiters = new Set();
  let buffer = '';
  let req;
  const finished = new Promise((resolve, reject) => {
    const text = JSON.stringify(body);
    req = http.request({
      host: '127.0.0.1',
      port,
      method: 'POST',
      path: '/local/providers/install',
      headers: { 'X-Quorvane-Local-Token': token, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) },
      agent: false,
    });
    req.on('response', (res) => {
      const chunks = [];
      res.setEncoding('utf8');
      res.on('data', (d) => {
        if (!String(res.headers['content-type']).startsWith('text/event-stream')) {
          chunks.push(d);
          return;
        }
        buffer += d;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const frame = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          if (frame.startsWith('data: ')) events.push(JSON.parse(frame.slice(6)));
        }
        waiters.forEach((w) => w());
      });
      const done = () => {
        waiters.forEach((w) => w());
        let json;
        try {
          json = chunks.length ? JSON.parse(chunks.join('')) : undefined;
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, events, json });
      };
      res.on('end', done);
      res.on('close', done);
      res.on('error', () => {});
    });
    req.on('error', (err) => {
      if (req.destroyed && err.code === 'ECONNRESET') return resolve({ status: 0, events, aborted: true });
      reject(err);
    });
    req.write(text);
    req.end();
  });
  return {
    events,
    finished,
    waitFor(pred, what = 'an event', timeoutMs = 60_000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const hit = events.find(pred);
          if (hit) {
            waiters.delete(check);
            clearTimeout(timer);
            resolve(hit);
          }
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`timed out waiting for ${what}; events: ${JSON.stringify(events.slice(-20))}`));
        }, timeoutMs);
        waiters.add(check);
        check();
      });
    },
    abort() {
      req.destroy();
    },
  };
}

/** The texts of the events of one type. */
export const texts = (events, type) => events.filter((e) => e.type === type).map((e) => e.text);

/**
 * A loopback HTTP server answering from `files` (a Map from path to Buffer or string, or a
 * function of the path); 404 otherwise.
 */
export async function fileServer(files) {
  const lookup = typeof files === 'function' ? files : (p) => files.get(p);
  const server = http.createServer((req, res) => {
    const body = lookup(req.url.split('?')[0]);
    if (body === undefined) {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":"not found"}');
      return;
    }
    res.writeHead(200, { 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    files,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** Pids of processes whose environment holds `entry` ("NAME=value"). */
export function processesWithEnv(entry) {
  const out = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
      if (fs.readFileSync(`/proc/${pid}/environ`).toString('utf8').split('\0').includes(entry)) out.push(Number(pid));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return out;
}

/** True when the process no longer runs (gone, or a zombie awaiting its parent). */
export function processGone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}
