// The console's npm road with the machine's real npm against a Verdaccio registry on loopback:
// the real Claude Code (the version the agent peers pin, and its linux-x64 package, from npm's cache) and fixture
// packages under catalog names: one printing 100,000 lines and one line of 1 MiB, one whose
// install script fails, one that hangs until its request is closed. The mirror is a server that
// answers 404, so the update check falls through to the registry.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  cachedTarball, fileServer, fixturePackage, processGone, processesWithEnv, repoTests, seedPackage,
  startInstallBridge, startRegistry, tempDir, texts, until,
} from './support.mjs';

const CLAUDE = '@anthropic-ai/claude-code';
const CLAUDE_NATIVE = '@anthropic-ai/claude-code-linux-x64';
const agentsLock = path.join(repoTests, 'peers', 'agents', 'package-lock.json');
// The Claude Code version that the agent peers pin, which the registry then serves.
const claudeVersion = JSON.parse(fs.readFileSync(agentsLock, 'utf8')).packages[`node_modules/${CLAUDE}`].version;

let registry;
let mirror;
let b;
let packs;

before(async () => {
  packs = tempDir('qv-install-packs-');
  const claude = cachedTarball(agentsLock, CLAUDE);
  const native = cachedTarball(agentsLock, CLAUDE_NATIVE);
  assert.ok(claude.file && native.file, 'the agent peers fixture leaves both packages in npm\'s cache');
  // The 160 MB native package goes into the registry's storage as its publish lays it out (an
  // upload of it alone would take most of this test's time); the rest is published.
  registry = await startRegistry({ seed: (storage, url) => seedPackage(storage, url, native.file, native.integrity) });
  const fixtures = [
    fixturePackage(packs, {
      name: '@openai/codex', version: '1.0.0', bin: { codex: 'codex.js' },
      scripts: { postinstall: 'node lines.js' },
    }, {
      'codex.js': '#!/usr/bin/env node\nconsole.log("codex-cli 1.0.0");\n',
      'lines.js': [
        'const out = [];',
        'for (let i = 0; i < 50000; i++) out.push(`line ${i}`);',
        'process.stdout.write(out.join("\\n") + "\\n");',
        'process.stdout.write("x".repeat(1 << 20) + "\\n");',
        'const more = [];',
        'for (let i = 50000; i < 100000; i++) more.push(`line ${i}`);',
        'process.stdout.write(more.join("\\n") + "\\nlines done\\n");',
      ].join('\n'),
    }),
    fixturePackage(packs, {
      name: '@deepseek-ai/dsh', version: '1.0.0', scripts: { postinstall: 'node fail.js' },
    }, { 'fail.js': 'console.log("failing on purpose");\nprocess.exit(7);\n' }),
    fixturePackage(packs, {
      name: 'opencode-ai', version: '1.0.0', scripts: { postinstall: 'node slow.js' },
    }, {
      'slow.js': [
        'const { spawn } = require("node:child_process");',
        'const child = spawn("sleep", ["300"], { stdio: "ignore" });',
        'console.log(`slow pids ${process.pid} ${child.pid}`);',
        'setTimeout(() => {}, 300000);',
      ].join('\n'),
    }),
  ];
  const claudeTgz = path.join(packs, `claude-code-${claude.version}.tgz`);
  fs.copyFileSync(claude.file, claudeTgz);  // npm publishes a file only under a tarball's name
  await Promise.all([registry.publish(claudeTgz), ...fixtures.map((t) => registry.publish(t))]);
  mirror = await fileServer(new Map());
  b = await startInstallBridge({
    sources: { npmRegistry: registry.url, npmRegistryMirror: mirror.url },
    npmrc: { registry: `${registry.url}/` },
  });
});

after(async () => {
  await b?.stop();
  await registry?.stop();
  await mirror?.close();
  if (packs) fs.rmSync(packs, { recursive: true, force: true });
});

const providerOf = (providers, id) => providers.find((p) => p.id === id);
const finalOf = (events) => {
  const finals = events.filter((e) => e.type === 'done' || e.type === 'error');
  assert.equal(finals.length, 1, JSON.stringify(events.slice(-5)));
  assert.equal(events.at(-1), finals[0]);
  return finals[0];
};

test('env and refresh report the host tools and the runtime folder', async () => {
  const env = await b.api('GET', '/local/providers/env?refresh=1');
  assert.equal(env.status, 200);
  assert.equal(env.json.os, 'linux');
  assert.equal(env.json.runtimeDir, b.runtime);
  assert.equal(env.json.tools.npm.available, true);
  assert.equal(env.json.tools.winget.available, false);
  const refreshed = await b.api('POST', '/local/providers/refresh');
  assert.equal(refreshed.status, 200);
  assert.deepEqual(Object.keys(refreshed.json), ['providers', 'env']);
  assert.ok(providerOf(refreshed.json.providers, 'claude'));
});

