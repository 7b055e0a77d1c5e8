pageParts.define('i18n/engine', () => {
  const { LANG_KEY } = pageParts.use('i18n/head');
  const { SHELL_ROWS } = pageParts.use('i18n/rows_shell');
  const { AGENT_ROWS } = pageParts.use('i18n/rows_agents');
  const { DEVICE_ROWS } = pageParts.use('i18n/rows_devices');
  const { RELAY_ROWS } = pageParts.use('i18n/rows_relays');
  const { SETTINGS_ROWS } = pageParts.use('i18n/rows_settings');
  const { SESSION_ROWS } = pageParts.use('i18n/rows_sessions');
  const { BRIDGE_PATTERNS, BRIDGE_ROWS } = pageParts.use('i18n/rows_bridge');
  const { CODE_ROWS } = pageParts.use('i18n/rows_codes');

  // Input placeholders (15). The relay form's node-name field uses "如 my-pc".
  const PLACEHOLDER_ROWS = [
    ['搜索项目或会话...', 'Search projects or sessions...'],
    ['输入指令（运行中自动排队），手机端同步可见...', 'Send a prompt (queued while running), synced with mobile'],
    ['搜索设备名、系统或 ID...', 'Search device name, OS, or ID...'],
    ['输入项目路径，如 ~/projects/my-app', 'Enter a project path, e.g. ~/projects/my-app'],
    ['显示名称', 'Display name'],
    ['启动命令，如 opencode acp', 'Start command, e.g. opencode acp'],
    ['如 腾讯云上海 / 香港节点', 'e.g. Shanghai / Hong Kong Node'],
    ['http://服务器IP:9443', 'http://server-ip:9443'],
    ['编辑时留空保持原口令', 'Leave empty to keep existing secret'],
    ['如 my-pc', 'e.g. my-workstation'],
    ['如 HarmonyOS Sans SC, LXGW WenKai', 'e.g. Inter, SF Pro Text, LXGW WenKai'],
    ['留空则直连 GitHub', 'Leave blank for direct GitHub'],
    ['留空自动使用中继地址中的 IP/域名', 'Leave empty to use the host of the relay URL'],
    ['留空自动使用 ~/.ssh/id_ed25519', 'Leave empty to use ~/.ssh/id_ed25519'],
    ['服务器一次性 SSH 密码', 'One-time server SSH password'],
  ];

  const TEXTS = new Map([].concat(SHELL_ROWS, AGENT_ROWS, DEVICE_ROWS, RELAY_ROWS, SETTINGS_ROWS,
    SESSION_ROWS));
  const PLACEHOLDERS = new Map(PLACEHOLDER_ROWS);
  const BRIDGE_TEXTS = new Map(BRIDGE_ROWS);
  const CHINESE = /[\u3400-\u9fff]/;

  // Texts that embed numbers or names, applied in this order.
  const PATTERNS = [
    [/(\d+)\s*模型/g, (m, n) => n + ' ' + (Number(n) === 1 ? 'model' : 'models')],
    [/(\d+)\s*会话/g, (m, n) => n + ' ' + (Number(n) === 1 ? 'chat' : 'chats')],
    [/(\d+)\s*分钟前/g, (m, n) => n + 'm ago'],
    [/(\d+)\s*小时前/g, (m, n) => n + 'h ago'],
    [/^安装\s+([\s\S]+)$/, (m, rest) => 'Install ' + rest],
    [/^升级\s+([\s\S]+)$/, (m, rest) => 'Upgrade ' + rest],
    // The shell's toasts that carry a reason or a name.
    [/^刷新失败：([\s\S]*)$/, (m, why) => 'Refresh failed: ' + (translateText(why) || why)],
    [/^已绑定新设备：([\s\S]+)$/, (m, name) => 'New device paired: ' + name],
  ];

  function storedLang() {
    let v = null;
    try { v = window.localStorage.getItem(LANG_KEY); } catch (e) { v = null; }
    return v === 'zh' || v === 'en' ? v : 'system';
  }

  function isEn() {
    const pref = storedLang();
    if (pref === 'en') return true;
    if (pref === 'zh') return false;
    const nav = String((navigator && (navigator.language || (navigator.languages && navigator.languages[0]))) || 'zh');
    return nav.toLowerCase().indexOf('zh') !== 0;
  }

  // The English of one (trimmed) text, or null when neither the dictionary nor a pattern knows it.
  function translateText(text) {
    if (TEXTS.has(text)) return TEXTS.get(text);
    let out = text;
    let matched = false;
    for (let i = 0; i < PATTERNS.length; i++) {
      const re = PATTERNS[i][0];
      re.lastIndex = 0;
      if (re.test(out)) {
        matched = true;
        re.lastIndex = 0;
        out = out.replace(re, PATTERNS[i][1]);
      }
    }
    return matched ? out : translateBridge(text);
  }

  // The English of one of the bridge's fixed texts (i18n/rows_bridge.js), or null.
  function translateBridge(text) {
    if (BRIDGE_TEXTS.has(text)) return BRIDGE_TEXTS.get(text);
    if (!CHINESE.test(text)) return null;
    for (let i = 0; i < BRIDGE_PATTERNS.length; i++) {
      const m = BRIDGE_PATTERNS[i][0].exec(text);
      if (!m) continue;
      return BRIDGE_PATTERNS[i][1].replace(/([$%])(\d)/g, (all, kind, n) => {
        const part = m[Number(n)] === undefined ? '' : m[Number(n)];
        if (kind === '$') return part;
        const inner = translateBridge(part.trim());
        return inner === null ? part : inner;
      });
    }
    return null;
  }

  const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

  // The words of a coded text of the bridge ({code, args}) in the given language, from its row
  // in i18n/rows_codes.js; null when the page has no row for the code (an older page, a newer
  // bridge). A field's value that is a coded text is worded the same way, or, without a row,
  // shown from its own words; a plain cause or reason is translated when it is a fixed text.
  function codedText(coded, en) {
    if (!coded || typeof coded !== 'object' || typeof coded.code !== 'string' || !own(CODE_ROWS, coded.code)) return null;
    const args = coded.args && typeof coded.args === 'object' ? coded.args : {};
    return CODE_ROWS[coded.code][en ? 1 : 0].replace(/\{(\w+)\}/g, (all, name) => {
      if (!own(args, name)) return all;
      const v = args[name];
      if (v && typeof v === 'object') {
        const inner = codedText(v, en);
        if (inner !== null) return inner;
        return plainText(typeof v.text === 'string' ? v.text : '', en);
      }
      const s = String(v);
      return name === 'cause' || name === 'reason' ? plainText(s, en) : s;
    });
  }

  function plainText(s, en) {
    if (!en) return s;
    const trimmed = s.trim();
    let out = translateBridge(trimmed);
    if (out === null && TEXTS.has(trimmed)) out = TEXTS.get(trimmed);
    return out === null ? s : out;
  }

  // What the page shows of a text the bridge sent, which is marked data-bridge-text and so never
  // walked: the words of its code in the page's language when `coded` (the reply or frame that
  // carried it) has a code the page knows; else in English the translation of a fixed text of
  // the bridge (or of the page's own words, which a failed request carries), any other text as
  // it came.
  function bridgeText(text, coded) {
    const byCode = codedText(coded, isEn());
    if (byCode !== null) return byCode;
    return plainText(text === null || text === undefined ? '' : String(text), isEn());
  }

  function t(zh, en) {
    return isEn() ? en : zh;
  }

  // Per text node: the Chinese text it held when it was (last) found translatable, and the text
  // this script last left in it. A node whose text differs from what was left there was edited
  // in place by a script and is judged afresh; nodes not met on a walk (no longer in the page,
  // or blank now) are dropped.
  let remembered = new Map(); // Text -> { zh, written }
  const untranslatable = new WeakMap(); // Text -> the text found untranslatable (skips re-checks)

  const SKIP = { SCRIPT: 1, STYLE: 1, PRE: 1, TEXTAREA: 1, NOSCRIPT: 1 };

  // An element whose text is never translated: scripts, fields and preformatted blocks, log
  // boxes, text the bridge or an agent sent (data-bridge-text), and text that says it is
  // Chinese (lang="zh-..."; a language's own name in the language switch).
  function skipped(el) {
    if (SKIP[el.nodeName]) return true;
    if (el.hasAttribute('data-bridge-text')) return true;
    const lang = el.getAttribute('lang');
    if (lang && el !== document.documentElement && lang.toLowerCase().indexOf('zh') === 0) return true;
    return el.classList.contains('log-box');
  }

  function edgeSpace(text) {
    const lead = /^\s*/.exec(text)[0];
    const trail = text.length > lead.length ? /\s*$/.exec(text)[0] : '';
    return [lead, trail];
  }

  function rememberIfTranslatable(node, text, seen) {
    if (untranslatable.get(node) === text) return;
    const trimmed = text.trim();
    if (translateText(trimmed) === null) {
      untranslatable.set(node, text);
      return;
    }
    untranslatable.delete(node);
    seen.set(node, { zh: text, written: text });
  }

  function walkTexts(en) {
    const body = document.body;
    if (!body) return;
    const seen = new Map();
    // Whether an element's text is left alone (it or an element around it is skipped), asked once
    // per element and walk: the walker hands over the text nodes only, which is much cheaper on a
    // page of a few thousand elements than a filter called for each of them.
    const leftAlone = new Map();
    const isLeftAlone = (el) => {
      if (el === null || el === body) return false;
      let v = leftAlone.get(el);
      if (v === undefined) {
        v = skipped(el) || isLeftAlone(el.parentElement);
        leftAlone.set(el, v);
      }
      return v;
    };
    const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
    let node;
    while ((node = walker.nextNode())) {
      const text = node.nodeValue;
      if (!text || !text.trim() || isLeftAlone(node.parentElement)) continue;
      const rec = remembered.get(node);
      if (rec && text === rec.written) {
        seen.set(node, rec);
      } else {
        rememberIfTranslatable(node, text, seen);
      }
    }
    seen.forEach((rec, n) => {
      let want = rec.zh;
      if (en) {
        const edges = edgeSpace(rec.zh);
        const tr = translateText(rec.zh.trim());
        if (tr !== null) want = edges[0] + tr + edges[1];
      }
      if (n.nodeValue !== want) n.nodeValue = want;
      rec.written = want;
    });
    // Back in Chinese every node shows the text it was written with, which is what a later
    // switch to English finds again; nothing needs remembering until then.
    remembered = en ? seen : new Map();
  }

  function applyPlaceholders(en) {
    const fields = document.querySelectorAll('input[placeholder], textarea[placeholder]');
    for (let i = 0; i < fields.length; i++) {
      applyAttribute(fields[i], 'placeholder', 'phZh', en, (v) => {
        return PLACEHOLDERS.has(v) ? PLACEHOLDERS.get(v) : null;
      });
    }
  }

  // Tooltips and accessibility labels: translated as texts are (dictionary and patterns).
  const ATTRIBUTES = [['title', 'titleZh'], ['aria-label', 'ariaLabelZh']];

  let labelsKept = false; // some element keeps a Chinese label: Chinese must restore it

  function applyLabels(en) {
    if (!en && !labelsKept) return;
    const els = document.body ? document.body.querySelectorAll('[title], [aria-label]') : [];
    for (let i = 0; i < els.length; i++) {
      if (insideSkippedElement(els[i])) continue;
      for (let k = 0; k < ATTRIBUTES.length; k++) {
        applyAttribute(els[i], ATTRIBUTES[k][0], ATTRIBUTES[k][1], en, translateText);
      }
    }
  }

  // One attribute of one element: its Chinese value is kept in the data field `key` the first
  // time it translates; English shows the translation, Chinese the kept value. A value that a
  // script set since (neither the kept one nor its translation) is judged afresh.
  function applyAttribute(el, attr, key, en, translate) {
    const v = el.getAttribute(attr);
    if (v === null) return;
    let zh = el.dataset[key];
    if (zh !== undefined && v !== zh && v !== translate(zh)) {
      delete el.dataset[key];
      zh = undefined;
    }
    if (zh === undefined) {
      if (!v || translate(v) === null) return;
      zh = v;
      el.dataset[key] = zh;
      if (key !== 'phZh') labelsKept = true;
    }
    const want = en ? translate(zh) : zh;
    if (want !== null && v !== want) el.setAttribute(attr, want);
  }

  function insideSkippedElement(el) {
    for (; el && el !== document.body; el = el.parentElement) {
      if (skipped(el)) return true;
    }
    return false;
  }

  function markLanguageButtons() {
    const pref = storedLang();
    const zhButton = document.getElementById('lang-zh');
    if (zhButton && !zhButton.hasAttribute('lang')) zhButton.setAttribute('lang', 'zh-CN');
    ['system', 'zh', 'en'].forEach((k) => {
      const b = document.getElementById('lang-' + k);
      if (b) b.classList.toggle('active', k === pref);
    });
  }

  let observer = null;
  let frameQueued = false;

  // The whole document is watched, from before the body is parsed: each addition of the parser
  // is seen before anything lays it out.
  function observe() {
    if (observer) {
      observer.observe(document.documentElement, {
        childList: true, subtree: true, characterData: true,
        // data-bridge-text too: text that loses its mark (a toast of the page's after one of the
        // bridge's) is the page's own again, and is translated.
        attributes: true, attributeFilter: ['title', 'aria-label', 'placeholder', 'data-bridge-text'],
      });
    }
  }

  function applyI18n() {
    const en = isEn();
    document.documentElement.lang = en ? 'en' : 'zh-CN';
    markLanguageButtons();
    if (observer) observer.disconnect();
    try {
      // In Chinese with nothing remembered, the page already shows what it was written with.
      if (en || remembered.size > 0) walkTexts(en);
      applyPlaceholders(en);
      applyLabels(en);
    } finally {
      if (observer) {
        observer.takeRecords();
        observe();
      }
    }
  }

  // True when the change lies inside an element whose text is never translated (a log, a
  // script, a field, text from the bridge): nothing there can need a walk. A line added to a
  // log is a record whose target is the log itself, so this usually stops at the first step.
  function insideSkipped(rec) {
    let el = rec.target.nodeType === 1 ? rec.target : rec.target.parentElement;
    if (rec.type === 'attributes' && el) el = el.parentElement; // the element's own label counts
    for (; el; el = el.parentElement) {
      if (el === document.body) return false;
      if (skipped(el)) return true;
    }
    return false;
  }

  // Whether a change can bring a text or label to translate: a label changed, or new or changed
  // text that holds Chinese. A change that only removes nodes, or writes text without Chinese (a
  // countdown's seconds, a host name), leaves nothing for a walk to do; the next walk looks at
  // that text again anyway.
  function bringsChinese(rec) {
    if (rec.type === 'attributes') return true;
    if (rec.type === 'characterData') return CHINESE.test(rec.target.nodeValue || '');
    for (const node of rec.addedNodes) {
      if (node.nodeType === Node.TEXT_NODE && CHINESE.test(node.nodeValue || '')) return true;
      if (node.nodeType === Node.ELEMENT_NODE && CHINESE.test(node.outerHTML)) return true;
    }
    return false;
  }

  function scheduleApply(records) {
    if (frameQueued) return;
    // While the parser adds the markup the texts are translated at once, before anything lays
    // them out: a frame, or a layout that asks for the fonts of the other language, would
    // otherwise come first. What the parser adds is the page's own Chinese markup: its records
    // are not searched for Chinese (which would serialise the body it has just added).
    if (document.readyState === 'loading') {
      applyI18n();
      return;
    }
    if (records) {
      let i = 0;
      while (i < records.length && (insideSkipped(records[i]) || !bringsChinese(records[i]))) i++;
      if (i === records.length) return;
    }
    frameQueued = true;
    const run = () => {
      frameQueued = false;
      applyI18n();
    };
    if (window.requestAnimationFrame) window.requestAnimationFrame(run);
    else setTimeout(run, 16);
  }

  function setLanguage(lang) {
    const v = lang === 'zh' || lang === 'en' ? lang : 'system';
    try { window.localStorage.setItem(LANG_KEY, v); } catch (e) { /* storage refused: apply anyway */ }
    applyI18n();
    const en = isEn();
    try {
      window.dispatchEvent(new CustomEvent('quorvane-language', { detail: { en } }));
    } catch (e) { /* no listeners */ }
  }

  function start() {
    if (!observer && window.MutationObserver) observer = new MutationObserver(scheduleApply);
    applyI18n();
  }

  pageParts.expose({ t, setLanguage, bridgeText });

  // The page's first script, run before any of the body is parsed: the document takes its
  // language now, and every text the parser adds is translated before it is laid out, so no
  // frame shows the other language.
  start();

  return { t, bridgeText, isEn, translateText, setLanguage };
});
