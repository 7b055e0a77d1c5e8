// A paired device, as a phone speaks to the bridge: it reads a pairing link, makes its own X25519
// key pair, derives the shared key, pairs, signs every later request, seals request bodies and
// opens encrypted replies and event streams. It uses node:crypto and node:http only and shares
// nothing with the bridge, so that a test that passes against it shows two independent ends
// agreeing.
//
//   import { DeviceClient, parsePairLink } from '../peers/device/client.mjs';
//   const device = new DeviceClient({ deviceId: 'phone-1', deviceName: 'Pixel 8' });
//   await device.pair(link);                                // from the bridge's printed link
//   const health = await device.request('GET', '/health');  // health.json is the opened reply
//   for await (const ev of device.stream('POST', '/api/v1/sessions/s_1/messages', { body })) {}
//
// Every reply is { status, headers, text, json, encrypted }: `json` is the opened envelope for
// encrypted replies and the plain JSON otherwise (errors before authentication, the pairing
// reply); `encrypted` tells which.

import crypto from 'node:crypto';
import http from 'node:http';
import https from 'node:https';
import { StringDecoder } from 'node:string_decoder';

const INFO_LABEL = 'quorvane-e2ee-v1';
const B64URL = /^[A-Za-z0-9_-]*$/;

/** Unpadded base64url of a buffer. */
export function b64url(buf) {
  return Buffer.from(buf).toString('base64url');
}

/** Strict unpadded base64url decoding: padding, "+", "/" or white space throw. */
export function fromB64url(text) {
  if (typeof text !== 'string' || !B64URL.test(text) || text.length % 4 === 1) {
    throw new Error(`not unpadded base64url: ${JSON.stringify(text)}`);
  }
  const out = Buffer.from(text, 'base64url');
  if (b64url(out) !== text) throw new Error(`non-canonical base64url: ${JSON.stringify(text)}`);
  return out;
}

/**
 * Reads "quorvane-pair://<host>[:port][/path]?code=..&name=..&pub=..&tls=0|1".
 * Gives { code, name, pub, tls, host, path, baseURL }; baseURL is where the device sends requests.
 */
export function parsePairLink(link) {
  const text = String(link).trim();
  if (!text.startsWith('quorvane-pair://')) throw new Error(`not a pairing link: ${text}`);
  const url = new URL(text);
  const q = url.searchParams;
  const out = {
    code: q.get('code') ?? '',
    name: q.get('name') ?? '',
    pub: q.get('pub') ?? '',
    tls: q.get('tls') === '1',
    host: url.host,
    path: url.pathname === '/' ? '' : url.pathname,
  };
  out.baseURL = `${out.tls ? 'https' : 'http'}://${out.host}${out.path}`;
  return out;
}

/** The pairing links in a text (the bridge's standard output), oldest first. */
export function findPairLinks(text) {
  return [...String(text).matchAll(/quorvane-pair:\/\/\S+/g)].map((m) => m[0]);
}

/** A fresh X25519 key pair: { privateKey (KeyObject), pub (unpadded base64url, 43 chars) }. */
export function makeKeyPair() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('x25519');
  return { privateKey, pub: publicKey.export({ format: 'jwk' }).x };
}

/** X25519 with the bridge's public key text, then HKDF-SHA256 (salt: the code's text). */
export function deriveSharedKey(privateKey, peerPubB64, code) {
  const peer = crypto.createPublicKey({
    key: { kty: 'OKP', crv: 'X25519', x: b64url(fromB64url(peerPubB64)) },
    format: 'jwk',
  });
  const secret = crypto.diffieHellman({ privateKey, publicKey: peer });
  return Buffer.from(crypto.hkdfSync('sha256', secret, Buffer.from(code, 'utf8'), INFO_LABEL, 32));
}

/** Unpadded base64url of HMAC-SHA256(key, text). */
export function proof(key, text) {
  return crypto.createHmac('sha256', key).update(text, 'utf8').digest('base64url');
}

