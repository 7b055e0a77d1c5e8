// The devices tab in Chromium against the real test build: phones paired by the device client
// with what they report about themselves, a devices.json of two phones last seen 9 and 11 minutes
// ago, a stand-in adb on the bridge's PATH, revoking, the pairing dialog with its QR code read
// back by zbarimg, and outside text (names, reports, ADB fields, error texts) shown as text.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { PAYLOADS } from './payloads.mjs';
import { startConsole, until } from './page.mjs';

const stubs = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-dev-'));
const ADB_SVG = '<svg/onload=window.__pwned.push(7)>';
// `adb devices -l` as the stand-in prints it: one ready device, one unauthorised without details,
// and one whose fields carry markup (the output splits at spaces, so the payload has none).
fs.writeFileSync(path.join(stubs, 'adb'), `#!/bin/sh
[ "$1" = devices ] || exit 1
echo 'List of devices attached'
echo 'R58N123 device usb:1-1 product:a52qxeea model:SM_A525F device:a52q transport_id:1'
echo 'emulator-5554 unauthorized transport_id:2'
echo '${ADB_SVG} device product:${ADB_SVG} model:${ADB_SVG} device:x transport_id:3'
`, { mode: 0o755 });
after(() => fs.rmSync(stubs, { recursive: true, force: true }));

const ago = (min) => new Date(Date.now() - min * 60_000).toISOString();
const KEY = 'A'.repeat(43);

// Two phones of devices.json: one seen 9 minutes ago (online), one 11 minutes ago (not).
function fixture() {
  return [
    { id: 'fixture-nine-0001', name: 'Pixel 8 Pro', sharedKey: KEY, pairedAt: ago(600), lastSeenAt: ago(9),
      meta: { model: 'Pixel 8 Pro', device: 'husky', androidVer: '14 (API 34)', mac: 'AA:BB:CC:DD:EE:FF', lastIp: '192.168.1.9', appVersion: 'v2.3.1', androidId: '0123456789abcdef' } },
    { id: 'fixture-eleven-0002', name: '', sharedKey: KEY, pairedAt: ago(900), lastSeenAt: ago(11),
      meta: { model: 'SM-A525F', device: 'SM-A525F', androidVer: '13', lastIp: '10.0.0.11' } },
  ];
}

