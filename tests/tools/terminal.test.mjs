// The remote terminal of the real bridge, driven by the device client: event streams, bare cd,
// exit codes, output that is large or cut inside a character, cancellation that leaves no
// process of the command's tree behind, and risky commands that wait for the user.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { allGone, alive, bridgeWithDevice, exec, pidsIn, textOf } from './helpers.mjs';

let bridge;
let device;

before(async () => {
  // The usual command time limit, so that a busy machine cannot cut a long output short; the
  // time limit's own test starts a bridge with a short one.
  ({ bridge, device } = await bridgeWithDevice('processWaitDelay=400,eventKeepAlive=300'));
  fs.mkdirSync(path.join(bridge.work, 'My Dir'));
});
after(async () => {
  await bridge?.stop();
});

describe('commands', () => {
  test('output, exit codes and the working folder', async () => {
    const ok = await exec(device, { runId: '', command: 'echo "$PWD"; echo oops >&2', cwd: '' });
    assert.deepEqual(ok[0], { type: 'cwd', cwd: bridge.work });
    assert.equal(textOf(ok, 'stdout'), `${bridge.work}\n`);
    assert.equal(textOf(ok, 'stderr'), 'oops\n');
    assert.deepEqual(ok.at(-1), { type: 'exit', cwd: bridge.work });

    const three = await exec(device, { runId: 'x', command: 'exit 3', cwd: bridge.work });
    assert.deepEqual(three.at(-1), { type: 'exit', cwd: bridge.work, code: 3 });

    const missing = path.join(bridge.work, 'not-yet');
    const moved = await exec(device, { command: 'cd not-yet', cwd: bridge.work });
    assert.deepEqual(moved, [{ type: 'cwd', cwd: bridge.work }, { type: 'cwd', cwd: missing }, { type: 'exit', cwd: missing }]);
    const fails = await exec(device, { command: 'true', cwd: missing });
    assert.equal(fails[1].type, 'error');
    assert.match(fails[1].text, /not-yet/);
    assert.deepEqual(fails.at(-1), { type: 'exit', cwd: missing, code: 1 });
  });

  test('refusals before the stream', async () => {
    const blank = await device.request('POST', '/api/v1/terminal/exec', { body: { command: '   ', cwd: '' } });
    assert.equal(blank.status, 400);
    assert.deepEqual(blank.json, { error: 'command is required' });
    const outside = await device.request('POST', '/api/v1/terminal/exec', { body: { command: 'ls', cwd: '/' } });
    assert.equal(outside.status, 403);
    assert.deepEqual(outside.json, { error: 'workdir is outside allowed whitelist' });
  });

  test('bare cd is answered without a shell', async () => {
    const home = await exec(device, { command: 'cd', cwd: path.join(bridge.work, 'My Dir') });
    assert.deepEqual(home.map((e) => e.cwd), [path.join(bridge.work, 'My Dir'), bridge.work, bridge.work]);
    const quoted = await exec(device, { command: 'cd "My Dir"', cwd: bridge.work });
    assert.deepEqual(quoted.at(-1), { type: 'exit', cwd: path.join(bridge.work, 'My Dir') });
    const up = await exec(device, { command: 'cd ..', cwd: bridge.work });
    assert.deepEqual(up.slice(1), [
      { type: 'stderr', text: 'workdir is outside allowed whitelist\n' },
      { type: 'exit', cwd: bridge.work, code: 1 },
    ]);
    const chained = await exec(device, { command: 'cd "My Dir" && pwd', cwd: bridge.work });
    assert.equal(textOf(chained, 'stdout'), `${path.join(bridge.work, 'My Dir')}\n`);
  });

  test('a megabyte of output arrives whole, and characters cut by a read arrive whole', async () => {
    const big = await exec(device, { command: 'head -c 1048576 /dev/zero | tr "\\0" x', cwd: '' });
    const out = textOf(big, 'stdout');
    assert.equal(out.length, 1048576);
    assert.ok(big.filter((e) => e.type === 'stdout').every((e) => e.text.length <= 4099));

    // One write of 4095 ASCII bytes and then Chinese text: the 4096-byte read ends inside "中".
    const script = 'printf "%s中文é😀\\n" "$(head -c 4095 /dev/zero | tr "\\0" a)"';
    const cut = await exec(device, { command: script, cwd: '' });
    const text = textOf(cut, 'stdout');
    assert.equal(text, `${'a'.repeat(4095)}中文é😀\n`);
    assert.ok(!text.includes('\uFFFD'));
  });

  test('a quiet command gets keep-alive comments', async () => {
    // The device client drops comments; a raw read sees them.
    const signed = device.sign('POST', '/api/v1/terminal/exec');
    const { requestAAD, seal } = await import('../peers/device/client.mjs');
    const aad = requestAAD(device.deviceId, signed.ts, 'POST', '/api/v1/terminal/exec');
    const body = JSON.stringify(seal(device.sharedKey, JSON.stringify({ command: 'sleep 1', cwd: '' }), aad));
    const res = await device.raw('POST', '/api/v1/terminal/exec', { body, headers: { ...signed.headers, 'Content-Type': 'application/json' } });
    assert.equal(res.headers['content-type'], 'text/event-stream; charset=utf-8');
    assert.equal(res.headers['x-accel-buffering'], 'no');
    assert.ok((res.text.match(/^: keepalive$/gm) ?? []).length >= 2, res.text);
  });
});

