// The console's views in Debian's Chromium (playwright-core) against the release program, each
// figure next to a reference taken in the same run:
//   - install log: a 10,000-line install log from a stand-in npm, first to last line shown in the
//     agents view's install dialog, against the same stream read by curl (goal <= 1.5x);
//   - devices search: one keystroke in the devices search with 1,000 devices (goal <= 150 ms),
//     against setting the same rows' text without a search (goal <= 2x);
//   - session tree: 5,000 sessions, every group opened, a search keystroke over them and the next
//     one (goal <= 300 ms each), against setting the whole tree's markup.
// It prints figures and ratios and never fails: without Chromium or the driver it says so.
//
// Usage: node bench/console_views.mjs path/to/quorvane-bridge [browser-driver-folder]
// (QV_BENCH_ROUNDS=<n> changes the number of runs per figure, 5 by default.)

import path from 'node:path';

import { CHROMIUM, CHROMIUM_ARGS, loadDriver } from './lib/browser.mjs';
import * as devicesSearch from './views/devices_search.mjs';
import * as installLog from './views/install_log.mjs';
import * as sessionsTree from './views/sessions_tree.mjs';

const ROUNDS = Number(process.env.QV_BENCH_ROUNDS ?? 5);
const [bin, driverArg] = process.argv.slice(2);
if (!bin) {
  console.error('usage: node bench/console_views.mjs path/to/quorvane-bridge [browser-driver-folder]');
  process.exit(2);
}
const skip = (why) => {
  console.log(`console views: skipped (${why})`);
  process.exit(0);
};

async function main() {
  const { chromium } = loadDriver(bin, driverArg, skip);
  process.env.QV_BRIDGE_BINARY = path.resolve(bin);
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  try {
    // Each part starts (and stops) its own bridge with its own home, and prints its own lines.
    for (const part of [installLog, devicesSearch, sessionsTree]) {
      try {
        await part.run({ browser, bin: path.resolve(bin), rounds: ROUNDS });
      } catch (e) {
        console.log(`${part.title}: failed (${e.message})`);
      }
    }
  } finally {
    await browser.close();
  }
}

// A benchmark never fails the build: whatever went wrong is printed, and the exit status is 0.
await main().catch((e) => console.log(`console views: failed (${e.message})`));
process.exit(0);
