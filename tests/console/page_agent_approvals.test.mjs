// A custom ACP agent's permission request in the console, in Chromium against the real test
// build: the scriptable test agent of acp-agents.json asks to run a command, and the sessions
// view shows the approval card under the agent's name, with the command it runs.
//
// Needs QV_AGENT_PEERS_DIR (the agent_peers fixture) for the ACP agent's library.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { ACP_AGENT, CLAUDE_VERSION, agentConsole } from './agents_console.mjs';
import { until } from './page.mjs';

const skip = !CLAUDE_VERSION ? 'needs QV_AGENT_PEERS_DIR' : false;

let c;
before(async () => {
  if (skip) return;
  c = await agentConsole({ customAgents: [{ id: 'acpdemo', name: 'Demo ACP', command: process.execPath, args: [ACP_AGENT] }],
    claude: false, scripted: false });
});
after(async () => {
  await c?.stop();
});

test('a custom ACP agent\'s permission request shows as an approval card with the command it runs', { skip }, async () => {
  const workdir = path.join(c.h.bridge.work, 'acp-approval');
  fs.mkdirSync(workdir, { recursive: true });
  const made = await c.h.local('POST', '/local/sessions', { providerId: 'acpdemo', workdir, title: 'acp approval' });
  assert.equal(made.status, 201, made.text);
  const q = await c.h.open({ locale: 'en-US', storage: { quorvane_ui_tab: 'sessions' } });
  await q.page.locator('#deskSessTree .tree-leaf', { hasText: 'acp approval' }).click();
  await until(async () => (await q.page.textContent('#deskChatTitle')) === 'acp approval', 'the ACP session open');
  await q.page.fill('#deskChatInput', 'clean up [risky]');
  await q.page.press('#deskChatInput', 'Enter');
  const card = q.page.locator('#deskApprovals .approval-card');
  await card.waitFor({ timeout: 30_000 });
  // The agent's tool input names the command: it stands alone, not followed by the input's JSON.
  assert.deepEqual([await card.locator('.tag').textContent(), await card.locator('.approval-cmd').textContent()],
    ['Critical', 'rm -rf /tmp/x']);
  // The session is shown under the agent's name, not its id.
  assert.equal(await q.page.textContent('#deskSessTree .prov-head .head-name'), 'Demo ACP');
  // While the question waits, the status line says so, as it does for a risky prompt.
  await until(async () => (await q.page.textContent('#deskChatStatus'))
    === '⚠️ Risky operation, waiting for approval: Forced recursive file deletion (rm -rf)',
  'the status line waiting for the approval');
  await q.shot('sessions-acp-approval-en-light');
  await card.locator('button', { hasText: 'Reject' }).click();
  await until(async () => (await q.page.textContent('#deskChatMessages')).includes('permission: selected reject-once'),
    'the agent told of the refusal');
  assert.deepEqual(q.errors, []);
  await q.close();
});
