pageParts.define('app/updates', () => {
  const {
    bridgeShown, byId, storageGet, storageRemove, storageSet, tabMemoryGet, tabMemorySet, tr,
  } = pageParts.use('app/helpers');
  const { pageActions } = pageParts.use('app/actions');
  const { desktopApi, safeExternalURL } = pageParts.use('app/desktop');
  const { localToken } = pageParts.use('app/token');
  const { consoleApi } = pageParts.use('app/api');
  const { state } = pageParts.use('app/state');
  const { closeModal, closeNotifPanel, openModal, showTask, toast } = pageParts.use('app/notices');
  const { bindStateApplied } = pageParts.use('app/shell');
  const {
    RELEASE_REPO_URL, bridgeToast, ghProxyLinkPrefix, ghProxyPrefix, markBridgeText,
  } = pageParts.use('app/settings');

  /* ------------------------------------------------------------------------------------------ */
  /* Updates: the check (at start and in the update dialog) and the bridge's self-update.       */

  // Shared: compares two versions by their first three numbers ("v" and a "-suffix" ignored).
  function cmpVer(a, b) {
    const parts = (v) => String(v === null || v === undefined ? '' : v).replace(/^[vV]/, '').split('-')[0]
      .split('.').map((x) => (/^\d+$/.test(x) ? parseInt(x, 10) : 0));
    const x = parts(a);
    const y = parts(b);
    for (let i = 0; i < 3; i++) {
      const d = (x[i] || 0) - (y[i] || 0);
      if (d !== 0) return d > 0 ? 1 : -1;
    }
    return 0;
  }

  function readUpdateReply(data) {
    const latest = typeof data.latest === 'string' ? data.latest : '';
    const pick = (v) => (typeof v === 'string' && v ? v : latest);
    return {
      current: typeof data.current === 'string' ? data.current : '',
      latest,
      bridgeLatest: pick(data.bridgeLatest),
      relayLatest: pick(data.relayLatest),
      mobileLatest: pick(data.mobileLatest),
    };
  }

  // An error whose text the bridge sent, with the reply that carried it (its code, when it has one).
  function bridgeError(text, data) {
    const err = new Error(text);
    err.fromBridge = true;
    err.data = data;
    return err;
  }

  async function fetchUpdateInfo() {
    let data;
    try {
      data = await consoleApi.json('GET', '/local/update/check?ghProxy=' + encodeURIComponent(ghProxyPrefix()));
    } catch (e) {
      // A reply with an error text: that text; without one, its status; no reply at all: the network.
      if (e && e.status && e.data && typeof e.data.error === 'string' && e.data.error) throw bridgeError(e.data.error, e.data);
      throw e;
    }
    if (!data || typeof data !== 'object') throw new Error('检查失败');
    if (data.error) throw bridgeError(String(data.error), data);
    return readUpdateReply(data);
  }

  function setText(id, text) {
    const el = byId(id);
    if (el) el.textContent = text;
  }

  // Why a check failed: the bridge's error (shown as it came), else the reply's status, else that
  // the bridge could not be reached at all.
  function updateFailure(e) {
    if (e && e.fromBridge) return { text: e.message, bridge: true, coded: e.data };
    if (e && e.status) return { text: 'HTTP ' + e.status, bridge: false };
    return { text: '', bridge: false, network: true };
  }

  function failureText(failure) {
    return failure.network ? tr('无法连接本机 Bridge', 'The local bridge cannot be reached') : failure.text;
  }

  // The dialog after a failed check: no line goes on saying "检查中...", the reason is shown and
  // the update button stays disabled until a check succeeds.
  function showUpdateFailure(failure) {
    setText('updMeta', '检查失败');
    const current = state.data && typeof state.data.version === 'string' ? state.data.version : '';
    setText('updBridgeLine', current
      ? tr('当前 v' + current + ' · 最新版本未知', 'Current v' + current + ' · latest unknown')
      : tr('最新版本未知', 'Latest version unknown'));
    setText('updMobileLine', tr('最新版本未知', 'Latest version unknown'));
    const reason = byId('updFailureText');
    if (reason) {
      reason.textContent = failure.bridge ? bridgeShown(failureText(failure), failure.coded) : failureText(failure);
      reason.toggleAttribute('data-bridge-text', failure.bridge);
    }
    const box = byId('updFailure');
    if (box) box.hidden = false;
    const btn = byId('btnUpdateBridge');
    if (btn) {
      btn.disabled = true;
      btn.classList.remove('primary');
      btn.textContent = '更新 Quorvane';
    }
  }

  function showUpdateInfo(info) {
    const box = byId('updFailure');
    if (box) box.hidden = true;
    const c = cmpVer(info.bridgeLatest, info.current);
    setText('updMeta', tr('最新 ' + info.bridgeLatest, 'Latest ' + info.bridgeLatest));
    setText('updBridgeLine', tr('当前 v' + info.current + ' · 最新 ' + info.bridgeLatest +
      (c > 0 ? '（可更新）' : c === 0 ? '（已是最新）' : '（本地超前）'),
    'Current v' + info.current + ' · latest ' + info.bridgeLatest +
      (c > 0 ? ' (update available)' : c === 0 ? ' (up to date)' : ' (local is ahead)')));
    setText('updMobileLine', tr('最新 ' + info.mobileLatest + '（可在手机端内直接 OTA 更新）',
      'Latest ' + info.mobileLatest + ' (update over the air in the mobile app)'));
    const btn = byId('btnUpdateBridge');
    if (btn) {
      btn.classList.toggle('primary', c > 0);
      btn.disabled = c === 0;
      btn.textContent = c > 0 ? '更新 Quorvane' : c === 0 ? '已是最新' : tr('回退 ', 'Roll back to ') + info.bridgeLatest;
    }
    return c;
  }

  // What the dialog shows last: { info } after a successful check, { failure } after a failed one.
  const updateDialog = { shown: null };

  function redrawUpdateDialog() {
    const last = updateDialog.shown;
    if (!last) return;
    if (last.info) showUpdateInfo(last.info);
    else showUpdateFailure(last.failure);
    // A check in flight still says so.
    if (updateDialog.checking) setText('updMeta', '检查中...');
  }

  // Checks can overlap (the one at start, the dialog's, "重新检查"): only the one started last shows
  // its answer, so an older answer that arrives late never replaces a newer one.
  let updateCheckSeq = 0;

  async function checkUpdate(notify) {
    const seq = ++updateCheckSeq;
    updateDialog.checking = true;
    setText('updMeta', '检查中...');
    let info;
    try {
      info = await fetchUpdateInfo();
    } catch (e) {
      if (seq !== updateCheckSeq) return null;
      updateDialog.checking = false;
      const failure = updateFailure(e);
      state.updateOk = false;
      updateDialog.shown = { failure };
      showUpdateFailure(failure);
      if (notify) {
        if (failure.bridge) bridgeToast(failure.text, failure.coded);
        else toast(tr('检查失败：', 'Check failed: ') + failureText(failure));
      }
      return null;
    }
    if (seq !== updateCheckSeq) return null;
    updateDialog.checking = false;
    state.update = info;
    state.updateOk = true;
    updateDialog.shown = { info };
    const c = showUpdateInfo(info);
    renderApkLink(info.latest);
    const dot = byId('updDot');
    if (dot) dot.hidden = !(c > 0);
    tellUpdateInfo();
    if (notify) {
      toast(c > 0 ? tr('发现 Quorvane 新版本 ', 'New Quorvane version ') + info.bridgeLatest
        : tr('Quorvane 当前已是最新 (v' + info.current + ')', 'Quorvane is up to date (v' + info.current + ')'));
    }
    return info;
  }

  // The APK of the tag's release (the latest release without a tag), behind the mirror prefix.
  function renderApkLink(tag) {
    const link = byId('updApkLink');
    if (!link) return;
    const prefix = ghProxyLinkPrefix();
    const direct = RELEASE_REPO_URL + '/releases/' +
      (tag ? 'download/' + encodeURIComponent(tag) : 'latest/download') + '/quorvane-android-arm64.apk';
    const href = prefix === null ? '' : safeExternalURL(prefix + direct);
    if (href) {
      link.href = href;
      link.classList.remove('disabled');
      link.removeAttribute('aria-disabled');
    } else {
      link.setAttribute('href', '#');
      link.classList.add('disabled');
      link.setAttribute('aria-disabled', 'true');
    }
  }

  function openUpdateModal() {
    closeNotifPanel();
    openModal('updateModal');
    checkUpdate(false);
  }

  // At start: the dot and the relay list's target versions; any failure leaves them as they are.
  async function startupUpdateCheck() {
    const seq = ++updateCheckSeq;
    try {
      const info = await fetchUpdateInfo();
      if (seq !== updateCheckSeq) return;
      state.update = info;
      const dot = byId('updDot');
      if (dot) dot.hidden = !(cmpVer(info.bridgeLatest, info.current) > 0);
      tellUpdateInfo();
    } catch (_) { /* no update information */ }
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const plainVersion = (v) => String(v || '').replace(/^[vV]/, '');

  // The bridge's self-update, noted in this tab's memory from the click on, so that a reload
  // that comes before the flow has ended (the user's, or the flow's own after its last try)
  // ends with the outcome shown: { from (the version shown at the click), target ('' until the
  // bridge names it), at (Date.now() of the click), stage, version (the one that answered last),
  // process (the mark of the process that answered at the click, '' when unknown) }. The desktop
  // window ends with its process and the restarted process opens a new one, whose tab memory
  // starts empty: there the note is kept in the page's storage, which the new window reads.
  // Stages: 'download' (the bridge is downloading and replacing the program), 'restart' (waiting
  // for the new process), 'done' (the new process answered and the flow said so), 'unconfirmed'
  // (the flow ran out of tries without the target answering).
  const UPDATE_MEMORY_KEY = 'quorvane_bridge_update';
  // How long a noted update may still be under way: the download has no end the page can know.
  const UPDATE_MEMORY_MS = 180000;
  const UPDATE_TITLE = () => tr('更新本机 Bridge', 'Updating the local bridge');

  // The page going away (a reload, the tab closed) ends its requests: the update they asked for
  // goes on in the bridge, and the page that comes next tells how it ended.
  let pageLeaving = false;
  for (const type of ['beforeunload', 'pagehide']) window.addEventListener(type, () => { pageLeaving = true; });

  function noteUpdate(rec) {
    if (!desktopApi()) {
      tabMemorySet(UPDATE_MEMORY_KEY, rec);
    } else if (rec === null || rec === undefined) {
      storageRemove(UPDATE_MEMORY_KEY);
    } else {
      storageSet(UPDATE_MEMORY_KEY, JSON.stringify(rec));
    }
  }

  function notedUpdate() {
    if (!desktopApi()) return tabMemoryGet(UPDATE_MEMORY_KEY);
    try {
      return JSON.parse(storageGet(UPDATE_MEMORY_KEY) || 'null');
    } catch (_) {
      return null;
    }
  }

  // Which process answers the page now: a digest of its console token (the token itself is never
  // noted), '' when it cannot be told. The desktop window's document carries no token (its host
  // adds the header); the page's document as the bridge serves it at /ui does.
  async function processMark() {
    try {
      let token = localToken;
      if (!token) {
        const res = await window.fetch('/ui', { cache: 'no-store' });
        if (!res.ok) return '';
        const doc = new DOMParser().parseFromString(await res.text(), 'text/html');
        const tag = doc.querySelector('meta[name="quorvane-local-token"]');
        token = tag ? String(tag.getAttribute('content') || '').trim() : '';
      }
      if (!token || !window.crypto || !window.crypto.subtle) return '';
      const digest = await window.crypto.subtle.digest('SHA-256', new TextEncoder().encode('quorvane-process:' + token));
      return [...new Uint8Array(digest).slice(0, 12)].map((b) => b.toString(16).padStart(2, '0')).join('');
    } catch (_) {
      return '';
    }
  }

  // Whether the process that answers now is another than the one noted at the click.
  async function processReplaced(rec) {
    if (!rec.process) return false;
    const now = await processMark();
    return !!now && now !== rec.process;
  }

  function updateStep2(target) {
    return target
      ? tr('[2/3] 已覆盖至 ' + target + '，正在等待新进程重启就绪...', '[2/3] Replaced with ' + target + ', waiting for the new process...')
      : tr('[2/3] 已覆盖至 新版，正在等待新进程重启就绪...', '[2/3] Replaced with the new build, waiting for the new process...');
  }

  // Whether a version that answered is the new process: the target's version, or without a target
  // (a page that came back before the bridge named it) one that differs from the version shown at
  // the click or that a process with a new token gave (`restarted`).
  function newProcessVersion(rec, version, restarted) {
    if (!version) return false;
    if (rec.target) return version === rec.target;
    return restarted || version.split('-')[0] !== rec.from;
  }

  // One GET /local/state of the waiting: the version it answered with ('' for none). A bridge
  // that refuses the page's token has restarted with a new one: the page's document as served
  // now gives it, and the tries after that send it.
  async function askVersion(wait) {
    try {
      const headers = wait.token ? { 'X-Quorvane-Local-Token': wait.token } : {};
      const res = await consoleApi.fetch('/local/state', { headers, cache: 'no-store' });
      let raw = null;
      try {
        raw = await res.json();
      } catch (_) {
        raw = null;
      }
      if (consoleApi.staleToken({ status: res.status, raw })) {
        wait.token = await consoleApi.freshToken();
        return '';
      }
      return res.ok && raw && typeof raw.version === 'string' ? plainVersion(raw.version) : '';
    } catch (_) {
      return '';
    }
  }

  // Waits for the new process (the flow's steps 2 and 3) and reloads the page once the wait has
  // ended; the page's restart detection is held meanwhile, since the new process's new token
  // would reload the page before the outcome was shown. `tries` are the tries of 900 ms; with
  // `until` the waiting goes on while Date.now() is before it. A new process that is known as
  // such (by its new token, or its mark) and is not the target ends the waiting at its first
  // answer.
  async function awaitNewProcess(rec, tries, until) {
    const wait = { token: '' };
    let last = '';
    consoleApi.holdTokenReload(true);
    try {
      for (let attempt = 1; attempt <= tries || (until && Date.now() < until); attempt++) {
        await sleep(900);
        const version = await askVersion(wait);
        if (version) last = version;
        if (newProcessVersion(rec, version, !!wait.token)) {
          noteUpdate(Object.assign({}, rec, { stage: 'done', version }));
          showTask(tr('Bridge 更新完成', 'Bridge updated'), tr('[3/3] 新进程已上线 (v' + version + ')，即将刷新页面...',
            '[3/3] The new process is up (v' + version + '), reloading the page...'), 100, 'ok');
          await sleep(900);
          window.location.reload();
          return;
        }
        // The new process itself (it answered to its own token) reports another version than
        // the target: waiting longer will not change that.
        if (version && rec.target && (wait.token || await processReplaced(rec))) break;
      }
      noteUpdate(Object.assign({}, rec, { stage: 'unconfirmed', version: last }));
      window.location.reload();
    } finally {
      // Only a reload that the browser refused gets here with the page still standing.
      consoleApi.holdTokenReload(false);
    }
  }

  async function updateBridge() {
    closeModal('updateModal');
    const btn = byId('btnUpdateBridge');
    const shown = plainVersion(byId('metaVer') ? byId('metaVer').textContent : '');
    if (btn) btn.disabled = true;
    showTask(UPDATE_TITLE(),
      tr('[1/3] 正在从 GitHub Releases 下载并覆盖新版二进制...', '[1/3] Downloading the new build from GitHub Releases and replacing the program...'), 30, '');
    const rec = { from: shown, target: '', at: Date.now(), stage: 'download', version: '', process: await processMark() };
    noteUpdate(rec);
    // The download replaces the program and the bridge restarts right after its reply: a reload
    // for the new token must not come before the reply has been read.
    consoleApi.holdTokenReload(true);
    let target = '';
    try {
      const data = await consoleApi.json('POST', '/local/update/bridge', { ghProxy: ghProxyPrefix() });
      if (data && data.error) throw bridgeError(String(data.error), data);
      target = data && typeof data.version === 'string' ? plainVersion(data.version) : '';
    } catch (e) {
      if (pageLeaving) return;
      noteUpdate(null);
      consoleApi.holdTokenReload(false);
      const fromBridge = (e && e.fromBridge) || (e && e.data && typeof e.data.error === 'string' && e.data.error);
      const noText = e && e.status && !fromBridge;
      const msg = noText ? tr('更新失败', 'Update failed') : fromBridge ? bridgeShown(e.message, e.data)
        : (e && e.message) || tr('下载或重启失败', 'Download or restart failed');
      showTask(tr('Bridge 更新失败', 'Bridge update failed'), msg, 100, 'err');
      if (fromBridge) markBridgeText(byId('taskMsg'), msg);
      // The button comes back only for a release that a successful check offered.
      if (btn) btn.disabled = !state.updateOk;
      return;
    }
    Object.assign(rec, { target, stage: 'restart' });
    noteUpdate(rec);
    showTask(UPDATE_TITLE(), updateStep2(target), 72, '');
    try {
      await sleep(1400);
      await awaitNewProcess(rec, 20, 0);
    } finally {
      consoleApi.holdTokenReload(false);
    }
  }

  // Shared: bindUpdateInfo(handler) has handler() run each time the page has new update
  // information (state.update).
  const updateInfoHandlers = [];

  function bindUpdateInfo(handler) {
    updateInfoHandlers.push(handler);
  }

  function tellUpdateInfo() {
    for (const handler of updateInfoHandlers) pageActions.guarded('update info', handler);
  }

  // After the page has loaded with an update noted in this tab's memory: its outcome on the task
  // card (and, unless the flow has already put it there, in the notifications); an update that
  // may still be under way is waited for as the flow does, unless the process that answers now
  // is already another than the one that took the update. Runs once, with the first state.
  async function resumeBridgeUpdate(st) {
    const rec = notedUpdate();
    if (!rec || typeof rec !== 'object') return;
    const stage = String(rec.stage || '');
    const at = Number(rec.at) || 0;
    const r = { from: plainVersion(rec.from), target: plainVersion(rec.target), at, stage,
      version: plainVersion(rec.version), process: typeof rec.process === 'string' ? rec.process : '' };
    const now = plainVersion(st && typeof st.version === 'string' ? st.version : '');
    if (stage === 'done') {
      noteUpdate(null);
      if (now && now === r.version) {
        showTask(tr('Bridge 更新完成', 'Bridge updated'), tr('[3/3] 新进程已上线 (v' + now + ')', '[3/3] The new process is up (v' + now + ')'),
          100, 'ok', { noted: true });
      }
      return;
    }
    if (newProcessVersion(r, now)) {
      noteUpdate(null);
      showTask(tr('Bridge 更新完成', 'Bridge updated'), tr('[3/3] 新进程已上线 (v' + now + ')', '[3/3] The new process is up (v' + now + ')'), 100, 'ok');
      return;
    }
    const under = Date.now() - at >= 0 && Date.now() - at < UPDATE_MEMORY_MS;
    const replaced = under && stage === 'restart' && now && r.target && await processReplaced(r);
    if (stage === 'unconfirmed' || !under || replaced || (stage !== 'download' && stage !== 'restart')) {
      noteUpdate(null);
      if (stage !== 'unconfirmed' && stage !== 'download' && stage !== 'restart') return;
      const seen = now || r.version;
      showTask(tr('Bridge 更新失败', 'Bridge update failed'), seen
        ? tr('新进程未报告目标版本' + (r.target ? ' ' + r.target : '') + '（当前 v' + seen + '）',
          'The bridge does not report the target version' + (r.target ? ' ' + r.target : '') + ' (now v' + seen + ')')
        : tr('新进程未在预期时间内上线', 'The new process did not come up in time'), 100, 'err');
      return;
    }
    // Still under way: the card says where it stands while the page waits as the flow would.
    if (stage === 'download') {
      showTask(UPDATE_TITLE(), tr('[1/3] 正在从 GitHub Releases 下载并覆盖新版二进制...',
        '[1/3] Downloading the new build from GitHub Releases and replacing the program...'), 30, '');
      awaitNewProcess(r, 20, at + UPDATE_MEMORY_MS);
    } else {
      showTask(UPDATE_TITLE(), updateStep2(r.target), 72, '');
      awaitNewProcess(r, 20, 0);
    }
  }

  bindStateApplied((st, { first }) => {
    if (first) resumeBridgeUpdate(st);
  });
  window.addEventListener('quorvane-language', redrawUpdateDialog);

  return {
    bindUpdateInfo, checkUpdate, cmpVer, openUpdateModal, renderApkLink, setText, sleep,
    startupUpdateCheck, updateBridge,
  };
});
