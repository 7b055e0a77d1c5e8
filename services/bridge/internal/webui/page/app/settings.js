/* ------------------------------------------------------------------------------------------ */
/* Settings: the switches of the general pane and the mirror prefix fields.                   */

const GH_PROXY_KEY = 'quorvane_gh_proxy';
// The bridge's own defaults: the mirror prefix a relay profile starts with, and the repository
// (on its origin) whose releases the bridge updates from.
const DEFAULT_GH_PROXY = 'https://ghproxy.net/';
const RELEASE_ORIGIN = 'https://github.com';
const RELEASE_REPO = 'quorvane/quorvane';
const RELEASE_REPO_URL = RELEASE_ORIGIN + '/' + RELEASE_REPO;

function syncSettingsPane() {
  applyAllAppearance();
  switchSettingsSubTab(state.settingsSubTab);
  const auto = byId('autoDismissSwitch');
  if (auto) auto.checked = autoDismissOn();
  const notif = byId('desktopNotifSwitch');
  if (notif) notif.checked = storageGet('quorvane_desktop_notif') === '1';
  if (desktopApi()) {
    desktopCall('GetAutoStart').then((on) => {
      const sw = byId('autoStartSwitch');
      if (sw) sw.checked = !!on;
    }).catch(() => {});
  }
}

function onAutoDismissChange(ev) {
  storageSet('quorvane_auto_dismiss', ev.target.checked ? '1' : '0');
}

async function onDesktopNotifChange(ev) {
  const sw = ev.target;
  if (!sw.checked) {
    storageSet('quorvane_desktop_notif', '0');
    toast('已关闭桌面系统通知');
    return;
  }
  let granted = typeof Notification === 'function' && Notification.permission === 'granted';
  if (!granted && typeof Notification === 'function' && Notification.permission === 'default') {
    try {
      granted = (await Notification.requestPermission()) === 'granted';
    } catch (_) {
      granted = false;
    }
  }
  if (!granted) {
    sw.checked = false;
    storageSet('quorvane_desktop_notif', '0');
    toast('浏览器未授予系统通知权限');
    return;
  }
  storageSet('quorvane_desktop_notif', '1');
  toast('已开启桌面系统通知');
}

function onAutoStartChange(ev) {
  const sw = ev.target;
  const on = sw.checked;
  desktopCall('SetAutoStart', on).then(() => {
    toast(on ? '已开启开机自动启动' : '已关闭开机自动启动');
  }).catch(() => {
    sw.checked = !on;
    toast('设置开机自启失败');
  });
}

// The download mirror prefix, shared by the settings field and the update dialog's.
function ghProxyPrefix() {
  const el = byId('settingsProxyInput') || byId('ghProxyInput');
  const stored = storageGet(GH_PROXY_KEY);
  if (el) return el.value.trim();
  return stored === null ? '' : stored.trim();
}

// The prefix as links use it: "" (direct) or ending in "/"; null when it is not an https:// prefix.
function ghProxyLinkPrefix() {
  const text = ghProxyPrefix();
  if (!text) return '';
  if (!/^https:\/\//i.test(text) || !safeExternalURL(text)) return null;
  return text.endsWith('/') ? text : text + '/';
}

function syncProxyInputs(from) {
  const text = from.value;
  storageSet(GH_PROXY_KEY, text);
  for (const id of ['settingsProxyInput', 'ghProxyInput']) {
    const el = byId(id);
    if (el && el !== from) el.value = text;
  }
}

