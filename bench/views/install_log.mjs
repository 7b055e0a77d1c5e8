// Part of bench/console_views.mjs.
export const title = 'console install log';

/** Starts its own bridge (tests/peers/device/bridge.mjs startBridge), measures, prints, stops. */
export async function run({ browser, bin, rounds }) {
  void browser; void bin; void rounds;
  console.log(`${title}: not measured yet`);
}
