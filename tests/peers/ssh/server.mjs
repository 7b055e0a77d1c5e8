// An SSH server for the relay-host tests where a password log-in is needed (the real sshd checks
// passwords only against machine accounts): password and keyboard-interactive log-in against one
// password, public-key log-in against <home>/.ssh/authorized_keys (read at each attempt), and
// exec requests run by bash in <home> with HOME set to it.
//
//   node server.mjs --host-key <file> --home <dir> --password <pw>
//                   [--methods password,keyboard-interactive,publickey] [--prompts 1]
//
// Prints "listening <port>" once ready. Each log-in attempt and command is logged to standard
// error as "auth <method> ok|denied" and "exec <bytes of command>"; the password never is.
import { spawn } from 'node:child_process';
import { timingSafeEqual } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { parseArgs } from 'node:util';

const require = createRequire(import.meta.url);
const { Server, utils } = require('ssh2');

const { values: opts } = parseArgs({
  options: {
    'host-key': { type: 'string' },
    home: { type: 'string' },
    password: { type: 'string' },
    methods: { type: 'string', default: 'password,keyboard-interactive,publickey' },
    prompts: { type: 'string', default: '1' },
  },
});
const methods = opts.methods.split(',').filter(Boolean);
const prompts = Number(opts.prompts);

function samePassword(given) {
  const a = Buffer.from(String(given));
  const b = Buffer.from(opts.password);
  return a.length === b.length && timingSafeEqual(a, b);
}

function authorizedKeys() {
  let text = '';
  try {
    text = readFileSync(`${opts.home}/.ssh/authorized_keys`, 'utf8');
  } catch {
    return [];
  }
  return text.split('\n').map((l) => l.trim()).filter(Boolean)
    .map((l) => utils.parseKey(l)).filter((k) => !(k instanceof Error));
}

function checkPublicKey(ctx) {
  const key = authorizedKeys().find(
    (k) => k.type === ctx.key.algo && k.getPublicSSH().equals(ctx.key.data));
  if (!key) return false;
  if (!ctx.signature) return true;  // the client asks whether the key would do
  return key.verify(ctx.blob, ctx.signature, ctx.hashAlgo) === true;
}

const server = new Server({ hostKeys: [readFileSync(opts['host-key'])] }, (client) => {
  client.on('error', () => {});
  client.on('authentication', (ctx) => {
    const log = (ok) => process.stderr.write(`auth ${ctx.method} ${ok ? 'ok' : 'denied'}\n`);
    const reply = (ok) => {
      log(ok);
      if (ok) ctx.accept(); else ctx.reject(methods);
    };
    if (!methods.includes(ctx.method)) return reply(false);
    switch (ctx.method) {
      case 'password':
        return reply(samePassword(ctx.password));
      case 'keyboard-interactive': {
        const questions = Array.from({ length: prompts }, (_, i) => ({
          prompt: i === 0 ? 'Password: ' : `Password again (${i + 1}): `, echo: false }));
        return ctx.prompt(questions, (answers) =>
          reply(answers.length === prompts && answers.every(samePassword)));
      }
      case 'publickey':
        if (checkPublicKey(ctx)) {
          if (ctx.signature) log(true);
          return ctx.accept();
        }
        return reply(false);
      default:
        return reply(false);
    }
  });
  client.on('ready', () => {
    client.on('session', (acceptSession) => {
      const session = acceptSession();
      session.on('exec', (accept, _reject, info) => {
        process.stderr.write(`exec ${Buffer.byteLength(info.command)}\n`);
        const stream = accept();
        const child = spawn('bash', ['-c', info.command], {
          cwd: opts.home,
          env: { ...process.env, HOME: opts.home },
          stdio: ['pipe', 'pipe', 'pipe'],
        });
        child.stdin.on('error', () => {});
        stream.on('data', (d) => child.stdin.write(d));
        stream.on('end', () => child.stdin.end());
        stream.on('error', () => {});
        child.stdout.on('data', (d) => stream.write(d));
        child.stderr.on('data', (d) => stream.stderr.write(d));
        child.on('close', (code, signal) => {
          if (signal) stream.exit(signal.replace(/^SIG/, ''), false, '');
          else stream.exit(code ?? 0);
          stream.end();
        });
      });
    });
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
