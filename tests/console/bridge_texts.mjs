// The bridge's fixed Chinese texts, read from its catalogue: every `texts.h` under
// services/bridge holds them as `inline constexpr char kName[] = "…";`, or, with a code and named
// fields, as `inline constexpr base::TextDef kName{"area.name", "…{field}…"};`. Each text the
// console shows is made into a sample by filling its variable parts (a format field such as {}
// or {:.1f} becomes "7", a coded text's field "7" and its cause "exit status 1"; a text that ends
// in a colon or a space, which has a cause or name joined after it, gets "exit status 1"), and
// the page must give every sample in English: a coded text by its code's row
// (i18n/rows_codes.js), any other through its dictionary (i18n/rows_bridge.js).
// A Chinese string literal in any other product source is a fault unless `NEVER` lists it with
// the reason the console never gets it, so that no text bypasses the catalogue.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BRIDGE = 'services/bridge';
const PAGE = 'services/bridge/internal/webui/page';

// Catalogue texts that the console never shows, by header: every text of it (`names: true`) or
// the named ones, and why.
export const NOT_SHOWN = {
  'internal/security/texts.h': { names: true, why: 'pairing answers go to the phone only' },
  'internal/server/sessions/texts.h': { names: true, why: "the session routes' answers go to the phone only" },
  'internal/server/tools/texts.h': {
    names: [
      'kCommitMessageRequired', 'kCommitMessageTooLong', 'kNotGitRepo', 'kNoFilesToCommit',
      'kImageInvalid', 'kImageTooLarge', 'kImageSaveFailed',
      'kPreviewPortRange', 'kPreviewOwnPort', 'kPreviewBlockedPort', 'kPreviewBodyTooLarge', 'kPreviewRefused', 'kPreviewsBusy',
    ],
    why: 'git commits, image uploads and previews answer the phone only',
  },
  'texts.h': { names: true, why: "the console state's portNotice, which the page does not show" },
};

// For a text that is only a piece of what is shown, or whose variable part a "7" does not
// stand for, the whole texts it takes part in (an empty list: another text's samples cover it).
export const AS = {};

// Chinese literals outside the catalogue, by product source, and why the console never gets
// them as a fixed text of the bridge.
export const NEVER = {
  'internal/provider/codex/codex.cpp': { texts: ['OpenAI Codex CLI（流式 JSONL + 原生多轮续聊）'], why: "an agent's description in the catalog" },
  'internal/provider/agents/claude.cpp': { texts: ['Anthropic Claude Code CLI（stream-json + --resume 续聊）'], why: "an agent's description in the catalog" },
  'internal/provider/agents/workbuddy.cpp': { texts: ['腾讯 WorkBuddy / CodeBuddy CLI（stream-json 流式对话 + ~/.workbuddy 历史会话）'], why: "an agent's description in the catalog" },
  'internal/provider/agents/acp_agents.cpp': {
    texts: [
      '桌面历史会话已支持同步；安装 agy CLI 可启用远程派活与续聊',
      'OpenCode 原生常驻 ACP 协议（opencode acp）',
      'DeepSeek Harness 原生常驻 ACP 协议（dsh --profile acp，无缝续聊桌面会话）',
    ],
    why: "agents' descriptions in the catalog",
  },
  'internal/provider/agents/custom_agents.cpp': { texts: ['自定义标准 ACP Agent ('], why: "a custom agent's description in the catalog" },
  'internal/provider/codex/codex_app_server.h': { texts: ['占用写入锁'], why: 'the part of the write-lock text by which its tests know it' },
  'internal/discovery/dsh_parse.cpp': { texts: ['DeepSeek 会话'], why: "a session's title when its history names none: the session's data, shown as it came" },
  'internal/store/session_store.cpp': { texts: ['未命名会话', ' 会话 '], why: 'titles an agent gives that count as none: read, never sent' },
  'internal/store/relay_store.cpp': { texts: ['默认中继'], why: "the first relay profile's name, stored as the user's data" },
  'internal/server/pairing/pair_link.cpp': { texts: ['  [一次性配对链接 - 有效期至 {} - 按回车可刷新]\n  {}\n{}\n'], why: 'printed on the command line' },
  'startup.cpp': { texts: ['更新完成 (%s)！请重新启动程序。\n', '已吊销设备授权: %s\n', '未找到设备: %s\n'], why: 'printed on the command line' },
  'desktop/desktop_app.cpp': { texts: ['选择允许访问的工作区目录'], why: "the desktop window's own folder dialog" },
  'desktop/tray.cpp': { texts: ['Quorvane — E2EE Agent 控制台', '打开 Quorvane', '退出 Quorvane'], why: "the desktop tray's own title and menu" },
};

