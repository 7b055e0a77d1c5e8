  // ---- approvals ----

  async function loadDesktopApprovals() {
    const box = $('deskApprovals');
    if (!box) return;
    // Loads overlap (a decision, hub events): only the newest one's reply is drawn, so a reply
    // from before a decision cannot bring its card back.
    const seq = ++view.approvalsSeq;
    let items;
    try {
      const res = await fetch('/local/approvals');
      if (!res.ok || seq !== view.approvalsSeq) return;
      const data = await readJSON(res);
      if (!data || seq !== view.approvalsSeq) return;
      items = Array.isArray(data.items) ? data.items : [];
    } catch (e) {
      return;
    }
    if (!items.length) {
      box.innerHTML = '';
      show(box, false);
      return;
    }
    box.innerHTML = items.map((a) => {
      const tag = a.riskLevel === 'critical' ? '极危操作' : '高风险';
      const reason = a.reason || a.title || '高风险操作审批';
      return '<div class="approval-card" data-approval-card="' + esc(a.id) + '">' +
        '<div class="approval-main"><span class="tag danger">' + tag + '</span>' +
        '<span class="approval-reason">' + esc(reason) + '</span></div>' +
        (a.command ? '<div class="approval-cmd mono">' + esc(a.command) + '</div>' : '') +
        '<div class="approval-actions">' +
        '<button type="button" class="btn sm" data-approval="' + esc(a.id) + '" data-decision="reject">拒绝</button>' +
        '<button type="button" class="btn sm primary" data-approval="' + esc(a.id) + '" data-decision="approve">允许执行</button>' +
        '</div></div>';
    }).join('');
    show(box, true);
  }

  async function decideApproval(id, decision) {
    try {
      const res = await postJSON('/local/approvals/' + encodeURIComponent(id) + '/decide', { decision });
      if (res.ok) say(decision === 'approve' ? '已批准高风险操作' : '已拒绝高风险操作');
    } catch (e) {
      // silent; the list below shows what is still pending
    }
    loadDesktopApprovals();
  }

  // ---- the new-session dialog ----

  function openNewSessionDialog() {
    const modal = $('newSessModal');
    if (!modal) return;
    const providers = Array.isArray(window.__lastProviders) ? window.__lastProviders : [];
    const available = providers.filter((p) => p && p.available);
    const shown = available.length ? available : providers;
    const sel = $('newSessProvider');
    if (sel) {
      sel.innerHTML = shown.map((p) => '<option value="' + esc(p.id) + '">' +
        esc((p.name || displayName(p.id)) + (p.available ? '' : ' (未安装)')) + '</option>').join('');
    }
    const dirs = Array.isArray(window.__lastAllowedDirs) ? window.__lastAllowedDirs : [];
    const wd = $('newSessWorkdir');
    if (wd) {
      wd.innerHTML = dirs.length
        ? dirs.map((d) => '<option value="' + esc(d) + '">' + esc(d) + '</option>').join('')
        : '<option value="">默认授权目录</option>';
    }
    const title = $('newSessTitle');
    if (title) title.value = '';
    modal.classList.add('show');
  }

  function closeNewSessionDialog() {
    const modal = $('newSessModal');
    if (modal) modal.classList.remove('show');
  }

  async function createDesktopSession() {
    const sel = $('newSessProvider');
    const providerId = sel ? String(sel.value || '').trim() : '';
    if (!providerId) {
      say('请先安装并选择一个智能体');
      return;
    }
    const btn = $('newSessCreate');
    if (btn) btn.disabled = true;
    try {
      const workdir = $('newSessWorkdir') ? $('newSessWorkdir').value : '';
      const title = $('newSessTitle') ? $('newSessTitle').value.trim() : '';
      const res = await postJSON('/local/sessions', { providerId, workdir, title });
      const data = await readJSON(res);
      const sid = data && data.session && data.session.id;
      if (!res.ok || !sid) {
        say((data && data.error) || '创建失败 HTTP ' + res.status);
        return;
      }
      closeNewSessionDialog();
      await loadDesktopSessions();
      openDesktopSession(sid);
      const input = $('deskChatInput');
      if (input) input.focus();
      say('已创建会话，手机端已实时同步');
    } catch (e) {
      say('创建失败：' + String((e && e.message) || e));
    } finally {
      if (btn) btn.disabled = false;
    }
  }

