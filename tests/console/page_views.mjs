// What the walks of the devices, relay, settings and update views share: a console whose release
// host is a stand-in on loopback (sources.json in the bridge's home, as page_update does), with a
// paired phone and a relay profile, and the steps that bring each of these views on screen.

import fs from 'node:fs';
import path from 'node:path';

import { startConsole, until, untilStill } from './page.mjs';
import { REPO, releaseHost } from './release_host.mjs';

/**
 * A console for the walks of these views: the release stand-in, one paired phone (online, with
 * what a phone reports) and one relay profile on a closed port (its probe fails with the
 * bridge's own diagnosis). `stop()` ends the console and the release host.
 */
export async function viewsConsole(scratch) {
  const host = await releaseHost();
  const home = path.join(scratch, 'home');
  fs.mkdirSync(path.join(home, '.quorvane'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(home, '.quorvane', 'sources.json'),
    JSON.stringify({ githubWeb: host.base, githubApi: `${host.base}/api`, releaseRepo: REPO }));
  let h;
  try {
    h = await startConsole({ env: { HOME: home } });
    await h.pairPhone({ deviceId: 'phone-views-1', deviceName: 'Pixel Eight',
      meta: { model: 'Pixel 8', device: 'shiba', androidVer: '14 (API 34)', lastIp: '192.168.1.20', appVersion: '2.0.1', androidId: 'abcdef0123456789' } });
    const saved = await h.local('POST', '/local/relays', { name: 'Frankfurt relay', url: 'http://127.0.0.1:1', secret: 'relay-secret',
      nodeId: 'desk-node', sshHost: '127.0.0.1', sshUser: 'ops', sshPort: 1 });
    if (saved.status !== 200) throw new Error(`saving the relay profile: ${saved.status} ${saved.text}`);
  } catch (err) {
    await h?.stop();
    host.server.close();
    throw err;
  }
  return {
    h,
    release: host.release,
    async stop() {
      try {
        await h.stop();
      } finally {
        host.server.close();
      }
    },
  };
}

/** Direct release downloads: the default mirror prefix would send the check outside the machine. */
export const DIRECT = { quorvane_gh_proxy: '' };

const settled = (p) => p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

/** The devices tab with its paired phone. */
export async function showDevices(p) {
  await p.page.click('#nav-conn');
  await p.page.waitForSelector('#boundDevices .dev-row');
  await settled(p);
}

/** The relay tab with its profile probed (the probe's answer drawn). */
export async function showRelays(p) {
  await p.page.click('#nav-relay');
  await p.page.waitForSelector('#relayList .relay-row');
  await until(() => p.page.$eval('#relayList .relay-probe', (e) => !e.classList.contains('none') && e.textContent !== '' &&
    !/测速中|Testing/.test(e.textContent)), 'the relay probe\'s answer');
  await settled(p);
}

/** The relay form opened for a new profile, its connection test answered. */
export async function showRelayForm(p) {
  await p.page.click('#btnRelayAdd');
  await p.page.fill('#relayFormUrl', 'http://127.0.0.1:1');
  await p.page.click('#btnRelayFormTest');
  await until(() => p.page.$eval('#relayFormDiag', (e) => e.classList.contains('err') || e.classList.contains('ok') ||
    e.classList.contains('warn')), 'the form\'s connection test');
  await settled(p);
}

/** The SSH panel of the profile, its key looked up and its set-up row open. */
export async function showRelaySsh(p) {
  await p.page.click('#relayList [data-relay-act="ssh"]');
  await untilStill(p.page, '#relaySshPanel', 'the SSH panel scrolled into view');
  await until(() => p.page.$eval('#relaySshKeyInfo', (e) => e.children.length > 0 || /失败|failed/.test(e.textContent)), 'the local key look-up');
  await p.page.click('#btnRelaySshSetupToggle');
  await settled(p);
}

/** One sub-tab of the settings ("general", "appearance", "service"). */
export async function showSettings(p, sub) {
  if (!(await p.page.$eval('#panel-settings', (e) => e.classList.contains('active')))) await p.page.click('#btnSettings');
  await p.page.click(`#setSubTab-${sub}`);
  if (sub === 'appearance') await p.page.selectOption('#uiFontSelect', 'custom');
  await settled(p);
}

/** The update dialog after a check that `ok` says succeeded or failed. */
export async function showUpdate(p, release, ok) {
  release.apiStatus = ok ? 200 : 500;
  const open = await p.page.$eval('#updateModal', (e) => e.classList.contains('show'));
  if (!open) await p.page.click('#btnUpdate');
  else await p.page.click('#btnRecheckUpdate');
  await until(() => p.page.$eval('#updMeta', (e, want) => (want ? /v9\.0\.0/ : /检查失败|Check failed/).test(e.textContent), ok),
    ok ? 'a successful update check' : 'a failed update check');
  await settled(p);
}

/** Closes the update dialog. */
export async function closeUpdate(p) {
  await p.page.click('#updateModal [data-close-modal]');
}

/**
 * The visible fields under `root` whose placeholder is wider than the field's text box (so that
 * it shows cut off): [`#id "placeholder" needs N px, has M px`], empty when every one fits.
 */
export async function cutPlaceholders(page, root) {
  return page.evaluate((sel) => {
    const out = [];
    const ctx = document.createElement('canvas').getContext('2d');
    for (const el of document.querySelectorAll(`${sel} input[placeholder], ${sel} textarea[placeholder]`)) {
      if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
      const ph = el.getAttribute('placeholder');
      const cs = getComputedStyle(el, '::placeholder');
      ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const own = getComputedStyle(el);
      const room = el.clientWidth - parseFloat(own.paddingLeft) - parseFloat(own.paddingRight);
      // A number field keeps room for its spin buttons.
      const need = ctx.measureText(ph).width + (el.type === 'number' ? 16 : 0);
      if (need > room + 0.5) out.push(`#${el.id} "${ph}" needs ${Math.ceil(need)} px, has ${Math.floor(room)} px`);
    }
    return out;
  }, root);
}
