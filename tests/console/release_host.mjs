// A stand-in for the release host on loopback, for the console tests of the update check: the
// API's latest release, its manifest and, when given, the build, as `release` says at the time
// of each request. `release.apiStatus` other than 200 makes the release API fail (the bridge
// then answers the check with its own error); a promise in `release.hold` holds the build's
// download until it settles. `seen` lists the paths asked for.

import fs from 'node:fs';
import http from 'node:http';

export const REPO = 'owner/bridge';
export const ASSET = `quorvane-bridge-linux-${process.arch === 'arm64' ? 'arm64' : 'amd64'}`;

/** Starts the host; with `buildFile` and `buildSha` the manifest names the build and it is served. */
export async function releaseHost({ buildFile, buildSha } = {}) {
  const release = { tag: 'v9.0.0', bridge: '9.0.0', relay: '9.0.2', mobile: '9.1.0', sha: buildSha, apiStatus: 200 };
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    const base = `http://127.0.0.1:${server.address().port}`;
    const dl = `/${REPO}/releases/download/${release.tag}/`;
    if (req.url === `/api/repos/${REPO}/releases/latest`) {
      res.statusCode = release.apiStatus;
      if (release.apiStatus !== 200) return res.end('upstream trouble');
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ tag_name: release.tag, body: 'notes',
        assets: [{ name: 'release-manifest.json', browser_download_url: `${base}${dl}release-manifest.json` }] }));
    } else if (req.url === `${dl}release-manifest.json`) {
      const manifest = { tag: release.tag,
        components: { bridge: { version: release.bridge }, relay: { version: release.relay }, mobile: { version: release.mobile } } };
      if (buildFile) manifest.assets = { [ASSET]: { sha256: release.sha } };
      res.end(JSON.stringify(manifest));
    } else if (buildFile && req.url === `${dl}${ASSET}`) {
      Promise.resolve(release.hold).finally(() => {
        res.setHeader('Content-Length', fs.statSync(buildFile).size);
        fs.createReadStream(buildFile).pipe(res);
      });
    } else {
      res.statusCode = 404;
      res.end('not found');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, seen, release, base: `http://127.0.0.1:${server.address().port}` };
}
