pageParts.define('app/notices', () => {
  const { byId, esc, storageGet, storageRemove, storageSet } = pageParts.use('app/helpers');
  const { consoleApi } = pageParts.use('app/api');

  /* ------------------------------------------------------------------------------------------ */
  /* Toast.                                                                                     */

  let toastTimer = null;

  // Shared: one short message in the lower right corner, as plain text.
  // While the page reloads for a fresh console token, the refusals that are still arriving say
  // nothing the user can act on: they are not shown.
  // The toast keeps to the lower right corner, but above the chat's compose row and the queue
  // above it while they are shown, so that Send, Stop, Queue and the queued prompts' "×" stay in
  // reach under it.
  const TOAST_GAP_PX = 10;

  function liftToastOverCompose(el) {
    let top = Infinity;
    for (const sel of ['#panel-sessions.active .compose', '#panel-sessions.active .queue-box']) {
      const box = document.querySelector(sel);
      if (!box || box.hidden || !box.checkVisibility()) continue;
      const t = box.getBoundingClientRect().top;
      if (t > 0 && t < window.innerHeight) top = Math.min(top, t);
    }
    const bottom = top === Infinity ? '' : Math.round(window.innerHeight - top + TOAST_GAP_PX) + 'px';
    if (el.style.bottom !== bottom) el.style.bottom = bottom;
  }

  function toast(msg) {
    const el = byId('toast');
    if (!el || consoleApi.reloading()) return;
    el.textContent = msg === null || msg === undefined ? '' : String(msg);
    liftToastOverCompose(el);
    el.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => el.classList.remove('show'), 2600);
  }

  /* ------------------------------------------------------------------------------------------ */
  /* Notifications.                                                                             */

  const MAX_NOTIFS = 30;
  let notifs = [];
  let notifUnread = 0;

  function readStoredNotifs() {
    let list = [];
    try {
      const parsed = JSON.parse(storageGet('quorvane_notifs') || '[]');
      if (Array.isArray(parsed)) list = parsed;
    } catch (_) {
      list = [];
    }
    notifs = list.filter((n) => n && typeof n === 'object').slice(0, MAX_NOTIFS).map((n) => ({
      state: n.state === 'ok' || n.state === 'err' ? n.state : '',
      title: n.title === undefined || n.title === null ? '' : String(n.title),
      msg: n.msg === undefined || n.msg === null ? '' : String(n.msg),
      time: n.time === undefined || n.time === null ? '' : String(n.time),
    }));
    const unread = parseInt(storageGet('quorvane_notifs_unread') || '0', 10);
    notifUnread = Number.isFinite(unread) && unread > 0 ? unread : 0;
  }

  function clockText(d) {
    const two = (n) => String(n).padStart(2, '0');
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  function pushNotif(st, title, msg) {
    notifs.unshift({
      state: st === 'ok' || st === 'err' ? st : '',
      title: title === undefined || title === null ? '' : String(title),
      msg: msg === undefined || msg === null ? '' : String(msg),
      time: clockText(new Date()),
    });
    if (notifs.length > MAX_NOTIFS) notifs.length = MAX_NOTIFS;
    notifUnread += 1;
    storageSet('quorvane_notifs', JSON.stringify(notifs));
    storageSet('quorvane_notifs_unread', String(notifUnread));
    renderNotifs();
    if (storageGet('quorvane_desktop_notif') === '1' && typeof Notification === 'function' &&
        Notification.permission === 'granted') {
      try {
        new Notification('Quorvane · ' + (title || ''), { body: msg === undefined || msg === null ? '' : String(msg) });
      } catch (_) { /* the web view may refuse: the list still has it */ }
    }
  }

  function renderNotifs() {
    const dot = byId('notifDot');
    if (dot) dot.hidden = !(notifUnread > 0);
    const list = byId('notifList');
    if (!list) return;
    if (!notifs.length) {
      list.innerHTML = '<div class="empty-hint">暂无通知记录</div>';
      return;
    }
    list.innerHTML = notifs.map((n) =>
      '<div class="notif-item"><span class="dot ' + (n.state === 'ok' ? 'ok' : n.state === 'err' ? 'err' : '') +
      '"></span><div class="notif-main"><div class="notif-item-head"><span class="notif-item-title">' + esc(n.title) +
      '</span><span class="notif-time mono">' + esc(n.time) + '</span></div><div class="notif-msg">' +
      esc(n.msg) + '</div></div></div>').join('');
  }

  function toggleNotifPanel(event) {
    if (event && event.stopPropagation) event.stopPropagation();
    const panel = byId('notifPanel');
    if (!panel) return;
    if (!panel.hidden) {
      panel.hidden = true;
      return;
    }
    panel.hidden = false;
    notifUnread = 0;
    storageSet('quorvane_notifs_unread', '0');
    renderNotifs();
  }

  function closeNotifPanel() {
    const panel = byId('notifPanel');
    if (panel) panel.hidden = true;
  }

  function clearNotifs() {
    notifs = [];
    notifUnread = 0;
    storageRemove('quorvane_notifs');
    storageSet('quorvane_notifs_unread', '0');
    renderNotifs();
  }

  /* ------------------------------------------------------------------------------------------ */
  /* Task card.                                                                                 */

  // The card shows a long task in the lower right corner while it runs. Once it has finished it
  // stays there for TASK_COMPACT_MS (longer while the pointer rests on it), then shrinks to a
  // one-line card in the free middle of the title bar, where it covers no control; a click on
  // that line opens it again, its "×" closes it. Its time is the task's real duration: the
  // running count in whole seconds, at the end the measured time (none for a card that was
  // never shown running).
  const TASK_COMPACT_MS = 6000;
  const taskCard = { started: 0, ticker: null, closeTimer: null, compactTimer: null, state: '', hovering: false };

  function autoDismissOn() {
    return storageGet('quorvane_auto_dismiss') !== '0';
  }

  // With { noted: true } a finished task's outcome is shown without a new notification (the list
  // has it already: the page reloaded after it was shown).
  function showTask(title, msg, pct, st, opts) {
    const card = byId('taskCard');
    if (!card) return;
    const done = st === 'ok' || st === 'err' ? st : '';
    clearTimeout(taskCard.closeTimer);
    taskCard.closeTimer = null;
    clearTimeout(taskCard.compactTimer);
    taskCard.compactTimer = null;
    taskCard.state = done;
    card.hidden = false;
    card.classList.add('show');
    card.classList.remove('ok', 'err', 'compact');
    card.removeAttribute('title');
    if (done) card.classList.add(done);
    const titleText = title === undefined || title === null ? '' : String(title);
    const msgText = msg === undefined || msg === null ? '' : String(msg);
    const titleEl = byId('taskTitle');
    const msgEl = byId('taskMsg');
    const bar = byId('taskBar');
    if (titleEl) titleEl.textContent = titleText;
    if (msgEl) msgEl.textContent = msgText;
    const p = Math.max(0, Math.min(100, Number(pct) || 0));
    if (bar) bar.style.width = p + '%';
    if (!done) {
      if (!taskCard.ticker) {
        taskCard.started = Date.now();
        setTaskElapsed();
        taskCard.ticker = setInterval(setTaskElapsed, 500);
      }
      return;
    }
    const ran = taskCard.ticker !== null;
    stopTaskTicker();
    setTaskElapsed(ran ? Date.now() - taskCard.started : null);
    if (!(opts && opts.noted)) pushNotif(done, title, msg);
    scheduleTaskClose();
    scheduleTaskCompact();
  }

  // The elapsed time: running, whole seconds since the start; finished, the measured duration
  // `finalMs` (tenths below ten seconds), or nothing when the task was not seen running.
  function setTaskElapsed(finalMs) {
    const el = byId('taskElapsed');
    if (!el) return;
    if (finalMs === undefined) {
      el.textContent = Math.floor((Date.now() - taskCard.started) / 1000) + 's';
    } else if (finalMs === null) {
      el.textContent = '';
    } else {
      const sec = Math.max(0, finalMs) / 1000;
      el.textContent = (sec < 10 ? sec.toFixed(1) : String(Math.round(sec))) + 's';
    }
  }

  function stopTaskTicker() {
    clearInterval(taskCard.ticker);
    taskCard.ticker = null;
  }

  function scheduleTaskClose() {
    clearTimeout(taskCard.closeTimer);
    taskCard.closeTimer = null;
    if (taskCard.state !== 'ok' || !autoDismissOn() || taskCard.hovering) return;
    taskCard.closeTimer = setTimeout(closeTask, 4000);
  }

  function scheduleTaskCompact() {
    clearTimeout(taskCard.compactTimer);
    taskCard.compactTimer = null;
    if (!taskCard.state || taskCard.hovering) return;
    taskCard.compactTimer = setTimeout(() => setTaskCompact(true), TASK_COMPACT_MS);
  }

  function setTaskCompact(on) {
    const card = byId('taskCard');
    if (!card) return;
    clearTimeout(taskCard.compactTimer);
    taskCard.compactTimer = null;
    card.classList.toggle('compact', on);
    // The one-line card shows the title only: the message is its tooltip.
    const msgEl = byId('taskMsg');
    if (on) card.title = msgEl ? msgEl.textContent : '';
    else card.removeAttribute('title');
    if (on) taskCard.hovering = false;
  }

  function closeTask() {
    clearTimeout(taskCard.closeTimer);
    taskCard.closeTimer = null;
    clearTimeout(taskCard.compactTimer);
    taskCard.compactTimer = null;
    stopTaskTicker();
    const card = byId('taskCard');
    if (card) {
      card.hidden = true;
      card.classList.remove('show', 'compact');
      card.removeAttribute('title');
    }
  }

  /* ------------------------------------------------------------------------------------------ */
  /* Dialogs.                                                                                   */

  function openModal(id) {
    const el = byId(id);
    if (el) el.classList.add('show');
  }

  // Shared: bindModalClosing(id, handler) has handler() asked before the dialog `id` closes; a
  // false answer keeps it open (the install dialog while an install runs).
  const modalClosing = new Map();

  function bindModalClosing(id, handler) {
    modalClosing.set(id, handler);
  }

  function closeModal(id) {
    const el = byId(id);
    if (!el || !el.classList.contains('show')) return;
    const closing = modalClosing.get(id);
    if (closing && closing() === false) return;
    el.classList.remove('show');
  }

  function isModalOpen(id) {
    const el = byId(id);
    return !!el && el.classList.contains('show');
  }

  return {
    autoDismissOn, bindModalClosing, clearNotifs, closeModal, closeNotifPanel, closeTask, isModalOpen, openModal,
    pushNotif, readStoredNotifs, renderNotifs, scheduleTaskClose, scheduleTaskCompact,
    setTaskCompact, showTask, taskCard, toast, toggleNotifPanel,
  };
});
