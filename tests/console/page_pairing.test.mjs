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
});
