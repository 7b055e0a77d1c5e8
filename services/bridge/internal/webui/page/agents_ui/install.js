pageParts.define('agents/install', () => {
  const { bridgeShown, byId, tr } = pageParts.use('app/helpers');
  const { safeExternalURL } = pageParts.use('app/desktop');
  const { consoleApi } = pageParts.use('app/api');
  const { openModal, pushNotif, toast } = pageParts.use('app/notices');
  const { loadState } = pageParts.use('app/shell');
  const { setText } = pageParts.use('app/updates');
  const {
    INSTALL_LOG_BLOCK, INSTALL_LOG_MAX_LINES, agentInstall, agentUpdate, agentsView,
  } = pageParts.use('agents/base');
  const { agentsSetEnv } = pageParts.use('agents/runtimes');

  /* ------------------------------------------------------------------------------------------ */
  /* The install dialog.                                                                        */

  // Per action: the Chinese word, and the English title word, task, verb phrase (before the
  // agent's name) and past tense.
  const INSTALL_WORDS = {
    install: { zh: '安装', title: 'Install', task: 'install', verb: 'install', past: 'Installed' },
    upgrade: { zh: '升级', title: 'Upgrade', task: 'upgrade', verb: 'upgrade', past: 'Upgraded' },
    reinstall: { zh: '重装', title: 'Reinstall', task: 'reinstall', verb: 'reinstall', past: 'Reinstalled' },
    uninstall: { zh: '卸载', title: 'Uninstall', task: 'uninstall', verb: 'uninstall', past: 'Uninstalled' },
    install_desktop: { zh: '安装桌面版', title: 'Install desktop app', task: 'install the desktop app',
      verb: 'install the desktop app of', past: 'Installed the desktop app of' },
  };

  // The dialog's title and status line as last set, so that a change of language redraws them.
  const installShown = { word: null, label: '', status: null };

  // The title: the action's word and the agent's name, one text.
  function installSetTitle(word, label) {
    installShown.word = word;
    installShown.label = label;
    setText('installTitle', tr(word.zh, word.title) + ' ' + label);
  }

  // The status line: the page's own words (`own`, already in the page's language, or a [zh, en]
  // pair) followed by what the bridge said (`said`, worded by the code of `coded`, the frame or
  // reply that carried it, when it has one).
  function installSetStatus(own, said, tone, coded) {
    installShown.status = [own, said, tone, coded];
    const el = byId('installStatus');
    if (!el) return;
    el.textContent = Array.isArray(own) ? tr(own[0], own[1]) : own;
    if (said) {
      const part = document.createElement('span');
      part.dataset.bridgeText = '';
      part.textContent = bridgeShown(said, coded);
      el.appendChild(part);
    }
    el.classList.toggle('ok', tone === 'ok');
    el.classList.toggle('err', tone === 'err');
  }

  // After a change of language: the title and status line in the new one.
  function installRedrawTexts() {
    if (installShown.word) installSetTitle(installShown.word, installShown.label);
    if (installShown.status) installSetStatus(...installShown.status);
    if (agentInstall.seconds !== null) installTick();
  }

  function installSetBar(tone) {
    const bar = byId('installBar');
    if (!bar) return;
    bar.classList.toggle('sliding', tone === '');
    bar.classList.toggle('ok', tone === 'ok');
    bar.classList.toggle('err', tone === 'err');
    bar.style.width = tone === 'ok' || tone === 'err' ? '100%' : '';
  }

  // The log is a preformatted block (which the language walk leaves alone) made of blocks of up
  // to INSTALL_LOG_BLOCK lines, each one text node: the browser lays out again only the block that
  // changed, where one long run of text would be laid out whole on every frame. Lines go to the end
  // of the last block, as text. Past the cap the oldest blocks leave whole, as long as the cap's
  // number of lines stays; the end of an install trims the log to the cap exactly.
  function installLogLines(texts) {
    const log = byId('installLog');
    if (!log || !texts.length) return;
    const blocks = agentInstall.blocks;
    let i = 0;
    while (i < texts.length) {
      let last = blocks.length ? blocks[blocks.length - 1] : null;
      if (!last || last.sizes.length >= INSTALL_LOG_BLOCK || last.el.parentNode !== log) {
        const el = document.createElement('div');
        el.className = 'log-block';
        const node = document.createTextNode('');
        el.appendChild(node);
        log.appendChild(el);
        last = { el, node, sizes: [] };
        blocks.push(last);
      }
      const take = Math.min(texts.length - i, INSTALL_LOG_BLOCK - last.sizes.length);
      let add = '';
      for (let k = i; k < i + take; k++) {
        const line = String(texts[k]) + '\n';
        last.sizes.push(line.length);
        add += line;
      }
      last.node.appendData(add);
      i += take;
    }
    agentInstall.lines += texts.length;
    installLogTrim(false);
    if (!agentInstall.scrollQueued) {
      agentInstall.scrollQueued = true;
      const scroll = () => {
        agentInstall.scrollQueued = false;
        const el = byId('installLog');
        if (el) el.scrollTop = el.scrollHeight;
      };
      if (window.requestAnimationFrame) window.requestAnimationFrame(scroll);
      else setTimeout(scroll, 16);
    }
  }

  // The oldest blocks leave while the cap's number of lines remains without them; `exact` also
  // cuts the oldest lines of the first block that stays, down to the cap.
  function installLogTrim(exact) {
    const blocks = agentInstall.blocks;
    while (blocks.length > 1 && agentInstall.lines - blocks[0].sizes.length >= INSTALL_LOG_MAX_LINES) {
      const gone = blocks.shift();
      gone.el.remove();
      agentInstall.lines -= gone.sizes.length;
    }
    const extra = agentInstall.lines - INSTALL_LOG_MAX_LINES;
    if (!exact || extra <= 0 || !blocks.length) return;
    const first = blocks[0];
    const cut = first.sizes.splice(0, extra).reduce((a, b) => a + b, 0);
    first.node.deleteData(0, cut);
    agentInstall.lines -= extra;
  }

  // Empties the log.
  function installLogClear() {
    const log = byId('installLog');
    if (log) log.textContent = '';
    agentInstall.blocks = [];
    agentInstall.lines = 0;
  }

  function installLogLine(text) {
    installLogLines([text]);
  }

  // The elapsed time while the install runs; once it has ended, the time it took.
  function installTick() {
    if (agentInstall.busy || agentInstall.seconds === null) {
      agentInstall.seconds = Math.floor((Date.now() - agentInstall.started) / 1000);
    }
    const el = byId('installElapsed');
    if (el) el.textContent = tr('已用时 ', 'Elapsed ') + agentInstall.seconds + 's';
  }

  function installHintBox() {
    const box = byId('installHint');
    if (!box) return null;
    box.textContent = '';
    box.hidden = false;
    return box;
  }

  // A button of the hint box; its action and data go in data attributes.
  function installHintButton(label, act, data) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn sm';
    b.textContent = label;
    b.dataset.action = 'installAct';
    b.dataset.installAct = act;
    for (const [k, v] of Object.entries(data)) b.dataset[k] = v;
    return b;
  }

  function installShowFallback(url) {
    const href = safeExternalURL(url);
    const box = installHintBox();
    if (!box) return;
    box.appendChild(document.createTextNode('自动安装未能完成，可直接前往官网下载官方安装程序：'));
    box.appendChild(installHintButton('前往官网下载 ↗', 'fallback', { url: href }));
  }

  function installShowLoginHint(id, hint) {
    const box = installHintBox();
    if (!box) return;
    box.appendChild(document.createTextNode('首次使用请在电脑终端运行 '));
    const code = document.createElement('code');
    code.dataset.bridgeText = '';
    code.textContent = hint;
    box.appendChild(code);
    box.appendChild(document.createTextNode(' 完成账号登录，随后即可通过手机远程派活。'));
    box.appendChild(installHintButton('打开终端', 'terminal', { id }));
  }

  // A failed install in the notifications, once per install (the dialog keeps its log).
  function installNotifyFailure(ctx, why) {
    if (ctx.notified) return;
    ctx.notified = true;
    pushNotif('err', tr(ctx.label + ' ' + ctx.word.zh + '失败', ctx.label + ': ' + ctx.word.task + ' failed'), why);
  }

  // One event of the stream; gives 'done', 'error' or ''. Log lines go to `lines` when given
  // (the caller adds them to the log), else straight to the log.
  function installHandleEvent(ev, ctx, lines) {
    const type = ev.type;
    const text = typeof ev.text === 'string' ? ev.text : '';
    if (type === 'log' && text) {
      // A program's output as it came; the bridge's own steps in the page's language.
      const line = ev.code ? bridgeShown(text, ev) : text;
      if (lines) lines.push(line);
      else installLogLine(line);
    } else if (type === 'status' && text) {
      installSetStatus('', text, '', ev);
    } else if (type === 'error') {
      const failed = ['安装失败', 'Install failed'];
      if (text) installSetStatus('', text, 'err', ev);
      else installSetStatus(failed, '', 'err');
      installSetBar('err');
      installNotifyFailure(ctx, text ? bridgeShown(text, ev) : tr(failed[0], failed[1]));
      installLogLine('[ERROR] ' + (text ? bridgeShown(text, ev) : tr(failed[0], failed[1])));
      if (typeof ev.fallbackUrl === 'string') installShowFallback(ev.fallbackUrl);
      return 'error';
    } else if (type === 'done') {
      const w = ctx.word;
      if (text) installSetStatus('', text, 'ok', ev);
      else installSetStatus([w.zh + '成功', w.past + ' ' + ctx.label], '', 'ok');
      installSetBar('ok');
      installLogLine('[OK] ' + (text ? bridgeShown(text, ev) : tr(w.zh + '完成', w.past + ' ' + ctx.label)));
      if (ev.env && typeof ev.env === 'object' && ev.env.tools) agentsSetEnv(ev.env);
      if (ctx.id !== 'nodejs' && ctx.id !== 'git') {
        const u = agentUpdate(ctx.id);
        if (u) agentsView.updates[ctx.id] = Object.assign({}, u, { hasUpdate: false });
      }
      return 'done';
    }
    return '';
  }

  // Reads the event stream. The log lines of one read are added to the log together, before any
  // other event of that read.
  async function installReadStream(res, ctx) {
    let outcome = '';
    const lines = [];
    const flush = () => {
      installLogLines(lines);
      lines.length = 0;
    };
    await consoleApi.readEvents(res, (ev) => {
      if (ev.type !== 'log') flush();
      const r = installHandleEvent(ev, ctx, lines);
      if (r) outcome = r;
    }, { onPiece: flush });
    flush();
    return outcome;
  }

  // The dialog's controls while a flow runs (cancel only) and once it has ended (close and done).
  function installShowRunning(running) {
    const x = byId('installX');
    if (x) x.disabled = running;
    const cancel = byId('btnCancelInstall');
    if (cancel) cancel.hidden = !running;
    const done = byId('btnInstallDone');
    if (done) done.hidden = running;
  }

  function installFinish() {
    installLogTrim(true);
    clearInterval(agentInstall.timer);
    agentInstall.timer = null;
    installTick();
    agentInstall.busy = false;
    agentInstall.abort = null;
    installShowRunning(false);
  }

  // Shared: installs, upgrades, reinstalls or uninstalls an agent, installs its desktop form or sets
  // up a runtime ("nodejs", "git"), with the live log in the install dialog. One at a time.
  async function installAgentTarget(id, title, action, loginHint) {
    if (agentInstall.busy) {
      toast(tr('已有安装任务正在执行，请稍候', 'Another install is running, please wait'));
      return;
    }
    const act = typeof action === 'string' && action ? action : 'install';
    const word = Object.prototype.hasOwnProperty.call(INSTALL_WORDS, act) ? INSTALL_WORDS[act] : INSTALL_WORDS.install;
    const label = title || id;
    if (act === 'uninstall' && !window.confirm(tr(
      '确定卸载托管目录中的 ' + label + ' CLI？\n（卸载后可随时重新一键安装，不影响你的项目代码与历史会话）',
      'Uninstall the ' + label + ' CLI from the managed folder?\n(You can reinstall it with one click at any time; ' +
        'your project code and chat history are not affected.)'))) {
      return;
    }
    agentInstall.busy = true;
    agentInstall.cancelled = false;
    const ctrl = typeof AbortController === 'function' ? new AbortController() : null;
    agentInstall.abort = ctrl;

    installSetTitle(word, label);
    installSetStatus(['正在准备' + word.zh + '环境...', 'Preparing to ' + word.task + '...'], '', '');
    installSetBar('');
    installLogClear();
    // With the mirror option on, the downloads go through the mirror, not the official source
    // (the English line says so; the Chinese one is the fixed text of the dialog).
    const mirror = byId('npmCnMirror');
    const useCnMirror = mirror ? !!mirror.checked : true;
    const viaMirror = useCnMirror && act !== 'uninstall';
    installLogLine(tr('> 正在连接官方源并启动 ' + label + ' ' + word.zh + '任务...',
      '> Connecting to the ' + (viaMirror ? 'mirror' : 'official source') + ' to ' + word.verb + ' ' + label + '...'));
    const hint = byId('installHint');
    if (hint) {
      hint.hidden = true;
      hint.textContent = '';
    }
    installShowRunning(true);
    agentInstall.started = Date.now();
    agentInstall.seconds = null;
    installTick();
    agentInstall.timer = setInterval(installTick, 1000);
    openModal('agentInstallModal');

    const ctx = { id, word, label };
    try {
      const res = await consoleApi.fetch('/local/providers/install', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id, action: act, useCnMirror }),
        signal: ctrl ? ctrl.signal : undefined,
      });
      const type = res.headers.get('Content-Type') || '';
      if (!res.ok || !type.includes('text/event-stream')) {
        let data = null;
        try { data = await res.json(); } catch (_) { data = null; }
        const err = new Error(data && typeof data.error === 'string' && data.error ? data.error : 'HTTP ' + res.status);
        err.data = data;
        throw err;
      }
      const outcome = await installReadStream(res, ctx);
      // A stream that ends without its last event did not succeed.
      if (outcome === '') throw new Error('');
      if (outcome === 'done') {
        if (loginHint) installShowLoginHint(id, String(loginHint));
        toast(tr(label + ' ' + word.zh + '成功', word.past + ' ' + label));
        loadState(false, true);
      }
    } catch (e) {
      if (agentInstall.cancelled) {
        installSetStatus(['已取消安装', 'Install cancelled'], '', 'err');
        installLogLine(tr('[CANCELLED] 用户已中止当前安装任务', '[CANCELLED] The install was stopped by the user'));
      } else {
        // The bridge's reason when it gave one.
        const said = (e && e.message) || '';
        const msg = said || tr('未知错误', 'unknown error');
        const coded = e && e.data;
        installSetStatus(['失败：', 'Failed: '], msg, 'err', coded);
        installLogLine('[ERROR] ' + (said ? bridgeShown(said, coded) : msg));
        if (!ctx.notified) installNotifyFailure(ctx, said ? bridgeShown(said, coded) : msg);
      }
      installSetBar('err');
    } finally {
      installFinish();
    }
  }

  function cancelAgentInstall() {
    if (!agentInstall.busy || !agentInstall.abort) return;
    agentInstall.cancelled = true;
    agentInstall.abort.abort();
  }

  // Whether the dialog may close now: not while an install runs (the user is told how to stop it).
  function agentInstallMayClose() {
    if (!agentInstall.busy) return true;
    toast(tr('安装进行中，可点击右下角「取消安装」中断', 'An install is running; click "Cancel install" to stop it'));
    return false;
  }

  return { agentInstallMayClose, cancelAgentInstall, installAgentTarget, installRedrawTexts };
});