/** The text a device signs: METHOD\nPATH[?query]\nTS\nNONCE (decoded path, raw query). */
export function signingText(method, path, rawQuery, ts, nonce, withQuery = true) {
  const p = withQuery && rawQuery ? `${path}?${rawQuery}` : path;
  return `${method}\n${p}\n${ts}\n${nonce}`;
}

/** The associated data of every envelope of a request: "device|ts|method|path". */
export function requestAAD(deviceId, ts, method, path) {
  return Buffer.from(`${deviceId}|${ts}|${method}|${path}`, 'utf8');
}

/** Seals bytes or text as { v: 1, n, c } under key and aad (AES-256-GCM, fresh 12-byte nonce). */
export function seal(key, plaintext, aad) {
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  cipher.setAAD(Buffer.from(aad));
  const body = Buffer.concat([cipher.update(Buffer.from(plaintext)), cipher.final()]);
  return { v: 1, n: b64url(nonce), c: b64url(Buffer.concat([body, cipher.getAuthTag()])) };
}

/** Opens an envelope; throws on any change, a wrong key or aad, or a malformed envelope. */
export function open(key, env, aad) {
  if (!env || env.v !== 1) throw new Error(`unexpected envelope version: ${JSON.stringify(env)}`);
  const keys = Object.keys(env).join(',');
  if (keys !== 'v,n,c') throw new Error(`envelope keys out of order: ${keys}`);
  const nonce = fromB64url(env.n);
  const sealed = fromB64url(env.c);
  if (nonce.length !== 12 || sealed.length < 16) throw new Error('malformed envelope');
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, nonce);
  decipher.setAAD(Buffer.from(aad));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
}

function isEnvelope(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) && 'v' in v && 'n' in v && 'c' in v;
}

function encodeQuery(query) {
  if (query === undefined || query === null) return '';
  if (typeof query === 'string') return query.replace(/^\?/, '');
  return new URLSearchParams(query).toString();
}

// The path as it goes on the wire: each segment percent-escaped; the decoded form is signed.
function wirePath(path) {
  return path.split('/').map((s) => encodeURIComponent(s)).join('/');
}

/** One blank-line-separated server-sent event parser: feed chunks, get the data of each event. */
export class SSEParser {
  constructor() {
    this.buf = '';
    this.decoder = new StringDecoder('utf8'); // a character may be split across chunks
  }
  /** Gives the data texts of the events completed by this chunk. */
  push(chunk) {
    this.buf += typeof chunk === 'string' ? chunk : this.decoder.write(chunk);
    // A "\r" at the end may be the first half of "\r\n": it waits for the next chunk.
    this.buf = this.buf.replace(/\r\n|\r(?!$)/g, '\n');
    const out = [];
    let end;
    while ((end = this.buf.indexOf('\n\n')) >= 0) {
      const block = this.buf.slice(0, end);
      this.buf = this.buf.slice(end + 2);
      const data = [];
      for (const line of block.split('\n')) {
        if (line.startsWith(':') || line === '') continue; // comment or keep-alive
        const colon = line.indexOf(':');
        const field = colon < 0 ? line : line.slice(0, colon);
        let value = colon < 0 ? '' : line.slice(colon + 1);
        if (value.startsWith(' ')) value = value.slice(1);
        if (field === 'data') data.push(value);
      }
      if (data.length) out.push(data.join('\n'));
    }
    return out;
  }
}