describe('ending a command', () => {
  // A shell that ignores SIGTERM, a background grandchild that also ignores it, and one that
  // moved to a session of its own; all print their pids first.
  const tree =
    'trap "" TERM; (trap "" TERM; exec sleep 300) & echo $!; setsid sleep 300 & echo $!; echo $$; sleep 300';

  test('cancel by run id ends the whole tree', async () => {
    let cancelled;
    const events = await exec(device, { runId: 'run-cancel', command: tree, cwd: '' }, async (ev, all) => {
      if (cancelled === undefined && pidsIn(all).length === 3) {
        const res = await device.request('POST', '/api/v1/terminal/cancel', { body: { runId: ' run-cancel ' } });
        cancelled = res.json.cancelled;
      }
    });
    assert.equal(cancelled, true);
    assert.deepEqual(events.slice(-2), [{ type: 'status', text: '^C 已中断' }, { type: 'exit', cwd: bridge.work, code: 130 }]);
    assert.deepEqual(await allGone(pidsIn(events)), []);
    const again = await device.request('POST', '/api/v1/terminal/cancel', { body: { runId: 'run-cancel' } });
    assert.deepEqual(again.json, { cancelled: false });
  });

  test('the time limit ends the whole tree', async (t) => {
    const quick = await bridgeWithDevice('terminalTimeout=2500,processWaitDelay=400');
    t.after(() => quick.bridge.stop());
    const started = Date.now();
    const events = await exec(quick.device, { runId: 'run-timeout', command: tree, cwd: '' });
    const took = Date.now() - started;
    assert.ok(took >= 2400 && took < 20_000, `${took} ms`);
    assert.deepEqual(events.slice(-2), [{ type: 'status', text: '⏱ 命令执行超时已终止' }, { type: 'exit', cwd: quick.bridge.work, code: 124 }]);
    assert.equal(pidsIn(events).length, 3);
    assert.deepEqual(await allGone(pidsIn(events)), []);
  });

  test('the device going away ends the whole tree', async () => {
    const events = await exec(device, { runId: 'run-gone', command: tree, cwd: '' }, (ev, all) => pidsIn(all).length === 3);
    const pids = pidsIn(events);
    assert.equal(pids.length, 3);
    assert.deepEqual(await allGone(pids), []);
  });

  test('a background child holding the output open does not hold the command', async () => {
    const started = Date.now();
    const events = await exec(device, { command: 'sleep 300 & echo $!; echo done', cwd: '' });
    // Held by the child, it would last the five minutes of its sleep.
    assert.ok(Date.now() - started < 15_000, `took ${Date.now() - started} ms`);
    assert.deepEqual(events.at(-1), { type: 'exit', cwd: bridge.work });
    const [sleeper] = pidsIn(events);
    assert.ok(alive(sleeper));
    process.kill(sleeper, 'SIGKILL');
  });

  test('two commands with one run id: the first ending leaves the second cancellable', async () => {
    // The first command can no longer be cancelled once replaced: it ends when the test makes
    // the file it waits for.
    const stop = path.join(bridge.work, 'stop-dup');
    let second;
    const secondDone = exec(device, { runId: 'dup', command: 'echo $$; until [ -e stop-dup ]; do sleep 0.05; done', cwd: '' }, (ev, all) => {
      if (pidsIn(all).length === 1) second = pidsIn(all)[0];
    });
    await pidOf(() => second, 'the first dup command\'s pid');
    // A later command under the same id replaces the entry and ends first...
    await exec(device, { runId: 'dup', command: 'true', cwd: '' });
    // ...which must not take the still running command's entry with it: the newest entry was
    // the short one, so the long one is no longer reachable, and nothing else was removed.
    const res = await device.request('POST', '/api/v1/terminal/cancel', { body: { runId: 'dup' } });
    assert.deepEqual(res.json, { cancelled: false });
    // The other order: the long command registers last and must stay cancellable after the
    // short one ends.
    // The short one runs until the test makes its file, which it does once both are registered.
    let short, third;
    const shortFirst = exec(device, { runId: 'dup2', command: 'echo $$; until [ -e stop-dup2 ]; do sleep 0.05; done', cwd: '' }, (ev, all) => {
      if (pidsIn(all).length === 1) short = pidsIn(all)[0];
    });
    await pidOf(() => short, 'the short dup2 command\'s pid');
    const longSecond = exec(device, { runId: 'dup2', command: 'echo $$; sleep 300', cwd: '' }, (ev, all) => {
      if (pidsIn(all).length === 1) third = pidsIn(all)[0];
    });
    await pidOf(() => third, 'the long dup2 command\'s pid');
    fs.writeFileSync(path.join(bridge.work, 'stop-dup2'), '');
    assert.deepEqual((await shortFirst).at(-1), { type: 'exit', cwd: bridge.work });
    const cancel = await device.request('POST', '/api/v1/terminal/cancel', { body: { runId: 'dup2' } });
    assert.deepEqual(cancel.json, { cancelled: true });
    assert.equal((await longSecond).at(-1).code, 130);
    assert.deepEqual(await allGone([third]), []);
    fs.writeFileSync(stop, '');
    assert.deepEqual((await secondDone).at(-1), { type: 'exit', cwd: bridge.work });
    assert.deepEqual(await allGone([second]), []);
  });
});

