pageParts.define('app/state', () => {
  /* ------------------------------------------------------------------------------------------ */
  /* Page state.                                                                                */

  // Shared: what the shell knows. `loaded` turns true with the first console state drawn;
  // `data` is that state document; `pair` the pairing link, mode and expiry (Unix ms). The fields
  // from listenPort to devices are read from the state document for the views (the page's tests
  // reach them through the test hooks).
  const state = {
    loaded: false,
    data: null,
    listenPort: 7890,
    gatewayKey: '',
    providers: [],
    allowedDirs: [],
    sessionCounts: {},
    devices: [],
    pair: { link: '', mode: 'lan', expiresAt: Date.now() + 120000, relayConfigured: false },
    tab: 'agents',
    returnTab: 'agents',
    settingsSubTab: 'general',
    update: null,
    host: { name: 'localhost', label: 'localhost', known: false }, // the host box's device name and "name:port"
  };

  return { state };
});
