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

async function fetchUpdateInfo() {
  const data = await consoleApi.json('GET', '/local/update/check?ghProxy=' + encodeURIComponent(ghProxyPrefix()));
  if (!data || typeof data !== 'object') throw new Error('检查失败');
  if (data.error) throw new Error(String(data.error));
  return readUpdateReply(data);
}

function setText(id, text) {
  const el = byId(id);
  if (el) el.textContent = text;
}

// Checks can overlap (the one at start, the dialog's, "重新检查"): only the one started last shows
// its answer, so an older answer that arrives late never replaces a newer one.
let updateCheckSeq = 0;

async function checkUpdate(notify) {
  const seq = ++updateCheckSeq;
  setText('updMeta', '检查中...');
  let info;
  try {
    info = await fetchUpdateInfo();
  } catch (e) {
    if (seq !== updateCheckSeq) return null;
    setText('updMeta', '检查失败');
    if (notify) toast((e && e.message) || '检查失败');
    return null;
  }
  if (seq !== updateCheckSeq) return null;
  state.update = info;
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
  renderApkLink(info.latest);
  const dot = byId('updDot');
  if (dot) dot.hidden = !(c > 0);
  callIf('renderRelays');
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
    callIf('renderRelays');
  } catch (_) { /* no update information */ }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function updateBridge() {
  closeModal('updateModal');
  const btn = byId('btnUpdateBridge');
  const plain = (v) => String(v || '').replace(/^[vV]/, '');
  const shown = plain(byId('metaVer') ? byId('metaVer').textContent : '');
  if (btn) btn.disabled = true;
  showTask('更新本机 Bridge', '[1/3] 正在从 GitHub Releases 下载并覆盖新版二进制...', 30, '');
  let target = '';
  try {
    const data = await consoleApi.json('POST', '/local/update/bridge', { ghProxy: ghProxyPrefix() });
    if (data && data.error) throw new Error(String(data.error));
    target = data && typeof data.version === 'string' ? plain(data.version) : '';
  } catch (e) {
    const noText = e && e.status && !(e.data && typeof e.data.error === 'string' && e.data.error);
    showTask('Bridge 更新失败', noText ? '更新失败' : (e && e.message) || '下载或重启失败', 100, 'err');
    if (btn) btn.disabled = false;
    return;
  }
  showTask('更新本机 Bridge', '[2/3] 已覆盖至 ' + (target || '新版') + '，正在等待新进程重启就绪...', 72, '');
  await sleep(1400);
  for (let attempt = 1; attempt <= 20; attempt++) {
    await sleep(900);
    let st = null;
    try {
      const res = await fetch('/local/state');
      if (res.ok) st = await res.json();
    } catch (_) {
      st = null;
    }
    // Only the new process counts: the target's version, or without one a version that differs.
    const version = st && typeof st.version === 'string' ? plain(st.version) : '';
    if (version && (target ? version === target : version.split('-')[0] !== shown)) {
      showTask('Bridge 更新完成', '[3/3] 新进程已上线 (v' + version + ')，即将刷新页面...', 100, 'ok');
      await sleep(900);
      window.location.reload();
      return;
    }
  }
  window.location.reload();
}