// Waits until get() gives the pid a command printed; fails naming `what` after `ms`.
async function pidOf(get, what, ms = 30_000) {
  const end = Date.now() + ms;
  while (get() === undefined) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  return get();
}

describe('risky commands', () => {
  async function pendingApproval() {
    for (let i = 0; i < 200; i++) {
      const items = (await device.request('GET', '/api/v1/approvals')).json.items;
      if (items.length) return items[0];
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error('no pending approval');
  }

  test('a flagged command waits for the decision: approved runs, refused does not', async () => {
    fs.mkdirSync(path.join(bridge.work, 'scratch'), { recursive: true });
    const approved = exec(device, { command: 'rm -rf scratch && echo removed', cwd: '' });
    const item = await pendingApproval();
    assert.equal(item.providerId, 'terminal');
    assert.equal(item.title, '远程终端高危命令');
    assert.equal(item.command, 'rm -rf scratch && echo removed');
    await device.request('POST', `/api/v1/approvals/${item.id}/decide`, { body: { decision: 'approve' } });
    const ran = await approved;
    assert.match(ran[1].text, /^⚠️ 检测到高风险终端命令，等待审批：/);
    assert.deepEqual(ran[2], { type: 'status', text: '✅ 审批已通过，开始执行...' });
    assert.equal(textOf(ran, 'stdout'), 'removed\n');
    assert.equal(fs.existsSync(path.join(bridge.work, 'scratch')), false);

    fs.mkdirSync(path.join(bridge.work, 'keep'), { recursive: true });
    const refused = exec(device, { command: 'rm -rf keep', cwd: '' });
    const second = await pendingApproval();
    await device.request('POST', `/api/v1/approvals/${second.id}/decide`, { body: { decision: 'deny' } });
    const frames = await refused;
    assert.deepEqual(frames.slice(-2), [
      { type: 'error', text: '已拒绝执行高风险命令' },
      { type: 'exit', cwd: bridge.work, code: 130 },
    ]);
    assert.equal(fs.existsSync(path.join(bridge.work, 'keep')), true);
  });

  test('a folder swapped for a link out of the allowed folders during the wait runs nothing', async () => {
    const dir = path.join(bridge.work, 'swapped');
    const outside = path.join(path.dirname(bridge.work), 'outside-terminal');
    fs.mkdirSync(dir, { recursive: true });
    fs.mkdirSync(path.join(outside, 'precious'), { recursive: true });
    const run = exec(device, { command: 'rm -rf precious && echo removed', cwd: dir });
    const item = await pendingApproval();
    fs.rmSync(dir, { recursive: true });
    fs.symlinkSync(outside, dir);
    await device.request('POST', `/api/v1/approvals/${item.id}/decide`, { body: { decision: 'approve' } });
    const frames = await run;
    assert.deepEqual(frames.slice(-2), [
      { type: 'error', text: 'workdir is outside allowed whitelist' },
      { type: 'exit', cwd: dir, code: 1 },
    ]);
    assert.equal(textOf(frames, 'stdout'), '');
    assert.ok(fs.existsSync(path.join(outside, 'precious')));
    fs.rmSync(dir);
  });
});
