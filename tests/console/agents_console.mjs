// The agents view's test console, shared by the agents tests and the English and small-window
// walks: a bridge in a home of its own with a stand-in npm (tests/console/fixtures/agents/npm)
// that prints and exits as its plan says, a loopback npm registry that answers update checks,
// and optionally the real Claude Code from npm (QV_AGENT_PEERS_DIR, the agent_peers fixture).

import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { startConsole } from './page.mjs';

const HERE = import.meta.dirname;
const FAKE_NPM = path.join(HERE, 'fixtures', 'agents', 'npm');
export const ACP_AGENT = path.join(HERE, '..', 'peers', 'agents', 'acp_agent.mjs');
const PEERS = process.env.QV_AGENT_PEERS_DIR ?? '';
export const REAL_CLAUDE = path.join(PEERS, 'node_modules', '.bin', 'claude');
export const CLAUDE_VERSION = PEERS && fs.existsSync(REAL_CLAUDE)
  ? JSON.parse(fs.readFileSync(path.join(PEERS, 'node_modules', '@anthropic-ai', 'claude-code', 'package.json'), 'utf8')).version
  : '';

// npm's "<registry>/<package>/latest" on loopback; `latest` maps package names to versions.
export async function startRegistry(latest) {
  const server = http.createServer((req, res) => {
    const m = /^\/(.+)\/latest$/.exec(decodeURIComponent(req.url));
    const version = m ? latest[m[1]] : undefined;
    res.writeHead(version ? 200 : 404, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(version ? { name: m[1], version } : { error: 'not found' }));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

/**
 * A bridge in a home of its own: sources.json pointing npm at the loopback registry, the runtime
 * folder in the scratch folder, the given custom agents, and a bin folder with the stand-in npm,
 * Claude Code (unless `claude` is false) and `programs` (name -> script text); `timing` is the
 * bridge's QUORVANE_TEST_TIMING.
 */
export async function agentConsole({ customAgents = [], claude = true, programs = {}, pathTail = '/usr/bin:/bin', latest = {}, scripted = true, timing } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-agents-'));
  const home = path.join(root, 'home');
  const data = path.join(home, '.quorvane');
  const bin = path.join(root, 'bin');
  const runtime = path.join(root, 'runtime');
  for (const d of [data, bin, runtime]) fs.mkdirSync(d, { recursive: true, mode: 0o755 });
  const registry = await startRegistry(latest);
  fs.writeFileSync(path.join(data, 'sources.json'), JSON.stringify({ npmRegistry: registry.url, npmRegistryMirror: registry.url }));
  fs.writeFileSync(path.join(data, 'runtime_config.json'), JSON.stringify({ runtimeDir: runtime }));
  fs.writeFileSync(path.join(data, 'acp-agents.json'), JSON.stringify(customAgents));
  fs.copyFileSync(FAKE_NPM, path.join(bin, 'npm'));
  fs.chmodSync(path.join(bin, 'npm'), 0o755);
  if (claude) fs.symlinkSync(REAL_CLAUDE, path.join(bin, 'claude'));
  for (const [name, text] of Object.entries(programs)) fs.writeFileSync(path.join(bin, name), text, { mode: 0o755 });
  const planFile = path.join(root, 'npm-plan.json');
  const callsFile = path.join(root, 'npm-calls.jsonl');
  const h = await startConsole({
    timing,
    script: scripted ? { id: 'scripted', name: 'Scripted Agent', turns: [{ match: '', events: [], answer: 'ok' }] } : undefined,
    env: {
      HOME: home,
      PATH: pathTail ? `${bin}:${pathTail}` : bin,
      QV_FAKE_NPM_PLAN: planFile,
      QV_FAKE_NPM_CALLS: callsFile,
      FAKE_ACP_CONFIG: path.join(root, 'acp.json'),
    },
  });
  fs.writeFileSync(path.join(root, 'acp.json'), JSON.stringify({ log: path.join(root, 'acp.log') }));
  return {
    h, root, home, data, bin, runtime,
    plan: (p) => fs.writeFileSync(planFile, JSON.stringify(p)),
    calls: () => (fs.existsSync(callsFile) ? fs.readFileSync(callsFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []),
    async stop() {
      await h.stop();
      await registry.close();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

export const row = (p, id) => p.page.locator(`#providersList .agent-row[data-id="${id}"]`);
export const cellText = (p, id, cls) => row(p, id).locator(cls).innerText();
// In a browser outside pages open through window.open: recorded instead.
export const stubOpen = (p) => p.page.evaluate(() => {
  window.__opened = [];
  window.open = (...args) => {
    window.__opened.push(args);
    return null;
  };
});
export const opened = (p) => p.page.evaluate(() => window.__opened);
export const logLines = (p) => p.page.$eval('#installLog', (e) => e.textContent.split('\n').filter(Boolean));

export async function waitToast(p, text, timeout = 30_000) {
  await p.page.waitForFunction((t) => document.getElementById('toast').textContent.includes(t), text, { timeout }).catch(async (err) => {
    throw new Error(`the toast "${text}" (it says "${await p.page.locator('#toast').textContent()}"): ${err.message}`);
  });
}

// Clicks "取消安装" of a held install. Until its log fills its box, each line the install prints
// moves the buttons below the log, and a click in that time can press on the button and release
// beside it, which is no click: the click waits for the log to overflow its box.
export async function cancelInstall(p) {
  await p.page.waitForFunction(() => {
    const log = document.getElementById('installLog');
    return log.scrollHeight > log.clientHeight;
  }, null, { timeout: 30_000 });
  await p.page.click('#btnCancelInstall');
}

// Waits for the install dialog to end: "完成" shown. The flow ends after the agents are detected
// again, which a busy two-core machine has taken over 30 s for.
export async function installEnded(p, timeout = 90_000) {
  await p.page.locator('#btnInstallDone').waitFor({ state: 'visible', timeout });
  return { status: await p.page.locator('#installStatus').innerText(), log: await logLines(p) };
}

// The bar full, in the colour of the outcome ('ok' green, 'err' red), once its transition is over.
export async function barSettled(p, tone) {
  await p.page.waitForFunction((cls) => {
    const bar = document.getElementById('installBar');
    const want = getComputedStyle(document.documentElement).getPropertyValue(cls === 'ok' ? '--ok' : '--danger').trim();
    const probe = document.createElement('span');
    probe.style.color = want;
    document.body.appendChild(probe);
    const rgb = getComputedStyle(probe).color;
    probe.remove();
    return bar.classList.contains(cls) && getComputedStyle(bar).backgroundColor === rgb &&
      Math.abs(bar.getBoundingClientRect().width - bar.parentElement.getBoundingClientRect().width) < 1;
  }, tone, { timeout: 30_000 });
}

export async function closeInstall(p) {
  await p.page.click('#btnInstallDone');
  await p.page.locator('#agentInstallModal').waitFor({ state: 'hidden' });
}
