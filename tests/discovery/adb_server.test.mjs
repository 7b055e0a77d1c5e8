// The adb server and the bridge's device look-ups, with the machine's own adb on a port of the
// test's choosing (ANDROID_ADB_SERVER_PORT): a server that a look-up started ends when the
// bridge ends; one that was running before is left running.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { test } from 'node:test';

import { TOKEN_HEADER, fetchToken, rawRequest, until } from '../console/local.mjs';
import { freePort, startBridge } from '../peers/device/bridge.mjs';

const ADB = spawnSync('sh', ['-c', 'command -v adb'], { encoding: 'utf8' }).stdout.trim();

function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

function adb(port, ...args) {
  return spawnSync(ADB, args, { env: { ...process.env, ANDROID_ADB_SERVER_PORT: String(port) }, encoding: 'utf8', timeout: 30_000 });
}

// The pid of the adb server serving `port`, from the process table.
function serverPid(port) {
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    let cmd = '';
    try {
      cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0').join(' ');
    } catch { continue; }
    if (cmd.includes(`tcp:${port} fork-server`)) return Number(pid);
  }
  return null;
}

// Starts the bridge, has the console state look the devices up, and ends the bridge by SIGTERM.
async function lookUpAndStop(port) {
  const bridge = await startBridge({ env: { ANDROID_ADB_SERVER_PORT: String(port) } });
  try {
    await bridge.nextLink();
    const token = await fetchToken(bridge.port);
    const state = await rawRequest({ port: bridge.port, path: '/local/state', headers: { [TOKEN_HEADER]: token }, timeoutMs: 30_000 });
    assert.equal(state.status, 200, state.text);
    assert.ok(await listening(port), 'the look-up has an adb server to ask');
    const exited = new Promise((resolve) => bridge.proc.on('exit', (code) => resolve(code)));
    bridge.proc.kill('SIGTERM');
    assert.equal(await exited, 0, bridge.stderr);
  } finally {
    await bridge.stop();
  }
}

test('the adb server that a look-up started ends with the bridge', { skip: !ADB && 'no adb on this machine' }, async (t) => {
  const port = await freePort();
  t.after(() => adb(port, 'kill-server'));
  assert.equal(await listening(port), false);
  await lookUpAndStop(port);
  await until(async () => !(await listening(port)), 'the adb server to end', 20_000);
});

test('an adb server that was running before is left running', { skip: !ADB && 'no adb on this machine' }, async (t) => {
  const port = await freePort();
  t.after(() => adb(port, 'kill-server'));
  const started = adb(port, 'start-server');
  assert.equal(started.status, 0, started.stderr);
  const pid = serverPid(port);
  assert.ok(pid, 'the server is in the process table');
  await lookUpAndStop(port);
  // Still the same server: a killed one would be restarted by this client.
  const after = adb(port, 'devices');
  assert.equal(after.status, 0, after.stderr);
  assert.doesNotMatch(after.stderr, /daemon not running/);
  assert.equal(serverPid(port), pid);
});