// Names in the page's scripts that hold a fixed text of the bridge to know it by (the project
// of sessions without a folder): each must hold a text of the catalogue.
export const PAGE_QUOTES = [['sessions_ui/base.js', 'BRIDGE_UNGROUPED']];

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

// Product sources of the bridge (C++), relative to services/bridge: tests and the page left out.
function sources() {
  const out = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(path.join(ROOT, BRIDGE, dir), { withFileTypes: true })) {
      const rel = dir ? `${dir}/${e.name}` : e.name;
      if (e.isDirectory()) {
        if (path.join(BRIDGE, rel) !== PAGE) walk(rel);
      } else if (/\.(h|cpp)$/.test(e.name) && !/_test\.cpp$/.test(e.name)) out.push(rel);
    }
  };
  walk('');
  return out.sort();
}

const read = (rel) => fs.readFileSync(path.join(ROOT, BRIDGE, rel), 'utf8');
const isCatalogue = (rel) => path.basename(rel) === 'texts.h';

/** The catalogue: [{file, name, text}] in the order of the headers. */
export function catalogue() {
  const out = [];
  for (const file of sources().filter(isCatalogue)) {
    const text = read(file);
    const re = /inline constexpr (?:char (k\w+)\[\] =|base::TextDef (k\w+)\{)\s*/g;
    let m;
    while ((m = re.exec(text))) {
      const lits = literals(text.slice(m.index + m[0].length, text.indexOf(';', m.index)));
      if (m[1]) out.push({ file, name: m[1], text: lits[0].value });
      else out.push({ file, name: m[2], code: lits[0].value, text: lits[1].value });
    }
  }
  return out;
}

const notShown = (t) => {
  const entry = NOT_SHOWN[t.file];
  return entry !== undefined && (entry.names === true || entry.names.includes(t.name));
};

/** [{file, text, sample}] for every text of the catalogue that the console shows. */
export function bridgeTexts() {
  const out = [];
  for (const t of catalogue()) {
    if (notShown(t)) continue;
    const one = (sample) => out.push({ file: t.file, text: t.text, sample });
    if (t.code) {
      const args = Object.fromEntries(fields(t.text).map((f) => [f, f === 'cause' ? 'exit status 1' : '7']));
      out.push({ file: t.file, text: t.text, sample: fill(t.text, args), coded: { code: t.code, args } });
      continue;
    }
    if (t.name in AS) {
      AS[t.name].forEach(one);
      continue;
    }
    let sample = t.text.replace(/\{[^{}]*\}/g, '7');
    if (/(: |：| )$/.test(sample)) sample += 'exit status 1';
    one(sample.trim());
  }
  return out;
}

/** The named fields of a coded text's wording, in order. */
export const fields = (wording) => [...wording.matchAll(/\{(\w+)\}/g)].map((m) => m[1]);
const fill = (wording, args) => wording.replace(/\{(\w+)\}/g, (all, f) => (f in args ? args[f] : all));

// The page's rows as the page defines them: {CODE_ROWS} of i18n/rows_codes.js and
// {BRIDGE_ROWS, BRIDGE_PATTERNS} of i18n/rows_bridge.js.
function pageRows(file) {
  let made;
  const pageParts = { define: (name, factory) => { made = factory(); } };
  new Function('pageParts', fs.readFileSync(path.join(ROOT, PAGE, file), 'utf8'))(pageParts);
  return made;
}

/**
 * What keeps the codes whole, as lines: a code of the catalogue without its row in both
 * languages, a row whose Chinese is not the catalogue's wording or whose English has other
 * fields, a row for a code the catalogue does not hold, a code given twice, and a fixed row or
 * pattern of the dictionary left for a text that has a code.
 */
export function codeProblems() {
  const problems = [];
  const { CODE_ROWS } = pageRows('i18n/rows_codes.js');
  const { BRIDGE_ROWS, BRIDGE_PATTERNS } = pageRows('i18n/rows_bridge.js');
  const coded = catalogue().filter((t) => t.code);
  const seen = new Map();
  for (const t of coded) {
    if (seen.has(t.code)) problems.push(`${t.file}: ${t.name} repeats the code ${t.code} of ${seen.get(t.code)}`);
    seen.set(t.code, t.name);
    const row = CODE_ROWS[t.code];
    if (!Array.isArray(row) || row.length !== 2) {
      problems.push(`${t.file}: ${t.code} has no [Chinese, English] row in i18n/rows_codes.js`);
      continue;
    }
    if (row[0] !== t.text) problems.push(`${t.code}: the row's Chinese "${row[0]}" is not the catalogue's "${t.text}"`);
    const want = [...fields(t.text)].sort().join(',');
    const got = [...fields(row[1])].sort().join(',');
    if (got !== want) problems.push(`${t.code}: the English has the fields {${got}}, the text {${want}}`);
  }
  for (const code of Object.keys(CODE_ROWS)) {
    if (!seen.has(code)) problems.push(`i18n/rows_codes.js has a row for ${code}, which no texts.h holds`);
  }
  const rows = new Set(BRIDGE_ROWS.map((r) => r[0]));
  const texts = bridgeTexts();
  // A pattern that also serves a text without a code stays for that one.
  const uncoded = texts.filter((x) => !x.coded).map((x) => x.sample);
  const matches = (re, sample) => {
    re.lastIndex = 0;
    return re.test(sample);
  };
  const patterns = BRIDGE_PATTERNS.map(([re]) => re).filter((re) => !uncoded.some((u) => matches(re, u)));
  for (const t of texts.filter((x) => x.coded)) {
    const fixed = fill(t.text, {});
    if (rows.has(fixed) || rows.has(t.sample)) problems.push(`i18n/rows_bridge.js keeps a row for "${fixed}", which has the code ${t.coded.code}`);
    for (const re of patterns) {
      if (matches(re, t.sample)) problems.push(`i18n/rows_bridge.js keeps the pattern ${re} for "${t.text}", which has the code ${t.coded.code}`);
    }
  }
  return problems;
}

/**
 * What keeps the catalogue whole, as lines: a Chinese literal in a product source outside it
 * that NEVER does not list, a NEVER, NOT_SHOWN or AS entry that no longer matches anything, a
 * name or a text that the catalogue holds twice (one place per text, and the headers of one
 * module share a namespace).
 */
export function catalogueProblems() {
  const problems = [];
  for (const file of sources().filter((f) => !isCatalogue(f))) {
    const allowed = NEVER[file]?.texts ?? [];
    const found = literals(read(file)).map((l) => l.value).filter((v) => CJK.test(v));
    for (const v of found) {
      if (!allowed.includes(v)) problems.push(`${file}: "${v}" belongs in a texts.h (or in NEVER with why)`);
    }
    for (const v of allowed) {
      if (!found.includes(v)) problems.push(`${file}: NEVER lists "${v}", which it no longer holds`);
    }
  }
  for (const file of Object.keys(NEVER)) {
    if (!fs.existsSync(path.join(ROOT, BRIDGE, file))) problems.push(`NEVER lists ${file}, which does not exist`);
  }
  const all = catalogue();
  const names = new Map();
  const texts = new Map();
  for (const t of all) {
    if (names.has(t.name)) problems.push(`${t.file}: ${t.name} is also in ${names.get(t.name)}`);
    names.set(t.name, t.file);
    if (texts.has(t.text)) problems.push(`${t.file}: ${t.name} repeats the text of ${texts.get(t.text)}`);
    texts.set(t.text, t.name);
  }
  for (const [file, entry] of Object.entries(NOT_SHOWN)) {
    const held = all.filter((t) => t.file === file).map((t) => t.name);
    if (held.length === 0) problems.push(`NOT_SHOWN lists ${file}, which holds no text`);
    for (const n of entry.names === true ? [] : entry.names) {
      if (!held.includes(n)) problems.push(`NOT_SHOWN lists ${n}, which ${file} does not hold`);
    }
  }
  const held = new Set(all.map((t) => t.text));
  for (const [file, name] of PAGE_QUOTES) {
    const m = new RegExp(`\\b${name}\\s*[=:]\\s*'([^']*)'`).exec(fs.readFileSync(path.join(ROOT, PAGE, file), 'utf8'));
    if (!m) problems.push(`the page's ${file} no longer names ${name}`);
    else if (!held.has(m[1])) problems.push(`the page's ${name} in ${file} holds "${m[1]}", which no texts.h holds`);
  }
  for (const n of Object.keys(AS)) {
    if (!names.has(n)) problems.push(`AS lists ${n}, which no texts.h holds`);
  }
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  for (const t of bridgeTexts()) console.log(`${t.file}\t${JSON.stringify(t.sample)}`);
  for (const p of catalogueProblems()) console.log(`PROBLEM\t${p}`);
  for (const p of codeProblems()) console.log(`CODES\t${p}`);
}
