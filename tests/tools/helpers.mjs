// Shared pieces of the tool-route tests: a paired device on the real bridge, the terminal's
// event stream, and process checks under /proc.

import assert from 'node:assert/strict';
import fs from 'node:fs';

import { startBridge } from '../peers/device/bridge.mjs';
import { DeviceClient } from '../peers/device/client.mjs';

/** Starts the bridge with the given timing overrides and pairs one device with it. */
export async function bridgeWithDevice(timing) {
  const bridge = await startBridge({ timing });
  const device = new DeviceClient({ baseURL: `http://127.0.0.1:${bridge.port}`, timeoutMs: 30_000 });
  const res = await device.pair(await bridge.nextLink());
  assert.equal(res.status, 200, res.text);
  return { bridge, device };
}

/** True while the process exists and is not a zombie. */
export function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

/** Waits until none of the pids is alive (a killed process may linger a moment). */
export async function allGone(pids, ms = 3000) {
  const until = Date.now() + ms;
  while (pids.some(alive) && Date.now() < until) await new Promise((r) => setTimeout(r, 25));
  return pids.filter(alive);
}

/**
 * Runs one terminal command; gives its events. `onEvent(ev, events)` may act while it runs;
 * returning true from it leaves the stream (the device goes away).
 */
export async function exec(device, body, onEvent) {
  const events = [];
  for await (const ev of device.stream('POST', '/api/v1/terminal/exec', { body })) {
    events.push(ev);
    if (onEvent && (await onEvent(ev, events))) break;
  }
  return events;
}

/** The concatenated text of one event type. */
export function textOf(events, type) {
  return events.filter((e) => e.type === type).map((e) => e.text).join('');
}

/** The pids a command printed on lines of their own so far. */
export function pidsIn(events) {
  return textOf(events, 'stdout').split('\n').filter((l) => /^\d+$/.test(l)).map(Number);
}