export class DeviceClient {
  /**
   * @param {object} [opts]
   * @param {string} [opts.deviceId]     id sent at pairing and in X-Quorvane-Device
   * @param {string} [opts.deviceName]   display name sent at pairing
   * @param {string} [opts.baseURL]      where requests go; default: the pairing link's address
   * @param {string} [opts.localAddress] source address of the connections (tests that need
   *                                     distinct client addresses use 127.0.0.x)
   * @param {number} [opts.timeoutMs]    per request, default 10 s
   * @param {object} [opts.agent]        an http.Agent for the requests (one with keepAlive keeps
   *                                     connections open between them); default: a connection
   *                                     of its own for each request, closed after it
   * @param {boolean} [opts.bodyLength]  send request bodies with their Content-Length, as phones'
   *                                     HTTP stacks do; default: chunked
   */
  constructor(opts = {}) {
    this.deviceId = opts.deviceId ?? `dev-${crypto.randomBytes(6).toString('hex')}`;
    this.deviceName = opts.deviceName ?? 'Quorvane Mobile';
    this.baseURL = opts.baseURL ?? '';
    this.localAddress = opts.localAddress;
    this.timeoutMs = opts.timeoutMs ?? 10_000;
    this.agent = opts.agent ?? false;
    this.bodyLength = opts.bodyLength ?? false;
    this.keys = makeKeyPair();
    this.sharedKey = null;
    this.link = null;
  }

  /**
   * Pairs with the bridge named by the link. `overrides` may replace any field of the pairing
   * body (deviceId, deviceName, clientPub, pairCode, proof, meta) to provoke refusals; the
   * shared key is kept only when the bridge answers 200.
   */
  async pair(link, overrides = {}) {
    this.link = typeof link === 'string' ? parsePairLink(link) : link;
    if (!this.baseURL) this.baseURL = this.link.baseURL;
    const code = overrides.pairCode ?? this.link.code;
    const shared = deriveSharedKey(this.keys.privateKey, this.link.pub, this.link.code);
    const body = {
      deviceId: overrides.deviceId ?? this.deviceId,
      deviceName: overrides.deviceName ?? this.deviceName,
      clientPub: overrides.clientPub ?? this.keys.pub,
      pairCode: code,
      proof: overrides.proof ?? proof(shared, `pair:${overrides.deviceId ?? this.deviceId}:${code}`),
      meta: overrides.meta ?? {},
    };
    const res = await this.raw('POST', '/api/v1/pair', {
      body: overrides.rawBody ?? JSON.stringify(body),
      headers: { 'Content-Type': 'application/json' },
    });
    if (res.status === 200) this.sharedKey = shared;
    return res;
  }

  /**
   * The five signing headers of a request. `opts`: ts, nonce (defaults: now, 16 random bytes),
   * sigVer ("2" by default; null leaves the header out), signQuery (default true: false signs
   * the path alone, as older devices may), key (default: the shared key).
   */
  sign(method, path, rawQuery = '', opts = {}) {
    const ts = String(opts.ts ?? Date.now());
    const nonce = opts.nonce ?? b64url(crypto.randomBytes(16));
    const key = opts.key ?? this.sharedKey;
    if (!key) throw new Error('not paired');
    const sigVer = opts.sigVer === undefined ? '2' : opts.sigVer;
    const headers = {
      'X-Quorvane-Device': opts.deviceId ?? this.deviceId,
      'X-Quorvane-Ts': ts,
      'X-Quorvane-Nonce': nonce,
      'X-Quorvane-Sig': proof(key, signingText(method, path, rawQuery, ts, nonce, opts.signQuery ?? true)),
    };
    if (sigVer !== null) headers['X-Quorvane-Sig-Ver'] = sigVer;
    return { headers, ts, nonce };
  }

