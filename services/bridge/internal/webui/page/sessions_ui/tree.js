pageParts.define('sessions/tree', () => {
  const { byId, esc, tr } = pageParts.use('app/helpers');
  const { agentDisplayName, agentLogoSvg } = pageParts.use('app/agent_logos');
  const { toast } = pageParts.use('app/notices');
  const {
    CHEVRON, FIXED_ORDER, FOLDER_ICON, FROM_BRIDGE, GRID_ICON, call, remembered, shownProjectName,
    view,
  } = pageParts.use('sessions/base');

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
      String(agentDisplayName(p)).toLowerCase().includes(q);
  }

  function drawDropdown(counts, order, total) {
    const box = byId('deskProviderDropdown');
    if (!box) return;
    let trigger;
    if (view.filter === 'all') {
      trigger = GRID_ICON + '<span class="dd-label">' + esc(tr('全部智能体', 'All agents')) + '</span><span class="count">' + total + '</span>';
    } else {
      trigger = agentLogoSvg(view.filter, 16) + '<span class="dd-label">' + esc(agentDisplayName(view.filter)) +
        '</span><span class="count">' + (counts[view.filter] || 0) + '</span>';
    }
    let menu = '<button type="button" class="dd-item' + (view.filter === 'all' ? ' active' : '') +
      '" data-action="filterSessions" data-filter="all">' + GRID_ICON + '<span>' + esc(tr('全部智能体', 'All agents')) + '</span><span class="count">' + total + '</span></button>';
    for (const p of order) {
      menu += '<button type="button" class="dd-item' + (view.filter === p ? ' active' : '') +
        '" data-action="filterSessions" data-filter="' + esc(p) + '">' + agentLogoSvg(p, 16) + '<span>' + esc(agentDisplayName(p)) +
        '</span><span class="count">' + counts[p] + '</span></button>';
    }
    box.innerHTML = '<button type="button" class="dd-trigger" data-action="toggleFilterMenu" data-dd-toggle="1">' + trigger + CHEVRON +
      '</button><div class="dd-menu"' + (view.menuOpen ? '' : ' hidden') + '>' + menu + '</div>';
    box.classList.toggle('open', view.menuOpen);
  }

  function leafHTML(s) {
    const title = s.title || s.id;
    const dot = s.running
      ? '<span class="leaf-dot running" title="' + esc(tr('运行中', 'Running')) + '"></span>'
      : '<span class="leaf-dot"></span>';
    return '<div class="tree-leaf' + (s.id === view.openId ? ' active' : '') + '" data-action="openSession" data-sid="' + esc(s.id) + '">' +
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

  // A large tree draws only what is in and near its view: past WINDOW_MIN_LEAVES leaves in open
  // groups, each open project's leaf box holds the leaves within WINDOW_MARGIN_PX of the view
  // and padding for the height of the others, and scrolling or resizing draws the ones that come
  // into range. Smaller trees are drawn whole.
  const WINDOW_MIN_LEAVES = 300;
  const WINDOW_MARGIN_PX = 600;
  const LEAF_STRIDE_GUESS_PX = 30; // one leaf's top to the next, until a drawn pair is measured
  const tree$ = {
    html: null, // the markup of the last whole drawing (none while windowed)
    first: null, // that drawing's first node (a tree drawn over since is drawn again)
    windows: null, // windowed leaf boxes: [{el, items, from, to, stride}]
    stride: 0, // measured px from a leaf's top to the next one's
    leaves: new Map(), // session id -> {html, el} of the leaves drawn in the windows
    frame: false, // a redraw of the windows is queued for the next frame
    watched: false, // the tree's scroll and size are followed
  };

  function renderDesktopSessions() {
    const tree = byId('deskSessTree');
    if (!tree) return;
    const all = view.sessions;
    const counts = {};
    for (const s of all) counts[provOf(s)] = (counts[provOf(s)] || 0) + 1;
    const order = providerOrder(all);
    if (view.filter !== 'all' && !counts[view.filter]) view.filter = 'all';
    drawDropdown(counts, order, all.length);

    const search = byId('deskSessSearch');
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
      drawWhole(tree, '<div class="empty-hint center">' + esc(text) + '</div>');
      updateFoldButton();
      return;
    }

    // First the groups and which of them are open; then the markup, with the open projects'
    // leaves in place or (a large tree) as boxes to be filled.
    const groups = [];
    const projectsOf = (prov, sessions, firstProvider) => {
      const { order: projOrder, groups: byProj } = groupBy(sessions, projOf);
      return projOrder.map((name, i) => {
        const key = prov + '::' + name;
        const items = byProj[name];
        let expanded;
        if (q) expanded = true;
        else if (key in view.projOverrides) expanded = view.projOverrides[key];
        else expanded = holdsOpenOrRunning(items) || (firstProvider && i === 0);
        view.drawnProj.push({ key, expanded });
        return { key, name, items, expanded };
      });
    };
    if (view.filter !== 'all') {
      groups.push({ prov: null, projects: projectsOf(view.filter, list, true) });
    } else {
      const { groups: byProv } = groupBy(list, provOf);
      order.filter((p) => byProv[p]).forEach((p, i) => {
        const items = byProv[p];
        let expanded;
        if (q) expanded = true;
        else if (p in view.provOverrides) expanded = view.provOverrides[p];
        else expanded = holdsOpenOrRunning(items) || i === 0;
        view.drawnProv.push({ key: p, expanded });
        groups.push({ prov: p, count: items.length, expanded, projects: expanded ? projectsOf(p, items, i === 0) : [] });
      });
    }
    let open = 0;
    for (const g of groups) {
      for (const pr of g.projects) if (pr.expanded) open += pr.items.length;
    }
    const windowed = open > WINDOW_MIN_LEAVES;
    const windows = [];
    const projectsHTML = (projects) => projects.map((pr) => {
      let out = '<div class="tree-proj' + (pr.expanded ? ' expanded' : ' collapsed') + '">' +
        '<button type="button" class="tree-head proj-head" data-action="toggleProject" data-proj="' + esc(pr.key) + '">' + CHEVRON + FOLDER_ICON +
        projectName(pr.name) + '<span class="count">' + pr.items.length + '</span></button>';
      if (pr.expanded && windowed) {
        windows.push(pr.items);
        out += '<div class="tree-leaves" data-window></div>';
      } else if (pr.expanded) {
        out += '<div class="tree-leaves">' + pr.items.map(leafHTML).join('') + '</div>';
      }
      return out + '</div>';
    }).join('');
    let html = '';
    for (const g of groups) {
      if (g.prov === null) {
        html += projectsHTML(g.projects);
        continue;
      }
      html += '<div class="tree-prov' + (g.expanded ? ' expanded' : ' collapsed') + '">' +
        '<button type="button" class="tree-head prov-head" data-action="toggleProvider" data-prov="' + esc(g.prov) + '">' + CHEVRON + agentLogoSvg(g.prov, 16) +
        '<span class="head-name">' + esc(agentDisplayName(g.prov)) + '</span>' +
        '<span class="count">' + g.count + '</span></button>';
      if (g.expanded) html += '<div class="tree-projects">' + projectsHTML(g.projects) + '</div>';
      html += '</div>';
    }
    if (!windowed) {
      drawWhole(tree, html);
    } else {
      tree$.html = null;
      tree.innerHTML = html;
      const boxes = tree.querySelectorAll('.tree-leaves[data-window]');
      tree$.windows = windows.map((items, i) => ({ el: boxes[i], items, from: 0, to: 0, stride: 0 }));
      watchTree(tree);
      fillWindows(tree);
    }
    updateFoldButton();
  }

  // The whole tree as `html`; the same markup as drawn last leaves the rows as they are.
  function drawWhole(tree, html) {
    tree$.windows = null;
    tree$.leaves = new Map();
    if (tree$.html === html && tree$.first && tree.firstChild === tree$.first) return;
    tree$.html = html;
    tree.innerHTML = html;
    tree$.first = tree.firstChild;
  }

  function watchTree(tree) {
    if (tree$.watched) return;
    tree$.watched = true;
    const queue = () => {
      if (!tree$.windows || tree$.frame) return;
      tree$.frame = true;
      requestAnimationFrame(() => {
        tree$.frame = false;
        if (tree$.windows) fillWindows(tree);
      });
    };
    tree.addEventListener('scroll', queue, { passive: true });
    if (typeof ResizeObserver === 'function') new ResizeObserver(queue).observe(tree);
  }

  // Draws in each windowed leaf box the leaves within the margin of the tree's view (none while
  // the tree is hidden: its size observer fills them when it is shown), reusing the leaves drawn
  // before whose markup is the same; the box's padding stands for the leaves above and below.
  function fillWindows(tree, again) {
    const wins = tree$.windows;
    const stride = tree$.stride || LEAF_STRIDE_GUESS_PX;
    const origin = tree.getBoundingClientRect().top - tree.scrollTop;
    const top = tree.clientHeight ? tree.scrollTop - WINDOW_MARGIN_PX : Infinity;
    const bottom = tree.scrollTop + tree.clientHeight + WINDOW_MARGIN_PX;
    const starts = wins.map((w) => w.el.getBoundingClientRect().top - origin); // read all before writing
    const before = tree$.leaves;
    const now = new Map();
    wins.forEach((w, i) => {
      const n = w.items.length;
      const from = Math.min(n, Math.max(0, Math.floor((top - starts[i]) / stride)));
      const to = Math.min(n, Math.max(from, Math.ceil((bottom - starts[i]) / stride)));
      if (w.stride === stride && w.from === from && w.to === to) {
        for (const el of w.el.children) now.set(el.dataset.sid, before.get(el.dataset.sid));
        return;
      }
      w.from = from;
      w.to = to;
      w.stride = stride;
      w.el.style.paddingTop = (to > from ? from * stride : 0) + 'px';
      w.el.style.paddingBottom = (to > from ? (n - to) * stride : Math.max(0, n * stride - 1)) + 'px';
      placeLeaves(w.el, w.items.slice(from, to), before, now);
    });
    tree$.leaves = now;
    // The stride is measured on two drawn leaves (it follows the font size); a change redraws.
    const pair = tree.querySelector('.tree-leaves[data-window] > .tree-leaf + .tree-leaf');
    if (pair && !again) {
      const measured = pair.getBoundingClientRect().top - pair.previousElementSibling.getBoundingClientRect().top;
      if (measured > 0 && Math.abs(measured - stride) > 0.01) {
        tree$.stride = measured;
        fillWindows(tree, true);
      }
    }
  }

  function placeLeaves(box, items, before, now) {
    const els = [];
    const fresh = [];
    for (const s of items) {
      const html = leafHTML(s);
      const had = before.get(s.id);
      const el = had && had.html === html ? had.el : null;
      if (!el) fresh.push({ at: els.length, html });
      els.push(el);
      now.set(s.id, { html, el });
    }
    if (fresh.length) {
      const t = document.createElement('template');
      t.innerHTML = fresh.map((f) => f.html).join('');
      const made = Array.from(t.content.children);
      fresh.forEach((f, k) => {
        els[f.at] = made[k];
        now.get(made[k].dataset.sid).el = made[k];
      });
    }
    box.replaceChildren(...els);
  }

  // A project's name as the bridge gave it, or the page's own name for "no project".
  function projectName(name) {
    if (name === NO_PROJECT) return '<span class="head-name">' + esc(tr(NO_PROJECT, 'Default workspace')) + '</span>';
    const shown = shownProjectName(name);
    return '<span class="head-name"' + FROM_BRIDGE + ' title="' + esc(shown) + '">' + esc(shown) + '</span>';
  }

  // The fold button: disabled while no group is drawn (nothing to fold or unfold).
  function updateFoldButton() {
    const btn = byId('deskFoldBtn');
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

  // What opens a session in the chat (bound by the chat view, which draws it).
  const sessionOpener = { open: () => {} };

  function bindOpenSession(handler) {
    sessionOpener.open = handler;
  }

  // After the page's own reload (a restarted bridge): the session that was open opens again,
  // with what its compose box held.
  function reopenRemembered() {
    const id = remembered.open;
    if (!id || view.openId) return;
    remembered.open = '';
    if (!view.sessions.some((s) => s.id === id)) return;
    sessionOpener.open(id);
    const input = byId('deskChatInput');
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
      if (notify) toast(tr('会话已刷盘并刷新', 'Sessions saved and reloaded'));
    } catch (e) {
      // a failed load keeps what is shown
    }
  }

  return {
    bindOpenSession, loadDesktopSessions, renderDesktopSessions, toggleFoldAll, updateFoldButton,
  };
});
