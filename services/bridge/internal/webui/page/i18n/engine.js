pageParts.define('i18n/engine', () => {
  const { bindLanguage } = pageParts.use('app/helpers');
  const { LANG_KEY } = pageParts.use('i18n/head');
  const { SHELL_ROWS } = pageParts.use('i18n/rows_shell');
  const { AGENT_ROWS } = pageParts.use('i18n/rows_agents');
  const { DEVICE_ROWS } = pageParts.use('i18n/rows_devices');
  const { RELAY_ROWS } = pageParts.use('i18n/rows_relays');
  const { SETTINGS_ROWS } = pageParts.use('i18n/rows_settings');
  const { SESSION_ROWS } = pageParts.use('i18n/rows_sessions');
  const { BRIDGE_PATTERNS, BRIDGE_ROWS } = pageParts.use('i18n/rows_bridge');

  // Input placeholders (15). The relay form's node-name field uses "如 my-pc".
  var PLACEHOLDER_ROWS = [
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

  var TEXTS = new Map([].concat(SHELL_ROWS, AGENT_ROWS, DEVICE_ROWS, RELAY_ROWS, SETTINGS_ROWS,
    SESSION_ROWS));
  var PLACEHOLDERS = new Map(PLACEHOLDER_ROWS);
  var BRIDGE_TEXTS = new Map(BRIDGE_ROWS);
  var CHINESE = /[\u3400-\u9fff]/;

  // Texts that embed numbers or names, applied in this order.
  var PATTERNS = [
    [/(\d+)\s*模型/g, function (m, n) { return n + ' ' + (Number(n) === 1 ? 'model' : 'models'); }],
    [/(\d+)\s*会话/g, function (m, n) { return n + ' ' + (Number(n) === 1 ? 'chat' : 'chats'); }],
    [/(\d+)\s*分钟前/g, function (m, n) { return n + 'm ago'; }],
    [/(\d+)\s*小时前/g, function (m, n) { return n + 'h ago'; }],
    [/^安装\s+([\s\S]+)$/, function (m, rest) { return 'Install ' + rest; }],
    [/^升级\s+([\s\S]+)$/, function (m, rest) { return 'Upgrade ' + rest; }],
    // The shell's toasts that carry a reason or a name.
    [/^刷新失败：([\s\S]*)$/, function (m, why) { return 'Refresh failed: ' + (translateText(why) || why); }],
    [/^已绑定新设备：([\s\S]+)$/, function (m, name) { return 'New device paired: ' + name; }],
  ];

  function storedLang() {
    var v = null;
    try { v = window.localStorage.getItem(LANG_KEY); } catch (e) { v = null; }
    return v === 'zh' || v === 'en' ? v : 'system';
  }

  function isEn() {
    var pref = storedLang();
    if (pref === 'en') return true;
    if (pref === 'zh') return false;
    var nav = String((navigator && (navigator.language || (navigator.languages && navigator.languages[0]))) || 'zh');
    return nav.toLowerCase().indexOf('zh') !== 0;
  }

  // The English of one (trimmed) text, or null when neither the dictionary nor a pattern knows it.
  function translateText(text) {
    if (TEXTS.has(text)) return TEXTS.get(text);
    var out = text;
    var matched = false;
    for (var i = 0; i < PATTERNS.length; i++) {
      var re = PATTERNS[i][0];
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
    for (var i = 0; i < BRIDGE_PATTERNS.length; i++) {
      var m = BRIDGE_PATTERNS[i][0].exec(text);
      if (!m) continue;
      return BRIDGE_PATTERNS[i][1].replace(/([$%])(\d)/g, function (all, kind, n) {
        var part = m[Number(n)] === undefined ? '' : m[Number(n)];
        if (kind === '$') return part;
        var inner = translateBridge(part.trim());
        return inner === null ? part : inner;
      });
    }
    return null;
  }

  // What the page shows of a text the bridge sent, which is marked data-bridge-text and so never
  // walked: in English the translation of a fixed text of the bridge (or of the page's own
  // words, which a failed request carries), any other text as it came.
  function bridgeText(text) {
    var s = text === null || text === undefined ? '' : String(text);
    if (!isEn()) return s;
    var trimmed = s.trim();
    var en = translateBridge(trimmed);
    if (en === null && TEXTS.has(trimmed)) en = TEXTS.get(trimmed);
    return en === null ? s : en;
  }

  function t(zh, en) {
    return isEn() ? en : zh;
  }

  // Per text node: the Chinese text it held when it was (last) found translatable, and the text
  // this script last left in it. A node whose text differs from what was left there was edited
  // in place by a script and is judged afresh; nodes not met on a walk (no longer in the page,
  // or blank now) are dropped.
  var remembered = new Map(); // Text -> { zh, written }
  var untranslatable = new WeakMap(); // Text -> the text found untranslatable (skips re-checks)

  var SKIP = { SCRIPT: 1, STYLE: 1, PRE: 1, TEXTAREA: 1, NOSCRIPT: 1 };

  // An element whose text is never translated: scripts, fields and preformatted blocks, log
  // boxes, text the bridge or an agent sent (data-bridge-text), and text that says it is
  // Chinese (lang="zh-..."; a language's own name in the language switch).
  function skipped(el) {
    if (SKIP[el.nodeName]) return true;
    if (el.hasAttribute('data-bridge-text')) return true;
    var lang = el.getAttribute('lang');
    if (lang && el !== document.documentElement && lang.toLowerCase().indexOf('zh') === 0) return true;
    return el.classList.contains('log-box');
  }

  function edgeSpace(text) {
    var lead = /^\s*/.exec(text)[0];
    var trail = text.length > lead.length ? /\s*$/.exec(text)[0] : '';
    return [lead, trail];
  }

  function rememberIfTranslatable(node, text, seen) {
    if (untranslatable.get(node) === text) return;
    var trimmed = text.trim();
    if (translateText(trimmed) === null) {
      untranslatable.set(node, text);
      return;
    }
    untranslatable.delete(node);
    seen.set(node, { zh: text, written: text });
  }

  function walkTexts(en) {
    var body = document.body;
    if (!body) return;
    var seen = new Map();
    var walker = document.createTreeWalker(body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
      acceptNode: function (n) {
        if (n.nodeType === 1) return skipped(n) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_SKIP;
        return NodeFilter.FILTER_ACCEPT;
      },
    });
    var node;
    while ((node = walker.nextNode())) {
      var text = node.nodeValue;
      if (!text || !text.trim()) continue;
      var rec = remembered.get(node);
      if (rec && text === rec.written) {
        seen.set(node, rec);
      } else {
        rememberIfTranslatable(node, text, seen);
      }
    }
    seen.forEach(function (rec, n) {
      var want = rec.zh;
      if (en) {
        var edges = edgeSpace(rec.zh);
        var tr = translateText(rec.zh.trim());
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
    var fields = document.querySelectorAll('input[placeholder], textarea[placeholder]');
    for (var i = 0; i < fields.length; i++) {
      applyAttribute(fields[i], 'placeholder', 'phZh', en, function (v) {
        return PLACEHOLDERS.has(v) ? PLACEHOLDERS.get(v) : null;
      });
    }
  }

  // Tooltips and accessibility labels: translated as texts are (dictionary and patterns).
  var ATTRIBUTES = [['title', 'titleZh'], ['aria-label', 'ariaLabelZh']];

  var labelsKept = false; // some element keeps a Chinese label: Chinese must restore it

  function applyLabels(en) {
    if (!en && !labelsKept) return;
    var els = document.body ? document.body.querySelectorAll('[title], [aria-label]') : [];
    for (var i = 0; i < els.length; i++) {
      if (insideSkippedElement(els[i])) continue;
      for (var k = 0; k < ATTRIBUTES.length; k++) {
        applyAttribute(els[i], ATTRIBUTES[k][0], ATTRIBUTES[k][1], en, translateText);
      }
    }
  }

  // One attribute of one element: its Chinese value is kept in the data field `key` the first
  // time it translates; English shows the translation, Chinese the kept value. A value that a
  // script set since (neither the kept one nor its translation) is judged afresh.
  function applyAttribute(el, attr, key, en, translate) {
    var v = el.getAttribute(attr);
    if (v === null) return;
    var zh = el.dataset[key];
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
    var want = en ? translate(zh) : zh;
    if (want !== null && v !== want) el.setAttribute(attr, want);
  }

  function insideSkippedElement(el) {
    for (; el && el !== document.body; el = el.parentElement) {
      if (skipped(el)) return true;
    }
    return false;
  }

  function markLanguageButtons() {
    var pref = storedLang();
    var zhButton = document.getElementById('lang-zh');
    if (zhButton && !zhButton.hasAttribute('lang')) zhButton.setAttribute('lang', 'zh-CN');
    ['system', 'zh', 'en'].forEach(function (k) {
      var b = document.getElementById('lang-' + k);
      if (b) b.classList.toggle('active', k === pref);
    });
  }

  var observer = null;
  var frameQueued = false;

  function observe() {
    if (observer && document.body) {
      observer.observe(document.body, {
        childList: true, subtree: true, characterData: true,
        attributes: true, attributeFilter: ['title', 'aria-label', 'placeholder'],
      });
    }
  }

  function applyI18n() {
    var en = isEn();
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
    var el = rec.target.nodeType === 1 ? rec.target : rec.target.parentElement;
    if (rec.type === 'attributes' && el) el = el.parentElement; // the element's own label counts
    for (; el; el = el.parentElement) {
      if (el === document.body) return false;
      if (skipped(el)) return true;
    }
    return false;
  }

  function scheduleApply(records) {
    if (frameQueued) return;
    if (records) {
      var i = 0;
      while (i < records.length && insideSkipped(records[i])) i++;
      if (i === records.length) return;
    }
    frameQueued = true;
    var run = function () {
      frameQueued = false;
      applyI18n();
    };
    if (window.requestAnimationFrame) window.requestAnimationFrame(run);
    else setTimeout(run, 16);
  }

  function setLanguage(lang) {
    var v = lang === 'zh' || lang === 'en' ? lang : 'system';
    try { window.localStorage.setItem(LANG_KEY, v); } catch (e) { /* storage refused: apply anyway */ }
    applyI18n();
    var en = isEn();
    try {
      window.dispatchEvent(new CustomEvent('quorvane-language', { detail: { en: en } }));
    } catch (e) { /* no listeners */ }
  }

  function start() {
    if (!observer && window.MutationObserver) observer = new MutationObserver(scheduleApply);
    applyI18n();
  }

  bindLanguage({ t, bridgeText, isEn, translateText, setLanguage });
  pageParts.expose({ t, setLanguage, bridgeText });

  // The last script of the page: everything above it is parsed, so the language applies before
  // the first frame (which the page holds back until here) and nothing shows in the other one.
  start();
});
