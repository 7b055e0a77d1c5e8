// The bridge's fixed Chinese texts that the console shows, read from the C++ sources: each string
// literal with a Chinese character in the listed files (comments and the literals a file lists
// as never shown skipped), made into a sample text by filling its variable parts: a format
// field ({}, {:.1f}) becomes "7", a shell substitution ($(hostname)) "relay-host", and a value
// joined before or after the literal with `+` becomes "exit status 1". The page's dictionary
// must give every sample in English.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BRIDGE = 'services/bridge/internal';

// file -> how its literals are read: `never` lists those the console never shows (an agent's
// description in the catalog), `as` gives for a literal that is only a piece of a text the whole
// texts it takes part in (an empty list: the piece is covered by another one's texts), `echoes`
// that a literal holding a shell command stands for the texts it echoes.
export const SOURCES = {
  'provider/risk_guard.cpp': {},
  'provider/printmode/stream_json.cpp': {},
  'provider/codex/codex_turn.cpp': {},
  'provider/codex/codex.cpp': { never: ['OpenAI Codex CLI（流式 JSONL + 原生多轮续聊）'] },
  'provider/codex/codex_app_server.cpp': {},
  'provider/agents/claude.cpp': { never: ['Anthropic Claude Code CLI（stream-json + --resume 续聊）'] },
  'provider/acp/acp_turn.cpp': {},
  'provider/acp/acp_updates.cpp': {},
  'provider/install/install_roads.cpp': {
    as: {
      '未找到 PowerShell，请前往 ': ['未找到 PowerShell，请前往 https://example.org/ 下载安装'],
      ' 下载安装': [],
      '失败: ': ['安装失败: exit status 1', '卸载失败: exit status 1', '重装失败: exit status 1', '桌面版安装失败: exit status 1'],
      '桌面版安装': [],
      '卸载': [],
      '重装': [],
      '安装': [],
    },
  },
  'provider/install/node_installer.cpp': {},
  'provider/install/git_installer.cpp': {},
  'provider/install/desktop_install.cpp': {},
  'provider/install/agent_terminal.cpp': {},
  'provider/install/download.cpp': {},
  'provider/install/archive.cpp': {},
  'procutil/runtime_dir.cpp': {},
  'server/agents/install_flow.cpp': {},
  'server/update/update_routes.cpp': {
    as: { 'Bridge 已强制覆盖更新至 ': ['Bridge 已强制覆盖更新至 0.12.25，正在自动重启...'], '，正在自动重启...': [] },
  },
  'updater/release_check.cpp': {},
  'updater/self_update.cpp': {},
  'server/relay/relay_probe.cpp': {},
  'server/relay/relay_routes.cpp': {},
  'server/turns/turn_dispatch.cpp': {},
  'server/approvals/approval_broker.cpp': {},
  'server/tools/terminal_routes.cpp': {},
  'provider/agents/acp_agents.cpp': {
    never: [
      '桌面历史会话已支持同步；安装 agy CLI 可启用远程派活与续聊',
      'OpenCode 原生常驻 ACP 协议（opencode acp）',
      'DeepSeek Harness 原生常驻 ACP 协议（dsh --profile acp，无缝续聊桌面会话）',
    ],
  },
  'provider/agents/custom_agents.cpp': {
    never: ['自定义标准 ACP Agent ('],
    as: { '" 为内置保留名称': ['id "claude" 为内置保留名称'] },
  },
  'server/agents/agent_routes.cpp': { as: { '" 为内置保留名称': [] } },
  'provider/agents/dsh_account.cpp': {
    as: {
      'DeepSeek Harness (dsh) 尚未登录或缺少 API Key：请点击 dsh 的绿色「CLI版」标签（自动打开 dsh --profile web 完成网页登录），或配置 DEEPSEEK_API_KEY 后重试。（原始错误: ':
        ['DeepSeek Harness (dsh) 尚未登录或缺少 API Key：请点击 dsh 的绿色「CLI版」标签（自动打开 dsh --profile web 完成网页登录），或配置 DEEPSEEK_API_KEY 后重试。（原始错误: exit status 1）'],
      '）': [],
    },
  },
  'provider/agents/workbuddy.cpp': { never: ['腾讯 WorkBuddy / CodeBuddy CLI（stream-json 流式对话 + ~/.workbuddy 历史会话）'] },
  'server/console/console_settings_routes.cpp': {},
  'server/index/sessions_index.cpp': {},
  'discovery/text.cpp': {},
  'discovery/antigravity/antigravity_history.cpp': {},
  'discovery/antigravity/antigravity_summaries.cpp': {},
  'server/relay/relay_ssh_routes.cpp': {
    as: { '（请先点击「一键生成密钥」或「配置免密」）': ['无法读取私钥 ~/.ssh/id_ed25519：no such file（请先点击「一键生成密钥」或「配置免密」）'] },
  },
  // Shell commands run on the relay's server: what they echo is shown in the SSH output.
  'relayssh/commands.cpp': { echoes: true },
  'relayssh/commands.h': { echoes: true },
  'relayssh/output_collector.h': {},
  'relayssh/install_hash.cpp': {},
  'relayssh/key_files.cpp': {
    as: {
      '创建{}文件 {} 失败: {}': ['创建私钥文件 /root/.ssh/id_ed25519 失败: Permission denied', '创建公钥文件 /root/.ssh/id_ed25519.pub 失败: Permission denied'],
      '{} {}文件 {} 失败: {}': ['设置 私钥文件 /root/.ssh/id_ed25519 失败: Permission denied', '写入 公钥文件 /root/.ssh/id_ed25519.pub 失败: No space left on device'],
      '写入{}文件 {} 失败: {}': ['写入私钥文件 /root/.ssh/id_ed25519 失败: Input/output error', '写入公钥文件 /root/.ssh/id_ed25519.pub 失败: Input/output error'],
      '设置': [],
      '写入': [],
      '私钥': [],
      '公钥': [],
    },
  },
  'relayssh/known_hosts.cpp': {},
  'relayssh/session.cpp': {},
};

