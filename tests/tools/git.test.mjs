// The git routes of the real bridge on real repositories made here: status with counts,
// diffs, discards and commits, a workdir in a subfolder, non-ASCII names, literal paths, links
// that lead out of the workdir, and a hook that hangs.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { allGone, bridgeWithDevice } from './helpers.mjs';

let bridge;
let device;
let repo;

const git = (...args) => execFileSync('git', args, { cwd: repo, encoding: 'utf8' });
const put = (rel, data) => {
  fs.mkdirSync(path.dirname(path.join(repo, rel)), { recursive: true });
  fs.writeFileSync(path.join(repo, rel), data);
};

async function session(workdir, on = device) {
  const res = await on.request('POST', '/api/v1/sessions', { body: { providerId: 'claude', title: 't', workdir } });
  assert.equal(res.status, 201, res.text);
  return res.json.session.id;
}
const call = (method, id, route, body, on = device) => on.request(method, `/api/v1/sessions/${id}/git/${route}`, { body });

before(async () => {
  // The usual git time limit: a busy machine may take seconds over one command.
  ({ bridge, device } = await bridgeWithDevice('processWaitDelay=300'));
  repo = path.join(bridge.work, 'repo');
  fs.mkdirSync(repo);
  git('init', '-q', '-b', 'main');
  git('config', 'user.email', 't@example.com');
  git('config', 'user.name', 'T');
});
after(async () => {
  await bridge?.stop();
});

