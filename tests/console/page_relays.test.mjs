// The relay tab in Chromium against the real program: profiles on the Go test relay (probe,
// test connection, save with the stored secret kept, activation and the tunnel text, the
// upgrade button against a loopback release host, the relay upgrade, delete), the copied
// install command run by bash against a loopback release stub, the SSH panel against Debian's
// sshd (key log-in, service actions without systemd, the busy flag) and against the ssh2 peer
// (password key set-up), and outside text in every place the tab shows it.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { freePort } from '../peers/device/bridge.mjs';
import { PAYLOADS } from './payloads.mjs';
import { CLOSED_BASE, startConsole, until, untilStill } from './page.mjs';

const RELAY = process.env.QV_TEST_RELAY_BINARY;
const SSH_PEERS = process.env.QV_SSH_PEERS_DIR;
const NODE_BIN = process.env.QV_NODE_BINARY ?? process.execPath;
const FIXTURES = path.join(path.dirname(new URL(import.meta.url).pathname), 'fixtures', 'relays');
const SECRET = 'page-relay-secret-5c2e';
const NODE = 'page-relay-node';
const PASSWORD = 'one-time-ssh-pw-71f0';
const SCRIPT_NAME = 'install-relay-ubuntu.sh';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-relays-'));
const children = [];

function spawnLogged(cmd, args, opts = {}) {
  const proc = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  proc.out = '';
  proc.stdout.on('data', (d) => { proc.out += d; });
  proc.stderr.on('data', (d) => { proc.out += d; });
  children.push(proc);
  return proc;
}

function waitOutput(proc, re, what) {
  return until(() => re.exec(proc.out), what, 30_000).then(() => re.exec(proc.out));
}

async function startRelay() {
  const proc = spawnLogged(RELAY, ['-listen', '127.0.0.1:0', '-secret', SECRET]);
  const m = await waitOutput(proc, /LISTEN (\S+)\n/, 'the test relay');
  return { proc, url: `http://${m[1]}` };
}

function hostKey(name) {
  const file = path.join(dir, name);
  execFileSync('/usr/bin/ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', file]);
  return file;
}

// Debian's sshd on loopback, logging root in by key only, with HOME of the test's own.
async function startSshd() {
  const port = await freePort();
  const cfg = path.join(dir, 'sshd_config');
  fs.mkdirSync('/run/sshd', { recursive: true });
  fs.mkdirSync(path.join(dir, 'remote-home'), { recursive: true });
  fs.writeFileSync(cfg, [
    `Port ${port}`, 'ListenAddress 127.0.0.1', `HostKey ${hostKey('sshd_host')}`, 'PidFile none',
    `AuthorizedKeysFile ${path.join(dir, 'authorized_keys')}`, 'StrictModes no', 'UsePAM no',
    'PermitRootLogin prohibit-password', 'PubkeyAuthentication yes', 'PasswordAuthentication no',
    'KbdInteractiveAuthentication no', `SetEnv HOME=${path.join(dir, 'remote-home')}`, '',
  ].join('\n'));
  const proc = spawnLogged('/usr/sbin/sshd', ['-D', '-e', '-f', cfg]);
  await until(() => new Promise((resolve) => {
    const s = http.request({ host: '127.0.0.1', port, method: 'GET' });
    s.on('error', () => resolve(false));
    s.on('socket', (sock) => sock.on('connect', () => { s.destroy(); resolve(true); }));
    s.end();
  }), `sshd on ${port}: ${proc.out}`, 30_000);
  return { proc, port };
}

// The ssh2 peer for the password log-in; its `hostname` on PATH prints `hostName`.
async function startPasswordPeer(hostName) {
  const home = path.join(dir, 'peer-home');
  const bin = path.join(dir, 'peer-bin');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'hostname'), `#!/bin/sh\nprintf '%s\\n' '${hostName.replace(/'/g, "'\\''")}'\n`, { mode: 0o755 });
  const proc = spawnLogged(NODE_BIN, [path.join(SSH_PEERS, 'server.mjs'), '--host-key', hostKey('peer_host'),
    '--home', home, '--password', PASSWORD], { env: { ...process.env, PATH: `${bin}:${process.env.PATH}` } });
  const m = await waitOutput(proc, /listening (\d+)/, 'the ssh2 peer');
  return { proc, port: Number(m[1]), home };
}

