// Starts the real quorvane-bridge for a test: headless, in a temporary home, on a free port, and
// reads the pairing links it prints. The binary comes from QV_BRIDGE_BINARY.
//
//   const bridge = await startBridge({ timing: 'pairCodeLifetime=1500' });
//   const link = await bridge.nextLink();   // the link printed at start
//   const fresh = await bridge.refreshLink(); // presses Enter: a new link, every earlier one void
//   await bridge.stop();

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { findPairLinks } from './client.mjs';

export function bridgeBinary() {
  const bin = process.env.QV_BRIDGE_BINARY;
  if (!bin) throw new Error('QV_BRIDGE_BINARY is not set');
  return bin;
}

function tryListen(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', () => resolve(false));
    srv.listen(port, '0.0.0.0', () => srv.close(() => resolve(true)));
  });
}

/**
 * A TCP port that nobody listens on right now. It lies below the kernel's ephemeral range
 * (32768 and up), which the outgoing connections of tests running side by side draw from: a
 * port handed out there could be taken by one of them before the bridge binds it.
 */
export async function freePort() {
  for (let i = 0; i < 200; i++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (await tryListen(port)) return port;
  }
  throw new Error('no free port between 20000 and 32000');
}

function childEnv(home, extra) {
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: home, ASAN_OPTIONS: 'detect_leaks=0' };
  delete env.QUORVANE_RELAY_SECRET;
  delete env.GH_PROXY;
  delete env.QUORVANE_TEST_TIMING;
  return { ...env, ...extra };
}

/**
 * @param {object} [opts]
 * @param {string[]} [opts.args]  extra command-line arguments
 * @param {string} [opts.timing]  QUORVANE_TEST_TIMING, e.g. "pairCodeLifetime=1500"
 * @param {string} [opts.name]    -name, default "Test PC"
 * @param {string} [opts.home]    the home folder to use (made when missing) instead of a fresh
 *                                temporary one; stop() leaves it, so that a later start finds
 *                                the same data
 * @param {object} [opts.env]     further environment variables of the bridge
 */
export async function startBridge(opts = {}) {
  const home = opts.home ?? fs.mkdtempSync(path.join(os.tmpdir(), 'qv-device-'));
  const work = path.join(home, 'work');
  fs.mkdirSync(work, { recursive: true });
  const port = await freePort();
  const env = childEnv(home, { ...(opts.timing ? { QUORVANE_TEST_TIMING: opts.timing } : {}), ...opts.env });
  const args = ['-headless', '-port', String(port), '-name', opts.name ?? 'Test PC', '-allow-dir', work, ...(opts.args ?? [])];
  const proc = spawn(bridgeBinary(), args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  let seen = 0;
  const waiters = new Set();
  const wake = () => waiters.forEach((w) => w());
  proc.stdout.on('data', (d) => {
    stdout += d;
    wake();
  });
  proc.stderr.on('data', (d) => {
    stderr += d;
  });
  const exited = new Promise((resolve) => proc.on('exit', (code, sig) => {
    wake();
    resolve(code ?? sig);
  }));

  const bridge = {
    proc,
    home,
    work,
    port,
    dataDir: path.join(home, '.quorvane'),
    get stdout() {
      return stdout;
    },
    get stderr() {
      return stderr;
    },
    /** Waits for the next pairing link not handed out before. */
    nextLink(timeoutMs = 30_000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const links = findPairLinks(stdout);
          if (links.length > seen) {
            waiters.delete(check);
            clearTimeout(timer);
            resolve(links[seen++]);
          } else if (proc.exitCode !== null || proc.signalCode !== null) {
            waiters.delete(check);
            clearTimeout(timer);
            reject(new Error(`bridge exited: ${stderr}`));
          }
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`no pairing link within ${timeoutMs} ms; stdout: ${stdout}; stderr: ${stderr}`));
        }, timeoutMs);
        waiters.add(check);
        check();
      });
    },
    /** Presses Enter on the bridge's standard input and gives the fresh link. */
    refreshLink() {
      const next = bridge.nextLink();
      proc.stdin.write('\n');
      return next;
    },
    /** Runs the same binary with the same home to completion (e.g. ['-revoke', id]). */
    runCommand(extraArgs) {
      return spawnSync(bridgeBinary(), extraArgs, { env, encoding: 'utf8', timeout: 10_000 });
    },
    /**
     * As runCommand, without blocking: the test's own requests go on while the command runs.
     * `extraEnv` adds to the bridge's environment. Resolves with { status, stdout, stderr }.
     */
    spawnCommand(extraArgs, extraEnv = {}) {
      const child = spawn(bridgeBinary(), extraArgs, { env: { ...env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      let err = '';
      child.stdout.on('data', (d) => { out += d; });
      child.stderr.on('data', (d) => { err += d; });
      const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
      return new Promise((resolve) => child.on('close', (code, sig) => {
        clearTimeout(timer);
        resolve({ status: code ?? sig, stdout: out, stderr: err });
      }));
    },
    readData(name) {
      return fs.readFileSync(path.join(bridge.dataDir, name), 'utf8');
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      const t = setTimeout(() => proc.kill('SIGKILL'), 5_000);
      await exited;
      clearTimeout(t);
      if (!opts.home) fs.rmSync(home, { recursive: true, force: true });
    },
  };
  return bridge;
}