  /**
   * A signed request. `opts`: query (object or raw text), body (a value, sealed as JSON),
   * rawBody (sent as it is, unsealed), sigVer, signQuery, ts, nonce, headers (added after
   * signing; may override them), unsigned (send no signing headers).
   * The reply's envelope, when there is one, is opened with this request's aad.
   */
  async request(method, path, opts = {}) {
    const rawQuery = encodeQuery(opts.query);
    const signed = opts.unsigned ? { headers: {}, ts: '' } : this.sign(method, path, rawQuery, opts);
    const aad = requestAAD(opts.deviceId ?? this.deviceId, signed.ts, method, path);
    let body = opts.rawBody;
    if (body === undefined && opts.body !== undefined) {
      body = JSON.stringify(seal(this.sharedKey, JSON.stringify(opts.body), aad));
    }
    const headers = { ...signed.headers, ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}), ...opts.headers };
    const res = await this.raw(method, path, { query: rawQuery, body, headers });
    res.aad = aad;
    res.ts = signed.ts;
    res.nonce = signed.nonce;
    if (isEnvelope(res.plain) && this.sharedKey) {
      res.envelope = res.plain;
      res.json = JSON.parse(open(this.sharedKey, res.plain, aad).toString('utf8'));
      res.encrypted = true;
    }
    return res;
  }

  /**
   * A signed request whose reply is an encrypted event stream: yields each frame's opened JSON
   * value. A reply that is not a stream throws an Error carrying `status` and `reply`. Leaving
   * the loop early closes the connection.
   */
  async *stream(method, path, opts = {}) {
    const rawQuery = encodeQuery(opts.query);
    const signed = this.sign(method, path, rawQuery, opts);
    const aad = requestAAD(this.deviceId, signed.ts, method, path);
    const body = opts.body !== undefined ? JSON.stringify(seal(this.sharedKey, JSON.stringify(opts.body), aad)) : undefined;
    const { req, res } = await this.connect(method, path, { query: rawQuery, body, headers: { ...signed.headers, ...opts.headers }, streaming: true });
    try {
      const type = res.headers['content-type'] ?? '';
      if (res.statusCode !== 200 || !type.startsWith('text/event-stream')) {
        const text = await readAll(res);
        const err = new Error(`not an event stream: ${res.statusCode} ${text}`);
        err.status = res.statusCode;
        err.reply = text;
        throw err;
      }
      const parser = new SSEParser();
      for await (const chunk of res) {
        for (const data of parser.push(chunk)) {
          yield JSON.parse(open(this.sharedKey, JSON.parse(data), aad).toString('utf8'));
        }
      }
    } finally {
      req.destroy();
    }
  }

  /** One HTTP exchange without signing or sealing: { status, headers, text, plain, json }. */
  async raw(method, path, opts = {}) {
    const { res } = await this.connect(method, path, opts);
    const text = await readAll(res);
    let plain;
    try {
      plain = text ? JSON.parse(text) : undefined;
    } catch {
      plain = undefined;
    }
    return { status: res.statusCode, headers: res.headers, text, plain, json: plain, encrypted: false };
  }

  /** Sends a request; resolves with { req, res } once the reply's head is in. */
  connect(method, path, opts = {}) {
    if (!this.baseURL) throw new Error('no address: pair first or pass baseURL');
    const base = new URL(this.baseURL);
    const query = opts.query ? `?${opts.query}` : '';
    const lib = base.protocol === 'https:' ? https : http;
    return new Promise((resolve, reject) => {
      const req = lib.request(
        {
          method,
          host: base.hostname,
          port: base.port,
          path: `${base.pathname.replace(/\/$/, '')}${wirePath(path)}${query}`,
          headers: opts.headers ?? {},
          localAddress: this.localAddress,
          agent: this.agent,
        },
        (res) => resolve({ req, res }),
      );
      req.setTimeout(opts.streaming ? 0 : this.timeoutMs, () => req.destroy(new Error(`timeout: ${method} ${path}`)));
      req.on('error', reject);
      // end(body) sends the body with its length; write(body) and then end() send it chunked.
      if (opts.body !== undefined && this.bodyLength) {
        req.end(opts.body);
      } else {
        if (opts.body !== undefined) req.write(opts.body);
        req.end();
      }
    });
  }
}

async function readAll(res) {
  const parts = [];
  for await (const chunk of res) parts.push(chunk);
  return Buffer.concat(parts).toString('utf8');
}
