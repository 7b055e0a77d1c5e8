#!/usr/bin/env node
// A stand-in for a print-mode agent program (claude, codebuddy). It records how it was started
// and replays a recorded stream-json transcript on standard output.
//
// FAKE_AGENT_CONFIG names a JSON file:
//   record      file that receives {argv, cwd, env, pid} of this run (one JSON line per run)
//   transcript  file whose lines are written to standard output, in order
//   version     what "--version" prints (default "fake-agent 1.0.0")
//   bigLine     bytes of one extra line of "x" written after the transcript
//   stderr      text written to standard error
//   exitCode    exit status (default 0)
//   hang        when true, starts "sleep 300" (its pid in hangPidFile) and never exits
import fs from 'node:fs';
import { spawn } from 'node:child_process';

const config = JSON.parse(fs.readFileSync(process.env.FAKE_AGENT_CONFIG, 'utf8'));
const args = process.argv.slice(2);

function writeAll(fd, text) {
  const buf = Buffer.from(text);
  let off = 0;
  while (off < buf.length) {
    try {
      off += fs.writeSync(fd, buf, off);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}

if (args.length === 1 && args[0] === '--version') {
  writeAll(1, (config.version ?? 'fake-agent 1.0.0') + '\n');
  process.exit(0);
}

if (config.record) {
  fs.appendFileSync(config.record,
      JSON.stringify({ argv: args, cwd: process.cwd(), env: process.env, pid: process.pid }) + '\n');
}
if (config.transcript) writeAll(1, fs.readFileSync(config.transcript, 'utf8'));
if (config.bigLine) writeAll(1, 'x'.repeat(config.bigLine) + '\n');
if (config.stderr) writeAll(2, config.stderr);
if (config.hang) {
  const child = spawn('sleep', ['300'], { stdio: 'ignore' });
  fs.writeFileSync(config.hangPidFile, `${child.pid}\n`);
  setInterval(() => {}, 1000);
} else {
  process.exit(config.exitCode ?? 0);
}
