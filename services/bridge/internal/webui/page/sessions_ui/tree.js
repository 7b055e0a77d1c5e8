  // ---- the tree ----

  function provOf(s) {
    const p = String((s && s.providerId) || '').toLowerCase();
    return p || 'other';
  }
  // Sessions without a project are grouped under this key (shown in the page's language).
  const NO_PROJECT = '默认工作区';
  function projOf(s) {
    return (s && s.projectName) || NO_PROJECT;
  }
  function providerOrder(list) {
    const seen = [];
    for (const s of list) {
      const p = provOf(s);
      if (!seen.includes(p)) seen.push(p);
    }
    const fixed = FIXED_ORDER.filter((p) => seen.includes(p));
    return fixed.concat(seen.filter((p) => !FIXED_ORDER.includes(p)));
  }

  function ageText(ts) {
    if (!ts) return '';
    const at = Date.parse(ts);
    if (Number.isNaN(at)) return '';
    const secs = (Date.now() - at) / 1000;
    if (secs < 60) return tr('刚刚', 'now');
    if (secs < 3600) return Math.floor(secs / 60) + 'm';
    if (secs < 86400) return Math.floor(secs / 3600) + 'h';
    const d = new Date(at);
    return String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
  }

  function matchesSearch(s, q) {
    const p = provOf(s);
    return String(s.title || '').toLowerCase().includes(q) ||
      String(s.projectName || '').toLowerCase().includes(q) ||
      String(s.providerId || '').toLowerCase().includes(q) ||
      String(displayName(p)).toLowerCase().includes(q);
  }

  function drawDropdown(counts, order, total) {
    const box = $('deskProviderDropdown');
    if (!box) return;
    let trigger;
    if (view.filter === 'all') {
      trigger = GRID_ICON + '<span class="dd-label">' + esc(tr('全部智能体', 'All agents')) + '</span><span class="count">' + total + '</span>';
    } else {
      trigger = logo(view.filter, 16) + '<span class="dd-label">' + esc(displayName(view.filter)) +
        '</span><span class="count">' + (counts[view.filter] || 0) + '</span>';
    }
    let menu = '<button type="button" class="dd-item' + (view.filter === 'all' ? ' active' : '') +
      '" data-filter="all">' + GRID_ICON + '<span>' + esc(tr('全部智能体', 'All agents')) + '</span><span class="count">' + total + '</span></button>';
    for (const p of order) {
      menu += '<button type="button" class="dd-item' + (view.filter === p ? ' active' : '') +
        '" data-filter="' + esc(p) + '">' + logo(p, 16) + '<span>' + esc(displayName(p)) +
        '</span><span class="count">' + counts[p] + '</span></button>';
    }
    box.innerHTML = '<button type="button" class="dd-trigger" data-dd-toggle="1">' + trigger + CHEVRON +
      '</button><div class="dd-menu"' + (view.menuOpen ? '' : ' hidden') + '>' + menu + '</div>';
    box.classList.toggle('open', view.menuOpen);
  }

  function leafHTML(s) {
    const title = s.title || s.id;
    const dot = s.running
      ? '<span class="leaf-dot running" title="' + esc(tr('运行中', 'Running')) + '"></span>'
      : '<span class="leaf-dot"></span>';
    return '<div class="tree-leaf' + (s.id === view.openId ? ' active' : '') + '" data-sid="' + esc(s.id) + '">' +
      dot + '<span class="leaf-title"' + FROM_BRIDGE + ' title="' + esc(title) + '">' + esc(title) + '</span>' +
      '<span class="leaf-age">' + esc(ageText(s.updatedAt)) + '</span></div>';
  }

  function groupBy(list, keyOf) {
    const order = [];
    const groups = {};
    for (const s of list) {
      const k = keyOf(s);
      if (!groups[k]) {
        groups[k] = [];
        order.push(k);
      }
      groups[k].push(s);
    }
    return { order, groups };
  }

  function holdsOpenOrRunning(list) {
    return list.some((s) => s.id === view.openId || s.running);
  }

  function renderDesktopSessions() {
    const tree = $('deskSessTree');
    if (!tree) return;
    const all = view.sessions;
    const counts = {};
    for (const s of all) counts[provOf(s)] = (counts[provOf(s)] || 0) + 1;
    const order = providerOrder(all);
    if (view.filter !== 'all' && !counts[view.filter]) view.filter = 'all';
    drawDropdown(counts, order, all.length);

    const search = $('deskSessSearch');
    const q = search ? search.value.trim().toLowerCase() : '';
    let list = all;
    if (view.filter !== 'all') list = list.filter((s) => provOf(s) === view.filter);
    if (q) list = list.filter((s) => matchesSearch(s, q));

    view.drawnProv = [];
    view.drawnProj = [];
    if (!list.length) {
      // No session at all is not a search that matched nothing.
      const text = !view.listLoaded ? tr('加载会话中...', 'Loading sessions...')
        : !all.length ? tr('还没有会话，点击「+ 新建」开始', 'No sessions yet. Click "+ New" to start one.')
          : tr('暂无匹配会话', 'No matching sessions');
      tree.innerHTML = '<div class="empty-hint center">' + esc(text) + '</div>';
      updateFoldButton();
      return;
    }

    const projectsHTML = (prov, sessions, firstProvider) => {
      const { order: projOrder, groups } = groupBy(sessions, projOf);
      let out = '';
      projOrder.forEach((name, i) => {
        const key = prov + '::' + name;
        const items = groups[name];
        let expanded;
        if (q) expanded = true;
        else if (key in view.projOverrides) expanded = view.projOverrides[key];
        else expanded = holdsOpenOrRunning(items) || (firstProvider && i === 0);
        view.drawnProj.push({ key, expanded });
        out += '<div class="tree-proj' + (expanded ? ' expanded' : ' collapsed') + '">' +
          '<button type="button" class="tree-head proj-head" data-proj="' + esc(key) + '">' + CHEVRON + FOLDER_ICON +
          projectName(name) +
          '<span class="count">' + items.length + '</span></button>';
        if (expanded) out += '<div class="tree-leaves">' + items.map(leafHTML).join('') + '</div>';
        out += '</div>';
      });
      return out;
    };

    let html = '';
    if (view.filter !== 'all') {
      html = projectsHTML(view.filter, list, true);
    } else {
      const { groups } = groupBy(list, provOf);
      const present = order.filter((p) => groups[p]);
      present.forEach((p, i) => {
        const items = groups[p];
        let expanded;
        if (q) expanded = true;
        else if (p in view.provOverrides) expanded = view.provOverrides[p];
        else expanded = holdsOpenOrRunning(items) || i === 0;
        view.drawnProv.push({ key: p, expanded });
        html += '<div class="tree-prov' + (expanded ? ' expanded' : ' collapsed') + '">' +
          '<button type="button" class="tree-head prov-head" data-prov="' + esc(p) + '">' + CHEVRON + logo(p, 16) +
          '<span class="head-name">' + esc(displayName(p)) + '</span>' +
          '<span class="count">' + items.length + '</span></button>';
        if (expanded) html += '<div class="tree-projects">' + projectsHTML(p, items, i === 0) + '</div>';
        html += '</div>';
      });
    }
    tree.innerHTML = html;
    updateFoldButton();
  }

  // A project's name as the bridge gave it, or the page's own name for "no project".
  function projectName(name) {
    if (name === NO_PROJECT) return '<span class="head-name">' + esc(tr(NO_PROJECT, 'Default workspace')) + '</span>';
    return '<span class="head-name"' + FROM_BRIDGE + ' title="' + esc(name) + '">' + esc(name) + '</span>';
  }

  // The fold button: disabled while no group is drawn (nothing to fold or unfold).
  function updateFoldButton() {
    const btn = $('deskFoldBtn');
    if (!btn) return;
    let anyExpanded;
    if (view.filter !== 'all') anyExpanded = view.drawnProj.some((h) => h.expanded);
    else anyExpanded = view.drawnProv.some((h) => h.expanded);
    btn.innerHTML = '<span>' + esc(anyExpanded ? tr('全部折叠', 'Collapse all') : tr('全部展开', 'Expand all')) + '</span>';
    btn.disabled = !view.drawnProv.length && !view.drawnProj.length;
  }

  function toggleFoldAll() {
    const anyExpanded = view.drawnProj.length
      ? view.drawnProj.some((h) => h.expanded)
      : view.drawnProv.some((h) => h.expanded);
    const next = !anyExpanded;
    for (const h of view.drawnProv) view.provOverrides[h.key] = next;
    for (const h of view.drawnProj) view.projOverrides[h.key] = next;
    renderDesktopSessions();
  }

  // After the page's own reload (a restarted bridge): the session that was open opens again,
  // with what its compose box held.
  function reopenRemembered() {
    const id = remembered.open;
    if (!id || view.openId) return;
    remembered.open = '';
    if (!view.sessions.some((s) => s.id === id)) return;
    openDesktopSession(id);
    const input = $('deskChatInput');
    if (input && typeof remembered.draft === 'string' && !input.value) input.value = remembered.draft;
  }

  async function loadDesktopSessions(notify) {
    try {
      if (notify) {
        try {
          await call('POST', '/local/cache/flush');
        } catch (e) {
          // the list below is still worth loading
        }
      }
      try {
        const sync = await call('GET', '/local/sync');
        if (sync.ok) view.syncDoc = sync.raw;
      } catch (e) {
        // the sync document only accompanies the list
      }
      // Loads overlap (polls, hub events, the button): only the newest one's reply is drawn.
      const seq = ++view.listSeq;
      const res = await call('GET', '/local/sessions');
      if (!res.ok || !res.raw) return;
      if (seq === view.listSeq) {
        view.sessions = Array.isArray(res.data.sessions) ? res.data.sessions : [];
        view.listLoaded = true;
        renderDesktopSessions();
        reopenRemembered();
      }
      if (notify) say(tr('会话已刷盘并刷新', 'Sessions saved and reloaded'));
    } catch (e) {
      // a failed load keeps what is shown
    }
  }