// The release host for the update check: the latest release and its manifest, relay version
// as set.
async function startReleaseHost() {
  const host = { relay: '0.9.1' };
  host.server = http.createServer((req, res) => {
    const base = `http://127.0.0.1:${host.server.address().port}`;
    let body;
    if (req.url === '/api/repos/owner/rel/releases/latest') {
      body = { tag_name: 'v3.0.0', body: '', assets: [{ name: 'release-manifest.json', browser_download_url: `${base}/owner/rel/releases/download/v3.0.0/release-manifest.json` }] };
    } else if (req.url === '/owner/rel/releases/download/v3.0.0/release-manifest.json') {
      body = { tag: 'v3.0.0', components: { relay: { version: host.relay }, bridge: { version: '3.0.0' } } };
    } else {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));
  });
  await new Promise((r) => host.server.listen(0, '127.0.0.1', r));
  host.base = `http://127.0.0.1:${host.server.address().port}`;
  return host;
}

let h;
let relay;
let release;
let sshd;
let peer;
const HOSTILE = PAYLOADS.filter((x) => x.oneLine);
// The bridge's default mirror prefix (sources.json): a closed loopback port, so that nothing the
// page sends through it leaves the machine.
const MIRROR = `${CLOSED_BASE}/mirror/`;

before(async () => {
  relay = await startRelay();
  release = await startReleaseHost();
  const home = path.join(dir, 'home');
  fs.mkdirSync(path.join(home, '.quorvane'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(home, '.quorvane', 'sources.json'),
    JSON.stringify({ githubWeb: release.base, githubApi: `${release.base}/api`, releaseRepo: 'owner/rel', ghProxyDefault: MIRROR }));
  h = await startConsole({ args: ['-node', NODE], env: { HOME: home, XDG_RUNTIME_DIR: home }, name: 'Relay PC' });
});

after(async () => {
  await h?.stop();
  for (const c of children) c.kill('SIGKILL');
  await new Promise((r) => (release ? release.server.close(r) : r()));
  fs.rmSync(dir, { recursive: true, force: true });
});

async function relays() {
  const r = await h.local('GET', '/local/relays');
  assert.equal(r.status, 200, r.text);
  return r.json;
}

async function clearProfiles() {
  await h.local('POST', '/local/relays/activate', { id: '' });
  for (const item of (await relays()).items) await h.local('DELETE', '/local/relays', { id: item.id });
}

async function addProfile(body) {
  const r = await h.local('POST', '/local/relays', body);
  assert.equal(r.status, 200, r.text);
  return r.json.id;
}

// Direct release downloads (an empty mirror prefix): the default mirror would send the update
// check's manifest request to the outside world instead of the release host.
async function openRelayTab(o = {}) {
  const p = await h.open({ ...o, storage: { quorvane_ui_tab: 'relay', quorvane_gh_proxy: '', ...(o.storage ?? {}) } });
  await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  p.bodies = [];
  p.page.on('request', (r) => p.bodies.push({ url: r.url(), method: r.method(), body: r.postData() ?? '' }));
  return p;
}

const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const row = (id) => `#relayList .relay-row[data-relay-id="${id}"]`;
const toastIs = (page, want) => page.waitForFunction((w) => document.getElementById('toast').textContent === w, want);
const probeOf = (page, id) => text(page, `${row(id)} .relay-probe`);

describe('profiles on the Go test relay', () => {
  test('empty list, form test and save, probes, edit keeping the secret, activation and the tunnel', async () => {
    await clearProfiles();
    const p = await openRelayTab();
    const { page } = p;
    await page.waitForFunction(() => document.getElementById('relayTunnelText').textContent === '纯局域网模式');
    assert.equal(await text(page, '#relayList'), '暂无云端中继，点击右上角「新增中继」添加（不添加则使用纯局域网模式）');
    await page.click('#btnProbeAll');
    await toastIs(page, '全部中继测速完成');
    assert.equal(p.bodies.filter((b) => b.url.endsWith('/local/relays/probe')).length, 0);

    // The form: a new profile gets the device name in lower case; the secret field is never filled.
    await page.click('#btnRelayAdd');
    assert.equal(await text(page, '#relayFormTitle'), '新增中继');
    assert.equal(await page.inputValue('#relayFormNode'), 'relay pc');
    assert.deepEqual(await page.evaluate(() => ['relayFormSecret', 'relaySshPassword'].map((id) => {
      const el = document.getElementById(id);
      return [el.type, el.autocomplete];
    })), [['password', 'new-password'], ['password', 'new-password']]);
    assert.equal(await page.getAttribute('#relayFormNode', 'placeholder'), '如 my-pc');
    // A new profile has no secret to keep: its field does not promise to keep one.
    assert.equal(await page.getAttribute('#relayFormSecret', 'placeholder'), null);
    await page.fill('#relayFormName', '上海节点');
    await page.fill('#relayFormUrl', `  ${relay.url}  `);
    await page.fill('#relayFormNode', NODE);
    for (const [secret, want, tone] of [
      ['not-the-secret', '口令（Secret）错误，服务器拒绝鉴权 (HTTP 403)', 'err'],
      ['', '服务在线（未填口令，无法校验 Secret 与查询节点）', 'warn'],
      [` ${SECRET} `, '连接正常，口令校验通过', 'ok'],
    ]) {
      await page.fill('#relayFormSecret', secret);
      await page.click('#btnRelayFormTest');
      await page.waitForFunction((w) => document.getElementById('relayFormDiag').textContent.endsWith(w), want);
      assert.match(await text(page, '#relayFormDiag'), new RegExp(`^\\d+ms · ${want.replace(/[()]/g, '\\$&')}$`));
      assert.equal(await page.getAttribute('#relayFormDiag', 'class'), `relay-diag ${tone}`);
    }
    await p.shot('relays-form-zh-light');
    await page.click('#btnRelayFormSave');
    await toastIs(page, '已保存中继');
    assert.equal(await page.isHidden('#relayForm'), true);
    const saved = JSON.parse(p.bodies.filter((b) => b.method === 'POST' && b.url.endsWith('/local/relays')).at(-1).body);
    assert.deepEqual(saved, { id: '', name: '上海节点', url: relay.url, nodeId: NODE, sshHost: '', sshUser: '', sshKeyPath: '', secret: SECRET, sshPort: 0 });
    const [first] = (await relays()).items;

    // Saved and probed at once: version, diagnosis, a green dot.
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.includes('v0.9.1-test'), `${row(first.id)} .relay-probe`);
    assert.match(await probeOf(page, first.id), /^\d+ms · v0\.9\.1-test · 连接正常，口令校验通过$/);
    assert.equal(await page.getAttribute(`${row(first.id)} .dot`, 'class'), 'dot ok');
    assert.equal(await text(page, `${row(first.id)} .relay-url`), `${relay.url} · 节点名: ${NODE}`);

    // A second profile without a secret; both probed in parallel.
    const second = await addProfile({ name: 'no-secret', url: relay.url });
    await page.evaluate(() => pageParts.testHooks.loadRelays(false));
    await page.waitForSelector(`${row(second)} >> text=未测速`);
    p.bodies.length = 0;
    await page.click('#btnProbeAll');
    await toastIs(page, '全部中继测速完成');
    assert.equal(p.bodies.filter((b) => b.url.endsWith('/local/relays/probe')).length, 2);
    assert.match(await probeOf(page, second), /服务在线（未填口令/);
    assert.equal(await page.getAttribute(`${row(second)} .dot`, 'class'), 'dot warn');

    // Editing: the secret field stays empty and saving it so keeps the stored secret.
    await page.click(`${row(first.id)} [data-relay-act="edit"]`);
    assert.equal(await text(page, '#relayFormTitle'), '编辑中继');
    assert.equal(await page.inputValue('#relayFormSecret'), '');
    assert.equal(await page.getAttribute('#relayFormSecret', 'placeholder'), '编辑时留空保持原口令');
    assert.equal(await page.inputValue('#relayFormUrl'), relay.url);
    await page.fill('#relayFormName', '上海节点 2');
    await page.click('#btnRelayFormSave');
    await toastIs(page, '已保存中继');
    await page.click(`${row(first.id)} [data-relay-act="probe"]`);
    await toastIs(page, '连接正常，口令校验通过');
    // The profile saved without a secret has none to keep either.
    await page.click(`${row(second)} [data-relay-act="edit"]`);
    assert.equal(await page.getAttribute('#relayFormSecret', 'placeholder'), null);
    await p.shot('relays-form-no-secret-zh-light');
    await page.click('#btnRelayFormCancel');

    // A refused save keeps the form open with the reply's error.
    await page.click('#btnRelayAdd');
    await page.click('#btnRelayFormSave');
    await toastIs(page, '中继地址不能为空');
    assert.equal(await page.isVisible('#relayForm'), true);
    await page.click('#btnRelayFormCancel');

    // Activate: the tag, the tunnel text, the node list in the probe; then disconnect.
    await page.click(`${row(first.id)} [data-relay-act="activate"]`);
    await toastIs(page, '已切换中继并热重连');
    // A first attempt that a busy machine lets time out is tried again after 2, 4, 8 and 16 s.
    await page.waitForFunction(() => document.getElementById('relayTunnelText').textContent === '当前隧道已连接', null, { timeout: 90_000 });
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.endsWith(' · 节点: page-relay-node'), `${row(first.id)} .relay-probe`, { timeout: 90_000 });
    assert.equal(await text(page, `${row(first.id)} .tag`), '当前');
    assert.equal(await text(page, `${row(first.id)} .relay-actions .btn`), '断开');
    await p.shot('relays-list-zh-light');
    await page.click(`${row(first.id)} [data-relay-act="disconnect"]`);
    await toastIs(page, '已断开中继，切回局域网模式');
    await page.waitForFunction(() => document.getElementById('relayTunnelText').textContent === '纯局域网模式');
    assert.equal((await relays()).activeId, '');

    // Activation and deletion report success only on a 2xx reply.
    await page.evaluate(() => pageParts.testHooks.activateRelay('rly_00000000'));
    await toastIs(page, '未找到该中继配置');
    await page.route('**/local/relays', (route) => (route.request().method() === 'DELETE'
      ? route.fulfill({ status: 500, json: { error: 'relay store unavailable' } }) : route.continue()));
    await page.click(`${row(second)} [data-relay-act="delete"]`);
    await toastIs(page, 'relay store unavailable');
    await page.unroute('**/local/relays');
    assert.equal((await relays()).items.length, 2);
    await page.click(`${row(second)} [data-relay-act="delete"]`);
    await toastIs(page, '已删除中继');
    await page.waitForFunction((sel) => !document.querySelector(sel), row(second));
    assert.deepEqual((await relays()).items.map((x) => x.id), [first.id]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the upgrade button follows the release check, and the relay upgrade reports on the task card', async () => {
    await clearProfiles();
    const id = await addProfile({ name: 'upgrade me', url: relay.url, secret: SECRET });
    const p = await openRelayTab();
    const { page } = p;
    const button = () => page.evaluate((sel) => {
      const b = document.querySelector(sel).children[1];
      return [b.textContent, b.disabled, b.classList.contains('primary'), b.title];
    }, `${row(id)} .relay-actions`);
    const cases = [
      { relay: '1.2.0', health: '', want: ['升级 v1.2.0', false, true, ''] },
      { relay: '0.8.0', health: '', want: ['回退 v0.8.0', false, false, ''] },
      { relay: '0.9.1', health: '', want: ['已是最新', true, false, ''] },
      { relay: '1.2.0', health: 'update-off', want: ['禁升级', true, false, '服务端已启用 RELAY_DISABLE_UPDATE=1'] },
    ];
    for (const c of cases) {
      release.relay = c.relay;
      await fetch(`${relay.url}/_test/management?health=${c.health}`);
      await page.evaluate(() => pageParts.testHooks.checkUpdate(false));
      await page.evaluate((rid) => pageParts.testHooks.probeRelay(rid, false), id);
      assert.deepEqual(await button(), c.want, JSON.stringify(c));
    }
    // No probed version (a relay that did not answer, or did not say): nothing to compare, and
    // nothing claims to be up to date.
    await fetch(`${relay.url}/_test/management?health=`);
    await page.route('**/local/relays/probe', (route) => route.fulfill({ json: { ok: true, code: 'ok', diagnosis: 'x', version: '' } }));
    await page.evaluate((rid) => pageParts.testHooks.probeRelay(rid, false), id);
    assert.deepEqual(await button(), ['升级', true, false, '未获取到中继版本，无法判断是否需要升级']);
    await page.unroute('**/local/relays/probe');

    release.relay = '1.2.0';
    await page.evaluate(() => pageParts.testHooks.checkUpdate(false));
    await page.evaluate((rid) => pageParts.testHooks.probeRelay(rid, false), id);
    await page.evaluate(() => localStorage.setItem('quorvane_gh_proxy', ' https://mirror.example/ '));
    await page.evaluate(() => { document.getElementById('settingsProxyInput').value = ' https://mirror.example/ '; });
    await fetch(`${relay.url}/_test/management?reset=1`);
    await page.click(`${row(id)} [data-relay-act="update"]`);
    await page.waitForFunction(() => document.getElementById('taskTitle').textContent === '云端 Relay 更新完成', null, { timeout: 30_000 });
    assert.match(await text(page, '#taskMsg'), /^\[3\/3\] 已重启恢复 · v0\.9\.1-test \(\d+ms\)$/);
    const seen = await (await fetch(`${relay.url}/_test/management`)).json();
    assert.equal(seen.updates.length, 1);
    assert.deepEqual(JSON.parse(seen.updates[0].body), { ghProxy: 'https://mirror.example/' });
    assert.equal(seen.updates[0].secret, SECRET);

    await fetch(`${relay.url}/_test/management?update=error-text`);
    await page.click(`${row(id)} [data-relay-act="update"]`);
    await page.waitForFunction(() => document.getElementById('taskTitle').textContent === '云端 Relay 更新失败', null, { timeout: 30_000 });
    assert.equal(await text(page, '#taskMsg'), '升级脚本执行失败');
    // The bridge's own reason is worded in the page's language; the relay's own text stays as it came.
    await page.evaluate(() => pageParts.testHooks.setLanguage('en'));
    await fetch(`${relay.url}/_test/management?update=error-empty`);
    await page.click(`${row(id)} [data-relay-act="update"]`);
    await page.waitForFunction(() => document.getElementById('taskTitle').textContent === 'Cloud relay update failed', null, { timeout: 30_000 });
    assert.equal(await text(page, '#taskMsg'), 'The relay update failed; make sure the server runs Quorvane Relay v0.6.0+');
    await page.evaluate(() => pageParts.testHooks.setLanguage('zh'));
    await fetch(`${relay.url}/_test/management?update=`);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('the install command', () => {
  // The release stub: the script through the mirror, the manifest only on the origin (behind a
  // redirect, as release hosts answer "latest").
  async function releaseStub(script, sha) {
    const seen = [];
    const server = http.createServer((req, res) => {
      seen.push(req.url);
      const repo = '/origin/quorvane/quorvane/releases';
      if (req.url.startsWith('/mirror/') && req.url.endsWith(`${repo}/latest/download/${SCRIPT_NAME}`)) {
        res.writeHead(200).end(script);
      } else if (req.url === `${repo}/latest/download/release-manifest.json`) {
        res.writeHead(302, { Location: `${repo}/download/v9.9.9/release-manifest.json` }).end();
      } else if (req.url === `${repo}/download/v9.9.9/release-manifest.json`) {
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({
          tag: 'v9.9.9',
          assets: {
            'quorvane-bridge-linux-amd64': { sha256: 'a'.repeat(64) },
            [SCRIPT_NAME]: { size: script.length, sha256: sha },
            [`${SCRIPT_NAME}.sig`]: { sha256: 'b'.repeat(64) },
          },
        }, null, 2));
      } else {
        res.writeHead(404).end();
      }
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    return { server, seen, base: `http://127.0.0.1:${server.address().port}` };
  }

  test('is copied, downloads into a mktemp file and runs the script only when its SHA-256 matches', async () => {
    // With nothing stored, both mirror-prefix fields start with the bridge's default.
    const fresh = await h.open({ storage: { quorvane_ui_tab: 'relay' } });
    for (const id of ['#settingsProxyInput', '#ghProxyInput']) assert.equal(await fresh.page.inputValue(id), MIRROR, id);
    await fresh.close();
    const p = await openRelayTab();
    await p.page.click('#btnRelayInstall');
    await toastIs(p.page, '已复制 Ubuntu 中继一键安装命令');
    const command = await p.page.evaluate(() => navigator.clipboard.readText());
    // In English the command says its refusal in English.
    await p.page.evaluate(() => pageParts.testHooks.setLanguage('en'));
    await p.page.click('#btnRelayInstall');
    await until(async () => (await p.page.evaluate(() => navigator.clipboard.readText())) !== command, 'the English command');
    const english = await p.page.evaluate(() => navigator.clipboard.readText());
    await p.close();
    // The hosts are the bridge's (sources.json), not the page's built-in ones.
    const origin = `${release.base}/owner/rel`;
    assert.ok(command.includes(`'${MIRROR}${origin}/releases/latest/download/install-relay-ubuntu.sh'`), command);
    assert.ok(command.includes(`'${origin}/releases/latest/download/release-manifest.json'`), command);
    assert.ok(command.includes(`GH_PROXY='${MIRROR}'`), command);
    assert.ok(!command.includes('/tmp/'), command);

    const script = fs.readFileSync(path.join(FIXTURES, SCRIPT_NAME));
    const sha = execFileSync('sha256sum', [path.join(FIXTURES, SCRIPT_NAME)], { encoding: 'utf8' }).split(' ')[0];
    const wrongSha = sha.replace(/^./, (x) => (x === '0' ? '1' : '0'));
    for (const c of [
      { name: 'matching', sha: sha.toUpperCase(), runs: true, command },
      { name: 'wrong', sha: wrongSha, runs: false, command, refusal: /安装脚本 SHA-256 校验失败，已拒绝执行/ },
      { name: 'wrong-en', sha: wrongSha, runs: false, command: english, refusal: /The install script failed its SHA-256 check; it was not run/ },
    ]) {
      const stub = await releaseStub(script, c.sha);
      const work = fs.mkdtempSync(path.join(dir, `install-${c.name}-`));
      const bin = path.join(work, 'bin');
      const tmp = path.join(work, 'tmp');
      fs.mkdirSync(bin);
      fs.mkdirSync(tmp);
      // sudo: records its arguments, then runs them with the assignments in front.
      fs.writeFileSync(path.join(bin, 'sudo'), `#!/bin/sh\nprintf '%s\\n' "$@" > "$QV_SUDO_ARGS"\nexec env "$@"\n`, { mode: 0o755 });
      const line = c.command.replaceAll(origin, `${stub.base}/origin/quorvane/quorvane`).replaceAll(MIRROR, `${stub.base}/mirror/`);
      // The stub answers from this process: bash must not block it.
      const res = await new Promise((resolve) => {
        const child = spawn('bash', ['-c', line], {
          env: { ...process.env, PATH: `${bin}:${process.env.PATH}`, TMPDIR: tmp, QV_SUDO_ARGS: path.join(work, 'sudo-args'), QV_RAN: path.join(work, 'ran') },
        });
        let stderr = '';
        child.stderr.on('data', (d) => { stderr += d; });
        const timer = setTimeout(() => child.kill('SIGKILL'), 20_000);
        child.on('close', (status) => { clearTimeout(timer); resolve({ status, stderr }); });
      });
      await new Promise((r) => stub.server.close(r));
      assert.deepEqual(fs.readdirSync(tmp), [], `${c.name}: the temporary file is removed`);
      assert.ok(stub.seen.some((u) => u.startsWith('/mirror/')), `${c.name}: the script came through the mirror`);
      assert.ok(!stub.seen.some((u) => u.startsWith('/mirror/') && u.includes('release-manifest')), `${c.name}: never the manifest through the mirror`);
      if (c.runs) {
        assert.equal(res.status, 0, res.stderr);
        const args = fs.readFileSync(path.join(work, 'sudo-args'), 'utf8').trim().split('\n');
        assert.deepEqual([args[0], args[1], args[2], args[4]], [`GH_PROXY=${stub.base}/mirror/`, 'FORCE_UPDATE=1', 'bash', '9443']);
        assert.ok(args[3].startsWith(`${tmp}/`), args[3]);
        assert.equal(fs.readFileSync(path.join(work, 'ran'), 'utf8'), `9443 ${stub.base}/mirror/ 1\n`);
      } else {
        assert.notEqual(res.status, 0);
        assert.match(res.stderr, c.refusal);
        assert.equal(fs.existsSync(path.join(work, 'sudo-args')), false);
        assert.equal(fs.existsSync(path.join(work, 'ran')), false);
      }
    }
  });
});

describe('the SSH panel', () => {
  before(async () => {
    sshd = await startSshd();
  });

  test('key, service actions on sshd without systemd, the busy flag and the re-probe after a restart', async () => {
    await clearProfiles();
    const keyPath = path.join(dir, 'bridge-key', 'id_ed25519');
    const id = await addProfile({ name: 'sshd relay', url: relay.url, secret: SECRET, sshHost: '127.0.0.1', sshUser: 'root', sshPort: sshd.port, sshKeyPath: keyPath });
    const p = await openRelayTab();
    const { page } = p;
    await page.waitForSelector(row(id));
    await page.click(`${row(id)} [data-relay-act="ssh"]`);
    await untilStill(page, '#relaySshPanel', 'the SSH panel scrolled into view');
    assert.equal(await text(page, '#relaySshName'), 'sshd relay');
    assert.equal(await text(page, '#relaySshTarget'), `root@127.0.0.1:${sshd.port}`);
    assert.equal(await text(page, '#relaySshOutput'), '就绪：点击上方按钮即可免密查看状态、拉取日志、重启或一键部署 Relay。');
    await page.waitForFunction(() => document.getElementById('relaySshKeyInfo').textContent.startsWith('未检测到本机密钥'));
    assert.equal(await text(page, '#relaySshKeyInfo'), `未检测到本机密钥 (${keyPath})，可先一键生成`);
    await page.click('#btnRelaySshKeygen');
    await toastIs(page, '已生成 Ed25519 密钥对');
    await page.waitForFunction(() => document.getElementById('relaySshKeyInfo').textContent.startsWith('本机密钥已就绪'));
    const fp = execFileSync('/usr/bin/ssh-keygen', ['-l', '-E', 'sha256', '-f', `${keyPath}.pub`], { encoding: 'utf8' }).split(' ')[1];
    assert.equal(await text(page, '#relaySshKeyInfo'), `本机密钥已就绪: ${keyPath} (${fp})`);
    assert.equal(await page.isHidden('#btnRelaySshKeygen'), true);
    fs.copyFileSync(`${keyPath}.pub`, path.join(dir, 'authorized_keys'));

    const finished = async (action) => {
      await page.waitForFunction((a) => /^(✅|❌) \[/.test(document.getElementById('relaySshOutput').textContent) &&
        document.getElementById('relaySshOutput').textContent.includes(`[${a}]`), action, { timeout: 20_000 });
      return text(page, '#relaySshOutput');
    };
    const run = async (action) => {
      await page.click(`[data-ssh-action="${action}"]`);
      return finished(action);
    };
    const head = `✅ [test] root@127.0.0.1:${sshd.port}\n\n`;
    assert.match(await run('test'), new RegExp(`^${head.replace(/[[\]]/g, '\\$&')}(首次连接 [^\n]*\n)?SSH 免密握手成功: root@`));
    // No systemd here: the service's real failure text, reported as the command's output.
    const status = await run('status');
    assert.match(status, /^✅ \[status\] /);
    assert.match(status, /has not been booted with systemd|Failed to connect to bus/);
    assert.match(status, /--- LISTEN ---/);

    // A restart that answers ok probes the relay again 1.5 s later.
    const probesBefore = p.bodies.filter((b) => b.url.endsWith('/local/relays/probe')).length;
    const restart = await run('restart');
    assert.match(restart, /^✅ \[restart\] [^]*(has not been booted with systemd|Failed to connect to bus)/);
    await until(() => p.bodies.filter((b) => b.url.endsWith('/local/relays/probe')).length > probesBefore, 'the re-probe', 30_000);

    // Busy: a second action while one runs sends nothing.
    p.bodies.length = 0;
    await page.evaluate(() => {
      document.querySelector('[data-ssh-action="logs"]').click();
      document.querySelector('[data-ssh-action="status"]').click();
    });
    await toastIs(page, '上一条 SSH 运维任务正在执行...');
    await finished('logs');
    assert.deepEqual(p.bodies.filter((b) => b.url.endsWith('/ssh/exec')).map((b) => JSON.parse(b.body)), [{ id, action: 'logs' }]);
    p.bodies.length = 0;

    // A deploy needs the script's published SHA-256; the release host here has none.
    page.once('dialog', (d) => d.accept());
    assert.match(await run('deploy'), /^❌ \[deploy\] .*SHA-256/);

    // A refused question ends it; the copy button copies the output.
    page.once('dialog', (d) => d.dismiss());
    await page.click('[data-ssh-action="stop"]');
    await page.click('#btnRelaySshCopy');
    await toastIs(page, '已复制 SSH 输出');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await text(page, '#relaySshOutput'));
    assert.deepEqual(p.bodies.filter((b) => b.url.endsWith('/ssh/exec')).map((b) => JSON.parse(b.body).action), ['deploy']);
    await p.shot('relays-ssh-zh-light');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the password key set-up on the ssh2 peer: refused, then verified, the password only in its body', async () => {
    await clearProfiles();
    peer = await startPasswordPeer('peer-host');
    const keyPath = path.join(dir, 'peer-key', 'id_ed25519');
    const id = await addProfile({ name: 'peer', url: relay.url, sshHost: '127.0.0.1', sshUser: 'tester', sshPort: peer.port, sshKeyPath: keyPath });
    const p = await openRelayTab({ locale: 'en-US', colorScheme: 'dark' });
    const { page } = p;
    await page.waitForSelector(row(id));
    await page.click(`${row(id)} [data-relay-act="ssh"]`);
    await untilStill(page, '#relaySshPanel', 'the SSH panel scrolled into view');
    await page.click('#btnRelaySshSetupToggle');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'relaySshPassword');
    await page.click('#btnRelaySshSetup');
    await toastIs(page, 'Enter the one-time server SSH password first');

    await page.fill('#relaySshPassword', 'wrong-password');
    await page.click('#btnRelaySshSetup');
    await page.waitForFunction(() => document.getElementById('relaySshOutput').textContent.startsWith('[failed] '), null, { timeout: 20_000 });
    // The record's page-made words and the bridge's fixed texts are in English; the cause as it came.
    assert.match(await text(page, '#relaySshOutput'), /^\[failed\] Password login or writing the public key failed: /);
    assert.equal(await page.inputValue('#relaySshPassword'), '');

    await page.fill('#relaySshPassword', PASSWORD);
    await page.click('#btnRelaySshSetup');
    await page.waitForFunction(() => document.getElementById('relaySshOutput').textContent.startsWith('✅ Key login set up and verified'), null, { timeout: 20_000 });
    const fp = execFileSync('/usr/bin/ssh-keygen', ['-l', '-E', 'sha256', '-f', `${keyPath}.pub`], { encoding: 'utf8' }).split(' ')[1];
    assert.match(await text(page, '#relaySshOutput'), new RegExp(`^✅ Key login set up and verified\\nFingerprint: ${fp.replace(/[+/]/g, '\\$&')}\\n[^]*Key login verified: \\S+@peer-host`));
    // The notes and echoes in the output (the host trusted on first contact, the key check) come
    // with their codes: nothing of them is left in Chinese.
    assert.doesNotMatch(await text(page, '#relaySshOutput'), /[\u3400-\u9fff]/);
    await toastIs(page, 'SSH key login set up');
    assert.equal(await page.isHidden('#relaySshSetupRow'), true);
    assert.equal(await page.inputValue('#relaySshPassword'), '');
    const withPassword = p.bodies.filter((b) => b.body.includes(PASSWORD) || b.url.includes(PASSWORD));
    assert.deepEqual(withPassword.map((b) => [b.url.replace(/^.*\/local\//, ''), JSON.parse(b.body)]),
      [['relays/ssh/setup-key', { id, password: PASSWORD }]]);
    await p.shot('relays-ssh-en-dark');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('outside text', () => {
  // A relay stand-in whose version and node ids are hostile.
  async function hostileRelay(payload) {
    const server = http.createServer((req, res) => {
      const body = req.url === '/_relay/health'
        ? { zeroKnowledge: true, version: payload, remoteUpdateEnabled: true }
        : { nodes: [{ id: payload }, { id: 'plain-node' }] };
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    return { server, url: `http://127.0.0.1:${server.address().port}` };
  }

  test('relay names, versions, node ids, diagnoses, errors and SSH output show as text', async () => {
    await clearProfiles();
    peer = peer ?? await startPasswordPeer('peer-host');
    const p = await openRelayTab({ initScript: () => { window.__pwned = []; } });
    const { page } = p;
    page.on('dialog', (d) => { p.errors.push(`dialog: ${d.message()}`); d.dismiss(); });
    for (const x of HOSTILE) {
      const stand = await hostileRelay(x.text);
      // A failed check must not leave the stand-in listening: it would keep the test process alive.
      try {
        const id = await addProfile({ name: x.text, url: stand.url, secret: 's', nodeId: x.text, sshHost: '127.0.0.1', sshUser: 'tester', sshPort: peer.port, sshKeyPath: path.join(dir, 'peer-key', 'id_ed25519') });
        await page.evaluate(() => pageParts.testHooks.loadRelays(false));
        await page.evaluate((rid) => pageParts.testHooks.probeRelay(rid, false), id);
        assert.equal(await text(page, `${row(id)} .relay-name`), x.text);
        assert.equal(await text(page, `${row(id)} .relay-url`), `${stand.url} · 节点名: ${x.text}`);
        assert.ok((await probeOf(page, id)).includes(` · v${x.text} · `), await probeOf(page, id));
        assert.ok((await probeOf(page, id)).endsWith(`节点: ${x.text}, plain-node`));

        // A diagnosis and a refused save, as the bridge would word them.
        await page.route('**/local/relays/probe', (route) => route.fulfill({ json: { ok: false, code: 'x', diagnosis: x.text } }));
        await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
        await page.click(`${row(id)} [data-relay-act="probe"]`);
        await toastIs(page, x.text);
        assert.equal(await probeOf(page, id), x.text);
        await page.unroute('**/local/relays/probe');
        // The probe's toast showed the same text: the refused save is waited for by its request.
        let refused;
        const saveRefused = new Promise((r) => { refused = r; });
        await page.route('**/local/relays', (route) => {
          refused();
          return route.fulfill({ status: 400, json: { error: x.text } });
        });
        await page.click('#btnRelayAdd');
        await page.fill('#relayFormUrl', stand.url);
        await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
        await page.click('#btnRelayFormSave');
        await saveRefused;
        await toastIs(page, x.text);
        await page.unroute('**/local/relays');
        await page.click('#btnRelayFormCancel');

        // SSH output: the peer's host name.
        fs.writeFileSync(path.join(dir, 'peer-bin', 'hostname'), `#!/bin/sh\nprintf '%s\\n' '${x.text.replace(/'/g, "'\\''")}'\n`, { mode: 0o755 });
        await page.click(`${row(id)} [data-relay-act="ssh"]`);
        await untilStill(page, '#relaySshPanel', 'the SSH panel scrolled into view');
        assert.equal(await text(page, '#relaySshName'), x.text);
        await page.click('[data-ssh-action="test"]');
        await page.waitForFunction(() => document.getElementById('relaySshOutput').textContent.startsWith('✅ [test]'), null, { timeout: 20_000 });
        assert.ok((await text(page, '#relaySshOutput')).includes(`@${x.text} · `), await text(page, '#relaySshOutput'));
        assert.equal(await page.evaluate(() => document.getElementById('relaySshOutput').children.length), 0);

        assert.deepEqual(await page.evaluate(() => window.__pwned), [], x.name);
        assert.equal(await page.evaluate(() => document.querySelectorAll('#panel-relay img, #panel-relay svg, #panel-relay script, #fenced').length), 0, x.name);
      } finally {
        stand.server.closeAllConnections();
        await new Promise((r) => stand.server.close(r));
      }
    }
    await p.shot('relays-escaping-zh-light');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});
