pageParts.define('app/pairing', () => {
  const { tokenQueryURL } = pageParts.use('app/token');
  const { byId, esc } = pageParts.use('app/helpers');
  const { consoleApi } = pageParts.use('app/api');
  const { state } = pageParts.use('app/state');
  const { closeModal, isModalOpen, openModal, toast } = pageParts.use('app/notices');
  const { bindStateApplied, loadState } = pageParts.use('app/shell');

  /* ------------------------------------------------------------------------------------------ */
  /* Pairing dialog.                                                                            */

  function pairQrURL() {
    return tokenQueryURL('/local/qr.png?t=' + Date.now());
  }

  function refreshPairQr() {
    const img = byId('pairQr');
    if (img) img.src = pairQrURL();
    tickPairCountdown();
  }

  function updatePairModeButtons() {
    const relay = byId('pairMode-relay');
    const lan = byId('pairMode-lan');
    const configured = state.pair.relayConfigured;
    if (relay) {
      relay.disabled = !configured;
      relay.classList.toggle('active', configured && state.pair.mode === 'relay');
    }
    if (lan) lan.classList.toggle('active', state.pair.mode === 'lan' || !configured);
  }

  // A code with less time than this left is replaced, when the dialog opens and while it stays
  // open: too little to scan.
  const PAIR_OPEN_MIN_LEFT_MS = 30000;
  // An open dialog asks for its fresh code at most this often (a bridge that refuses gets no
  // request, and the user no toast, every second).
  const PAIR_RENEW_GAP_MS = 5000;
  let pairRenewAt = 0;
  let pairRenewing = false;

  // The open dialog's code is about to run out: a new one (the terminal prints it, as for
  // "刷新二维码").
  async function renewOpenPair() {
    if (pairRenewing || Date.now() - pairRenewAt < PAIR_RENEW_GAP_MS) return;
    pairRenewing = true;
    pairRenewAt = Date.now();
    try {
      await refreshPair(true);
    } finally {
      pairRenewing = false;
    }
  }

  // The dialog shows the code in force, which the terminal may have replaced since the last
  // state load: the state is loaded before the code is judged.
  async function openPairModal() {
    openModal('pairModal');
    drawPairReachability();
    loadPairTunnel();
    await loadState(false);
    if (!isModalOpen('pairModal') || !consoleApi.reachable()) return;
    if (!state.pair.link || state.pair.expiresAt - Date.now() < PAIR_OPEN_MIN_LEFT_MS) {
      pairRenewAt = 0; // an opening renews at once, unless a renewal is on its way
      renewOpenPair();
    }
  }

  // The pairing dialog while the bridge does not answer: no countdown, no (broken) QR image, a
  // line saying so, and its buttons off; when it answers again, a code that ran out meanwhile is
  // replaced at once.
  function syncPairReachability() {
    const up = drawPairReachability();
    if (up && isModalOpen('pairModal') && state.pair.expiresAt - Date.now() < 5000) refreshPair(true);
  }

  // Gives whether the bridge answers.
  function drawPairReachability() {
    const up = consoleApi.reachable();
    const box = byId('pairQrBox');
    const msg = byId('pairUnreachable');
    if (box) box.hidden = !up;
    if (msg) msg.hidden = up;
    for (const id of ['btnRefreshPair', 'btnCopyPairLink', 'pairMode-lan', 'pairMode-relay']) {
      const el = byId(id);
      if (el) el.disabled = !up;
    }
    pairExpiredShown = null; // the copy button is drawn afresh for the expiry below
    if (up) updatePairModeButtons();
    tickPairCountdown();
    drawPairRelayWarning();
    return up;
  }

  // A relay code is good only while the tunnel to the relay stands: with the tunnel down, the
  // dialog says so under the code, with the tunnel's error as the bridge gave it. The tunnel's
  // state is read when the dialog opens, with each of its watch loads and after a mode switch.
  let pairTunnel = null; // the relay list's `tunnel` last read, null before
  async function loadPairTunnel() {
    try {
      const data = await consoleApi.json('GET', '/local/relays');
      pairTunnel = data && typeof data.tunnel === 'object' && data.tunnel ? data.tunnel : null;
    } catch (_) {
      return; // the line stays as it was
    }
    drawPairRelayWarning();
  }

  let pairRelayWarnShown = null;
  function drawPairRelayWarning() {
    const err = pairTunnel && pairTunnel.connected !== true && typeof pairTunnel.lastError === 'string' ? pairTunnel.lastError : '';
    const warn = consoleApi.reachable() && state.pair.relayConfigured && state.pair.mode === 'relay' && err ? err : '';
    if (warn === pairRelayWarnShown) return;
    pairRelayWarnShown = warn;
    let line = byId('pairRelayWarn');
    if (!line) {
      const box = byId('pairQrBox');
      if (!box || !box.parentNode) return;
      line = document.createElement('p');
      line.id = 'pairRelayWarn';
      line.className = 'banner warn pair-relay-warn';
      line.setAttribute('role', 'status');
      box.parentNode.insertBefore(line, box.nextSibling);
    }
    line.hidden = !warn;
    line.innerHTML = warn ? '<span>中继当前无法连接，手机暂时无法用此配对码绑定：</span><span data-bridge-text>' + esc(warn) + '</span>' : '';
  }

  // Shared: closes the pairing dialog (a "device_paired" event does).
  function closePairModal() {
    closeModal('pairModal');
  }

  async function requestPairCode(mode) {
    await consoleApi.json('POST', '/local/pair/refresh', { mode });
    await loadState(false);
    if (state.pair.mode === 'relay') loadPairTunnel();
  }

  async function setPairMode(mode) {
    const m = mode === 'relay' ? 'relay' : 'lan';
    try {
      await requestPairCode(m);
      toast(m === 'lan' ? '已切换为局域网直连配对码' : '已切换为云端中继配对码');
    } catch (e) {
      toast((e && e.message) || '请求失败');
    }
  }

  async function refreshPair(quiet) {
    try {
      await requestPairCode(state.pair.mode);
      if (quiet !== true) toast('配对码已刷新');
    } catch (e) {
      toast((e && e.message) || '请求失败');
    }
  }

  function copyPairLink() {
    if (!state.pair.link || pairExpired()) return;
    copyText(state.pair.link).then((ok) => { if (ok) toast('已复制配对链接'); });
  }

  // Every PAIR_WATCH_TICKS ticks of the countdown with the dialog open, the bridge is asked
  // whether it is still there (the code and its QR image live only as long as it runs). While
  // the code shown lives, that question is a state load: a code that the terminal (or another
  // page) replaced gives way to the new one, and is not shown as valid any longer.
  const PAIR_WATCH_TICKS = 5;
  let pairWatchTicks = 0;

  // The countdown text last written. It runs every second, also with the dialog closed and the
  // code long expired: a text written again unchanged would still replace the node, and every
  // such change sends the language script over the whole page.
  let pairCountdownShown = null;

  // The code ran out: the bridge no longer takes it (a fresh one comes with "刷新").
  function pairExpired() {
    return state.pair.expiresAt - Date.now() <= 0;
  }

  // The whole seconds the countdown shows: 0 reads "已过期".
  function pairSecondsLeft() {
    return Math.max(0, Math.round((state.pair.expiresAt - Date.now()) / 1000));
  }

  let pairExpiredShown = null;

  // The QR is dimmed and its link cannot be copied from the tick on which the countdown says
  // "已过期" (the last half second of the code included), so that the two never disagree.
  function drawPairExpiry(up, left) {
    const expired = up && left === 0;
    if (expired === pairExpiredShown) return;
    pairExpiredShown = expired;
    const box = byId('pairQrBox');
    if (box) box.classList.toggle('expired', expired);
    const copy = byId('btnCopyPairLink');
    if (copy && up) copy.disabled = expired;
  }

  function tickPairCountdown() {
    const up = consoleApi.reachable();
    const left = pairSecondsLeft();
    drawPairExpiry(up, left);
    const text = byId('pairCountdown');
    const bar = byId('pairCountdownBar');
    const shown = !up ? '—' : left > 0 ? left + 's' : '已过期';
    if (text && shown !== pairCountdownShown) {
      text.textContent = shown;
      pairCountdownShown = shown;
    }
    if (bar) {
      const width = (up ? Math.min(100, (left / 120) * 100) : 0) + '%';
      if (bar.style.width !== width) bar.style.width = width;
      if (bar.parentElement) bar.parentElement.hidden = !up;
    }
  }

  function pairTimerTick() {
    tickPairCountdown();
    if (!isModalOpen('pairModal') || !consoleApi.reachable()) {
      pairWatchTicks = 0;
      return;
    }
    if (state.pair.link && state.pair.expiresAt - Date.now() < PAIR_OPEN_MIN_LEFT_MS) {
      renewOpenPair();
      return;
    }
    pairWatchTicks += 1;
    if (pairWatchTicks >= PAIR_WATCH_TICKS) {
      pairWatchTicks = 0;
      if (pairExpired()) consoleApi.checkConnection();
      else loadState(false);
      if (state.pair.relayConfigured) loadPairTunnel();
    }
  }

  // The pairing dialog follows the console state and the connection.
  bindStateApplied(() => {
    updatePairModeButtons();
    refreshPairQr();
    drawPairRelayWarning();
  });
  consoleApi.onConnectionChange(syncPairReachability);

  async function copyText(text) {
    try {
      await navigator.clipboard.writeText(String(text));
      return true;
    } catch (_) {
      // Clipboard refused (no focus or no permission): the old selection route.
      const area = document.createElement('textarea');
      area.value = String(text);
      area.setAttribute('readonly', '');
      area.style.position = 'fixed';
      area.style.opacity = '0';
      document.body.appendChild(area);
      area.select();
      let ok = false;
      try {
        ok = document.execCommand('copy');
      } catch (_e) {
        ok = false;
      }
      area.remove();
      return ok;
    }
  }

  return {
    closePairModal, copyPairLink, copyText, openPairModal, pairTimerTick, refreshPair, setPairMode,
    tickPairCountdown,
  };
});