describe('git routes', () => {
  test('a repository without commits, then status, diff, discard and commit', async () => {
    const id = await session(repo);
    put('中文 名.txt', 'a\nb\n');
    let st = await call('GET', id, 'status');
    assert.equal(st.status, 200, st.text);
    assert.deepEqual(st.json, {
      isGitRepo: true, branch: '', workdir: repo,
      files: [{ path: '中文 名.txt', status: '?', added: 0, deleted: 0, untracked: true }],
    });
    const untracked = await call('POST', id, 'diff', { path: '中文 名.txt', untracked: true });
    assert.deepEqual(untracked.json, {
      path: '中文 名.txt', diff: '--- /dev/null\n+++ b/中文 名.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+\n', truncated: false,
    });

    const committed = await call('POST', id, 'commit', { message: 'first', paths: [], stageAll: true });
    assert.equal(committed.status, 200, committed.text);
    assert.equal(committed.json.ok, true);
    assert.equal(committed.json.commitHash, git('rev-parse', '--short', 'HEAD').trim());
    assert.deepEqual(committed.json.status.files, []);
    assert.equal(committed.json.status.branch, 'main');

    put('中文 名.txt', 'a\nb\nc\n');
    put('a.txt', 'x\n');
    put('b.txt', 'y\n');
    git('add', 'a.txt', 'b.txt');
    git('commit', '-qm', 'two');
    put('a.txt', 'x changed\n');
    put('b.txt', 'y changed\n');
    st = await call('GET', id, 'status');
    assert.deepEqual(st.json.files.map((f) => [f.path, f.status, f.added, f.deleted]), [
      ['a.txt', 'M', 1, 1], ['b.txt', 'M', 1, 1], ['中文 名.txt', 'M', 1, 0],
    ]);
    const diff = await call('POST', id, 'diff', { path: '中文 名.txt', untracked: false });
    assert.match(diff.json.diff, /\n\+c\n?$/);

    // Paths are literal: "*" is a file name, never every file; ":" would start pathspec magic.
    const star = await call('POST', id, 'discard', { path: '*', untracked: false });
    assert.equal(star.status, 400);
    assert.equal(fs.readFileSync(path.join(repo, 'a.txt'), 'utf8'), 'x changed\n');
    const magic = await call('POST', id, 'discard', { path: ':(glob)*.txt', untracked: false });
    assert.deepEqual([magic.status, magic.json], [400, { error: 'invalid relative path' }]);
    for (const [p, error] of [['../x', 'path traversal rejected'], ['/etc/passwd', 'invalid relative path'], ['-f', 'invalid relative path']]) {
      const res = await call('POST', id, 'diff', { path: p, untracked: true });
      assert.deepEqual([res.status, res.json], [400, { error }], p);
    }

    const discarded = await call('POST', id, 'discard', { path: 'a.txt', untracked: false });
    assert.equal(discarded.status, 200, discarded.text);
    assert.deepEqual(discarded.json.files.map((f) => f.path), ['b.txt', '中文 名.txt']);
    assert.equal(fs.readFileSync(path.join(repo, 'a.txt'), 'utf8'), 'x\n');

    const chosen = await call('POST', id, 'commit', { message: 'only b', paths: ['b.txt'], stageAll: false });
    assert.equal(chosen.status, 200, chosen.text);
    assert.deepEqual(chosen.json.status.files.map((f) => f.path), ['中文 名.txt']);
    const nothing = await call('POST', id, 'commit', { message: 'm', paths: [], stageAll: false });
    assert.deepEqual([nothing.status, nothing.json], [400, { error: '请至少选择一个待提交文件' }]);
  });

  test('a workdir in a subfolder of its repository', async () => {
    put('pkg/src/main.c', 'int main;\n');
    put('outside.txt', 'o\n');
    git('add', '-A');
    git('commit', '-qm', 'pkg');
    put('pkg/src/main.c', 'int main(void);\n');
    put('pkg/新建 文件.txt', 'n\n');
    put('outside.txt', 'o2\n');
    git('mv', 'pkg/src/main.c', 'pkg/src/entry.c');
    const sub = path.join(repo, 'pkg');
    const id = await session(sub);
    const st = await call('GET', id, 'status');
    assert.equal(st.json.workdir, sub);
    assert.deepEqual(st.json.files.map((f) => [f.path, f.status]).sort(), [['src/entry.c', 'R'], ['新建 文件.txt', '?']]);
    const diff = await call('POST', id, 'diff', { path: 'src/entry.c', untracked: false });
    assert.match(diff.json.diff, /int main\(void\);/);
    const rm = await call('POST', id, 'discard', { path: '新建 文件.txt', untracked: true });
    assert.equal(rm.status, 200, rm.text);
    assert.ok(!fs.existsSync(path.join(sub, '新建 文件.txt')));
    const c = await call('POST', id, 'commit', { message: 'pkg work', paths: [], stageAll: true });
    assert.equal(c.status, 200, c.text);
    assert.equal(git('status', '--porcelain'), ' M outside.txt\n');
    git('checkout', '--', 'outside.txt');
  });

  test('large and binary untracked files are cut', async () => {
    const id = await session(repo);
    put('big.log', 'z'.repeat(300000));
    const bin = Buffer.alloc(250000, 1);
    bin[5] = 0;
    put('blob.bin', bin);
    const big = await call('POST', id, 'diff', { path: 'big.log', untracked: true });
    assert.equal(big.json.truncated, true);
    assert.equal(big.json.diff.length, '--- /dev/null\n+++ b/big.log\n@@ -0,0 +1,1 @@\n'.length + 204800 + 2);
    const b = await call('POST', id, 'diff', { path: 'blob.bin', untracked: true });
    assert.deepEqual(b.json, { path: 'blob.bin', diff: 'Binary file blob.bin (204800 bytes)', truncated: true });
    fs.rmSync(path.join(repo, 'big.log'));
    fs.rmSync(path.join(repo, 'blob.bin'));
  });

  test('unknown sessions, missing workdirs and folders that are no repository', async () => {
    const unknown = await call('GET', 's_0', 'status');
    assert.deepEqual([unknown.status, unknown.json], [404, { error: 'session not found' }]);
    const plainDir = path.join(bridge.work, 'plain');
    fs.mkdirSync(plainDir);
    const id = await session(plainDir);
    const plain = await call('GET', id, 'status');
    assert.deepEqual(plain.json, { isGitRepo: false, branch: '', workdir: plainDir, files: [] });
    const notRepo = await call('POST', id, 'commit', { message: 'm', paths: [], stageAll: true });
    assert.deepEqual(notRepo.json, { error: '当前目录不是 Git 仓库' });
    fs.rmSync(plainDir, { recursive: true });
    const gone = await call('GET', id, 'status');
    assert.deepEqual([gone.status, gone.json], [404, { error: 'workdir unavailable' }]);
  });

  test('files reached through a link that leads out of the workdir are neither shown nor removed', async () => {
    const linked = path.join(bridge.work, 'linked');
    const outside = path.join(path.dirname(bridge.work), 'outside');
    fs.mkdirSync(path.join(linked, 'sub'), { recursive: true });
    fs.mkdirSync(outside, { recursive: true });
    fs.writeFileSync(path.join(outside, 'secret.txt'), 'secret\n');
    fs.writeFileSync(path.join(outside, 'victim.txt'), 'victim\n');
    fs.writeFileSync(path.join(linked, 'sub', 'real.txt'), 'inside\n');
    fs.symlinkSync('../../outside/secret.txt', path.join(linked, 'lnk-file'));
    fs.symlinkSync(outside, path.join(linked, 'lnk-dir'));
    fs.symlinkSync('sub/real.txt', path.join(linked, 'lnk-inside'));
    fs.symlinkSync('../sub', path.join(linked, 'sub', 'lnk-back'));
    // Both outward links do lead to the files outside.
    assert.deepEqual([fs.readFileSync(path.join(linked, 'lnk-file'), 'utf8'), fs.readFileSync(path.join(linked, 'lnk-dir', 'victim.txt'), 'utf8')],
      ['secret\n', 'victim\n']);
    execFileSync('git', ['init', '-q', '-b', 'main'], { cwd: linked });
    const id = await session(linked);

    const refused = [['diff', 'lnk-file'], ['diff', 'lnk-dir/secret.txt'], ['discard', 'lnk-dir/victim.txt']];
    for (const [route, p] of refused) {
      const res = await call('POST', id, route, { path: p, untracked: true });
      assert.deepEqual([res.status, res.json], [400, { error: 'path escapes workdir' }], `${route} ${p}`);
    }
    assert.equal(fs.readFileSync(path.join(outside, 'victim.txt'), 'utf8'), 'victim\n');
    assert.equal(fs.readlinkSync(path.join(linked, 'lnk-dir')), outside);

    // Links that stay inside the workdir still lead where they point.
    for (const p of ['lnk-inside', 'sub/lnk-back/real.txt']) {
      const res = await call('POST', id, 'diff', { path: p, untracked: true });
      assert.equal(res.status, 200, `${p}: ${res.text}`);
      assert.match(res.json.diff, /\n\+inside\n/, p);
    }
    // Discarding a link removes the link, never what it points to.
    const rm = await call('POST', id, 'discard', { path: 'lnk-file', untracked: true });
    assert.equal(rm.status, 200, rm.text);
    assert.ok(!fs.existsSync(path.join(linked, 'lnk-file')));
    assert.equal(fs.readFileSync(path.join(outside, 'secret.txt'), 'utf8'), 'secret\n');
    fs.rmSync(linked, { recursive: true });
  });

  test('a hook that hangs is ended with its children at the git time limit', async (t) => {
    // A bridge of its own with a short limit, so that the other commands keep the usual one.
    const quick = await bridgeWithDevice('gitCommandTimeout=1500,processWaitDelay=300');
    t.after(() => quick.bridge.stop());
    const work = path.join(quick.bridge.work, 'repo');
    fs.mkdirSync(work);
    for (const args of [['init', '-q', '-b', 'main'], ['config', 'user.email', 't@example.com'], ['config', 'user.name', 'T']]) {
      execFileSync('git', args, { cwd: work });
    }
    const id = await session(work, quick.device);
    const hook = path.join(work, '.git/hooks/pre-commit');
    fs.writeFileSync(hook, '#!/bin/sh\necho $$ > hook.pid\nsleep 300 &\necho $! > sleep.pid\nwait\n', { mode: 0o755 });
    fs.writeFileSync(path.join(work, 'h.txt'), 'h\n');
    const started = Date.now();
    const res = await call('POST', id, 'commit', { message: 'hang', paths: ['h.txt'], stageAll: false }, quick.device);
    assert.deepEqual([res.status, res.json], [400, { error: 'context deadline exceeded' }]);
    // Well short of the usual ten seconds: the configured limit is the one applied.
    const took = Date.now() - started;
    assert.ok(took >= 1400 && took < 8000, `${took} ms`);
    const pids = ['hook.pid', 'sleep.pid'].map((f) => Number(fs.readFileSync(path.join(work, f), 'utf8')));
    assert.ok(pids.every((p) => p > 0));
    assert.deepEqual(await allGone(pids), []);
  });
});