describe('devices tab', () => {
  let h;
  let p;
  const rows = () => p.page.$$eval('#boundDevices .dev-row', (els) => els.map((e) => ({
    id: e.dataset.deviceId,
    name: e.querySelector('.dev-name').textContent,
    badges: [...e.querySelectorAll('.dev-head .badge')].map((b) => [b.textContent, b.className.includes('ok'), b.title]),
    pairs: [...e.querySelectorAll('.kv')].map((k) => [k.children[0].textContent, k.children[1].textContent]),
    online: !!e.querySelector('.dev-online'),
  })));

  before(async () => {
    // The bridge's home is ours, so that devices.json is there before it starts.
    const home = path.join(stubs, 'home');
    fs.mkdirSync(path.join(home, '.quorvane'), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(home, '.quorvane', 'devices.json'), JSON.stringify(fixture()));
    h = await startConsole({ env: { HOME: home, PATH: `${stubs}:${process.env.PATH}` } });
    assert.equal((await h.state()).devices.length, 2);
    await h.pairPhone({ deviceId: 'phone-real-1', deviceName: 'Galaxy Tab S9',
      meta: { model: 'SM-X710', device: 'a52q', androidVer: '14 (API 34)', appVersion: '2.4.0', androidId: 'fedcba9876543210' } });
    for (const x of PAYLOADS.filter((y) => y.oneLine)) {
      await h.pairPhone({ deviceId: `phone-esc-${x.name}`, deviceName: x.text,
        meta: { model: x.text, device: x.text, androidVer: x.text, appVersion: x.text, androidId: x.text, mac: x.text } });
    }
    p = await h.open({ storage: { quorvane_ui_tab: 'conn' }, initScript: 'window.__pwned = [];' });
    await until(async () => (await rows()).length === 2 + 1 + PAYLOADS.filter((y) => y.oneLine).length, 'the device rows');
  });
  after(async () => {
    await h?.stop();
  });

  test('the list: newest first, online under ten minutes, badges and pairs', async () => {
    const list = await rows();
    assert.equal(await p.page.textContent('#devCount'), String(list.length));
    // The freshly paired phones lead; the two fixture phones follow, 9 minutes before 11.
    assert.deepEqual(list.slice(-2).map((r) => r.id), ['fixture-nine-0001', 'fixture-eleven-0002']);
    const [nine, eleven] = list.slice(-2);
    assert.equal(nine.online, true);
    assert.deepEqual(nine.badges, [['14', false, '14 (API 34)'], ['v2.3.1', false, ''], ['9 分钟前', true, '']]);
    // Named after its model: no "型号"; MAC wins over IP; the Android id cut to 8.
    assert.deepEqual(nine.pairs, [['代号', 'husky'], ['MAC', 'AA:BB:CC:DD:EE:FF'], ['ID', '01234567']]);
    assert.equal(eleven.online, false);
    assert.equal(eleven.name, 'fixture-eleven-0002', 'no name: the id');
    assert.deepEqual(eleven.badges, [['13', false, '13']]);
    // Device code equal to the model: no "代号"; no MAC: IP; not active: "活跃".
    assert.deepEqual(eleven.pairs, [['型号', 'SM-A525F'], ['IP', '10.0.0.11'], ['ID', 'fixture-'], ['活跃', '11 分钟前']]);
    const tab = list.find((r) => r.id === 'phone-real-1');
    assert.equal(tab.online, true);
    assert.deepEqual(tab.badges.map((b) => b[0]), ['14', 'v2.4.0', '刚刚活跃']);
    assert.equal(tab.pairs[0][0], '型号');
    assert.ok(tab.pairs.some(([k, v]) => k === 'IP' && v === '127.0.0.1'), JSON.stringify(tab.pairs));
    // The serial of the ADB device with the same device code.
    assert.ok(tab.pairs.some(([k, v]) => k === 'ADB' && v === 'R58N123'), JSON.stringify(tab.pairs));
    await p.shot('devices-light-zh');
    const q = await h.open({ storage: { quorvane_ui_tab: 'conn', quorvane_lang: 'en', quorvane_theme: 'dark' }, colorScheme: 'dark', locale: 'en-US' });
    await q.page.waitForSelector('#boundDevices .dev-row');
    assert.equal(await q.page.textContent('[data-device-id="fixture-nine-0001"] .badge.ok'), '9m ago');
    await q.shot('devices-dark-en');
    assert.deepEqual(q.errors, []);
    await q.close();
  });

  test('search on each keystroke, over name, codes, addresses and ids', async () => {
    const cases = [
      ['husky', ['fixture-nine-0001']],
      ['  10.0.0.11 ', ['fixture-eleven-0002']],
      ['aa:bb:cc', ['fixture-nine-0001']],
      ['FEDCBA98', ['phone-real-1']],
      ['galaxy', ['phone-real-1']],
    ];
    for (const [q, ids] of cases) {
      await p.page.fill('#devSearch', q);
      assert.deepEqual((await rows()).map((r) => r.id), ids, q);
    }
    await p.page.fill('#devSearch', '');
    await p.page.type('#devSearch', 'nomatch"<b>');
    assert.equal(await p.page.textContent('#boundDevices .empty-hint'), '未找到匹配 “nomatch"<b>” 的设备');
    await p.page.fill('#devSearch', '');
    assert.ok((await rows()).length > 3);
  });

  test('the ADB box from the stand-in adb', async () => {
    await until(() => p.page.$eval('#adbBox', (e) => !e.hidden), 'the ADB box');
    assert.equal(await p.page.textContent('#adbCount'), '3');
    const adb = await p.page.$$eval('#adbList .dev-row', (els) => els.map((e) => ({
      serial: e.querySelector('.dev-name').textContent,
      online: !!e.querySelector('.dev-online'),
      pairs: [...e.querySelectorAll('.kv')].map((k) => k.textContent),
      badge: [e.querySelector(':scope > .badge').textContent, e.querySelector(':scope > .badge').classList.contains('ok')],
    })));
    assert.deepEqual(adb[0], { serial: 'R58N123', online: true, pairs: ['型号SM_A525F', '代号a52q', '产品a52qxeea'], badge: ['device', true] });
    assert.deepEqual(adb[1], { serial: 'emulator-5554', online: false, pairs: ['unauthorized'], badge: ['unauthorized', false] });
    assert.deepEqual(adb[2].serial, ADB_SVG);
    assert.deepEqual(adb[2].pairs, [`型号${ADB_SVG}`, '代号x', `产品${ADB_SVG}`]);
    await p.page.click('#nav-conn');
    await p.shot('devices-adb-light-zh', { fullPage: true });
  });

  test('outside text shows as text and runs nothing', async () => {
    for (const x of PAYLOADS.filter((y) => y.oneLine)) {
      const row = (await rows()).find((r) => r.id === `phone-esc-${x.name}`);
      assert.equal(row.name, x.text);
      assert.deepEqual(row.badges.slice(0, 2).map((b) => b[0]), [x.text, `v${x.text.replace(/^v/, '')}`]);
      assert.ok(row.pairs.some(([k, v]) => k === 'MAC' && v === x.text), x.name);
    }
    assert.equal(await p.page.$$eval('#boundDevices img, #boundDevices script, #adbList svg:not(.dev-ico svg)', (e) => e.length), 0);
    assert.deepEqual(await p.page.evaluate(() => window.__pwned), []);
    assert.deepEqual(p.errors, []);
  });

  test('revoke: asked with the name, sent, toast only after the reply says ok', async () => {
    let asked = '';
    p.page.once('dialog', (d) => { asked = d.message(); d.accept(); });
    await p.page.click('[data-revoke-device="fixture-eleven-0002"]');
    await until(async () => !(await rows()).some((r) => r.id === 'fixture-eleven-0002'), 'the revoked row gone');
    assert.equal(asked, '确定要吊销「fixture-eleven-0002」的授权吗？吊销后需重新扫码配对。');
    await until(async () => (await p.page.textContent('#toast')) === '已吊销设备', 'the revoke toast');
    assert.ok(!(await h.state()).devices.some((d) => d.id === 'fixture-eleven-0002'));

    // A failed revoke shows the reply's error (as text) and the list stays the bridge's.
    const err = PAYLOADS[0].text;
    await p.page.route('**/local/devices/revoke', (r) => r.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: err }) }));
    p.page.once('dialog', (d) => d.accept());
    await p.page.click('[data-revoke-device="fixture-nine-0001"]');
    await until(async () => (await p.page.textContent('#toast')) === err, 'the error toast');
    await p.page.unroute('**/local/devices/revoke');
    assert.ok((await rows()).some((r) => r.id === 'fixture-nine-0001'));

    // Declined: nothing is sent.
    const before = p.requests.length;
    p.page.once('dialog', (d) => d.dismiss());
    await p.page.click('[data-revoke-device="fixture-nine-0001"]');
    await p.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.ok(!p.requests.slice(before).some((r) => r.url.endsWith('/local/devices/revoke')));
    assert.deepEqual(await p.page.evaluate(() => window.__pwned), []);
  });

  test('no devices: the empty view opens the pairing dialog; dark and English', async () => {
    const ids = (await h.state()).devices.map((d) => d.id);
    for (const id of ids) assert.equal((await h.local('POST', '/local/devices/revoke', { deviceId: id })).status, 200);
    const q = await h.open({ storage: { quorvane_ui_tab: 'conn', quorvane_lang: 'en', quorvane_theme: 'dark' }, colorScheme: 'dark', locale: 'en-US' });
    await q.page.waitForSelector('#boundDevices .dev-empty');
    assert.match(await q.page.textContent('#boundDevices .dev-empty'), /No paired devices yet/);
    await q.shot('devices-empty-dark-en');
    await q.page.click('#boundDevices [data-open-pair]');
    await until(() => q.page.$eval('#pairModal', (e) => e.classList.contains('show')), 'the pairing dialog');
    await q.shot('pair-dialog-dark-en');
    assert.deepEqual(q.errors, []);
    await q.close();
  });
});

