pageParts.define('app/agent_actions', () => {
  const { bridgeShown, byId, tr } = pageParts.use('app/helpers');
  const { pageActions } = pageParts.use('app/actions');
  const { consoleApi } = pageParts.use('app/api');
  const { toast } = pageParts.use('app/notices');
  const { loadState } = pageParts.use('app/shell');

  /* ------------------------------------------------------------------------------------------ */
  /* Agents: start, stop, terminal and custom agents (the list itself is agents_ui.js).        */

  // A console call of the agent actions: a reply that is not 2xx or that carries `error` fails with
  // that error (else "HTTP n").
  async function agentCall(method, url, body) {
    const data = await consoleApi.json(method, url, body);
    if (data && typeof data === 'object' && data.error) {
      const err = new Error(String(data.error));
      err.data = data;
      throw err;
    }
    return data;
  }

  async function agentDaemonAction(id, btn, start) {
    const label = btn ? btn.textContent : '';
    if (btn) {
      btn.disabled = true;
      btn.textContent = start ? tr('启动中...', 'Starting...') : tr('停止中...', 'Stopping...');
    }
    if (start) toast(tr('正在启动 ' + id + ' 常驻进程...', 'Starting ' + id + '...'));
    try {
      await agentCall('POST', '/local/providers/' + (start ? 'start' : 'stop'), { id });
      toast(start
        ? tr(id + ' 后台常驻服务已启动（如需命令行交互请点「CLI版」打开终端）', id + ' background daemon started (click CLI chip for terminal)')
        : tr(id + ' 常驻进程已停止', id + ' stopped'));
      loadState(false, true);
    } catch (e) {
      toast((start ? tr('启动失败：', 'Start failed: ') : tr('停止失败：', 'Stop failed: ')) + ((e && e.message) || ''));
    } finally {
      if (btn && btn.isConnected) {
        btn.textContent = label;
        btn.disabled = false;
      }
    }
  }

  function startProviderDaemon(id, btn) {
    return agentDaemonAction(id, btn, true);
  }

  function stopProviderDaemon(id, btn) {
    return agentDaemonAction(id, btn, false);
  }

  async function openProviderTerminal(id, title) {
    const name = title || id || 'Quorvane';
    try {
      await agentCall('POST', '/local/providers/terminal', { id });
      toast(tr('已打开 ' + name + ' 命令行终端', 'Opened terminal for ' + name));
    } catch (e) {
      toast(tr('打开终端失败：', 'Could not open the terminal: ') + bridgeShown((e && e.message) || '', e && e.data));
    }
  }

  function toggleAddAcpRow() {
    const row = byId('addAcpRow');
    if (!row) return;
    row.hidden = !row.hidden;
    if (!row.hidden && byId('acpId')) byId('acpId').focus();
  }

  async function saveCustomAcp() {
    const field = (id) => byId(id);
    const id = field('acpId') ? field('acpId').value.trim() : '';
    const name = field('acpName') ? field('acpName').value.trim() : '';
    const words = (field('acpCommand') ? field('acpCommand').value.trim() : '').split(/\s+/).filter(Boolean);
    if (!id || !words.length) {
      toast(tr('请填写 ID 和启动命令', 'Enter an ID and a start command'));
      return;
    }
    try {
      await agentCall('POST', '/local/acp-agents', { id, name: name || id, command: words[0], args: words.slice(1) });
    } catch (e) {
      toast(tr('保存失败：', 'Save failed: ') + bridgeShown((e && e.message) || '', e && e.data));
      return;
    }
    for (const f of ['acpId', 'acpName', 'acpCommand']) if (field(f)) field(f).value = '';
    const row = byId('addAcpRow');
    if (row) row.hidden = true;
    toast(tr('已添加自定义 ACP: ', 'Custom ACP agent added: ') + id);
    loadState(true);
  }

  async function deleteCustomAcp(id) {
    try {
      await agentCall('DELETE', '/local/acp-agents/' + encodeURIComponent(id));
    } catch (e) {
      toast(tr('移除失败：', 'Remove failed: ') + bridgeShown((e && e.message) || '', e && e.data));
      return;
    }
    toast(tr('已移除自定义 ACP: ', 'Custom ACP agent removed: ') + id);
    loadState(true);
  }

  pageActions.define({
    toggleAddAcpRow() {
      toggleAddAcpRow();
    },
    saveCustomAcp() {
      return saveCustomAcp();
    },
    refreshAgents: () => loadState(true, true),
  });

  /* end of the section */

  return { deleteCustomAcp, openProviderTerminal, startProviderDaemon, stopProviderDaemon };
});
