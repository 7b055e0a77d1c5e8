// What the console tests share: a raw HTTP/1.1 exchange with every header under the test's
// control (Host, Origin, forwarding headers, repeated header lines, chunked or oversized
// bodies, the connection's source address), the console token read from the page, and the
// machine's own LAN address for the requests that must not count as local.

import http from 'node:http';
import os from 'node:os';

export const TOKEN_META = /<meta name="quorvane-local-token" content="([^"]*)">/;
export const TOKEN_HEADER = 'X-Quorvane-Local-Token';

/** The first non-internal IPv4 address of this machine, or null. */
export function lanAddress() {
  for (const list of Object.values(os.networkInterfaces())) {
    for (const a of list ?? []) {
      if (a.family === 'IPv4' && !a.internal) return a.address;
    }
  }
  return null;
}

/**
 * One request on a fresh connection; resolves with { status, headers, text, json, body }.
 *
 * @param {object} o
 * @param {string} [o.host]          address to connect to (default 127.0.0.1)
 * @param {number} o.port
 * @param {string} [o.method]
 * @param {string} o.path
 * @param {object} [o.headers]       sent as given; an array value sends one line per element
 *                                   (Host included).
 *                                   Without a `Host` key the usual "host:port" is sent; a
 *                                   `Host` of null sends none at all.
 * @param {string|Buffer} [o.body]   sent with Content-Length
 * @param {Array<string|Buffer>} [o.chunks]  sent chunked, one chunk each
 * @param {string} [o.localAddress]  the connection's source address
 * @param {number} [o.timeoutMs]
 * @param {boolean} [o.headOnly]     resolve at the reply's head and close (event streams)
 *
 * A server may answer and close before it has read a large body; the reply counts, and the
 * failed write after it does not. `reset` tells when the connection broke before any reply.
 */
export function rawRequest(o) {
  const headers = { ...(o.headers ?? {}) };
  let setHost = true;
  const hostKey = Object.keys(headers).find((k) => k.toLowerCase() === 'host');
  if (hostKey !== undefined) {
    setHost = false;
    if (headers[hostKey] === null) delete headers[hostKey];
  }
  if (o.body !== undefined) headers['Content-Length'] = Buffer.byteLength(o.body);
  // Several Host lines go out as raw header lines: the object form allows one.
  const rawLines = hostKey !== undefined && Array.isArray(headers[hostKey])
    ? Object.entries(headers).flatMap(([k, v]) => (Array.isArray(v) ? v : [v]).flatMap((x) => [k, String(x)]))
    : null;
  return new Promise((resolve, reject) => {
    let settled = false;
    const req = http.request({
      host: o.host ?? '127.0.0.1',
      port: o.port,
      method: o.method ?? 'GET',
      path: o.path,
      headers: rawLines ?? headers,
      setHost,
      localAddress: o.localAddress,
      agent: false,
    });
    req.setTimeout(o.timeoutMs ?? 10_000, () => req.destroy(new Error(`timeout: ${o.method} ${o.path}`)));
    req.on('response', (res) => {
      if (o.headOnly) {
        settled = true;
        resolve({ status: res.statusCode, headers: res.headers, text: '', json: undefined, body: Buffer.alloc(0) });
        req.destroy();
        return;
      }
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('error', () => {});
      // A connection that ends before the body does (the server went away mid-reply) counts as
      // reset: neither 'end' nor the request's 'error' comes then.
      res.on('close', () => {
        if (settled || res.complete) return;
        settled = true;
        resolve({ status: 0, reset: 'aborted', headers: {}, text: '', json: undefined, body: Buffer.alloc(0) });
      });
      res.on('end', () => {
        settled = true;
        const body = Buffer.concat(parts);
        const text = body.toString('utf8');
        let json;
        try {
          json = text ? JSON.parse(text) : undefined;
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, text, json, body });
      });
    });
    req.on('error', (err) => {
      if (settled) return;
      if (err.code === 'ECONNRESET' || err.code === 'EPIPE') {
        settled = true;
        resolve({ status: 0, reset: err.code, headers: {}, text: '', json: undefined, body: Buffer.alloc(0) });
        return;
      }
      reject(err);
    });
    if (o.chunks) {
      for (const c of o.chunks) req.write(c);
    } else if (o.body !== undefined) {
      req.write(o.body);
    }
    req.end();
  });
}

/** Reads the console token from GET /ui of the bridge on `port`. */
export async function fetchToken(port) {
  const res = await rawRequest({ port, path: '/ui' });
  if (res.status !== 200) throw new Error(`GET /ui: ${res.status} ${res.text}`);
  const m = res.text.match(TOKEN_META);
  if (!m) throw new Error(`no token tag in the page: ${res.text}`);
  return m[1];
}

/** A JSON body as text, padded with a throw-away key to exactly `size` bytes. */
export function paddedJSON(value, size) {
  const base = JSON.stringify({ ...value, pad: '' });
  const room = size - Buffer.byteLength(base);
  if (room < 0) throw new Error(`the value alone is longer than ${size} bytes`);
  return JSON.stringify({ ...value, pad: 'x'.repeat(room) });
}

// The pause between two calls of an `until` predicate. Most predicates ask the page or the
// program (a round trip through Chromium or a request), so a shorter pause mostly burns CPU.
const UNTIL_GAP_MS = 50;

/**
 * Polls `pred` until it gives a truthy value. The limit holds even when one call of `pred` never
 * ends (a page that stopped answering).
 */
export async function until(pred, what, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  const fail = () => new Error(`timed out waiting for ${what} (${timeoutMs} ms)`);
  const expired = Symbol('expired');
  for (;;) {
    let timer;
    const limit = new Promise((resolve) => { timer = setTimeout(() => resolve(expired), Math.max(0, end - Date.now())); });
    const v = await Promise.race([pred(), limit]).finally(() => clearTimeout(timer));
    if (v === expired) throw fail();
    if (v) return v;
    if (Date.now() > end) throw fail();
    await new Promise((r) => setTimeout(r, UNTIL_GAP_MS));
  }
}
