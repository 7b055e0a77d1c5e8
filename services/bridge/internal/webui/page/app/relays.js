pageParts.define('app/relays', () => {
  const { bridgeShown, byId, esc, replyError, tr } = pageParts.use('app/helpers');
  const { pageActions } = pageParts.use('app/actions');
  const { consoleApi } = pageParts.use('app/api');
  const { state } = pageParts.use('app/state');
  const { showTask, toast } = pageParts.use('app/notices');
  const { bindTabShown, loadState } = pageParts.use('app/shell');
  const { copyText } = pageParts.use('app/pairing');
  const {
    DEFAULT_GH_PROXY, RELEASE_REPO_URL, bridgeToast, ghProxyPrefix, markBridgeText, requestFailure,
    textSpan, toastFailure,
  } = pageParts.use('app/settings');
  const { bindUpdateInfo, cmpVer, setText, sleep } = pageParts.use('app/updates');

  /* ------------------------------------------------------------------------------------------ */
  /* Relays: the list, probes, the form, activation, the relay upgrade, the install command, the SSH panel. */

  // The self-install command uses the built-in mirror prefix (DEFAULT_GH_PROXY), never the user's.
  const RELAY_INSTALL_SCRIPT = 'install-relay-ubuntu.sh';
  const RELEASE_MANIFEST = 'release-manifest.json';
  const RELAY_DEFAULT_PORT = 9443;
  const SSH_DEFAULT_KEY = '~/.ssh/id_ed25519';

  const relayView = {
    activeId: '',
    items: [],
    tunnel: null,
    loaded: false, // the list shows "加载中..." until the first answer
    probes: new Map(), // relay id -> the last probe result (or the one in flight)
    formId: null, // the profile being edited ('' for a new one), null while the form is hidden
    ssh: { id: '', busy: false, keySeq: 0 },
  };

  function relayById(id) {
    return relayView.items.find((r) => r.id === id) || null;
  }

  function relayText(v) {
    return v === null || v === undefined ? '' : String(v);
  }

  // The tunnel's state as markup: the page's words, and the tunnel's error as the bridge gave it.
  function relayTunnelHtml() {
    if (!relayView.activeId) return textSpan('纯局域网模式');
    const tunnel = relayView.tunnel || {};
    if (tunnel.connected === true) return textSpan('当前隧道已连接');
    const err = relayText(tunnel.lastError);
    return err ? textSpan(tr('隧道异常: ', 'Tunnel error: ')) + textSpan(err, '', true) : textSpan('隧道连接中...');
  }

  async function loadRelays(autoProbe) {
    let data;
    try {
      data = await consoleApi.json('GET', '/local/relays');
    } catch (_) {
      return; // the list stays as it was
    }
    if (!data || typeof data !== 'object') return;
    relayView.activeId = relayText(data.activeId);
    relayView.items = (Array.isArray(data.items) ? data.items : [])
      .filter((r) => r && typeof r === 'object' && typeof r.id === 'string' && r.id);
    relayView.tunnel = data.tunnel && typeof data.tunnel === 'object' ? data.tunnel : null;
    relayView.loaded = true;
    renderRelays();
    if (autoProbe && relayView.items.length) probeAllRelays(true);
  }

  // The probe's colour class: ok, warn or err; '' without a probe.
  function probeTone(p) {
    if (!p) return '';
    if (p.ok === true) return p.code === 'ok' ? 'ok' : 'warn';
    return 'err';
  }

  function probeNodes(p) {
    return (Array.isArray(p.nodes) ? p.nodes : [])
      .map((n) => (n && typeof n === 'object' ? relayText(n.id) : relayText(n))).filter(Boolean);
  }

  function probeLatency(p) {
    const ms = Number(p.latencyMs);
    return p.latencyMs !== undefined && p.latencyMs !== null && Number.isFinite(ms) ? ms : null;
  }

  // The probe as markup: latency, version, diagnosis and nodes; what the relay and the bridge said
  // (version, diagnosis, node ids) is marked as theirs. A probe in flight says so in the page's words.
  function probeHtml(p) {
    if (!p) return textSpan('未测速');
    if (p.code === 'checking') return textSpan('测速中...');
    const latency = probeLatency(p);
    const version = relayText(p.version);
    const nodes = probeNodes(p);
    return (latency !== null ? textSpan(latency + 'ms · ') : '') +
      (version ? textSpan('v' + version.replace(/^v/, ''), '', true) + textSpan(' · ') : '') +
      textSpan(bridgeShown(relayText(p.diagnosis), p.diagnosisText), '', true) +
      (nodes.length ? textSpan(tr(' · 节点: ', ' · nodes: ')) + textSpan(nodes.join(', '), '', true) : '');
  }

  function relayUpgradeButton(r, p) {
    if (p && p.remoteUpdateEnabled === false) {
      return '<button type="button" class="btn sm" disabled title="' +
        esc(tr('服务端已启用 RELAY_DISABLE_UPDATE=1', 'The server has RELAY_DISABLE_UPDATE=1 set')) + '">禁升级</button>';
    }
    const probed = p ? relayText(p.version) : '';
    const latest = state.update ? relayText(state.update.relayLatest) : '';
    // Without the relay's version (not reached, or it did not say) nothing is known to be up to date.
    if (!probed || !latest) {
      return '<button type="button" class="btn sm" disabled title="' + esc(!probed
        ? tr('未获取到中继版本，无法判断是否需要升级', 'The relay\'s version is unknown: no update can be judged')
        : tr('未获取到最新版本信息', 'The latest version is unknown')) + '">升级</button>';
    }
    const c = cmpVer(latest, probed);
    if (c === 0) return '<button type="button" class="btn sm" disabled>已是最新</button>';
    const label = (c > 0 ? '升级 ' : tr('回退 ', 'Roll back to ')) + latest;
    return '<button type="button" class="btn sm' + (c > 0 ? ' primary' : '') + '" data-action="relayAct" data-relay-act="update" data-id="' +
      esc(r.id) + '">' + esc(label) + '</button>';
  }

  function renderRelays() {
    if (!relayView.loaded) return;
    const tunnel = byId('relayTunnelText');
    if (tunnel) tunnel.innerHTML = relayTunnelHtml();
    const list = byId('relayList');
    if (!list) return;
    if (!relayView.items.length) {
      list.innerHTML = '<div class="empty-hint">暂无云端中继，点击右上角「新增中继」添加（不添加则使用纯局域网模式）</div>';
      return;
    }
    list.innerHTML = relayView.items.map((r) => {
      const id = esc(r.id);
      const p = relayView.probes.get(r.id) || null;
      const tone = probeTone(p);
      const active = r.id === relayView.activeId;
      const node = relayText(r.nodeId);
      const switchBtn = active
        ? '<button type="button" class="btn sm" data-action="relayAct" data-relay-act="disconnect" data-id="' + id + '">断开</button>'
        : '<button type="button" class="btn sm primary" data-action="relayAct" data-relay-act="activate" data-id="' + id + '">启用</button>';
      return '<div class="list-row relay-row" data-relay-id="' + id + '"><div class="relay-main">' +
        '<div class="relay-line"><span class="dot' + (tone === 'ok' || tone === 'warn' ? ' ' + tone : ' none') + '"></span>' +
        '<span class="relay-name" data-bridge-text>' + esc(r.name || r.url) + '</span>' +
        (active ? '<span class="tag relay-current">当前</span>' : '') + '</div>' +
        '<div class="relay-sub"><span class="relay-url mono">' + textSpan(r.url, '', true) +
        (node ? textSpan(tr(' · 节点名: ', ' · node: ')) + textSpan(node, '', true) : '') +
        '</span><span class="relay-probe ' + (tone || 'none') + '">' + probeHtml(p) + '</span></div></div>' +
        '<div class="relay-actions">' + switchBtn + relayUpgradeButton(r, p) +
        '<button type="button" class="btn sm" data-action="relayAct" data-relay-act="ssh" data-id="' + id + '">SSH 运维</button>' +
        '<button type="button" class="btn sm" data-action="relayAct" data-relay-act="probe" data-id="' + id + '">测速</button>' +
        '<button type="button" class="btn sm" data-action="relayAct" data-relay-act="edit" data-id="' + id + '">编辑</button>' +
        '<button type="button" class="btn sm danger-ghost" data-action="relayAct" data-relay-act="delete" data-id="' + id + '">删除</button>' +
        '</div></div>';
    }).join('');
  }

  async function probeRelay(id, notify) {
    relayView.probes.set(id, { ok: true, code: 'checking', diagnosis: '测速中...' }); // drawn in the page's words
    renderRelays();
    let p;
    try {
      p = await consoleApi.json('POST', '/local/relays/probe', { id });
    } catch (e) {
      // The row keeps showing the probe in flight until the next one.
      if (notify) toastFailure(requestFailure(e, '连接异常'));
      return null;
    }
    if (!p || typeof p !== 'object') return null;
    relayView.probes.set(id, p);
    renderRelays();
    if (notify) {
      if (relayText(p.diagnosis)) bridgeToast(relayText(p.diagnosis), p.diagnosisText);
      else toast(p.ok === true ? '连接正常' : '连接异常');
    }
    return p;
  }

  async function probeAllRelays(quiet) {
    await Promise.all(relayView.items.map((r) => probeRelay(r.id, false)));
    if (quiet !== true) toast('全部中继测速完成');
  }

  // A relay change that reports success only on a 2xx reply without `ok: false`; a failure is
  // shown in a toast and gives false.
  async function relayChange(method, url, body) {
    let reply;
    try {
      reply = await consoleApi.reply(method, url, body);
    } catch (_) {
      toast('请求失败');
      return false;
    }
    if (!reply.ok || reply.data.ok === false) {
      const sent = replyError(reply.data, '');
      if (sent) bridgeToast(sent, reply.data);
      else toast(reply.ok ? '请求失败' : 'HTTP ' + reply.status);
      return false;
    }
    return true;
  }

  async function activateRelay(id) {
    const target = relayText(id);
    if (!(await relayChange('POST', '/local/relays/activate', { id: target }))) return;
    toast(target ? '已切换中继并热重连' : '已断开中继，切回局域网模式');
    setTimeout(() => {
      loadState(false);
      loadRelays(true);
    }, 900);
  }

  async function deleteRelay(id) {
    if (!(await relayChange('DELETE', '/local/relays', { id }))) return;
    relayView.probes.delete(id);
    toast('已删除中继');
    loadState(false);
    loadRelays(false);
  }

  const RELAY_FORM_FIELDS = [
    ['relayFormName', 'name'], ['relayFormUrl', 'url'], ['relayFormNode', 'nodeId'],
    ['relayFormSshHost', 'sshHost'], ['relayFormSshUser', 'sshUser'], ['relayFormSshKey', 'sshKeyPath'],
  ];

  function fieldValue(id) {
    const el = byId(id);
    return el ? el.value.trim() : '';
  }

  // The form's diagnosis line: markup made of textSpan() pieces.
  function setDiag(el, html, tone) {
    if (!el) return;
    el.innerHTML = html;
    el.className = 'relay-diag' + (tone ? ' ' + tone : '');
  }

  function openRelayForm(id) {
    const box = byId('relayForm');
    if (!box) return;
    const profile = id ? relayById(id) : null;
    relayView.formId = profile ? profile.id : '';
    setText('relayFormTitle', profile ? '编辑中继' : '新增中继');
    for (const [el, key] of RELAY_FORM_FIELDS) {
      const input = byId(el);
      if (input) input.value = profile ? relayText(profile[key]) : '';
    }
    if (!profile) {
      const name = state.data && typeof state.data.deviceName === 'string' ? state.data.deviceName : '';
      const node = byId('relayFormNode');
      if (node) node.value = name.toLowerCase();
    }
    // The stored secret is never shown: empty keeps it. A profile without one has nothing to keep,
    // and its field says nothing about keeping.
    const secret = byId('relayFormSecret');
    if (secret) {
      secret.value = '';
      if (profile && profile.hasSecret === true) secret.setAttribute('placeholder', '编辑时留空保持原口令');
      else secret.removeAttribute('placeholder');
    }
    const port = byId('relayFormSshPort');
    if (port) port.value = profile && Number(profile.sshPort) > 0 ? String(profile.sshPort) : '';
    setDiag(byId('relayFormDiag'), '', '');
    box.hidden = false;
    const first = byId('relayFormName');
    if (first) first.focus();
  }

  function closeRelayForm() {
    const box = byId('relayForm');
    if (box) box.hidden = true;
    const secret = byId('relayFormSecret');
    if (secret) secret.value = '';
    relayView.formId = null;
  }

  async function testRelayForm() {
    const diag = byId('relayFormDiag');
    setDiag(diag, textSpan('正在握手诊断...'), '');
    let p;
    try {
      p = await consoleApi.json('POST', '/local/relays/probe', {
        id: relayView.formId || '', url: fieldValue('relayFormUrl'), secret: fieldValue('relayFormSecret'),
      });
    } catch (e) {
      const failure = requestFailure(e, tr('连接异常', 'Connection failed'));
      setDiag(diag, textSpan(failure.text, '', failure.bridge), 'err');
      return;
    }
    if (!p || typeof p !== 'object') return;
    const latency = probeLatency(p);
    setDiag(diag, (latency !== null ? textSpan(latency + 'ms · ') : '') + textSpan(bridgeShown(relayText(p.diagnosis), p.diagnosisText), '', true), probeTone(p));
  }

  function relayPortValue(text) {
    const n = parseInt(String(text).trim(), 10);
    return Number.isFinite(n) ? n : 0;
  }

  async function saveRelayForm() {
    const body = { id: relayView.formId || '' };
    for (const [el, key] of RELAY_FORM_FIELDS) body[key] = fieldValue(el);
    body.secret = fieldValue('relayFormSecret');
    body.sshPort = relayPortValue(fieldValue('relayFormSshPort'));
    let reply;
    try {
      reply = await consoleApi.reply('POST', '/local/relays', body);
    } catch (_) {
      toast('请求失败');
      return;
    }
    if (!reply.ok) {
      const sent = replyError(reply.data, '');
      if (sent) bridgeToast(sent, reply.data);
      else toast('保存失败');
      return;
    }
    closeRelayForm();
    toast('已保存中继');
    loadRelays(true);
  }

  async function updateRelay(id) {
    const title = tr('更新云端 Relay', 'Update cloud relay');
    showTask(title, tr('[1/3] 正在下发升级指令，云端服务器下载中（约 10~30s）...',
      '[1/3] Sending the upgrade; the server is downloading (about 10-30 s)...'), 28, '');
    let failure = null;
    try {
      const reply = await consoleApi.reply('POST', '/local/update/relay', { id, ghProxy: ghProxyPrefix().trim() });
      if (!reply.ok) {
        const sent = replyError(reply.data, '');
        failure = sent ? { text: bridgeShown(sent, reply.data), bridge: true } : { text: tr('更新失败', 'Update failed') };
      }
    } catch (_) {
      failure = { text: tr('更新失败', 'Update failed') };
    }
    if (failure) {
      showTask(tr('云端 Relay 更新失败', 'Cloud relay update failed'), failure.text, 100, 'err');
      if (failure.bridge) markBridgeText(byId('taskMsg'), failure.text);
      return;
    }
    showTask(title, tr('[2/3] 云端已覆盖完成，正在等待 systemd 自动重启恢复...',
      '[2/3] Files replaced on the server, waiting for systemd to restart it...'), 70, '');
    for (let i = 0; i < 15; i++) {
      await sleep(1200);
      let p = null;
      try {
        p = await consoleApi.json('POST', '/local/relays/probe', { id });
      } catch (_) {
        p = null;
      }
      if (!p || typeof p !== 'object' || p.ok !== true) continue;
      relayView.probes.set(id, p);
      renderRelays();
      const version = relayText(p.version).replace(/^v/, '');
      const nodes = probeNodes(p);
      const ms = probeLatency(p) || 0;
      showTask(tr('云端 Relay 更新完成', 'Cloud relay updated'),
        tr('[3/3] 已重启恢复 · v' + (version || '最新') + ' (' + ms + 'ms' + (nodes.length ? ' · 在线节点: ' + nodes.join(', ') : '') + ')',
          '[3/3] Back up · v' + (version || 'latest') + ' (' + ms + 'ms' + (nodes.length ? ' · nodes online: ' + nodes.join(', ') : '') + ')'),
        100, 'ok');
      return;
    }
    showTask(tr('云端 Relay 已重启', 'Cloud relay restarted'),
      tr('升级指令已执行，请点击「测速」确认最新版本号', 'Upgrade sent. Click “Test” to confirm the new version'), 100, 'ok');
  }

  function shellQuoteWord(text) {
    return "'" + String(text).replace(/'/g, "'\\''") + "'";
  }

  // One shell line for the server: the script goes into a fresh mktemp file (removed on the way
  // out), its SHA-256 comes from the release manifest on the release origin (never the mirror),
  // and the script runs only after a successful download that sha256sum confirms. It runs in a
  // subshell, so that neither `set -e` nor the trap stays behind in the shell it is pasted into;
  // the explicit exit keeps the shell from running the last command in place of the subshell,
  // which would skip the trap.
  function relayInstallCommand() {
    const release = RELEASE_REPO_URL + '/releases/latest/download/';
    const script = DEFAULT_GH_PROXY + release + RELAY_INSTALL_SCRIPT;
    const manifest = release + RELEASE_MANIFEST;
    const pick = 's/.*"' + RELAY_INSTALL_SCRIPT.replace(/\./g, '\\.') +
      '"[[:space:]]*:[[:space:]]*{[^}]*"sha256"[[:space:]]*:[[:space:]]*"\\([0-9a-fA-F]\\{64\\}\\)".*/\\1/p';
    return '( set -e; QV_F="$(mktemp)"; trap \'rm -f "$QV_F"\' EXIT; ' +
      'curl -fSL ' + shellQuoteWord(script) + ' -o "$QV_F"; ' +
      'QV_SHA="$(curl -fsSL ' + shellQuoteWord(manifest) + ' | tr -d \'\\r\\n\' | sed -n ' + shellQuoteWord(pick) + ' | tr A-F a-f)"; ' +
      'if [ -z "$QV_SHA" ] || ! printf \'%s  %s\\n\' "$QV_SHA" "$QV_F" | sha256sum -c -; then ' +
      'echo ' + shellQuoteWord(bridgeShown('安装脚本 SHA-256 校验失败，已拒绝执行')) + ' >&2; exit 1; fi; ' +
      'sudo GH_PROXY=' + shellQuoteWord(DEFAULT_GH_PROXY) + ' FORCE_UPDATE=1 bash "$QV_F" ' + RELAY_DEFAULT_PORT +
      '; exit $? )';
  }

  async function copyRelayInstall() {
    if (await copyText(relayInstallCommand())) toast('已复制 Ubuntu 中继一键安装命令');
  }

  bindTabShown('relay', () => loadRelays(true));
  // The relay list shows the bridge's newest version beside each relay's.
  bindUpdateInfo(renderRelays);
  window.addEventListener('quorvane-language', renderRelays);

  pageActions.define({
    probeAllRelays: () => probeAllRelays(),
    copyRelayInstall: () => copyRelayInstall(),
    openRelayForm: (el) => openRelayForm(el.dataset.arg || ''),
  });

  return {
    SSH_DEFAULT_KEY, activateRelay, closeRelayForm, deleteRelay, loadRelays, openRelayForm,
    probeRelay, relayById, relayText, relayView, saveRelayForm, testRelayForm, updateRelay,
  };
});
