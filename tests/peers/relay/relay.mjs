// Starts the test relay (QV_TEST_RELAY_BINARY, built by the test build) on a free loopback port
// with the given secret. Resolves with { proc, addr, url } once it prints "LISTEN <addr>";
// rejects when it exits first or does not listen within 10 s. The caller ends `proc`.

import { spawn } from 'node:child_process';

export function startRelay(secret, binary = process.env.QV_TEST_RELAY_BINARY) {
  const proc = spawn(binary, ['-listen', '127.0.0.1:0', '-secret', secret], { stdio: ['ignore', 'pipe', 'pipe'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`relay did not start: ${out}`)), 10_000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/LISTEN (\S+)\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ proc, addr: m[1], url: `http://${m[1]}` });
      }
    });
    proc.on('exit', () => reject(new Error(`relay exited: ${out}`)));
  });
}
