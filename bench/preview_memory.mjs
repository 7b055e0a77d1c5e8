// What concurrent previews cost the bridge in memory: one paired device asks for the same
// 10 MiB answer of a local web server 32 and then 8 times at once. Prints, per round, the
// bridge's resident memory before, at its peak and after, how many previews were answered and
// how many were turned away as busy (503), beside the goal: far below the size of the answer
// per preview in flight, and a bounded total however many are asked for at once.
//
// Usage: node bench/preview_memory.mjs path/to/quorvane-bridge [concurrency...]

import fs from 'node:fs';
import http from 'node:http';

const [bin, ...rounds] = process.argv.slice(2);
if (!bin) {
  console.error('usage: node bench/preview_memory.mjs path/to/quorvane-bridge [concurrency...]');
  process.exit(2);
}
process.env.QV_BRIDGE_BINARY = bin;
const { startBridge } = await import('../tests/peers/device/bridge.mjs');
const { DeviceClient } = await import('../tests/peers/device/client.mjs');

const MiB = 1 << 20;
const ANSWER = 10 * MiB;
const concurrency = rounds.length ? rounds.map(Number) : [32, 8];
const body = Buffer.alloc(ANSWER);
for (let i = 0; i < ANSWER; i += 4) body.writeUInt32LE((i * 2654435761) >>> 0, i);

// Resident memory of a process in bytes: now, and the peak since the last reset.
function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)[1]) * 1024;
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
}
// Writing 5 to clear_refs starts the peak over at the present size (Linux 4.0 and later).
function resetPeak(pid) {
  try {
    fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
    return true;
  } catch {
    return false;
  }
}
const mb = (n) => `${(n / 1e6).toFixed(0)} MB`;
const grew = (n) => `${n < 0 ? '-' : '+'}${mb(Math.abs(n))}`;
const settle = () => new Promise((r) => setTimeout(r, 1500));

const web = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': ANSWER });
  res.end(body);
});
await new Promise((r) => web.listen(0, '127.0.0.1', r));
const port = web.address().port;

const bridge = await startBridge();
try {
  const device = new DeviceClient({ baseURL: `http://127.0.0.1:${bridge.port}`, timeoutMs: 120_000 });
  const paired = await device.pair(await bridge.nextLink());
  if (paired.status !== 200) throw new Error(`pairing failed: ${paired.text}`);
  const ask = () => device.request('POST', '/api/v1/preview/http', { body: { port, path: '/ten' } });
  // One preview first, so that what every preview shares (buffers, pools) is in the baseline.
  const warm = await ask();
  if (warm.status !== 200) throw new Error(`preview failed: ${warm.status} ${warm.text.slice(0, 200)}`);
  await settle();

  const pid = bridge.proc.pid;
  console.log(`previews of a ${ANSWER / MiB} MiB answer from one device`);
  for (const n of concurrency) {
    const before = memory(pid).rss;
    const peakKnown = resetPeak(pid);
    let peak = before;
    const sampler = setInterval(() => { peak = Math.max(peak, memory(pid).rss); }, 5);
    const t0 = process.hrtime.bigint();
    const answers = await Promise.all(Array.from({ length: n }, ask));
    const sec = Number(process.hrtime.bigint() - t0) / 1e9;
    clearInterval(sampler);
    if (peakKnown) peak = Math.max(peak, memory(pid).peak);
    await settle();
    const after = memory(pid).rss;
    const byStatus = {};
    for (const a of answers) byStatus[a.status] = (byStatus[a.status] ?? 0) + 1;
    const whole = answers.filter((a) => a.status === 200 && a.json?.bodyBase64?.length === Math.ceil(ANSWER / 3) * 4).length;
    const others = Object.entries(byStatus).filter(([s]) => s !== '200' && s !== '503');
    console.log(`${n} at once: ${whole} answered whole, ${byStatus[503] ?? 0} got 503` +
      (others.length ? `, others ${JSON.stringify(Object.fromEntries(others))}` : '') + ` (${sec.toFixed(2)} s)`);
    console.log(`  resident memory: before ${mb(before)}, peak ${mb(peak)} (${grew(peak - before)}), after ${mb(after)} (${grew(after - before)})`);
    console.log(`  per preview asked: ${grew((peak - before) / n)} at the peak (goal: well below the ${ANSWER / MiB} MiB answer)`);
  }
} finally {
  await bridge.stop();
  web.close();
}
