// The bridge's fixed Chinese texts that the console shows, read from the C++ sources: each string
// literal with a Chinese character in the listed files (comments and the literals a file lists
// as never shown skipped), made into a sample text by filling its variable parts: a format
// field ({}, {:.1f}) becomes "7", and a value joined before or after the literal with `+`
// becomes "exit status 1". The page's dictionary must give every sample in English.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BRIDGE = 'services/bridge/internal';

// file -> how its literals are read: `never` lists those the console never shows (an agent's
// description in the catalog), `as` gives for a literal that is only a piece of a text the whole
// texts it takes part in (an empty list: the piece is covered by another one's texts).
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
  'provider/install/download.cpp': {},
  'provider/install/archive.cpp': {},
  'procutil/runtime_dir.cpp': {},
  'server/agents/install_flow.cpp': {},
  'server/console/update_routes.cpp': {
    as: { 'Bridge 已强制覆盖更新至 ': ['Bridge 已强制覆盖更新至 0.12.25，正在自动重启...'], '，正在自动重启...': [] },
  },
  'updater/release_check.cpp': {},
  'updater/self_update.cpp': {},
  'server/relay/relay_probe.cpp': {},
  'server/relay/relay_routes.cpp': {},
  'server/turns/turn_dispatch.cpp': {},
  'server/turns/approval_broker.cpp': {},
  'server/tools/terminal_routes.cpp': {},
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
