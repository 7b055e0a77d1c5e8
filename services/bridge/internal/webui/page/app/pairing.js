pageParts.define('app/pairing', () => {
  const { tokenQueryURL } = pageParts.use('app/token');
  const { byId } = pageParts.use('app/helpers');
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

  // A code with less time than this left when the dialog opens is replaced: too little to scan.
  const PAIR_OPEN_MIN_LEFT_MS = 30000;

  // The dialog shows the code in force, which the terminal may have replaced since the last
  // state load: the state is loaded before the code is judged.
  async function openPairModal() {
    openModal('pairModal');
    drawPairReachability();
    await loadState(false);
    if (!isModalOpen('pairModal') || !consoleApi.reachable()) return;
    if (!state.pair.link || state.pair.expiresAt - Date.now() < PAIR_OPEN_MIN_LEFT_MS) refreshPair(true);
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
    return up;
  }

  // Shared: closes the pairing dialog (a "device_paired" event does).
  function closePairModal() {
    closeModal('pairModal');
  }

  async function requestPairCode(mode) {
    await consoleApi.json('POST', '/local/pair/refresh', { mode });
    await loadState(false);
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
    pairWatchTicks += 1;
    if (pairWatchTicks >= PAIR_WATCH_TICKS) {
      pairWatchTicks = 0;
      if (pairExpired()) consoleApi.checkConnection();
      else loadState(false);
    }
  }

  // The pairing dialog follows the console state and the connection.
  bindStateApplied(() => {
    updatePairModeButtons();
    refreshPairQr();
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
