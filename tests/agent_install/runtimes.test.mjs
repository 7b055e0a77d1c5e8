// The managed runtimes through the install route: a Node.js release assembled with GNU tar from
// this machine's node and npm in the official layout, served with index.json and a
// SHASUMS256.txt from sha256sum; a tampered copy of it; a Git archive made with Info-ZIP from
// this machine's git. The bridge's search path holds no node and no npm, so an agent install
// first sets up Node.js ("[1/2] ... [2/2]") and then installs with the managed npm.

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { fileServer, fixturePackage, startInstallBridge, startRegistry, tempDir, texts } from './support.mjs';

const version = process.version;  // the machine's node, e.g. "v20.20.2"
const file = `node-${version}-linux-x64.tar.gz`;
const gitFile = 'MinGit-test.zip';

let work;
let server;
let gitServer;
let registry;
let b;
let goodArchive;
let npmProblem = '';  // why the archive's npm cannot run here, if it cannot

function sha256(p) {
  return execFileSync('sha256sum', [p], { encoding: 'utf8' }).split(' ')[0];
}

// The folders that the machine's npm takes its modules from when they are not inside it:
// Debian's npm keeps them apart (/usr/share/nodejs and beside), where only the node of its #!
// line looks. The copy in the archive runs on the archive's node, which finds them through
// NODE_PATH (the bridge hands its environment on to npm). None for a self-contained npm.
function npmModuleFolders(npmRoot, npmCli) {
  if (fs.existsSync(path.join(npmRoot, 'node_modules', 'graceful-fs'))) return [];
  const line = fs.readFileSync(npmCli, 'utf8').split('\n')[0];
  const m = line.match(/^#!\s*(\S+)(?:\s+(\S+))?/);
  const interpreter = !m ? 'node' : m[1].endsWith('/env') ? (m[2] ?? 'node') : m[1];
  const text = execFileSync(interpreter, ['-p', 'require("module").globalPaths.join(require("path").delimiter)'], { encoding: 'utf8' });
  return text.trim().split(path.delimiter).filter((d) => fs.existsSync(path.join(d, 'graceful-fs')));
}

// node-vX-linux-x64/{bin/node, bin/npm -> ../lib/node_modules/npm/bin/npm-cli.js, bin/npx,
// lib/node_modules/npm}, as the official archive lays it out; and npmModuleFolders.
function nodeArchive() {
  const top = path.join(work, 'node', `node-${version}-linux-x64`);
  fs.mkdirSync(path.join(top, 'bin'), { recursive: true });
  fs.mkdirSync(path.join(top, 'lib', 'node_modules'), { recursive: true });
  fs.copyFileSync(process.execPath, path.join(top, 'bin', 'node'));
  fs.chmodSync(path.join(top, 'bin', 'node'), 0o755);
  const npmCli = fs.realpathSync(execFileSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).trim());
  const npmRoot = path.dirname(path.dirname(npmCli));
  const modules = npmModuleFolders(npmRoot, npmCli);
  fs.cpSync(npmRoot, path.join(top, 'lib', 'node_modules', 'npm'), { recursive: true, verbatimSymlinks: true });
  fs.symlinkSync('../lib/node_modules/npm/bin/npm-cli.js', path.join(top, 'bin', 'npm'));
  fs.symlinkSync('../lib/node_modules/npm/bin/npx-cli.js', path.join(top, 'bin', 'npx'));
  const out = path.join(work, file);
  execFileSync('tar', ['--use-compress-program=gzip -1', '-C', path.dirname(top), '-cf', out, path.basename(top)]);
  // Whether the copy runs at all: an npm without its modules ends at once ("Cannot find module",
  // exit status 7).
  const env = { ...process.env, ...(modules.length ? { NODE_PATH: modules.join(path.delimiter) } : {}) };
  const ran = spawnSync(path.join(top, 'bin', 'node'), [path.join(top, 'bin', 'npm'), '--version'], { env, encoding: 'utf8', timeout: 60_000 });
  const npmRuns = ran.status === 0 ? '' :
    `the machine's npm (${npmRoot}) does not run from a copy beside this node (exit ${ran.status}): ${(ran.stderr || ran.stdout).trim().split('\n').slice(0, 3).join(' / ')}`;
  return { file: out, modules, npmRuns };
}

