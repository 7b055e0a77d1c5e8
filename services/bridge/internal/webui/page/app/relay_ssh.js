pageParts.define('app/relay_ssh', () => {
  const { bridgeShown, byId, replyError, tr } = pageParts.use('app/helpers');
  const { pageActions } = pageParts.use('app/actions');
  const { consoleApi } = pageParts.use('app/api');
  const { toast } = pageParts.use('app/notices');
  const { copyText } = pageParts.use('app/pairing');
  const { bridgeToast, requestFailure, textSpan } = pageParts.use('app/settings');
  const { setText } = pageParts.use('app/updates');
  const {
    SSH_DEFAULT_KEY, activateRelay, closeRelayForm, deleteRelay, openRelayForm, probeRelay,
    relayById, relayText, relayView, saveRelayForm, testRelayForm, updateRelay,
  } = pageParts.use('app/relays');

  /* The SSH panel. */

  // The output area holds plain text only. The page's own notes (ready, running) follow the
  // language; a result (its head line and what the server printed) is the SSH record, marked as
  // the bridge's: its page-made words and the bridge's fixed texts (an error, the lines its own
  // commands print) follow the language, everything else stays as it came. `note` and `record`
  // are functions giving the text, so that a language change can redraw it.
  function relaySshOutput(record, note) {
    const out = byId('relaySshOutput');
    relayView.ssh.note = typeof note === 'function' ? note : null;
    relayView.ssh.record = relayView.ssh.note ? null : record;
    if (!out) return;
    out.textContent = relayView.ssh.note ? relayView.ssh.note() : relayView.ssh.record();
    out.toggleAttribute('data-bridge-text', !relayView.ssh.note);
  }

  // What the server printed, each line that is a fixed text of the bridge in the page's language.
  // A command's output, line by line: the lines that the bridge lists with their codes beside the
  // output (`coded`, its notes and what the commands echoed) are worded from their rows, the
  // others shown as they came (a fixed text of the bridge translated).
  function relaySshPrinted(output, coded) {
    const codes = Array.isArray(coded) ? coded.filter((c) => c && typeof c.text === 'string' && c.code) : [];
    const text = relayText(output);
    const out = [];
    let at = 0;
    while (at <= text.length) {
      const c = codes.find((x) => x.text && text.startsWith(x.text, at) &&
        (at + x.text.length === text.length || text[at + x.text.length] === '\n'));
      if (c) {
        out.push(bridgeShown(c.text, c));
        at += c.text.length + 1;
        continue;
      }
      let end = text.indexOf('\n', at);
      if (end < 0) end = text.length;
      out.push(bridgeShown(text.slice(at, end)));
      at = end + 1;
    }
    return out.join('\n');
  }

  function relaySshNote(note) {
    relaySshOutput(null, note);
  }

  // Redraws the texts of the SSH panel that the page built in the language of the moment.
  function redrawRelaySshTexts() {
    const out = byId('relaySshOutput');
    if (!out) return;
    if (relayView.ssh.note) out.textContent = relayView.ssh.note();
    else if (relayView.ssh.record) out.textContent = relayView.ssh.record();
    else if (!relayView.ssh.id) {
      // No panel opened yet: the first note.
      out.textContent = tr('点击上方按钮开始免密远程管理线上 Relay...', 'Use the buttons above to manage the relay over SSH...');
    }
    const profile = relayById(relayView.ssh.id);
    if (profile) drawRelaySshTarget(profile);
  }

  function drawRelaySshTarget(profile) {
    const target = byId('relaySshTarget');
    if (!target) return;
    const host = relayText(profile.sshHost) || relayUrlHost(profile.url);
    const port = Number(profile.sshPort) > 0 ? Number(profile.sshPort) : 22;
    target.innerHTML = textSpan((relayText(profile.sshUser) || 'root') + '@', '', true) +
      (host ? textSpan(host, '', true) : textSpan(tr('未配置主机', 'no host set'))) + textSpan(':' + port, '', true);
  }

  function relayUrlHost(url) {
    try {
      return new URL(String(url)).hostname;
    } catch (_) {
      return '';
    }
  }

  function openRelaySshPanel(id) {
    const profile = relayById(id);
    const panel = byId('relaySshPanel');
    if (!profile || !panel) return;
    relayView.ssh.id = profile.id;
    setText('relaySshName', profile.name || profile.url);
    drawRelaySshTarget(profile);
    const row = byId('relaySshSetupRow');
    if (row) row.hidden = true;
    const pw = byId('relaySshPassword');
    if (pw) pw.value = '';
    relaySshNote(() => tr('就绪：点击上方按钮即可免密查看状态、拉取日志、重启或一键部署 Relay。',
      'Ready: use the buttons above to see the status, read the logs, restart or deploy the relay over SSH.'));
    panel.hidden = false;
    if (typeof panel.scrollIntoView === 'function') panel.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
    loadLocalSshKeyInfo();
  }

  function closeRelaySshPanel() {
    const panel = byId('relaySshPanel');
    if (panel) panel.hidden = true;
    const pw = byId('relaySshPassword');
    if (pw) pw.value = '';
  }

  async function loadLocalSshKeyInfo() {
    const profile = relayById(relayView.ssh.id);
    const keyPath = profile ? relayText(profile.sshKeyPath).trim() : '';
    const seq = ++relayView.ssh.keySeq;
    const info = byId('relaySshKeyInfo');
    const btn = byId('btnRelaySshKeygen');
    if (info) info.textContent = '正在检查本机 SSH 密钥...';
    let data;
    try {
      data = await consoleApi.json('GET', '/local/relays/ssh/pubkey' + (keyPath ? '?keyPath=' + encodeURIComponent(keyPath) : ''));
    } catch (e) {
      if (seq !== relayView.ssh.keySeq) return;
      const failure = requestFailure(e, tr('请求失败', 'Request failed'));
      if (info) info.innerHTML = textSpan(tr('读取本机密钥失败: ', 'Reading the local key failed: ')) + textSpan(failure.bridge ? bridgeShown(failure.text, failure.coded) : failure.text, '', failure.bridge);
      return;
    }
    if (seq !== relayView.ssh.keySeq || !data || typeof data !== 'object') return;
    if (data.exists === true) {
      setKeyInfo(info, '本机密钥已就绪: ', relayText(data.privateKey) + ' (' + relayText(data.fingerprint) + ')', '');
      if (btn) btn.hidden = true;
    } else {
      setKeyInfo(info, '未检测到本机密钥 (', relayText(data.privateKey) || keyPath || SSH_DEFAULT_KEY, ')，可先一键生成');
      if (btn) btn.hidden = false;
    }
  }

  // The key line as label, path and tail, each a text node of its own (the labels translate).
  function setKeyInfo(el, label, value, tail) {
    if (!el) return;
    el.textContent = '';
    const part = (text, cls) => {
      const span = document.createElement('span');
      if (cls) span.className = cls;
      span.textContent = text;
      el.appendChild(span);
    };
    part(label, '');
    part(value, 'mono');
    el.lastChild.setAttribute('data-bridge-text', '');
    if (tail) part(tail, '');
  }

  async function generateLocalSshKey() {
    const profile = relayById(relayView.ssh.id);
    const keyPath = profile ? relayText(profile.sshKeyPath).trim() : '';
    let reply;
    try {
      reply = await consoleApi.reply('POST', '/local/relays/ssh/keygen', { keyPath });
    } catch (_) {
      toast('请求失败');
      return;
    }
    if (!reply.ok || reply.data.ok !== true) {
      const sent = replyError(reply.data, '');
      if (sent) bridgeToast(sent, reply.data);
      else toast('生成密钥失败');
      return;
    }
    toast('已生成 Ed25519 密钥对');
    loadLocalSshKeyInfo();
  }

  function toggleRelaySshSetup() {
    const row = byId('relaySshSetupRow');
    if (!row) return;
    row.hidden = !row.hidden;
    if (!row.hidden) {
      const pw = byId('relaySshPassword');
      if (pw) pw.focus();
    }
  }

  async function setupRelaySshPasswordless() {
    if (relayView.ssh.busy) return;
    const pw = byId('relaySshPassword');
    const password = pw ? pw.value : '';
    if (!password) {
      toast('请先输入一次性服务器 SSH 密码');
      return;
    }
    relayView.ssh.busy = true;
    relaySshNote(() => tr('正在通过 SSH 推送本机公钥并验证免密登录...', 'Pushing the local public key over SSH and verifying key login...'));
    try {
      let reply;
      try {
        reply = await consoleApi.reply('POST', '/local/relays/ssh/setup-key', { id: relayView.ssh.id, password });
      } finally {
        if (pw) pw.value = '';
      }
      const d = reply.data;
      if (!reply.ok || d.ok !== true) {
        const err = replyError(d, '配置免密失败');
        relaySshOutput(() => (tr('[失败] ', '[failed] ') + bridgeShown(err, d) + '\n' + relaySshPrinted(d.output, d.outputTexts)).trim());
        if (replyError(d, '')) bridgeToast(err, d);
        else toast(err);
        return;
      }
      const verified = d.verified === true;
      relaySshOutput(() => ((verified ? tr('✅ 免密配置并验证成功', '✅ Key login set up and verified')
        : tr('⚠️ 公钥已写入但复测未通过', '⚠️ Public key written, but the retest failed')) + '\n' + tr('指纹: ', 'Fingerprint: ') +
        relayText(d.fingerprint) + '\n' + relaySshPrinted(d.output, d.outputTexts)).trim());
      toast(verified ? 'SSH 免密配置成功' : '公钥已写入，请查看输出');
      if (verified) {
        const row = byId('relaySshSetupRow');
        if (row) row.hidden = true;
      }
      loadLocalSshKeyInfo();
    } catch (e) {
      const why = (e && e.message) || String(e);
      relaySshNote(() => tr('请求异常: ', 'Request failed: ') + why);
    } finally {
      relayView.ssh.busy = false;
    }
  }

  const SSH_CONFIRM = {
    stop: ['确定停止线上 quorvane-relay 服务？停止后通过该中继的远程连接将断开。',
      'Stop the quorvane-relay service on the server? Remote connections through this relay will drop.'],
    deploy: ['确定通过 SSH 一键安装/重装线上 Relay？将自动绑定当前配置的端口和通道口令。',
      'Install or reinstall the relay over SSH? It will use the port and secret configured now.'],
  };
  const SSH_REPROBE = new Set(['restart', 'deploy', 'stop']);

  async function runRelaySshAction(action) {
    if (relayView.ssh.busy) {
      toast('上一条 SSH 运维任务正在执行...');
      return;
    }
    const a = relayText(action);
    if (Object.prototype.hasOwnProperty.call(SSH_CONFIRM, a) && !window.confirm(tr(SSH_CONFIRM[a][0], SSH_CONFIRM[a][1]))) return;
    const id = relayView.ssh.id;
    relayView.ssh.busy = true;
    relaySshNote(() => '[' + a + '] ' + tr('正在通过 SSH 免密执行，请稍候...', 'running over SSH, please wait...'));
    try {
      const reply = await consoleApi.reply('POST', '/local/relays/ssh/exec', { id, action: a });
      const d = reply.data;
      const ok = reply.ok && d.ok === true;
      const head = () => (ok ? '✅ [' + a + '] ' + relayText(d.target)
        : '❌ [' + a + '] ' + (replyError(d, '') ? bridgeShown(replyError(d, ''), d) : tr('执行失败', 'Failed')));
      relaySshOutput(() => head() + '\n\n' + (relayText(d.output) ? relaySshPrinted(d.output, d.outputTexts) : tr('(无输出)', '(no output)')));
      if (ok && SSH_REPROBE.has(a)) setTimeout(() => probeRelay(id, false), 1500);
    } catch (e) {
      const why = (e && e.message) || String(e);
      relaySshNote(() => tr('执行异常: ', 'Run failed: ') + why);
    } finally {
      relayView.ssh.busy = false;
    }
  }

  function copyRelaySshOutput() {
    const out = byId('relaySshOutput');
    const text = out ? out.textContent : '';
    if (!text) return;
    copyText(text).then((ok) => { if (ok) toast('已复制 SSH 输出'); });
  }

  // The relay list's buttons (data-relay-act, with the relay's data-id), the relay form and the
  // SSH panel.
  const RELAY_ACTS = {
    activate: (id) => activateRelay(id),
    disconnect: () => activateRelay(''),
    update: (id) => updateRelay(id),
    ssh: (id) => openRelaySshPanel(id),
    probe: (id) => probeRelay(id, true),
    edit: (id) => openRelayForm(id),
    delete: (id) => deleteRelay(id),
  };

  pageActions.define({
    relayAct: (el) => {
      const act = RELAY_ACTS[el.dataset.relayAct];
      return act ? act(el.dataset.id || '') : undefined;
    },
    testRelayForm: () => testRelayForm(),
    saveRelayForm: () => saveRelayForm(),
    closeRelayForm: () => closeRelayForm(),
    closeRelaySsh: () => closeRelaySshPanel(),
    generateSshKey: () => generateLocalSshKey(),
    toggleRelaySshSetup: () => toggleRelaySshSetup(),
    setupRelaySsh: () => setupRelaySshPasswordless(),
    copyRelaySshOutput: () => copyRelaySshOutput(),
    sshAction: (el) => runRelaySshAction(el.dataset.sshAction),
  });

  window.addEventListener('quorvane-language', redrawRelaySshTexts);
  pageParts.afterScripts(redrawRelaySshTexts);

  /* end of the section */

});
