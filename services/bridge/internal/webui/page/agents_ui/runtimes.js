pageParts.define('agents/runtimes', () => {
  const { bridgeShown, byId, esc, storageGet, tr } = pageParts.use('app/helpers');
  const { desktopApi, desktopCall } = pageParts.use('app/desktop');
  const { consoleApi } = pageParts.use('app/api');
  const { state } = pageParts.use('app/state');
  const { toast } = pageParts.use('app/notices');
  const { loadState } = pageParts.use('app/shell');
  const {
    NPM_MIRROR_KEY, agentDesktopInstallHere, agentRowText, agentText, agentsView,
  } = pageParts.use('agents/base');
  const { renderProvidersList } = pageParts.use('agents/list');

  /* ------------------------------------------------------------------------------------------ */
  /* Runtime dependencies.                                                                      */

  function mirrorStoredOn() {
    const v = storageGet(NPM_MIRROR_KEY);
    return v === null || v === '1';
  }

  function envToolVersion(tool) {
    const v = agentText(tool.version).trim();
    const m = /\d+\.\d+\.\d+/.exec(v);
    if (m) return 'v' + m[0];
    if (v) return v.split(/\s+/)[0];
    return '已安装';
  }

  // A row's action from whether the tool was found and whether the one found is the copy in the
  // runtime folder (`bundled`): a tool of the system is not called the bundled one, and setting
  // up the bundled Node.js beside a system one is offered as a setup, not as its update.
  const ENV_ROWS = [
    { key: 'node', name: 'Node.js', tag: 'LTS', found: '已检测到系统或内置 Node.js', missing: '运行 CLI 智能体必备基础环境（免管理员便携安装）',
      act: (ok, bundled) => ['btn', ok && bundled ? '更新内置' : '一键配置', 'nodejs', 'Node.js LTS'] },
    { key: 'npm', name: 'npm', tag: '包管理', found: '已随 Node.js 就绪', missing: '随 Node.js 自动安装，用于一键安装与升级 CLI 工具',
      act: (ok, bundled) => (ok ? ['text', bundled ? '随 Node 就绪' : '已就绪'] : ['btn', '配置 Node', 'nodejs', 'Node.js LTS']) },
    { key: 'git', name: 'Git', tag: '版本控制', found: '已检测到系统或内置 Git', missing: '用于手机端审阅代码 Diff 与安全提交',
      act: (ok) => (ok ? ['text', '已就绪'] : ['btn', '一键配置', 'git', 'Git']) },
  ];

  // Whether `path` lies inside the runtime folder `dir` (either separator; Windows paths compare
  // without case). A tool found without a path counts as the system's.
  function inRuntimeDir(path, dir) {
    const norm = (x) => String(x || '').replace(/\\/g, '/').replace(/\/+$/, '');
    const p = norm(path);
    const d = norm(dir);
    if (!p || !d) return false;
    const fold = /^[a-z]:\//i.test(d) ? (x) => x.toLowerCase() : (x) => x;
    return fold(p).startsWith(fold(d) + '/');
  }

  function envMissing(env) {
    const tools = env && env.tools && typeof env.tools === 'object' ? env.tools : null;
    if (!tools) return false;
    return ['node', 'npm', 'git'].some((k) => !(tools[k] && tools[k].available));
  }

  // Shared: the dependency pane for a known host environment.
  function renderEnvBar(env) {
    if (!env || typeof env !== 'object' || !env.tools || typeof env.tools !== 'object') return;
    const mirror = byId('npmCnMirror');
    if (mirror) mirror.checked = mirrorStoredOn();
    const rows = ENV_ROWS.map((r) => {
      const tool = env.tools[r.key] && typeof env.tools[r.key] === 'object' ? env.tools[r.key] : {};
      const ok = tool.available === true;
      const path = ok ? agentText(tool.path) : '';
      const desc = path || (ok ? r.found : r.missing);
      const status = ok ? '<span class="env-ver mono"' + (agentText(tool.version).trim() ? ' data-bridge-text' : '') + '>' +
        esc(envToolVersion(tool)) + '</span>'
        : '<span class="env-missing">未安装</span>';
      const a = r.act(ok, ok && inRuntimeDir(tool.path, env.runtimeDir));
      const action = a[0] === 'text' ? '<span class="muted">' + esc(a[1]) + '</span>'
        : '<button type="button" class="btn sm' + (ok ? '' : ' primary') + '" data-action="envAct" data-env-act="install" data-id="' + esc(a[2]) +
          '" data-title="' + esc(a[3]) + '">' + esc(a[1]) + '</button>';
      return '<div class="list-row env-grid env-row" data-tool="' + r.key + '"><div class="env-name"><b>' + esc(r.name) +
        '</b><span class="tag">' + esc(r.tag) + '</span><span class="env-desc' + (path ? ' mono" data-bridge-text' : '"') + ' title="' +
        esc(path || agentRowText(desc)) + '">' + esc(desc) + '</span></div><div class="env-status">' + status + '</div><div class="env-action">' +
        action + '</div></div>';
    }).join('');
    const dir = agentText(env.runtimeDir);
    const box = byId('agentEnvBox');
    if (box) {
      box.innerHTML = '<div class="list-head env-grid"><span>依赖与路径（默认绿色随程序目录存放）</span><span>状态</span><span>操作</span></div>' +
        '<div class="list-body">' + rows + '</div><div class="env-dir"><span class="env-dir-label">依赖存放目录</span>' +
        '<span class="env-dir-path mono" id="agentRuntimeDir" data-bridge-text title="' + esc(dir) + '">' + esc(dir) + '</span>' +
        '<button type="button" class="btn sm" data-action="envAct" data-env-act="pick">更改目录</button></div>';
    }
    const missing = envMissing(env);
    const dot = byId('agentsDepsDot');
    if (dot) dot.hidden = !missing;
    const nav = byId('navAgentsDot');
    if (nav) nav.hidden = !missing;
  }

  // Takes a host environment from the bridge: the dependency pane is redrawn, and the list too when
  // the environment changes whether desktop installs are offered.
  function agentsSetEnv(env) {
    if (!env || typeof env !== 'object' || !env.tools || typeof env.tools !== 'object') return;
    const before = agentDesktopInstallHere();
    agentsView.env = env;
    renderEnvBar(env);
    if (agentDesktopInstallHere() !== before && state.loaded) renderProvidersList();
  }

  // Shared: the host environment from the bridge ("?refresh=1" when forced); failures are ignored.
  // A plain load while one is under way shares it (the state's arrival and this script's start
  // both ask at start); a forced one always asks afresh.
  async function loadAgentEnv(force) {
    if (!force && agentsView.envLoading) return agentsView.envLoading;
    const load = (async () => {
      try {
        const reply = await consoleApi.reply('GET', '/local/providers/env' + (force ? '?refresh=1' : ''));
        if (reply.ok) agentsSetEnv(reply.raw);
      } catch (_) { /* the pane keeps what it showed */ }
    })();
    if (!force) {
      agentsView.envLoading = load;
      load.finally(() => { if (agentsView.envLoading === load) agentsView.envLoading = null; });
    }
    return load;
  }

  async function pickRuntimeDir() {
    const current = agentsView.env ? agentText(agentsView.env.runtimeDir) : '';
    let chosen;
    if (desktopApi()) {
      try {
        chosen = await desktopCall('PickDirectory');
      } catch (_) {
        chosen = '';
      }
    } else {
      chosen = window.prompt(tr('输入内置运行时（Node.js / Git / CLI）安装目录：',
        'Folder for the bundled runtimes (Node.js / Git / CLI):'), current);
    }
    const dir = typeof chosen === 'string' ? chosen.trim() : '';
    if (!dir) return;
    let data = null;
    try {
      data = await consoleApi.json('POST', '/local/providers/runtime-dir', { runtimeDir: dir });
    } catch (e) {
      const said = (e && e.message) || '';
      toast(tr('设置目录失败：', 'Could not set the folder: ') + (said ? bridgeShown(said, e.data) : tr('无写权限', 'no write access')));
      return;
    }
    if (data && data.env && typeof data.env === 'object' && data.env.tools) agentsSetEnv(data.env);
    toast(tr('已更新运行环境目录：', 'Runtime folder set: ') + (data && typeof data.runtimeDir === 'string' ? data.runtimeDir : dir));
    loadState(false, true);
  }

  return { agentsSetEnv, loadAgentEnv, mirrorStoredOn, pickRuntimeDir, renderEnvBar };
});