// bin/git at the top of the zip, no folder above it.
function gitArchive() {
  const dir = path.join(work, 'git');
  fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
  fs.copyFileSync(execFileSync('sh', ['-c', 'command -v git'], { encoding: 'utf8' }).trim(), path.join(dir, 'bin', 'git'));
  fs.chmodSync(path.join(dir, 'bin', 'git'), 0o755);
  const out = path.join(work, gitFile);
  execFileSync('zip', ['-qr', out, 'bin'], { cwd: dir });
  return out;
}

// A folder of links to the few tools npm and its scripts need, without node, npm or git.
function toolsPath() {
  const dir = path.join(work, 'tools');
  fs.mkdirSync(dir);
  for (const tool of ['sh', 'bash', 'env', 'cat', 'ls', 'rm', 'mkdir', 'sleep', 'uname', 'chmod', 'cp', 'mv', 'ln', 'sed', 'grep', 'tr', 'head', 'dirname', 'basename', 'readlink']) {
    const p = execFileSync('sh', ['-c', `command -v ${tool} || true`], { encoding: 'utf8' }).trim();
    if (p) fs.symlinkSync(p, path.join(dir, tool));
  }
  return dir;
}

before(async () => {
  work = tempDir('qv-runtimes-');
  const archive = nodeArchive();
  npmProblem = archive.npmRuns;
  goodArchive = fs.readFileSync(archive.file);
  const git = gitArchive();
  const gitZip = fs.readFileSync(git);
  const index = JSON.stringify([
    { version: 'v99.0.0', lts: false, files: ['linux-x64'] },
    { version, lts: 'Test', files: ['linux-x64'] },
  ]);
  const sums = `${sha256(path.join(work, file))}  ${file}\n${'0'.repeat(64)}  node-${version}-win-x64.zip\n`;
  const files = new Map();
  for (const base of ['/dist', '/mirrors/node']) {
    files.set(`${base}/index.json`, index);
    files.set(`${base}/${version}/SHASUMS256.txt`, sums);
    files.set(`${base}/${version}/${file}`, goodArchive);
  }
  server = await fileServer(files);
  // The Git archive under whatever release folder the installer asks for.
  gitServer = await fileServer((p) => (p.endsWith(`/${gitFile}`) ? gitZip : undefined));

  registry = await startRegistry();
  await registry.publish(fixturePackage(work, { name: '@openai/codex', version: '1.0.0', bin: { codex: 'codex.js' } },
    { 'codex.js': '#!/usr/bin/env node\nconsole.log("codex-cli 1.0.0");\n' }));
  b = await startInstallBridge({
    sources: {
      npmRegistry: registry.url,
      npmRegistryMirror: registry.url,
      nodeDist: server.url,
      nodeMirror: server.url,
      gitMirror: gitServer.url,
      gitReleases: gitServer.url,
      gitPortableFile: gitFile,
      gitPortableSha256: sha256(git),
    },
    npmrc: { registry: `${registry.url}/` },
    env: { PATH: toolsPath(), ...(archive.modules.length ? { NODE_PATH: archive.modules.join(path.delimiter) } : {}) },
  });
});

