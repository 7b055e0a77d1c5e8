pageParts.define('app/settings', () => {
  const {
    bridgeShown, byId, esc, isEnglish, setLanguage, storageGet, storageSet, translatedText,
  } = pageParts.use('app/helpers');
  const { pageActions } = pageParts.use('app/actions');
  const { desktopApi, desktopCall, safeExternalURL } = pageParts.use('app/desktop');
  const { state } = pageParts.use('app/state');
  const { autoDismissOn, toast } = pageParts.use('app/notices');
  const { bindTabShown, switchSettingsSubTab } = pageParts.use('app/shell');
  const { applyAllAppearance } = pageParts.use('app/appearance');

  /* ------------------------------------------------------------------------------------------ */
  /* Settings: the switches of the general pane and the mirror prefix fields.                   */

  const GH_PROXY_KEY = 'quorvane_gh_proxy';
  // The bridge's download settings: the mirror prefix a relay profile starts with, and the
  // repository (on its origin) whose releases the bridge updates from. The bridge writes the values
  // in force into this line as it serves the page; the ones here are its built-in defaults.
  const BRIDGE_SOURCES = {"ghProxyDefault":"https://ghproxy.net/","githubWeb":"https://github.com","releaseRepo":"quorvane/quorvane"};
  const DEFAULT_GH_PROXY = BRIDGE_SOURCES.ghProxyDefault;
  const RELEASE_ORIGIN = BRIDGE_SOURCES.githubWeb;
  const RELEASE_REPO = BRIDGE_SOURCES.releaseRepo;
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


  /* ------------------------------------------------------------------------------------------ */
  /* Texts of the devices, relay, settings and update views that the language walk cannot see.  */

  // What the bridge sent is shown as it came: the element that shows it carries data-bridge-text
  // while it shows that text (the toast and the task card are shared, so the mark goes again as
  // soon as another text replaces it).
  const bridgeMarks = new WeakMap(); // element -> the bridge's text it shows

  function markBridgeText(el, text) {
    if (!el) return;
    if (!bridgeMarks.has(el) && typeof MutationObserver === 'function') {
      new MutationObserver(() => {
        el.toggleAttribute('data-bridge-text', el.textContent === bridgeMarks.get(el));
      }).observe(el, { childList: true, characterData: true, subtree: true });
    }
    bridgeMarks.set(el, String(text));
    el.setAttribute('data-bridge-text', '');
  }

  function bridgeToast(text, coded) {
    const msg = bridgeShown(text, coded);
    toast(msg);
    markBridgeText(byId('toast'), msg);
  }

  // Why a request failed, from what consoleApi threw: { text, bridge } with the reply's `error`
  // (the bridge's text), else its status, else `fallback` (no reply at all).
  function requestFailure(e, fallback) {
    const sent = e && e.data && typeof e.data.error === 'string' && e.data.error ? e.data.error : '';
    if (sent) return { text: sent, bridge: true, coded: e.data };
    if (e && e.status) return { text: 'HTTP ' + e.status, bridge: false };
    return { text: fallback, bridge: false };
  }

  // A failure in the toast: the bridge's text as it came, the page's own through the language table.
  function toastFailure(failure) {
    if (failure.bridge) bridgeToast(failure.text, failure.coded);
    else toast(failure.text);
  }

  // A span of text for markup; `bridge` marks text that came from the bridge.
  function textSpan(text, cls, bridge) {
    return '<span' + (cls ? ' class="' + cls + '"' : '') + (bridge ? ' data-bridge-text' : '') + '>' + esc(text) + '</span>';
  }

  // The tooltips written in the markup of these views, shown through the language table.
  const VIEW_TITLE_IDS = ['updReleasesLink', 'accent-ink', 'accent-blue', 'accent-violet', 'accent-green', 'accent-amber'];

  function localizeViewTitles() {
    const en = isEnglish();
    for (const id of VIEW_TITLE_IDS) {
      const el = byId(id);
      if (!el) continue;
      if (el.dataset.titleZh === undefined) el.dataset.titleZh = el.getAttribute('title') || '';
      const zh = el.dataset.titleZh;
      const want = en ? (translatedText(zh) || zh) : zh;
      if (el.getAttribute('title') !== want) el.setAttribute('title', want);
    }
  }

  bindTabShown('settings', syncSettingsPane);
  window.addEventListener('quorvane-language', localizeViewTitles);
  pageParts.afterScripts(localizeViewTitles);

  pageActions.define({
    setLanguage: (el) => setLanguage(el.dataset.arg),
    switchSettingsSubTab: (el) => switchSettingsSubTab(el.dataset.arg),
  });

  return {
    DEFAULT_GH_PROXY, GH_PROXY_KEY, RELEASE_REPO_URL, bridgeToast, ghProxyLinkPrefix, ghProxyPrefix,
    markBridgeText, onAutoDismissChange, onAutoStartChange, onDesktopNotifChange, requestFailure,
    syncProxyInputs, textSpan, toastFailure,
  };
});
