// The console page's files as the build makes them, read from a source folder (the webui page
// folder): a file that parts.manifest joins is its parts one after the other, any other file is
// itself. Used where a test compares what the program serves with the source, and where a page
// is served straight from the source tree while it is being edited (QV_PAGE_ASSETS).

import fs from 'node:fs';
import path from 'node:path';

/** The joined files of `dir`'s parts.manifest: served name -> its parts, in order. */
export function pageManifest(dir) {
  const joins = new Map();
  let current = null;
  for (const line of fs.readFileSync(path.join(dir, 'parts.manifest'), 'utf8').split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    if (line.startsWith('  ')) joins.get(current).push(line.trim());
    else joins.set(current = line, []);
  }
  return joins;
}

/** The bytes the build serves as `rel`, or null when the folder has no such file. */
export function pageSourceFile(dir, rel) {
  const parts = pageManifest(dir).get(rel);
  if (parts) return Buffer.concat(parts.map((p) => fs.readFileSync(path.join(dir, p))));
  const file = path.join(dir, rel);
  if (rel.includes('..') || !fs.existsSync(file) || !fs.statSync(file).isFile()) return null;
  return fs.readFileSync(file);
}
