/* ------------------------------------------------------------------------------------------ */
/* Pairing dialog.                                                                            */

function pairQrURL() {
  return tokenQueryURL('/local/qr.png?t=' + Date.now());
}

function refreshPairQr() {
  const img = byId('pairQr');
  if (img) img.src = pairQrURL();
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

function openPairModal() {
  openModal('pairModal');
  refreshPairQr();
  tickPairCountdown();
  if (!state.pair.link || state.pair.expiresAt - Date.now() < 5000) refreshPair(true);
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
  if (!state.pair.link) return;
  copyText(state.pair.link).then((ok) => { if (ok) toast('已复制配对链接'); });
}

function tickPairCountdown() {
  const left = Math.max(0, Math.round((state.pair.expiresAt - Date.now()) / 1000));
  const text = byId('pairCountdown');
  const bar = byId('pairCountdownBar');
  if (text) text.textContent = left > 0 ? left + 's' : '已过期';
  if (bar) bar.style.width = Math.min(100, (left / 120) * 100) + '%';
}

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

