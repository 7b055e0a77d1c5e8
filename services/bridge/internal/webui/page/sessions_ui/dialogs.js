pageParts.define('sessions/dialogs', () => {
  const { bridgeShown, byId, esc, replyError, tr } = pageParts.use('app/helpers');
  const { state } = pageParts.use('app/state');
  const { agentDisplayName } = pageParts.use('app/agent_logos');
  const { toast } = pageParts.use('app/notices');
  const { FROM_BRIDGE, call, errText, show, view } = pageParts.use('sessions/base');
  const { loadDesktopSessions } = pageParts.use('sessions/tree');
  const { openDesktopSession } = pageParts.use('sessions/chat');

  // ---- approvals ----

  async function loadDesktopApprovals() {
    const box = byId('deskApprovals');
    if (!box) return;
    // Loads overlap (a decision, hub events): only the newest one's reply is drawn, so a reply
    // from before a decision cannot bring its card back.
    const seq = ++view.approvalsSeq;
    let items;
    try {
      const res = await call('GET', '/local/approvals');
      if (!res.ok || !res.raw || seq !== view.approvalsSeq) return;
      items = Array.isArray(res.data.items) ? res.data.items : [];
    } catch (e) {
      return;
    }
    view.approvals = items;
    drawApprovals();
  }

  // The risk tag and the buttons are the page's; the reason (or title) and the command are the
  // bridge's, shown as they came.
  function drawApprovals() {
    const box = byId('deskApprovals');
    if (!box) return;
    const items = view.approvals;
    if (!items.length) {
      box.innerHTML = '';
      show(box, false);
      return;
    }
    box.innerHTML = items.map((a) => {
      const tag = a.riskLevel === 'critical' ? tr('极危操作', 'Critical') : tr('高风险', 'High risk');
      const given = a.reason || a.title;
      const reason = given
        ? '<span class="approval-reason"' + FROM_BRIDGE + '>' + esc(bridgeShown(given)) + '</span>'
        : '<span class="approval-reason">' + esc(tr('高风险操作审批', 'Approval of a risky operation')) + '</span>';
      return '<div class="approval-card" data-approval-card="' + esc(a.id) + '">' +
        '<div class="approval-main"><span class="tag danger">' + esc(tag) + '</span>' + reason + '</div>' +
        (a.command ? '<div class="approval-cmd mono"' + FROM_BRIDGE + '>' + esc(a.command) + '</div>' : '') +
        '<div class="approval-actions">' +
        '<button type="button" class="btn sm" data-action="decideApproval" data-approval="' + esc(a.id) + '" data-decision="reject">' + esc(tr('拒绝', 'Reject')) + '</button>' +
        '<button type="button" class="btn sm primary" data-action="decideApproval" data-approval="' + esc(a.id) + '" data-decision="approve">' + esc(tr('允许执行', 'Allow')) + '</button>' +
        '</div></div>';
    }).join('');
    show(box, true);
  }

  async function decideApproval(id, decision) {
    try {
      const res = await call('POST', '/local/approvals/' + encodeURIComponent(id) + '/decide', { decision });
      if (res.ok) {
        toast(decision === 'approve' ? tr('已批准高风险操作', 'Risky operation allowed') : tr('已拒绝高风险操作', 'Risky operation rejected'));
      }
    } catch (e) {
      // silent; the list below shows what is still pending
    }
    loadDesktopApprovals();
  }

  // ---- the new-session dialog ----

  function openNewSessionDialog() {
    const modal = byId('newSessModal');
    if (!modal) return;
    const providers = Array.isArray(state.providers) ? state.providers : [];
    const available = providers.filter((p) => p && p.available);
    const shown = available.length ? available : providers;
    const sel = byId('newSessProvider');
    if (sel) {
      // The agent's name is the bridge's; the "not installed" mark is the page's.
      sel.innerHTML = shown.map((p) => '<option value="' + esc(p.id) + '"' + FROM_BRIDGE + '>' +
        esc((p.name || agentDisplayName(p.id)) + (p.available ? '' : tr(' (未安装)', ' (not installed)'))) + '</option>').join('');
    }
    const dirs = Array.isArray(state.allowedDirs) ? state.allowedDirs : [];
    const wd = byId('newSessWorkdir');
    if (wd) {
      wd.innerHTML = dirs.length
        ? dirs.map((d) => '<option value="' + esc(d) + '"' + FROM_BRIDGE + '>' + esc(d) + '</option>').join('')
        : '<option value="">' + esc(tr('默认授权目录', 'Default allowed folder')) + '</option>';
    }
    const title = byId('newSessTitle');
    if (title) title.value = '';
    labelDialog();
    modal.classList.add('show');
  }

  // The dialog's texts that its markup cannot carry in both languages.
  function labelDialog() {
    const title = byId('newSessTitle');
    if (title) title.placeholder = tr('留空将根据首条消息自动生成', 'Leave empty to name it after the first message');
    const x = document.querySelector('#newSessModal .modal-x');
    if (x) x.setAttribute('aria-label', tr('关闭', 'Close'));
  }

  function closeNewSessionDialog() {
    const modal = byId('newSessModal');
    if (modal) modal.classList.remove('show');
  }

  async function createDesktopSession() {
    const sel = byId('newSessProvider');
    const providerId = sel ? String(sel.value || '').trim() : '';
    if (!providerId) {
      toast(tr('请先安装并选择一个智能体', 'Install and pick an agent first'));
      return;
    }
    const btn = byId('newSessCreate');
    if (btn) btn.disabled = true;
    try {
      const workdir = byId('newSessWorkdir') ? byId('newSessWorkdir').value : '';
      const title = byId('newSessTitle') ? byId('newSessTitle').value.trim() : '';
      const res = await call('POST', '/local/sessions', { providerId, workdir, title });
      const sid = res.data.session && res.data.session.id;
      if (!res.ok || !sid) {
        toast(replyError(res.data, tr('创建失败 HTTP ' + res.status, 'Could not create the session: HTTP ' + res.status)));
        return;
      }
      closeNewSessionDialog();
      await loadDesktopSessions();
      openDesktopSession(sid);
      const input = byId('deskChatInput');
      if (input) input.focus();
      toast(tr('已创建会话，手机端已实时同步', 'Session created; the phones see it too'));
    } catch (e) {
      toast(tr('创建失败：', 'Could not create the session: ') + errText(e));
    } finally {
      if (btn) btn.disabled = false;
    }
  }

  return {
    createDesktopSession, decideApproval, drawApprovals, labelDialog, loadDesktopApprovals,
    openNewSessionDialog,
  };
});
