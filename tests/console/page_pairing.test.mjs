// One pairing code on every surface, in Chromium against the real test build: the link the
// terminal printed is the one the console's pairing dialog shows (its QR code read back by
// zbarimg) and still pairs after the dialog opened; Enter in the terminal reaches the open
// dialog by its next state load; the dialog's refresh and mode switch reach the terminal.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { DeviceClient } from '../peers/device/client.mjs';
import { startConsole, until } from './page.mjs';

const codeOf = (link) => new URL(link).searchParams.get('code');

describe('one pairing code for the terminal and the dialog', () => {
  let h;
  let p;

  before(async () => {
    h = await startConsole();
    p = await h.open({ storage: { quorvane_ui_tab: 'conn' } });
  });
  after(async () => {
    await h?.stop();
  });

  const qrLink = async () => {
    await p.page.waitForFunction(() => { const i = document.getElementById('pairQr'); return i.complete && i.naturalWidth > 0; });
    const file = h.file('qr.png');
    fs.writeFileSync(file, await p.page.locator('#pairQr').screenshot());
    return execFileSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' }).trim();
  };
  // What the open dialog shows: the code of its state, of its QR image, and whether its link
  // can be copied.
  const shown = async () => ({
    state: codeOf(await p.page.evaluate(() => pageParts.testHooks.state.pair.link)),
    qr: codeOf(await qrLink()),
    copy: await p.page.$eval('#btnCopyPairLink', (e) => !e.disabled),
  });
  const dialogShows = (code, what) => until(async () => {
    const s = await shown();
    return s.state === code && s.qr === code && s.copy;
  }, what, 30_000);

  const openDialog = async () => {
    await p.page.click('#btnOpenPair');
    await until(() => p.page.$eval('#pairModal', (e) => e.classList.contains('show')), 'the dialog');
  };

  test('the printed link is the dialog\'s; a refresh on either surface reaches the other', async () => {
    // The dialog shows the code the terminal printed at start, and opening it leaves that link
    // good: it pairs, which closes the dialog.
    const printed = h.firstLink;
    await openDialog();
    await dialogShows(codeOf(printed), 'the dialog showing the code the terminal printed');
    const phone = new DeviceClient({ deviceId: 'phone-terminal', deviceName: 'Terminal Phone', baseURL: h.baseURL });
    const paired = await phone.pair(printed);
    assert.equal(paired.status, 200, paired.text);
    await until(() => p.page.$eval('#pairModal', (e) => !e.classList.contains('show')), 'the dialog closed by device_paired', 30_000);

    // The used code's successor (made by the page's state load after the pairing) is printed
    // too, and the dialog opened again shows it.
    const successor = await h.bridge.nextLink();
    assert.notEqual(codeOf(successor), codeOf(printed));
    await openDialog();
    await dialogShows(codeOf(successor), 'the dialog showing the printed successor');

    // Enter in the terminal: the open dialog's next state load shows the new code.
    const entered = await h.bridge.refreshLink();
    assert.notEqual(codeOf(entered), codeOf(successor));
    await dialogShows(codeOf(entered), 'the dialog showing the code of the Enter');
    await p.shot('pairing-dialog-terminal-code');

    // The dialog's refresh and its mode switch: the terminal prints each new code, and its
    // link pairs.
    let link = entered;
    for (const control of ['#btnRefreshPair', '#pairMode-lan']) {
      const next = h.bridge.nextLink();
      await p.page.click(control);
      link = await next;
      assert.notEqual(codeOf(link), codeOf(entered), control);
      await until(async () => codeOf(await p.page.evaluate(() => pageParts.testHooks.state.pair.link)) === codeOf(link),
        `the dialog holding the code that ${control} made`);
      assert.equal(codeOf((await h.state()).pairUri), codeOf(link), control);
    }
    const second = new DeviceClient({ deviceId: 'phone-refreshed', deviceName: 'Second Phone', baseURL: h.baseURL });
    assert.equal((await second.pair(link)).status, 200);
    assert.deepEqual(p.errors, []);
  });

  test('the open dialog renews a code about to run out; a relay code with the tunnel down says so', async () => {
    // The code paired above has its successor printed, as at the start of the first test.
    const held = codeOf(await h.bridge.nextLink());
    await openDialog();
    await dialogShows(held, 'the dialog showing the successor');
    // The code left open until it has less than 30 s: the dialog asks for the next one, which
    // the terminal prints, and shows it.
    const next = h.bridge.nextLink();
    let renewed = '';
    next.then((l) => { renewed = l; });
    await until(async () => {
      // Only the held code is shortened (a state load brings its true expiry back meanwhile).
      await p.page.evaluate((code) => {
        const pair = pageParts.testHooks.state.pair;
        if (new URL(pair.link).searchParams.get('code') === code) pair.expiresAt = Math.min(pair.expiresAt, Date.now() + 20_000);
      }, held);
      return renewed !== '';
    }, 'the open dialog asking for a fresh code', 30_000);
    assert.notEqual(codeOf(renewed), held);
    await dialogShows(codeOf(renewed), 'the open dialog showing the renewed code');
    assert.ok(await p.page.evaluate(() => pageParts.testHooks.state.pair.expiresAt - Date.now() > 60_000), 'a full lifetime');

    // A relay that cannot be reached: its code comes with the tunnel's error, in either language.
    const added = await h.local('POST', '/local/relays', { name: 'down', url: 'http://127.0.0.1:1', secret: 'relay-secret' });
    assert.equal(added.status, 200, added.text);
    try {
      assert.equal((await h.local('POST', '/local/relays/activate', { id: added.json.id })).status, 200);
      await until(async () => !!(await h.local('GET', '/local/relays')).json.tunnel.lastError, 'the tunnel\'s error');
      await until(() => p.page.$eval('#pairMode-relay', (e) => !e.disabled), 'the relay mode button', 30_000);
      await p.page.click('#pairMode-relay');
      const warning = () => p.page.evaluate(() => {
        const w = document.getElementById('pairRelayWarn');
        return w && !w.hidden ? w.textContent : '';
      });
      await until(async () => /^中继当前无法连接，手机暂时无法用此配对码绑定：.*refused/.test(await warning()), 'the relay warning');
      await p.shot('pairing-dialog-relay-down-zh');
      await p.page.evaluate(() => pageParts.testHooks.setLanguage('en'));
      await until(async () => /^The relay cannot be reached now, so phones cannot pair with this code yet: .*refused/.test(await warning()), 'the relay warning in English');
      await p.shot('pairing-dialog-relay-down-en');
      await p.page.evaluate(() => pageParts.testHooks.setLanguage('zh'));
      // Back to the LAN: no warning.
      await p.page.click('#pairMode-lan');
      await until(async () => (await warning()) === '', 'no warning for a LAN code');
    } finally {
      await h.local('POST', '/local/relays/activate', { id: '' });
      await h.local('DELETE', '/local/relays', { id: added.json.id });
    }
    assert.deepEqual(p.errors, []);
  });
});
