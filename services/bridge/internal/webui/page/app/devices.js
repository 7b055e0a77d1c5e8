pageParts.define('app/devices', () => {
  const { byId, esc, tr } = pageParts.use('app/helpers');
  const { pageActions } = pageParts.use('app/actions');
  const { desktopCall } = pageParts.use('app/desktop');
  const { consoleApi } = pageParts.use('app/api');
  const { state } = pageParts.use('app/state');
  const { toast } = pageParts.use('app/notices');
  const { bindStateApplied, gatewayBaseURL, loadState } = pageParts.use('app/shell');
  const { copyText, openPairModal } = pageParts.use('app/pairing');
  const { bridgeToast, requestFailure, textSpan, toastFailure } = pageParts.use('app/settings');

  /* ------------------------------------------------------------------------------------------ */
  /* Devices: the paired list, the ADB box, revoke; settings' service pane: folders, port, local API card. */

  const DEVICE_ONLINE_MS = 600000;
  const PHONE_ICON = '<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true"><rect x="7" y="3" ' +
    'width="10" height="18" rx="2.5" fill="none" stroke="currentColor" stroke-width="1.7"/><path d="M11 17.5h2" ' +
    'stroke="currentColor" stroke-width="1.7" stroke-linecap="round"/></svg>';
  const USB_ICON = '<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true"><path d="M12 3v14M12 3l-2.5 3h5z' +
    'M12 13l-4-2.5V8M12 15l4-2.5V10" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" ' +
    'stroke-linejoin="round"/><circle cx="12" cy="19" r="2" fill="none" stroke="currentColor" stroke-width="1.6"/>' +
    '<circle cx="8" cy="7.5" r="1.2" fill="currentColor"/><rect x="14.8" y="8.6" width="2.4" height="2" fill="currentColor"/></svg>';

  function deviceText(v) {
    return typeof v === 'string' ? v : (v === null || v === undefined ? '' : String(v));
  }

  function deviceMeta(d) {
    return d && d.meta && typeof d.meta === 'object' && !Array.isArray(d.meta) ? d.meta : {};
  }

  // A time of the state as Unix ms; an unreadable one counts 0.
  function deviceTimeMs(v) {
    const ms = typeof v === 'number' ? v : Date.parse(deviceText(v));
    return Number.isFinite(ms) && ms > 0 ? ms : 0;
  }

  function deviceLastMs(d) {
    return deviceTimeMs(d.lastSeenAt) || deviceTimeMs(d.pairedAt);
  }

  function deviceOnline(d, now) {
    const seen = deviceTimeMs(d.lastSeenAt);
    return seen > 0 && now - seen < DEVICE_ONLINE_MS;
  }

  function relativeActiveText(ms, now) {
    if (!ms) return '';
    const age = Math.max(0, now - ms);
    if (age < 90000) return tr('刚刚活跃', 'Active now');
    if (age < 3600000) return tr(Math.floor(age / 60000) + ' 分钟前', Math.floor(age / 60000) + 'm ago');
    if (age < 86400000) return tr(Math.floor(age / 3600000) + ' 小时前', Math.floor(age / 3600000) + 'h ago');
    const d = new Date(ms);
    return String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
  }

  function deviceName(d) {
    return deviceText(d.name).trim() || deviceText(d.id);
  }

  // The text the search looks in, lowered once per device and state.
  function deviceSearchText(d) {
    const m = deviceMeta(d);
    return [d.name, d.id, m.model, m.device, m.androidVer, m.lastIp, m.mac, m.androidId]
      .map(deviceText).join(' ').toLowerCase();
  }

  // The sorted list of the last state, and the rows made for its devices (id -> element, with the
  // markup it was made from), which a redraw puts back when the markup is the same.
  const deviceView = { source: null, sorted: [], rows: new Map() };

  // The state's devices, newest first, with their search text (kept until the next state).
  function sortedDevices() {
    const list = state.devices;
    if (deviceView.source === list) return deviceView.sorted;
    deviceView.source = list;
    deviceView.sorted = list.filter((d) => d && typeof d === 'object')
      .map((d) => ({ d, last: deviceLastMs(d), text: deviceSearchText(d) }))
      .sort((a, b) => b.last - a.last);
    return deviceView.sorted;
  }

  // A key and the device's own value (shown as the device reported it).
  function devicePair(key, value) {
    return '<span class="kv"><span>' + esc(key) + '</span><b class="mono" data-bridge-text>' + esc(value) + '</b></span>';
  }

  function deviceRowHtml(d, now) {
    const m = deviceMeta(d);
    const name = deviceName(d);
    const online = deviceOnline(d, now);
    const rel = relativeActiveText(deviceLastMs(d), now);
    const model = deviceText(m.model);
    const code = deviceText(m.device);
    const osText = deviceText(m.androidVer);
    const app = deviceText(m.appVersion).replace(/^v/, '');
    let badges = '';
    if (osText) {
      const short = osText.replace(/\s*\(\s*API\s*\d+\s*\)\s*$/i, '');
      badges += '<span class="badge" title="' + esc(osText) + '" data-bridge-text>' + esc(short) + '</span>';
    }
    if (app) badges += '<span class="badge" data-bridge-text>v' + esc(app) + '</span>';
    if (online) badges += '<span class="badge ok">' + esc(rel || '在线') + '</span>';
    let pairs = '';
    if (model && !name.toLowerCase().includes(model.toLowerCase())) pairs += devicePair('型号', model);
    if (code && code !== model) pairs += devicePair('代号', code);
    if (deviceText(m.mac)) pairs += devicePair('MAC', m.mac);
    else if (deviceText(m.lastIp)) pairs += devicePair('IP', m.lastIp);
    if (deviceText(m.adbSerial)) pairs += devicePair('ADB', m.adbSerial);
    const idText = deviceText(m.androidId) || deviceText(d.id);
    if (idText) pairs += devicePair('ID', idText.slice(0, 8));
    if (!online && rel) pairs += devicePair('活跃', rel);
    return '<div class="list-row dev-row" data-device-id="' + esc(d.id) + '"><span class="dev-ico">' + PHONE_ICON +
      (online ? '<span class="dev-online"></span>' : '') + '</span><div class="dev-main"><div class="dev-head">' +
      '<span class="dev-name" data-bridge-text>' + esc(name) + '</span>' + badges + '</div><div class="dev-pairs">' + pairs +
      '</div></div><button type="button" class="btn sm danger-ghost" data-action="revokeDevice" data-revoke-device="' +
      esc(d.id) + '">吊销</button></div>';
  }

  function renderBoundDevices() {
    const box = byId('boundDevices');
    if (!box) return;
    const all = sortedDevices();
    const search = byId('devSearch');
    const query = search ? search.value.trim().toLowerCase() : '';
    if (!all.length) {
      box.innerHTML = '<div class="dev-empty"><span class="dev-empty-ico">' + PHONE_ICON + '</span><div>' +
        '暂无已绑定设备，点击扫码绑定你的手机或平板</div><button type="button" class="btn sm primary" ' +
        'data-action="openPairModal" data-open-pair>立即扫码绑定</button></div>';
      return;
    }
    const shown = query ? all.filter((x) => x.text.includes(query)) : all;
    if (!shown.length) {
      const raw = search ? search.value.trim() : '';
      box.innerHTML = '<div class="empty-hint">' + textSpan(tr('未找到匹配 “', 'No device matches “')) + textSpan(raw, '', true) +
        textSpan(tr('” 的设备', '”')) + '</div>';
      return;
    }
    const now = Date.now();
    placeDeviceRows(box, shown.map((x) => ({ id: deviceText(x.d.id), html: deviceRowHtml(x.d, now) })));
    if (deviceView.rows.size > all.length) {
      const ids = new Set(all.map((x) => deviceText(x.d.id)));
      for (const id of Array.from(deviceView.rows.keys())) {
        if (!ids.has(id)) deviceView.rows.delete(id);
      }
    }
  }

  // Puts `rows` ({id, html}) in the list in their order. A row made before from the same markup
  // is put back as it is (a keystroke moves and makes few rows); the others are made from their
  // markup in one go.
  function placeDeviceRows(box, rows) {
    const made = deviceView.rows;
    const els = [];
    const fresh = [];
    const used = new Set(); // two devices with one id get a row each
    for (const r of rows) {
      const el = made.get(r.id);
      if (el && el.__rowHtml === r.html && !used.has(el)) {
        used.add(el);
        els.push(el);
      } else {
        fresh.push(els.length);
        els.push(r.html);
      }
    }
    if (fresh.length) {
      const t = document.createElement('template');
      t.innerHTML = fresh.map((i) => els[i]).join('');
      const news = Array.from(t.content.children);
      fresh.forEach((i, k) => {
        news[k].__rowHtml = els[i];
        made.set(rows[i].id, news[k]);
        els[i] = news[k];
      });
    }
    // Most rows new to the list: all of them in one go. Else whatever is not kept goes, then the
    // rows in order, moving only those out of place.
    let inList = 0;
    for (const el of els) if (el.parentNode === box) inList++;
    if (inList < els.length / 2) {
      box.replaceChildren(...els);
      return;
    }
    const wanted = new Set(els);
    for (const el of Array.from(box.children)) {
      if (!wanted.has(el)) el.remove();
    }
    let at = box.firstElementChild;
    for (const el of els) {
      if (el === at) at = at.nextElementSibling;
      else box.insertBefore(el, at);
    }
  }

  async function revokeDevice(id) {
    const d = state.devices.find((x) => x && x.id === id);
    const name = d ? deviceName(d) : id;
    if (!window.confirm(tr('确定要吊销「' + name + '」的授权吗？吊销后需重新扫码配对。',
      'Revoke "' + name + '"? It will have to scan the pairing code again.'))) return;
    let failure = null;
    try {
      const data = await consoleApi.json('POST', '/local/devices/revoke', { deviceId: id });
      if (!data || data.ok !== true) {
        failure = data && typeof data.error === 'string' && data.error ? { text: data.error, bridge: true } : { text: '吊销失败' };
      }
    } catch (e) {
      failure = requestFailure(e, '请求失败');
    }
    await loadState(false);
    if (failure) toastFailure(failure);
    else toast('已吊销设备');
  }

  function renderAdbDevices() {
    const box = byId('adbBox');
    const list = byId('adbList');
    if (!box || !list) return;
    const devs = (Array.isArray(state.data && state.data.adbDevices) ? state.data.adbDevices : [])
      .filter((a) => a && typeof a === 'object');
    box.hidden = devs.length === 0;
    const count = byId('adbCount');
    if (count) count.textContent = String(devs.length);
    list.innerHTML = devs.map((a) => {
      const st = deviceText(a.state);
      const ready = st === 'device';
      let pairs = '';
      if (deviceText(a.model)) pairs += devicePair('型号', a.model);
      if (deviceText(a.device)) pairs += devicePair('代号', a.device);
      if (deviceText(a.product)) pairs += devicePair('产品', a.product);
      if (!pairs) pairs = '<span class="kv"><b class="mono">' + esc(st) + '</b></span>';
      return '<div class="list-row dev-row adb-row"><span class="dev-ico">' + USB_ICON + (ready ? '<span class="dev-online"></span>' : '') +
        '</span><div class="dev-main"><div class="dev-head"><span class="dev-name mono">' + esc(a.serial) +
        '</span></div><div class="dev-pairs">' + pairs + '</div></div><span class="badge' + (ready ? ' ok' : '') + '">' +
        esc(st) + '</span></div>';
    }).join('');
  }

  // Settings' service pane: the allowed folders.

  function allowedDirs() {
    return state.allowedDirs.filter((d) => typeof d === 'string');
  }

  // Allowing the root folder undoes the isolation that the section's line promises: said where
  // the list shows it, and when it is added.
  const ROOT_ALLOWED = '已授权根目录 /：手机端可访问整个磁盘，没有目录被隔离';

  function renderAllowedDirs() {
    const list = byId('allowedDirsList');
    if (!list) return;
    const dirs = allowedDirs();
    list.innerHTML = dirs.map((dir) => '<div class="list-row dir-row"><span class="dir-path mono" data-bridge-text>' + esc(dir) +
      '</span><button type="button" class="btn sm" data-action="removeDir" data-remove-dir="' + esc(dir) + '">移除</button></div>').join('') +
      (dirs.includes('/') ? '<div class="banner warn dir-root-warn" role="note">' + ROOT_ALLOWED + '</div>' : '');
  }

  function onlyDownloadsAllowed() {
    const dirs = allowedDirs();
    return dirs.length === 1 && /[\\/]downloads$/i.test(dirs[0].trim());
  }

  function renderDownloadsDirHint() {
    const show = onlyDownloadsAllowed();
    const hint = byId('downloadsDirHint');
    if (hint) {
      hint.hidden = !show;
      if (show && !hint.firstChild) {
        hint.innerHTML = '<span>当前仅授权了下载目录（Downloads），建议添加你的真实代码项目文件夹以便手机远程开发。</span>' +
          '<button type="button" class="btn sm desktop-only" data-action="browseDir" data-browse-dir>选择项目目录</button>';
      }
    }
    for (const id of ['navSettingsDot', 'setSubTabServiceDot']) {
      const dot = byId(id);
      if (dot) dot.hidden = !show;
    }
  }

  async function addDir(path) {
    const input = byId('dirInput');
    const dir = String(path === undefined ? (input ? input.value : '') : path).trim();
    if (!dir) return;
    let failure = null;
    try {
      await consoleApi.json('POST', '/local/allow-dirs', { dir });
    } catch (e) {
      failure = requestFailure(e, '添加失败');
    }
    if (input && !failure) input.value = '';
    await loadState(false);
    if (failure) toastFailure(failure);
    else if (/^\/+$/.test(dir) && allowedDirs().includes('/')) toast(ROOT_ALLOWED);
    else toast('已添加目录');
  }

  async function removeDir(dir) {
    let reply = null;
    try {
      reply = await consoleApi.reply('DELETE', '/local/allow-dirs', { dir });
    } catch (_) {
      reply = null; // no reply at all: nothing was removed as far as the page knows
    }
    await loadState(false);
    const data = reply ? reply.data : {};
    const sent = typeof data.error === 'string' && data.error ? data.error : '';
    if (!reply) toast('请求失败');
    else if (data.ok === false) {
      if (sent) bridgeToast(sent);
      else toast('至少需保留一个允许目录');
    } else if (!reply.ok) {
      if (sent) bridgeToast(sent);
      else toast('HTTP ' + reply.status);
    } else toast('已移除目录');
  }

  async function browseDir() {
    let picked;
    try {
      picked = await desktopCall('PickDirectory');
    } catch (e) {
      // The desktop window's own message, else the page's.
      if (e && e.message) bridgeToast(e.message);
      else toast('打开目录失败');
      return;
    }
    const dir = typeof picked === 'string' ? picked.trim() : '';
    if (!dir) return;
    const input = byId('dirInput');
    if (input) input.value = dir;
    await addDir(dir);
  }

  // The port.

  async function saveBridgePort() {
    const input = byId('bridgePortInput');
    const raw = input ? input.value.trim() : '';
    const port = /^\d+$/.test(raw) ? Number(raw) : NaN;
    if (!Number.isInteger(port) || port < 1024 || port > 65535) {
      toast('端口必须在 1024-65535 之间');
      return;
    }
    let failure = null;
    try {
      const data = await consoleApi.json('POST', '/local/port', { port });
      if (!data || data.ok !== true) {
        failure = data && typeof data.error === 'string' && data.error ? { text: data.error, bridge: true }
          : { text: tr('保存失败', 'Save failed'), bridge: false };
      }
    } catch (e) {
      failure = requestFailure(e, tr('请求失败', 'Request failed'));
    }
    if (!failure) {
      toast(tr('已保存首选端口 ' + port + '，重启 Quorvane 后生效', 'Port ' + port + ' saved; restart Quorvane to use it'));
      return;
    }
    const msg = tr('保存端口失败：', 'Saving the port failed: ') + failure.text;
    if (failure.bridge) bridgeToast(msg);
    else toast(msg);
  }

  // The local API card.

  // The example's model: the first available agent and its first model, as the gateway's model
  // list names them; the documented example when no agent is available.
  function gatewayExampleModel() {
    const list = Array.isArray(state.providers) ? state.providers : [];
    const agent = list.find((p) => p && p.available && typeof p.id === 'string' && p.id);
    if (!agent) return 'dsh/deepseek-v4-pro';
    const models = Array.isArray(agent.models) ? agent.models : [];
    const model = models.find((m) => m && typeof m.id === 'string' && m.id);
    return model ? agent.id + '/' + model.id : agent.id;
  }

  function gatewayCurlExample() {
    const key = state.gatewayKey || '<YOUR_LOCAL_KEY>';
    const body = JSON.stringify({ model: gatewayExampleModel(), stream: true, messages: [{ role: 'user', content: 'Hello' }] });
    return 'curl ' + gatewayBaseURL() + '/chat/completions' +
      ' -H "Content-Type: application/json"' +
      ' -H "Authorization: Bearer ' + key + '"' +
      ' -H "X-Quorvane-Session-Key: demo:1"' +
      ' -H "X-Quorvane-Mode: readonly"' +
      // Inside the shell's double quotes only these four characters are special.
      ' -d "' + body.replace(/["\\$`]/g, '\\$&') + '"';
  }

  function copyGatewayURL() {
    copyText(gatewayBaseURL()).then((ok) => { if (ok) toast('已复制网关 Base URL'); });
  }

  function copyGatewayKey() {
    if (!state.gatewayKey) {
      toast('尚未生成本机网关 Key');
      return;
    }
    copyText(state.gatewayKey).then((ok) => { if (ok) toast('已复制本机网关 API Key'); });
  }

  function copyGatewayExample() {
    copyText(gatewayCurlExample()).then((ok) => { if (ok) toast('已复制带鉴权的调用示例'); });
  }

  function installDeviceListeners() {
    const on = (id, type, fn) => {
      const el = byId(id);
      if (el) el.addEventListener(type, fn);
    };
    on('devSearch', 'input', renderBoundDevices);
    on('dirInput', 'keydown', (ev) => { if (ev.key === 'Enter') addDir(); });
  }

  bindStateApplied(() => {
    renderDownloadsDirHint();
    renderAllowedDirs();
    renderBoundDevices();
    renderAdbDevices();
  });
  // A language change redraws what these views built with tr().
  window.addEventListener('quorvane-language', () => {
    renderBoundDevices();
    renderDownloadsDirHint();
  });

  pageActions.define({
    openPairModal: () => openPairModal(),
    revokeDevice: (el) => revokeDevice(el.dataset.revokeDevice),
    removeDir: (el) => removeDir(el.dataset.removeDir),
    browseDir: () => browseDir(),
    addDir: () => addDir(),
    saveBridgePort: () => saveBridgePort(),
    copyGatewayUrl: () => copyGatewayURL(),
    copyGatewayKey: () => copyGatewayKey(),
    copyGatewayExample: () => copyGatewayExample(),
  });

  /* end of the section */

  return { gatewayCurlExample, installDeviceListeners, renderBoundDevices };
});