const CJK = /[\u3400-\u9fff\uff00-\uffef\u3000-\u303f]/;

// The string literals of C++ source text (adjacent ones joined), with what stands before and
// after them on their line; comments are skipped, raw strings kept whole.
export function literals(text) {
  const out = [];
  let i = 0;
  const n = text.length;
  while (i < n) {
    const c = text[i];
    if (c === '/' && text[i + 1] === '/') { i = text.indexOf('\n', i); if (i < 0) break; continue; }
    if (c === '/' && text[i + 1] === '*') { i = text.indexOf('*/', i + 2) + 2; if (i < 2) break; continue; }
    if (c === '\'') { i += text[i + 1] === '\\' ? 4 : 3; continue; }
    if (c === 'R' && text[i + 1] === '"') {
      const open = text.indexOf('(', i);
      const delim = ')' + text.slice(i + 2, open) + '"';
      const end = text.indexOf(delim, open);
      i = end + delim.length;
      continue;
    }
    if (c !== '"') { i++; continue; }
    const start = i;
    let value = '';
    let j = i;
    // One literal and any that follow it with only space between.
    for (;;) {
      j++;
      while (j < n && text[j] !== '"') {
        if (text[j] === '\\') {
          const e = text[j + 1];
          value += e === 'n' ? '\n' : e === 't' ? '\t' : e;
          j += 2;
        } else value += text[j++];
      }
      j++;
      const next = /^\s*"/.exec(text.slice(j, j + 200));
      if (!next) break;
      j += next[0].length - 1;
    }
    const before = text.slice(Math.max(0, start - 40), start);
    const after = text.slice(j, j + 40);
    out.push({ value, joinedBefore: /\+\s*$/.test(before), joinedAfter: /^\s*\+/.test(after) });
    i = j;
  }
  return out;
}

/** [{file, text, sample}] for every fixed text the console shows. */
export function bridgeTexts() {
  const out = [];
  for (const [file, how] of Object.entries(SOURCES)) {
    const text = fs.readFileSync(path.join(ROOT, BRIDGE, file), 'utf8');
    for (const lit of literals(text)) {
      if (!CJK.test(lit.value) || (how.never ?? []).includes(lit.value)) continue;
      const echoed = how.echoes ? [...lit.value.matchAll(/echo "([^"]*)"/g)].map((m) => m[1]) : [];
      if (echoed.length > 0) {
        for (const e of echoed) out.push({ file, text: lit.value, sample: e.replace(/\$\([^()]*\)/g, 'relay-host') });
        continue;
      }
      if (how.as && lit.value in how.as) {
        for (const sample of how.as[lit.value]) out.push({ file, text: lit.value, sample });
        continue;
      }
      let sample = lit.value.replace(/\{[^{}]*\}/g, '7');
      if (lit.joinedBefore) sample = 'exit status 1' + sample;
      if (lit.joinedAfter) sample += 'exit status 1';
      out.push({ file, text: lit.value, sample: sample.trim() });
    }
  }
  return out;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  for (const t of bridgeTexts()) console.log(`${t.file}\t${JSON.stringify(t.sample)}`);
}
