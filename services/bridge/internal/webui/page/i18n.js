// The console's language. The page is written in Chinese; in English this script replaces the
// Chinese texts it knows, whole text node by whole text node, and watches the page for texts
// drawn later. Preformatted blocks (install log, SSH output, code) are never touched.
//
// Published: t(zh, en), applyI18n(), setLanguage(lang), translateText(text), isEn().
// After a language change the window receives the event "quorvane-language" ({ detail: { en } }),
// so that a script can redraw the texts it built with t().
(function () {
  'use strict';

  var LANG_KEY = 'quorvane_lang';

  // Exact Chinese text (a text node's trimmed text) to English: 276 rows, grouped as the page.
  var TEXT_ROWS = [
    // Sidebar and navigation (15)
    ['会话', 'Sessions'],
    ['智能体', 'Agents'],
    ['设备连接', 'Devices'],
    ['云端中继', 'Cloud Relay'],
    ['设置', 'Settings'],
    ['返回工作台', 'Back to workspace'],
    ['偏好设置', 'Preferences'],
    ['通用', 'General'],
    ['外观', 'Appearance'],
    ['服务与目录', 'Service & folders'],
    ['管理授权代码目录、本地监听端口、下载加速代理与本地 API 网关', 'Allowed folders, listen port, download proxy and local API gateway'],
    ['授权项目目录', 'Allowed folders'],
    ['网络与端口', 'Network & port'],
    ['本地 API', 'Local API'],
    ['本机工作区', 'Local workspace'],
    // Agents view (42)
    ['统一管理本机 AI 编程助手与便携运行时，手机端随时加密调度', 'Manage local AI coding agents and portable runtimes, driven from your phone with end-to-end encryption'],
    ['+ 添加 ACP', '+ Add ACP'],
    ['刷新', 'Refresh'],
    ['国内加速', 'CN mirror'],
    ['重新检测', 'Re-detect'],
    ['编程软件', 'Coding apps'],
    ['运行依赖', 'Runtimes'],
    ['点击灰色标签可直接下载或安装', 'Click a grey chip to download or install'],
    ['软件与版本', 'App & version'],
    ['形态', 'Forms'],
    ['状态', 'Status'],
    ['操作', 'Actions'],
    ['桌面版', 'Desktop'],
    ['CLI版', 'CLI'],
    ['已就绪', 'Ready'],
    ['运行中', 'Running'],
    ['未安装', 'Not installed'],
    ['可升级', 'Update'],
    ['启动', 'Start'],
    ['停止', 'Stop'],
    ['一键安装', 'Install'],
    ['一键升级', 'Upgrade'],
    ['覆盖重装', 'Reinstall'],
    ['打开终端', 'Open terminal'],
    ['卸载 CLI', 'Uninstall CLI'],
    ['前往官网 ↗', 'Website ↗'],
    ['官网', 'Website'],
    ['官网下载', 'Download'],
    ['随需调用', 'On demand'],
    ['支持一键安装 CLI 或接入桌面端', 'One-click CLI install or desktop app'],
    ['依赖与路径（默认绿色随程序目录存放）', 'Runtimes & paths (portable, next to the app by default)'],
    ['依赖存放目录', 'Runtime folder'],
    ['更改目录', 'Change folder'],
    ['更新内置', 'Update bundled'],
    ['一键配置', 'Set up'],
    ['配置 Node', 'Set up Node'],
    ['随 Node 就绪', 'Bundled'],
    ['包管理', 'Package manager'],
    ['版本控制', 'Version control'],
    ['运行 CLI 智能体必备基础环境（免管理员便携安装）', 'Needed by CLI agents (portable, no admin rights)'],
    ['随 Node.js 自动安装，用于一键安装与升级 CLI 工具', 'Comes with Node.js; installs and upgrades CLI tools'],
    ['用于手机端审阅代码 Diff 与安全提交', 'Review diffs and commit from the phone'],
    // Devices and pairing (24)
    ['已绑定设备', 'Paired devices'],
    ['+ 扫码绑定新设备', '+ Pair new device'],
    ['扫码绑定新设备', 'Pair new device'],
    ['局域网', 'LAN'],
    ['刷新二维码', 'Refresh QR'],
    ['复制链接', 'Copy link'],
    ['已过期', 'Expired'],
    ['使用手机端扫码，或复制配对链接手动导入（支持多台手机 / 平板同时绑定）', 'Scan with the mobile app, or copy the pairing link (several phones / tablets can pair)'],
    ['本机 ADB 设备', 'Local ADB devices'],
    ['吊销', 'Revoke'],
    ['刚刚活跃', 'Active now'],
    ['在线', 'Online'],
    ['型号', 'Model'],
    ['代号', 'Codename'],
    ['活跃', 'Active'],
    ['暂无已绑定设备，点击扫码绑定你的手机或平板', 'No paired devices yet. Scan to pair your phone or tablet'],
    ['立即扫码绑定', 'Pair now'],
    ['产品', 'Product'],
    ['已吊销设备', 'Device revoked'],
    ['吊销失败', 'Revoke failed'],
    ['已切换为局域网直连配对码', 'Switched to a LAN pairing code'],
    ['已切换为云端中继配对码', 'Switched to a relay pairing code'],
    ['配对码已刷新', 'Pairing code refreshed'],
    ['已复制配对链接', 'Pairing link copied'],
    // Relay view (72)
    ['批量测速', 'Test all'],
    ['自建命令', 'Self-host command'],
    ['+ 新增中继', '+ Add relay'],
    ['新增中继', 'Add relay'],
    ['名称', 'Name'],
    ['中继地址', 'Relay URL'],
    ['通道口令', 'Secret'],
    ['节点名称', 'Node name'],
    ['测试连接', 'Test connection'],
    ['保存', 'Save'],
    ['取消', 'Cancel'],
    ['中继列表', 'Relays'],
    ['启用', 'Enable'],
    ['测速', 'Test'],
    ['编辑', 'Edit'],
    ['删除', 'Delete'],
    ['SSH 运维', 'SSH ops'],
    ['当前隧道已连接', 'Tunnel connected'],
    ['断开', 'Disconnect'],
    ['禁升级', 'Updates off'],
    ['收起', 'Collapse'],
    ['加载中...', 'Loading...'],
    ['纯局域网模式', 'LAN-only mode'],
    ['隧道连接中...', 'Tunnel connecting...'],
    ['暂无云端中继，点击右上角「新增中继」添加（不添加则使用纯局域网模式）', 'No relays yet. Click “Add relay” at the top right (without one the bridge stays LAN-only)'],
    ['当前', 'Current'],
    ['未测速', 'Not tested'],
    ['测速中...', 'Testing...'],
    ['编辑中继', 'Edit relay'],
    ['SSH 主机（可选）', 'SSH host (optional)'],
    ['SSH 用户 / 端口', 'SSH user / port'],
    ['SSH 私钥路径', 'SSH private key path'],
    ['正在握手诊断...', 'Running handshake diagnosis...'],
    ['线上 Relay SSH 运维', 'Relay SSH operations'],
    ['正在检查本机 SSH 密钥...', 'Checking the local SSH key...'],
    ['一键生成 Ed25519 密钥', 'Generate Ed25519 key'],
    ['一键配置免密', 'Set up key login'],
    ['输入一次服务器 SSH 密码，自动写入本机公钥到 ~/.ssh/authorized_keys 并立即验证免密（密码仅内存使用一次，绝不保存）：', 'Enter the server\'s SSH password once: the local public key is added to ~/.ssh/authorized_keys and key login is verified at once (the password is used once in memory and never stored):'],
    ['推送公钥并验证免密', 'Push key and verify'],
    ['测试免密', 'Test key login'],
    ['服务状态', 'Service status'],
    ['查看日志', 'View logs'],
    ['重启服务', 'Restart service'],
    ['一键部署/重装', 'Deploy / reinstall'],
    ['停止服务', 'Stop service'],
    ['复制输出', 'Copy output'],
    ['全部中继测速完成', 'All relays tested'],
    ['已切换中继并热重连', 'Relay switched, reconnecting'],
    ['已断开中继，切回局域网模式', 'Relay disconnected, back to LAN-only mode'],
    ['已删除中继', 'Relay deleted'],
    ['已保存中继', 'Relay saved'],
    ['保存失败', 'Save failed'],
    ['连接正常', 'Connection OK'],
    ['连接异常', 'Connection failed'],
    ['已复制 Ubuntu 中继一键安装命令', 'Ubuntu relay install command copied'],
    ['已复制 SSH 输出', 'SSH output copied'],
    ['上一条 SSH 运维任务正在执行...', 'The previous SSH task is still running...'],
    ['请先输入一次性服务器 SSH 密码', 'Enter the one-time server SSH password first'],
    ['SSH 免密配置成功', 'SSH key login set up'],
    ['公钥已写入，请查看输出', 'Public key written, see the output'],
    ['已生成 Ed25519 密钥对', 'Ed25519 key pair generated'],
    ['生成密钥失败', 'Key generation failed'],
    ['更新云端 Relay', 'Update cloud relay'],
    ['[1/3] 正在下发升级指令，云端服务器下载中（约 10~30s）...', '[1/3] Sending the upgrade; the server is downloading (about 10-30 s)...'],
    ['[2/3] 云端已覆盖完成，正在等待 systemd 自动重启恢复...', '[2/3] Files replaced on the server, waiting for systemd to restart it...'],
    ['云端 Relay 更新完成', 'Cloud relay updated'],
    ['云端 Relay 已重启', 'Cloud relay restarted'],
    ['升级指令已执行，请点击「测速」确认最新版本号', 'Upgrade sent. Click “Test” to confirm the new version'],
    ['云端 Relay 更新失败', 'Cloud relay update failed'],
    ['本机密钥已就绪:', 'Local key ready:'],
    ['未检测到本机密钥 (', 'No local key found ('],
    [')，可先一键生成', '), generate one first'],
    // Settings (81)
    ['语言显示、系统通知与桌面启动行为', 'Language, notifications and startup'],
    ['语言', 'Language'],
    ['显示语言', 'Display language'],
    ['仅调整界面文案，不改变会话与项目内容', 'Changes interface texts only, not sessions or projects'],
    ['跟随系统', 'System'],
    ['通知与启动', 'Notifications & startup'],
    ['任务完成后自动结束提示', 'Auto-dismiss finished tasks'],
    ['执行成功 4 秒后自动收起并写入通知记录', 'Closes 4 s after success and goes into the notifications'],
    ['桌面系统通知', 'System notifications'],
    ['任务完成、审批到达或异常时推送系统通知', 'Notify on finished tasks, approvals and errors'],
    ['开机自动启动', 'Start at login'],
    ['登录系统时自动静默运行 Quorvane AI 后台桥接', 'Run the Quorvane AI bridge quietly at login'],
    ['应用进程', 'App process'],
    ['退出桌面端', 'Quit the desktop app'],
    ['关闭后将中断手机端远程连接与本地 API 服务', 'Ends remote connections and the local API'],
    ['彻底退出 Quorvane', 'Quit Quorvane'],
    ['自定义侧边栏风格、明暗主题、强调色与界面缩放，即时生效', 'Sidebar style, theme, accent and scale, applied at once'],
    ['恢复默认', 'Reset'],
    ['风格与主题', 'Style & theme'],
    ['界面风格', 'Style'],
    ['经典深炭（类似 Comfort 深色导航栏）或极简浅灰', 'Classic charcoal (dark sidebar) or minimal grey'],
    ['经典深炭', 'Charcoal'],
    ['极简浅灰', 'Minimal'],
    ['柔和护眼', 'Soft'],
    ['明暗主题', 'Theme'],
    ['跟随系统外观或固定为浅色 / 深色模式', 'Follow the system, or fix light / dark'],
    ['浅色', 'Light'],
    ['深色', 'Dark'],
    ['强调色', 'Accent'],
    ['用于主操作按钮与聚焦高光，保持整体克制', 'For primary buttons and focus highlights'],
    ['排版与动效', 'Type & motion'],
    ['界面字体', 'Font'],
    ['选择预设字体或填写本机已安装字体名称，即时生效', 'Pick a preset or name an installed font, applied at once'],
    ['默认精配（Inter + MiSans）', 'Default (Inter + MiSans)'],
    ['系统默认（雅黑 / 苹方）', 'System (YaHei / PingFang)'],
    ['思源黑体（Source Han）', 'Source Han Sans'],
    ['微软雅黑', 'Microsoft YaHei'],
    ['衬线阅读（宋体 / 思源宋体）', 'Serif (SimSun / Source Han Serif)'],
    ['等宽编程（JetBrains Mono）', 'Monospace (JetBrains Mono)'],
    ['自定义本机字体...', 'Custom font...'],
    ['界面缩放', 'Scale'],
    ['根据屏幕分辨率微调文字与控件尺寸', 'Fine-tune text and control sizes for your screen'],
    ['95% 紧凑', '95% Compact'],
    ['100% 标准', '100% Standard'],
    ['108% 舒适', '108% Comfortable'],
    ['动效强度', 'Motion'],
    ['系统开启「减少动态效果」时自动遵循系统', 'Follows the system reduce-motion setting'],
    ['标准', 'Standard'],
    ['轻柔', 'Subtle'],
    ['关闭', 'Off'],
    ['手机端仅允许访问以下授权文件夹，其余磁盘目录完全隔离', 'Phones reach only these folders; the rest of the disk stays isolated'],
    ['+ 选择目录', '+ Choose folder'],
    ['选择项目目录', 'Choose project folder'],
    ['当前仅授权了下载目录（Downloads），建议添加你的真实代码项目文件夹以便手机远程开发。', 'Only Downloads is allowed. Add your project folders to work on them from the phone.'],
    ['浏览', 'Browse'],
    ['添加', 'Add'],
    ['移除', 'Remove'],
    ['本机监听端口', 'Listen port'],
    ['避免与 Clash 等代理工具冲突，保存后重启生效', 'Avoid clashes with proxy tools; applies after a restart'],
    ['GitHub 下载加速 / 代理地址', 'GitHub download proxy'],
    ['留空则直连 GitHub Releases，国内推荐保持默认', 'Leave empty to download from GitHub Releases directly'],
    ['复制地址', 'Copy URL'],
    ['复制 Key', 'Copy key'],
    ['复制示例', 'Copy example'],
    ['已添加目录', 'Folder added'],
    ['添加失败', 'Adding failed'],
    ['已移除目录', 'Folder removed'],
    ['至少需保留一个允许目录', 'At least one allowed folder must stay'],
    ['打开目录失败', 'Could not open the folder picker'],
    ['端口必须在 1024-65535 之间', 'The port must be between 1024 and 65535'],
    ['已复制网关 Base URL', 'Gateway base URL copied'],
    ['尚未生成本机网关 Key', 'No local gateway key yet'],
    ['已复制本机网关 API Key', 'Local gateway API key copied'],
    ['已复制带鉴权的调用示例', 'Example call with authentication copied'],
    ['已开启桌面系统通知', 'System notifications on'],
    ['已关闭桌面系统通知', 'System notifications off'],
    ['浏览器未授予系统通知权限', 'The browser did not allow notifications'],
    ['已开启开机自动启动', 'Start at login on'],
    ['已关闭开机自动启动', 'Start at login off'],
    ['设置开机自启失败', 'Could not change start at login'],
    ['请求失败', 'Request failed'],
    // Sessions, updates and dialogs (42)
    ['全部智能体', 'All agents'],
    ['全部折叠', 'Collapse all'],
    ['全部展开', 'Expand all'],
    ['刚刚', 'now'],
    ['默认工作区', 'Default workspace'],
    ['暂无匹配会话', 'No matching sessions'],
    ['发送', 'Send'],
    ['排队', 'Queue'],
    ['加载会话中...', 'Loading sessions...'],
    ['选择一个会话实时同屏', 'Pick a session to follow live'],
    ['手机端与桌面端共享同一条 Bridge 实时事件流', 'Phone and desktop share one live bridge event stream'],
    ['点击左侧任意会话，即可实时查看并与手机端同步对话', 'Click a session on the left to follow it live, in sync with the phone'],
    ['检查更新', 'Check for updates'],
    ['重新检查', 'Check again'],
    ['客户端版本', 'Client versions'],
    ['Quorvane Bridge（本机）', 'Quorvane Bridge (Local)'],
    ['Quorvane Android（移动端）', 'Quorvane Android (Mobile)'],
    ['更新 Quorvane', 'Update Quorvane'],
    ['下载 APK', 'Download APK'],
    ['加速/代理地址', 'Proxy URL'],
    ['检查中...', 'Checking...'],
    ['检查失败', 'Check failed'],
    ['已是最新', 'Up to date'],
    ['更新本机 Bridge', 'Updating the local bridge'],
    ['Bridge 更新完成', 'Bridge updated'],
    ['Bridge 更新失败', 'Bridge update failed'],
    ['下载或重启失败', 'Download or restart failed'],
    ['更新失败', 'Update failed'],
    ['通知信息', 'Notifications'],
    ['清空', 'Clear'],
    ['暂无通知记录', 'No notifications'],
    ['任务执行中', 'Task running'],
    ['安装智能体', 'Install agent'],
    ['准备中...', 'Preparing...'],
    ['取消安装', 'Cancel install'],
    ['完成', 'Done'],
    ['仅监听', 'Loopback only on'],
    ['本机回环且默认只读（不修改文件、不执行高危命令）。兼容', '— read-only by default (no file changes, no risky commands). Works with'],
    ['与', 'and'],
    ['，模型名按', '; name the model as'],
    ['指定（如', '(e.g.'],
    ['工具/模型', 'agent/model'],
  ];

  // Input placeholders (15). The relay form's node-name field uses "如 my-pc".
  var PLACEHOLDER_ROWS = [
    ['搜索项目或会话...', 'Search projects or sessions...'],
    ['输入指令（运行中自动排队），手机端同步可见...', 'Send a prompt (auto-queued while running), synced with mobile...'],
    ['搜索设备名、系统或 ID...', 'Search device name, OS, or ID...'],
    ['输入项目路径，如 E:\\apps', 'Enter workspace path, e.g. E:\\apps'],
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

  var TEXTS = new Map(TEXT_ROWS);
  var PLACEHOLDERS = new Map(PLACEHOLDER_ROWS);

  // Texts that embed numbers or names, applied in this order.
  var PATTERNS = [
    [/(\d+)\s*模型/g, function (m, n) { return n + ' ' + (Number(n) === 1 ? 'model' : 'models'); }],
    [/(\d+)\s*会话/g, function (m, n) { return n + ' ' + (Number(n) === 1 ? 'chat' : 'chats'); }],
    [/(\d+)\s*分钟前/g, function (m, n) { return n + 'm ago'; }],
    [/(\d+)\s*小时前/g, function (m, n) { return n + 'h ago'; }],
    [/^安装\s+([\s\S]+)$/, function (m, rest) { return 'Install ' + rest; }],
    [/^升级\s+([\s\S]+)$/, function (m, rest) { return 'Upgrade ' + rest; }],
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
    return matched ? out : null;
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
        if (n.nodeType === 1) return SKIP[n.nodeName] ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_SKIP;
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
      var el = fields[i];
      var ph = el.getAttribute('placeholder');
      var zh = el.dataset.phZh;
      // A placeholder that a script changed since is judged afresh.
      if (zh !== undefined && ph !== zh && ph !== PLACEHOLDERS.get(zh)) {
        delete el.dataset.phZh;
        zh = undefined;
      }
      if (zh === undefined) {
        if (!PLACEHOLDERS.has(ph)) continue;
        zh = ph;
        el.dataset.phZh = zh;
      }
      var want = en ? PLACEHOLDERS.get(zh) : zh;
      if (ph !== want) el.setAttribute('placeholder', want);
    }
  }

  function markLanguageButtons() {
    var pref = storedLang();
    ['system', 'zh', 'en'].forEach(function (k) {
      var b = document.getElementById('lang-' + k);
      if (b) b.classList.toggle('active', k === pref);
    });
  }

  var observer = null;
  var frameQueued = false;

  function observe() {
    if (observer && document.body) {
      observer.observe(document.body, { childList: true, subtree: true, characterData: true });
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
    } finally {
      if (observer) {
        observer.takeRecords();
        observe();
      }
    }
  }

  // True when the change lies inside an element whose text is never translated (a log, a
  // script, a field): nothing there can need a walk.
  function insideSkipped(rec) {
    var el = rec.target.nodeType === 1 ? rec.target : rec.target.parentElement;
    for (; el; el = el.parentElement) {
      if (SKIP[el.nodeName]) return true;
      if (el === document.body) return false;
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

  window.t = t;
  window.isEn = isEn;
  window.translateText = translateText;
  window.applyI18n = applyI18n;
  window.setLanguage = setLanguage;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
