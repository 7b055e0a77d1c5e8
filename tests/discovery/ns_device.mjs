// One device's requests, run by device_mac.test.mjs inside the device's own network namespace
// (`ip netns exec`), so that the bridge sees them come from that namespace's address.
//
//   node ns_device.mjs '{"baseURL": "...", "deviceId": "...", "link": "...", "meta": {...}}'
//   node ns_device.mjs '{"baseURL": "...", "deviceId": "...", "sharedKey": "<hex>",
//                        "report": {"name": "...", "meta": {...}}}'
//
// With `link` it pairs (sending `meta`); with `report` it reports on the device route, signed
// with the key of an earlier pairing. Prints {"pair", "sharedKey", "report"} as one JSON line.

import { DeviceClient } from '../peers/device/client.mjs';

const plan = JSON.parse(process.argv[2]);
const device = new DeviceClient({ baseURL: plan.baseURL, deviceId: plan.deviceId, deviceName: plan.deviceId });
const out = {};
if (plan.link) {
  const paired = await device.pair(plan.link, { meta: plan.meta ?? {} });
  out.pair = { status: paired.status, json: paired.json ?? paired.text };
  if (device.sharedKey) out.sharedKey = device.sharedKey.toString('hex');
}
if (plan.report) {
  if (plan.sharedKey) device.sharedKey = Buffer.from(plan.sharedKey, 'hex');
  const res = await device.request('POST', '/api/v1/device/meta', { body: plan.report });
  out.report = { status: res.status, json: res.json ?? res.text };
}
console.log(JSON.stringify(out));