test('Claude Code installs into the managed prefix, one log event per npm line, one flow at a time', async () => {
  const s = b.install({ id: 'claude', useCnMirror: false });
  await s.waitFor((e) => e.type === 'log' && e.text.startsWith('npm http fetch'), 'npm output');
  const busy = await b.api('POST', '/local/providers/install', { id: ' Claude ' });
  assert.equal(busy.status, 409);
  // The console's refusal and frames carry the text's code and values beside its words.
  assert.deepEqual(busy.json, { error: '该组件正在安装或升级中，请稍候', code: 'install.componentBusy', args: {} });
  const res = await s.finished;
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'text/event-stream; charset=utf-8');
  assert.equal(res.headers['cache-control'], 'no-cache');
  assert.deepEqual(texts(res.events, 'status'), [`正在下载并安装 ${CLAUDE} ...`]);
  const logs = texts(res.events, 'log');
  assert.match(logs[0], new RegExp(`^\\$ \\S*npm install -g ${CLAUDE}@latest --no-audit --no-fund --loglevel=http$`));
  // npm's own lines, each an event of its own.
  assert.ok(logs.some((l) => l.startsWith(`npm http fetch GET 200 ${registry.url}/@anthropic-ai%2fclaude-code `)), logs.join('\n'));
  assert.ok(logs.some((l) => l.includes(`claude-code-linux-x64-${claudeVersion}.tgz`)));
  assert.ok(logs.every((l) => !l.includes('\n') && l.trim() !== ''));
  const done = finalOf(res.events);
  assert.equal(done.type, 'done', JSON.stringify(done));
  assert.equal(done.text, `${CLAUDE} 安装/升级完成！`);
  assert.deepEqual([done.code, done.args], ['install.installed', { name: CLAUDE }]);
  const status = res.events.find((e) => e.type === 'status');
  assert.deepEqual([status.code, status.args], ['install.installing', { package: CLAUDE }]);
  assert.ok(res.events.filter((e) => e.type === 'log').every((e) => e.code === undefined), 'npm lines have no code');
  assert.equal(done.env.runtimeDir, b.runtime);
  const claude = providerOf(done.providers, 'claude');
  assert.equal(claude.available, true);
  assert.ok(claude.binaryPath.startsWith(path.join(b.runtime, 'npm-global')), claude.binaryPath);
  assert.ok(fs.existsSync(path.join(b.runtime, 'npm-global', 'bin', 'claude')));
});

test('reinstall forces, and the update check falls through the 404 mirror', async () => {
  const res = await b.install({ id: 'claude', action: 'reinstall', useCnMirror: false }).finished;
  assert.deepEqual(texts(res.events, 'status'), [`正在覆盖重装 ${CLAUDE} ...`]);
  assert.match(texts(res.events, 'log')[0], / --loglevel=http --force$/);
  assert.equal(finalOf(res.events).text, `${CLAUDE} 已覆盖重装完成！`);

  const updates = await b.api('GET', '/local/providers/updates?id=claude');
  assert.equal(updates.status, 200);
  assert.match(updates.json.checkedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
  const u = updates.json.updates.claude;
  assert.equal(u.latestVersion, claudeVersion, JSON.stringify(updates.json));
  assert.equal(u.hasUpdate, false);
});

test('100,000 lines stream one by one and a 1 MiB line does not stop the flow', async () => {
  const res = await b.install({ id: 'codex', useCnMirror: false }).finished;
  const logs = texts(res.events, 'log');
  const lines = logs.filter((l) => /^line \d+$/.test(l));
  assert.equal(lines.length, 100000);
  assert.equal(lines[99999], 'line 99999');
  assert.ok(logs.includes('lines done'));
  assert.ok(logs.every((l) => l.length <= 512 * 1024));
  assert.equal(finalOf(res.events).text, '@openai/codex 安装/升级完成！');
});

test('a failing install script ends in the install error', async () => {
  const res = await b.install({ id: 'dsh', useCnMirror: false }).finished;
  assert.ok(texts(res.events, 'log').includes('failing on purpose'));
  const last = finalOf(res.events);
  assert.equal(last.type, 'error');
  assert.match(last.text, /^安装失败: exit status \d+$/);
});

test('closing the request ends npm and everything it started', async () => {
  const s = b.install({ id: 'opencode', useCnMirror: false });
  const hit = await s.waitFor((e) => e.type === 'log' && e.text.startsWith('slow pids '), 'the hanging script');
  const pids = hit.text.split(' ').slice(2).map(Number);
  const marker = `NPM_CONFIG_PREFIX=${path.join(b.runtime, 'npm-global')}`;
  assert.ok(processesWithEnv(marker).length >= 2, 'npm and its script run with our prefix');
  s.abort();
  await until(() => pids.every(processGone) && processesWithEnv(marker).length === 0, 'the tree to end', 30_000);
  // The id is free again once the handler returned.
  await until(async () => {
    const r = await b.install({ id: 'opencode', action: 'install_desktop' }).finished;
    return r.status === 200 && finalOf(r.events).text.includes('winget');
  }, 'the id to be free', 30_000);
});

test('uninstall removes the managed copy', async () => {
  const res = await b.install({ id: 'claude', action: 'uninstall' }).finished;
  assert.deepEqual(texts(res.events, 'status')[0], `正在卸载 ${CLAUDE} ...`);
  assert.match(texts(res.events, 'log')[0], new RegExp(`^\\$ \\S*npm uninstall -g ${CLAUDE} --loglevel=http$`));
  const last = finalOf(res.events);
  assert.equal(last.type, 'done', JSON.stringify(last));
  assert.ok(!fs.existsSync(path.join(b.runtime, 'npm-global', 'bin', 'claude')));
  if (last.text === `${CLAUDE} 已彻底卸载！`) {
    assert.equal(providerOf(last.providers, 'claude').available, false);
  } else {
    // This machine has a copy of its own elsewhere on the search path.
    assert.equal(last.text, `${CLAUDE} 已从 npm 目录卸载，但检测到独立安装副本，请在系统应用管理中移除`);
  }
});