after(async () => {
  await b?.stop();
  await registry?.stop();
  await server?.close();
  await gitServer?.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const finalOf = (events) => {
  const finals = events.filter((e) => e.type === 'done' || e.type === 'error');
  assert.equal(finals.length, 1, JSON.stringify(events.slice(-5)));
  return finals[0];
};
const progressOf = (events) => texts(events, 'log').filter((l) => l.startsWith('下载中 '));

test('an agent install without npm sets up Node.js first, then installs with its npm', async (t) => {
  if (npmProblem) {
    t.diagnostic(npmProblem);
    t.skip(npmProblem);
    return;
  }
  const env = await b.api('GET', '/local/providers/env?refresh=1');
  assert.equal(env.json.tools.npm.available, false, JSON.stringify(env.json));
  const res = await b.install({ id: 'codex', action: 'reinstall', useCnMirror: false }).finished;
  assert.deepEqual(texts(res.events, 'status'), [
    '[1/2] 未检测到 Node.js/npm，先自动配置内置官方 Node.js LTS...',
    '[2/2] Node.js 已就绪，正在安装 @openai/codex ...',
  ]);
  const logs = texts(res.events, 'log');
  assert.match(progressOf(res.events).at(-1), /^下载中 100% /);
  // The managed npm, and no "--force": npm was not there at first.
  assert.ok(logs.includes(`$ ${path.join(b.runtime, 'node', 'bin', 'npm')} install -g @openai/codex@latest --no-audit --no-fund --loglevel=http`), logs.join('\n'));
  const done = finalOf(res.events);
  assert.equal(done.type, 'done', JSON.stringify(done));
  assert.equal(done.env.tools.npm.available, true);
  assert.ok(fs.existsSync(path.join(b.runtime, 'npm-global', 'bin', 'codex')));
});

test('Node.js downloads with progress, verifies and swaps in; a tampered archive changes nothing', async () => {
  const res = await b.install({ id: 'nodejs', action: 'uninstall', useCnMirror: false }).finished;
  assert.deepEqual(texts(res.events, 'status'), ['正在自动配置官方 Node.js LTS 运行环境...']);
  const progress = progressOf(res.events);
  assert.ok(progress.length >= 2, progress.join('\n'));
  assert.match(progress[0], /^下载中 \d+% \(\d+\.\d \/ \d+\.\d MB\)$/);
  assert.match(progress.at(-1), /^下载中 100% /);
  const done = finalOf(res.events);
  assert.equal(done.text, `Node.js ${version} 已就绪！`);
  const node = path.join(b.runtime, 'node', 'bin', 'node');
  assert.equal(done.env.tools.node.path, node);

  const tampered = Buffer.from(goodArchive);
  tampered[tampered.length >> 1] ^= 0xff;
  for (const base of ['/dist', '/mirrors/node']) server.files.set(`${base}/${version}/${file}`, tampered);
  const bad = await b.install({ id: 'nodejs' }).finished;
  const last = finalOf(bad.events);
  assert.equal(last.type, 'error');
  assert.match(last.text, /SHA-256/);
  assert.equal(execFileSync(node, ['-v'], { encoding: 'utf8' }).trim(), version);
  assert.ok(!fs.existsSync(path.join(b.runtime, 'node.staging')));
});

test('an archive that unpacks far beyond its size stops, leaves nothing and keeps the installed Node.js', async () => {
  // A listed checksum that matches, as a hostile mirror serves it: a folder of the official
  // layout holding 96 MiB of zeros, some 100 KB when packed.
  const top = path.join(work, 'bomb', `node-${version}-linux-x64`);
  fs.mkdirSync(path.join(top, 'bin'), { recursive: true });
  fs.writeFileSync(path.join(top, 'bin', 'node'), '');
  fs.truncateSync(path.join(top, 'bin', 'node'), 96 << 20);
  const out = path.join(work, 'bomb', file);
  execFileSync('tar', ['--use-compress-program=gzip -9', '-C', path.dirname(top), '-cf', out, path.basename(top)]);
  const sums = `${sha256(out)}  ${file}\n`;
  const bomb = fs.readFileSync(out);
  for (const base of ['/dist', '/mirrors/node']) {
    server.files.set(`${base}/${version}/${file}`, bomb);
    server.files.set(`${base}/${version}/SHASUMS256.txt`, sums);
  }
  const node = path.join(b.runtime, 'node', 'bin', 'node');
  const before = fs.existsSync(node) ? execFileSync(node, ['-v'], { encoding: 'utf8' }) : null;
  const last = finalOf((await b.install({ id: 'nodejs' }).finished).events);
  assert.equal(last.type, 'error', JSON.stringify(last));
  assert.match(last.text, /压缩包解压后超过 64\.0 MB 的上限（压缩包本身 0\.\d MB），可能已损坏或被篡改，已停止解压/);
  assert.ok(!fs.existsSync(path.join(b.runtime, 'node.staging')));
  const parts = path.join(b.runtime, '.tmp');
  // The folder's install lock stays, as after every install.
  assert.deepEqual(fs.existsSync(parts) ? fs.readdirSync(parts).filter((f) => f !== '.install.lock') : [], []);
  if (before !== null) assert.equal(execFileSync(node, ['-v'], { encoding: 'utf8' }), before);
});

test('Git installs the configured archive', async () => {
  const res = await b.install({ id: 'git' }).finished;
  assert.deepEqual(texts(res.events, 'status'), ['正在配置官方 Git...']);
  const done = finalOf(res.events);
  assert.equal(done.type, 'done', JSON.stringify(done));
  assert.equal(done.text, 'Git 已配置完成！');
  const git = path.join(b.runtime, 'git', 'bin', 'git');
  assert.match(execFileSync(git, ['--version'], { encoding: 'utf8' }), /^git version /);
  assert.equal(done.env.tools.git.path, git);
});