describe('pairing dialog', () => {
  let h;
  let p;
  // Long enough that the new code of the near-expiry case still has more than 5 s left after a
  // slow machine's refresh round trip.
  const LIFETIME = 12000;

  before(async () => {
    h = await startConsole({ timing: `pairCodeLifetime=${LIFETIME}` });
    p = await h.open({ storage: { quorvane_ui_tab: 'conn' } });
  });
  after(async () => {
    await h?.stop();
  });

  const decodeQr = async (h, p) => {
    await p.page.waitForFunction(() => { const i = document.getElementById('pairQr'); return i.complete && i.naturalWidth > 0; });
    const png = await p.page.locator('#pairQr').screenshot();
    const file = h.file('qr.png');
    fs.writeFileSync(file, png);
    return execFileSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' }).trim();
  };

  test('the QR code is the state\'s link; modes without a relay; a paired phone closes it', async () => {
    // A bridge of the default lifetime: the open dialog renews a code only once it has under
    // 30 s left, so the codes this case compares stay put (this file's short lifetime would
    // have them renewed every few seconds while the dialog is open).
    const h = await startConsole();
    const p = await h.open({ storage: { quorvane_ui_tab: 'conn' } });
    try {
      await comparesCodes(h, p);
    } finally {
      await h.stop();
    }
  });

  async function comparesCodes(h, p) {
    await p.page.click('#btnOpenPair');
    await until(() => p.page.$eval('#pairModal', (e) => e.classList.contains('show')), 'the dialog');
    await p.page.evaluate(() => pageParts.testHooks.loadState(false));
    const link = (await h.state()).pairUri;
    assert.equal(await decodeQr(h, p), link);
    // No relay: "云端中继" disabled and "局域网" active.
    assert.equal(await p.page.$eval('#pairMode-relay', (e) => e.disabled), true);
    assert.equal(await p.page.$eval('#pairMode-lan', (e) => e.classList.contains('active')), true);
    await p.shot('pair-dialog-light-zh');

    // Refreshing gives a new link, and the image follows it.
    await p.page.click('#btnRefreshPair');
    await until(async () => (await p.page.textContent('#toast')) === '配对码已刷新', 'the refresh toast');
    const fresh = (await h.state()).pairUri;
    assert.notEqual(fresh, link);
    assert.equal(await decodeQr(h, p), fresh);

    // Copy the link, of a code that has not run out (an expired code cannot be copied).
    await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await p.page.click('#btnRefreshPair');
    // The page holds the new code (the copy button of the old one may still be enabled).
    await until(async () => {
      const shown = await p.page.evaluate(() => pageParts.testHooks.state.pair.link);
      return shown !== fresh && shown === (await h.state()).pairUri;
    }, 'the page holding the new code');
    await until(() => p.page.$eval('#btnCopyPairLink', (e) => !e.disabled), 'the copy button of the new code');
    const live = (await h.state()).pairUri;
    await p.page.click('#btnCopyPairLink');
    await until(async () => (await p.page.textContent('#toast')) === '已复制配对链接', 'the copy toast');
    assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), live);

    await h.pairPhone({ deviceId: 'phone-closes', deviceName: 'Closer' });
    await until(() => p.page.$eval('#pairModal', (e) => !e.classList.contains('show')), 'the dialog closed by device_paired', 30_000);
    await until(async () => (await p.page.$$('#boundDevices .dev-row')).length === 1, 'the new device listed');
  }

  test('opened with under 30 s left it asks for a new code', async () => {
    // A fresh code of this file's short lifetime has under 30 s left from the start, yet enough
    // to scan with the rule of 5 s.
    await h.local('POST', '/local/pair/refresh', { mode: '' });
    await p.page.evaluate(() => pageParts.testHooks.loadState(false));
    const old = await p.page.evaluate(() => pageParts.testHooks.state.pair.link);
    const before = p.requests.length;
    await p.page.click('#btnOpenPair');
    await until(async () => (await p.page.evaluate(() => pageParts.testHooks.state.pair.link)) !== old, 'a new link', LIFETIME - 1000);
    assert.ok(p.requests.slice(before).some((r) => r.method === 'POST' && r.url.endsWith('/local/pair/refresh')));
    await p.page.click('#pairModal [data-close-modal]');
  });

  test('opened under 5 s before expiry it asks for a new code; the countdown runs out', async () => {
    await p.page.evaluate(() => pageParts.testHooks.loadState(false));
    // Wait until the code the page knows has less than 5 s left.
    await p.page.waitForFunction(() => pageParts.testHooks.state.pair.expiresAt - Date.now() < 4500, null, { timeout: LIFETIME });
    const old = await p.page.evaluate(() => pageParts.testHooks.state.pair.link);
    const before = p.requests.length;
    await p.page.click('#btnOpenPair');
    await until(async () => (await p.page.evaluate(() => pageParts.testHooks.state.pair.link)) !== old, 'a new link', LIFETIME - 5500);
    assert.ok(p.requests.slice(before).some((r) => r.method === 'POST' && r.url.endsWith('/local/pair/refresh')));
    const left = await p.page.evaluate(() => pageParts.testHooks.state.pair.expiresAt - Date.now());
    assert.ok(left > 5000, `the new code lasts: ${left}`);
    await p.page.click('#pairModal [data-close-modal]');

    // The countdown reaches "已过期" and an empty bar at the expiry (the page keeps its state).
    await p.page.waitForFunction(() => document.getElementById('pairCountdown').textContent === '已过期', null, { timeout: LIFETIME + 3000 });
    assert.equal(await p.page.$eval('#pairCountdownBar', (e) => e.style.width), '0%');
    // Once run out, the ticks change nothing in the page.
    const changes = await p.page.evaluate(() => {
      const seen = new MutationObserver(() => {});
      seen.observe(document.getElementById('pairModal'), { subtree: true, childList: true, characterData: true, attributes: true });
      pageParts.testHooks.tickPairCountdown();
      pageParts.testHooks.tickPairCountdown();
      const records = seen.takeRecords();
      seen.disconnect();
      return records.map((r) => `${r.type} ${r.target.id || r.target.nodeName}`);
    });
    assert.deepEqual(changes, []);
    // In the code's last half second the countdown already reads "已过期": the QR is dimmed and
    // the link cannot be copied from that same tick on.
    assert.deepEqual(await p.page.evaluate(() => {
      pageParts.testHooks.state.pair.expiresAt = Date.now() + 400;
      pageParts.testHooks.openModal('pairModal');
      pageParts.testHooks.tickPairCountdown();
      return {
        dimmed: document.getElementById('pairQrBox').classList.contains('expired'),
        copyOff: document.getElementById('btnCopyPairLink').disabled,
        countdown: document.getElementById('pairCountdown').textContent,
      };
    }), { dimmed: true, copyOff: true, countdown: '已过期' });
    await p.page.evaluate(() => pageParts.testHooks.closeModal('pairModal'));
    // The run-out code's QR is dimmed and its link cannot be copied any more (the code the page
    // knows is made to have run out: a state load meanwhile may have brought a fresh one).
    await p.page.evaluate(() => {
      pageParts.testHooks.state.pair.expiresAt = Date.now() - 1000;
      pageParts.testHooks.openModal('pairModal');
      pageParts.testHooks.tickPairCountdown();
    });
    assert.deepEqual(await p.page.evaluate(() => ({
      dimmed: document.getElementById('pairQrBox').classList.contains('expired'),
      opacity: getComputedStyle(document.getElementById('pairQr')).opacity,
      copyOff: document.getElementById('btnCopyPairLink').disabled,
      countdown: document.getElementById('pairCountdown').textContent,
    })), { dimmed: true, opacity: '0.12', copyOff: true, countdown: '已过期' });
    await p.shot('pairing-expired-zh-light', { animations: 'disabled' });
    await p.page.evaluate(() => pageParts.testHooks.closeModal('pairModal'));
    assert.deepEqual(p.errors, []);
  });
});
