/* The SSH panel. */

function relaySshOutput(text) {
  const out = byId('relaySshOutput');
  if (out) out.textContent = text;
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
  const host = relayText(profile.sshHost) || relayUrlHost(profile.url) || '未配置主机';
  const port = Number(profile.sshPort) > 0 ? Number(profile.sshPort) : 22;
  setText('relaySshTarget', (relayText(profile.sshUser) || 'root') + '@' + host + ':' + port);
  const row = byId('relaySshSetupRow');
  if (row) row.hidden = true;
  const pw = byId('relaySshPassword');
  if (pw) pw.value = '';
  relaySshOutput('就绪：点击上方按钮即可免密查看状态、拉取日志、重启或一键部署 Relay。');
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
    if (info) info.textContent = '读取本机密钥失败: ' + ((e && e.message) || '');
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
  if (tail) part(tail, '');
}

async function generateLocalSshKey() {
  const profile = relayById(relayView.ssh.id);
  const keyPath = profile ? relayText(profile.sshKeyPath).trim() : '';
  let reply;
  try {
    reply = await consoleApi.reply('POST', '/local/relays/ssh/keygen', { keyPath });
  } catch (e) {
    toast((e && e.message) || '生成密钥失败');
    return;
  }
  if (!reply.ok || reply.data.ok !== true) {
    toast(replyError(reply.data, '生成密钥失败'));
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
  relaySshOutput('正在通过 SSH 推送本机公钥并验证免密登录...');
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
      relaySshOutput(('[失败] ' + err + '\n' + relayText(d.output)).trim());
      toast(err);
      return;
    }
    const verified = d.verified === true;
    relaySshOutput(((verified ? '✅ 免密配置并验证成功' : '⚠️ 公钥已写入但复测未通过') + '\n指纹: ' +
      relayText(d.fingerprint) + '\n' + relayText(d.output)).trim());
    toast(verified ? 'SSH 免密配置成功' : '公钥已写入，请查看输出');
    if (verified) {
      const row = byId('relaySshSetupRow');
      if (row) row.hidden = true;
    }
    loadLocalSshKeyInfo();
  } catch (e) {
    relaySshOutput('请求异常: ' + ((e && e.message) || e));
  } finally {
    relayView.ssh.busy = false;
  }
}

const SSH_CONFIRM = {
  stop: '确定停止线上 quorvane-relay 服务？停止后通过该中继的远程连接将断开。',
  deploy: '确定通过 SSH 一键安装/重装线上 Relay？将自动绑定当前配置的端口和通道口令。',
};
const SSH_REPROBE = new Set(['restart', 'deploy', 'stop']);

async function runRelaySshAction(action) {
  if (relayView.ssh.busy) {
    toast('上一条 SSH 运维任务正在执行...');
    return;
  }
  const a = relayText(action);
  if (Object.prototype.hasOwnProperty.call(SSH_CONFIRM, a) && !window.confirm(SSH_CONFIRM[a])) return;
  const id = relayView.ssh.id;
  relayView.ssh.busy = true;
  relaySshOutput('[' + a + '] 正在通过 SSH 免密执行，请稍候...');
  try {
    const reply = await consoleApi.reply('POST', '/local/relays/ssh/exec', { id, action: a });
    const d = reply.data;
    const ok = reply.ok && d.ok === true;
    const head = ok ? '✅ [' + a + '] ' + relayText(d.target) : '❌ [' + a + '] ' + replyError(d, '执行失败');
    relaySshOutput(head + '\n\n' + (relayText(d.output) || '(无输出)'));
    if (ok && SSH_REPROBE.has(a)) setTimeout(() => probeRelay(id, false), 1500);
  } catch (e) {
    relaySshOutput('执行异常: ' + ((e && e.message) || e));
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

function installRelayListeners() {
  const on = (id, fn) => {
    const el = byId(id);
    if (el) el.addEventListener('click', fn);
  };
  const list = byId('relayList');
  if (list) {
    list.addEventListener('click', (ev) => {
      const btn = ev.target instanceof Element ? ev.target.closest('[data-relay-act]') : null;
      if (!btn || btn.disabled) return;
      const id = btn.getAttribute('data-id') || '';
      switch (btn.getAttribute('data-relay-act')) {
        case 'activate': activateRelay(id); break;
        case 'disconnect': activateRelay(''); break;
        case 'update': updateRelay(id); break;
        case 'ssh': openRelaySshPanel(id); break;
        case 'probe': probeRelay(id, true); break;
        case 'edit': openRelayForm(id); break;
        case 'delete': deleteRelay(id); break;
        default: break;
      }
    });
  }
  on('btnRelayFormTest', testRelayForm);
  on('btnRelayFormSave', saveRelayForm);
  on('btnRelayFormCancel', closeRelayForm);
  on('btnRelaySshClose', closeRelaySshPanel);
  on('btnRelaySshKeygen', generateLocalSshKey);
  on('btnRelaySshSetupToggle', toggleRelaySshSetup);
  on('btnRelaySshSetup', setupRelaySshPasswordless);
  on('btnRelaySshCopy', copyRelaySshOutput);
  const panel = byId('relaySshPanel');
  if (panel) {
    panel.addEventListener('click', (ev) => {
      const btn = ev.target instanceof Element ? ev.target.closest('[data-ssh-action]') : null;
      if (btn) runRelaySshAction(btn.getAttribute('data-ssh-action'));
    });
  }
}

/* end of the section */


