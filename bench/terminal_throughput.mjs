// Remote-terminal throughput: 100 MB of command output from the real bridge to the device
// client, as encrypted event frames. Prints MB/s and the bridge's CPU time per MB, next to the
// same command's output read straight from a pipe on this machine (the reference).
//
// Usage: node bench/terminal_throughput.mjs path/to/quorvane-bridge [megabytes]

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';

const [bin, mbArg] = process.argv.slice(2);
if (!bin) {
  console.error('usage: node bench/terminal_throughput.mjs path/to/quorvane-bridge [megabytes]');
  process.exit(2);
}
process.env.QV_BRIDGE_BINARY = bin;
const { startBridge } = await import('../tests/peers/device/bridge.mjs');
const { DeviceClient } = await import('../tests/peers/device/client.mjs');

const mb = Number(mbArg ?? 100);
const bytes = mb * 1024 * 1024;
const command = `head -c ${bytes} /dev/zero | tr '\\0' x`;

// The bridge's user+system CPU time in milliseconds.
function cpuMillis(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]);
  return (ticks * 1000) / 100;  // USER_HZ is 100 on Linux
}

const refStart = process.hrtime.bigint();
const ref = spawnSync('bash', ['-c', `${command} | cat > /dev/null`]);
const refSec = Number(process.hrtime.bigint() - refStart) / 1e9;
if (ref.status !== 0) throw new Error('reference command failed');

const bridge = await startBridge();
try {
  const device = new DeviceClient({ baseURL: `http://127.0.0.1:${bridge.port}` });
  const paired = await device.pair(await bridge.nextLink());
  if (paired.status !== 200) throw new Error(`pairing failed: ${paired.text}`);
  const cpu0 = cpuMillis(bridge.proc.pid);
  const t0 = process.hrtime.bigint();
  let received = 0;
  let frames = 0;
  let exit;
  for await (const ev of device.stream('POST', '/api/v1/terminal/exec', { body: { command, cwd: '' } })) {
    if (ev.type === 'stdout') {
      received += Buffer.byteLength(ev.text);
      frames++;
    } else if (ev.type === 'exit') {
      exit = ev;
    }
  }
  const sec = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = cpuMillis(bridge.proc.pid) - cpu0;
  if (received !== bytes || !exit || exit.code) throw new Error(`received ${received} of ${bytes} bytes, exit ${JSON.stringify(exit)}`);
  console.log(`terminal output: ${mb} MB in ${frames} frames`);
  console.log(`bridge to device: ${(mb / sec).toFixed(1)} MB/s (${sec.toFixed(2)} s)`);
  console.log(`bridge CPU: ${(cpu / mb).toFixed(2)} ms per MB (goal <= 4), ${((cpu * 1000) / frames).toFixed(1)} us per frame`);
  console.log(`reference pipe: ${(mb / refSec).toFixed(1)} MB/s; ratio bridge/pipe ${((mb / sec) / (mb / refSec)).toFixed(3)}`);
} finally {
  await bridge.stop();
}
